// Binding of the members on the object's own state: channel, user, and the entry lists.
#include <charconv>
#include <cmath>
#include <string>

#include "automation/automation_error.h"
#include "automation/number_text.h"
#include "server/enlace.h"
#include "server/members.h"

namespace qv {

namespace {

// The whole number a text begins with, rounded as the caller asks; overflow beyond the
// double range.
double LeadingWholeNumber(const std::string& text, bool halves_to_even) {
  // The unrounded value is tested first, and the test catches NaN as well as both infinities, so
  // callers get a finite whole number or an overflow error.
  const double d = LeadingNumber(text);
  if (!std::isfinite(d)) RaiseOverflow();
  // The two modes differ on exact halves: under the default rounding mode 2.5 gives 2 with
  // nearbyint and 3 with round, and -2.5 gives -2 and -3.
  return halves_to_even ? std::nearbyint(d) : std::round(d);
}

}  // namespace

[[noreturn]] void RaiseOverflow() { RaiseConversionError(ConvertStatus::kOverflow); }

// Turns a list size into the 16-bit Integer clients expect. 32767 passes; 32768 raises an error
// naming the member and a way round it, where a plain cast would hand out a negative count.
Variant CountOf(size_t n, const char* member, const char* shorter_list) {
  if (n > 32767) {
    throw AutomationError(kErrOverflow, kRuntimeSource,
                          std::string("Overflow: ") + member + " is a 16-bit count (at most " +
                              "32767) and the list holds " + std::to_string(n) +
                              " items; " + shorter_list +
                              ", or read the items by index until one is Nothing");
  }
  return Variant::Integer(static_cast<int16_t>(n));
}

std::string FormatWhole(double whole, size_t width) {
  // Also takes negative zero, which compares equal to 0, so no sign can appear.
  if (whole == 0) return std::string(width, '0');
  // Large enough for any finite double, whose whole part has at most 309 digits, so the conversion
  // result is not tested.
  char buf[400];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, std::fabs(whole), std::chars_format::fixed, 0);
  std::string digits(buf, res.ptr);
  // Width counts digits without the sign and is a minimum: at width 3, 7 gives "007", -5 gives
  // "-005" and 1234 stays "1234".
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return whole < 0 ? "-" + digits : digits;
}

Variant CanalGet(Enlace& e, const BoundCall&) {
  return Variant::String(FormatWhole(e.Channel, 3));
}

Variant CanalLet(Enlace& e, const BoundCall& c) {
  const double r = LeadingWholeNumber(c.args[0].ToString(), /*halves_to_even=*/true);
  // Tested after rounding, because rounding can cross the limit: 32767.4 becomes 32767 and passes,
  // while 32767.5 goes to the even 32768 and overflows. The cast below relies on this test.
  if (r < -32768 || r > 32767) RaiseOverflow();
  e.Channel = static_cast<int16_t>(r);
  return Variant();
}

Variant UsuarioGet(Enlace& e, const BoundCall&) { return Variant::String(e.User); }

// Stored as text of at least two digits: "7" becomes "07", "2.5" becomes "03" since halves go away
// from zero here, and "123" keeps its three digits.
Variant UsuarioLet(Enlace& e, const BoundCall& c) {
  e.User = FormatWhole(LeadingWholeNumber(c.args[0].str(), /*halves_to_even=*/false), 2);
  return Variant();
}

Variant ContadorApuntesGet(Enlace& e, const BoundCall&) {
  return CountOf(e.colApuntes.size(), "ContadorApuntes", "post the entry in several entries");
}
Variant ContadorIvaGet(Enlace& e, const BoundCall&) {
  return CountOf(e.colIva.size(), "ContadorIva", "post the entry in several entries");
}
Variant ContadorCarteraGet(Enlace& e, const BoundCall&) {
  return CountOf(e.colCartera.size(), "ContadorCartera", "post the entry in several entries");
}

// An index with no item gives Nothing instead of an error, which is how a client can walk a list
// too long for its counter.
Variant ApunteMember(Enlace& e, const BoundCall& c) {
  return Variant::Object(ItemAt(e.colApuntes, c.args[0]));
}

Variant IVAMember(Enlace& e, const BoundCall& c) {
  return Variant::Object(ItemAt(e.colIva, c.args[0]));
}

Variant CarteraMember(Enlace& e, const BoundCall& c) {
  return Variant::Object(ItemAt(e.colCartera, c.args[0]));
}

}  // namespace qv
