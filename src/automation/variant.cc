/*
 * Builds automation values and converts them between types, numbers and text. TryConvert holds the
 * conversion rules and reports a status; ConvertTo runs it and turns a failure into an exception
 * through RaiseConversionError, and the To... methods unpack what ConvertTo returns. Numeric
 * targets share one path: NumberOf reduces the source to a double, then RoundInto rounds and
 * range-checks it for the whole-number types. Text is read by ParseVariantNumber and written by
 * VariantNumberText, which rest on from_chars and to_chars, so the C locale has no influence.
 * Nothing here keeps state between calls.
 */
#include "automation/variant.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "automation/automation_error.h"
#include "automation/case_fold.h"

namespace qv {

namespace {

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into s, so the caller's text must outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Rounds to the nearest whole number, halves to the even neighbour, and checks the range.
ConvertStatus RoundInto(double v, double lo, double hi, double& out) {
  // NaN compares false against both bounds, so without this test it would pass the range check and
  // reach an integer cast.
  if (std::isnan(v)) return ConvertStatus::kOverflow;
  const double r = std::nearbyint(v);  // the default rounding mode rounds halves to even
  // The bounds apply after rounding: for a Byte, 255.4 becomes 255 and fits, while 255.5 becomes
  // 256 and overflows.
  if (r < lo || r > hi) return ConvertStatus::kOverflow;
  out = r;
  return ConvertStatus::kOk;
}

// The number a scalar Variant stands for; the Variant must be Empty, Boolean, numeric or
// a String.
ConvertStatus NumberOf(const Variant& v, double& out) {
  switch (v.type()) {
    case VarType::kEmpty:
      out = 0;
      return ConvertStatus::kOk;
    case VarType::kBoolean:
      out = v.boolean() ? -1 : 0;
      return ConvertStatus::kOk;
    case VarType::kByte:
      out = v.byte();
      return ConvertStatus::kOk;
    case VarType::kInteger:
      out = v.integer();
      return ConvertStatus::kOk;
    case VarType::kLong:
      out = v.long_value();
      return ConvertStatus::kOk;
    case VarType::kDouble:
      out = v.dbl();
      return ConvertStatus::kOk;
    case VarType::kString: {
      // An empty or blank text has no digits and ends as a type mismatch, unlike Empty, which
      // counts as 0.
      const auto n = ParseVariantNumber(v.str());
      if (!n) return ConvertStatus::kTypeMismatch;
      if (std::isinf(*n)) return ConvertStatus::kOverflow;
      out = *n;
      return ConvertStatus::kOk;
    }
    default:
      return ConvertStatus::kTypeMismatch;
  }
}

std::string IntegerText(long long v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

// Null, Missing and Empty hold the same monostate, so type_ alone tells them apart. The other
// factories pass the exact C++ type of their tag, which selects the alternative that the matching
// accessor reads with std::get.
Variant Variant::Null() { return Make(VarType::kNull, std::monostate()); }
Variant Variant::Missing() { return Make(VarType::kMissing, std::monostate()); }
Variant Variant::Boolean(bool b) { return Make(VarType::kBoolean, b); }
Variant Variant::Byte(uint8_t b) { return Make(VarType::kByte, b); }
Variant Variant::Integer(int16_t i) { return Make(VarType::kInteger, i); }
Variant Variant::Long(int32_t i) { return Make(VarType::kLong, i); }
Variant Variant::Double(double d) { return Make(VarType::kDouble, d); }
Variant Variant::String(std::string s) { return Make(VarType::kString, std::move(s)); }
Variant Variant::Object(ObjectRef object) { return Make(VarType::kObject, std::move(object)); }
Variant Variant::Nothing() { return Object(nullptr); }

bool Variant::IsNumeric() const {
  return type_ == VarType::kByte || type_ == VarType::kInteger || type_ == VarType::kLong ||
         type_ == VarType::kDouble;
}

ConvertStatus TryConvert(const Variant& in, VarType to, Variant& out) {
  // A value already of the target type is copied unchecked, so a Double that is NaN or infinite
  // passes here. For the targets kEmpty, kNull and kMissing this is the sole successful route,
  // since the switch below refuses them. On failure out is left untouched.
  if (in.type() == to && to != VarType::kObject) {
    out = in;
    return ConvertStatus::kOk;
  }
  switch (to) {
    case VarType::kEmpty:
    case VarType::kNull:
    case VarType::kMissing:
      return ConvertStatus::kTypeMismatch;
    case VarType::kObject:
      if (!in.IsObject()) return ConvertStatus::kTypeMismatch;
      out = in;
      return ConvertStatus::kOk;
    case VarType::kBoolean: {
      if (in.type() == VarType::kString) {
        const std::string_view t = Trim(in.str());
        // The two words are tried before any number. Other text goes on to NumberOf, so "0" gives
        // False, "-2" gives True and "abc" is a type mismatch.
        if (EqualsNoCase(t, "true")) {
          out = Variant::Boolean(true);
          return ConvertStatus::kOk;
        }
        if (EqualsNoCase(t, "false")) {
          out = Variant::Boolean(false);
          return ConvertStatus::kOk;
        }
      }
      double d = 0;
      const ConvertStatus s = NumberOf(in, d);
      if (s != ConvertStatus::kOk) return s;
      out = Variant::Boolean(d != 0);
      return ConvertStatus::kOk;
    }
    case VarType::kByte: {
      // NumberOf would give -1 for True, which the 0 to 255 check below would refuse as an
      // overflow.
      if (in.type() == VarType::kBoolean) {
        out = Variant::Byte(in.boolean() ? 255 : 0);
        return ConvertStatus::kOk;
      }
      double d = 0;
      ConvertStatus s = NumberOf(in, d);
      // RoundInto takes its input by value, so d can serve as both input and output. Its check
      // must precede the cast, because converting an out-of-range double to an integer type is
      // undefined behaviour.
      if (s == ConvertStatus::kOk) s = RoundInto(d, 0, 255, d);
      if (s != ConvertStatus::kOk) return s;
      out = Variant::Byte(static_cast<uint8_t>(d));
      return ConvertStatus::kOk;
    }
    case VarType::kInteger: {
      double d = 0;
      ConvertStatus s = NumberOf(in, d);
      if (s == ConvertStatus::kOk) s = RoundInto(d, -32768, 32767, d);
      if (s != ConvertStatus::kOk) return s;
      out = Variant::Integer(static_cast<int16_t>(d));
      return ConvertStatus::kOk;
    }
    case VarType::kLong: {
      double d = 0;
      ConvertStatus s = NumberOf(in, d);
      if (s == ConvertStatus::kOk) s = RoundInto(d, -2147483648.0, 2147483647.0, d);
      if (s != ConvertStatus::kOk) return s;
      out = Variant::Long(static_cast<int32_t>(d));
      return ConvertStatus::kOk;
    }
    case VarType::kDouble: {
      double d = 0;
      const ConvertStatus s = NumberOf(in, d);
      if (s != ConvertStatus::kOk) return s;
      out = Variant::Double(d);
      return ConvertStatus::kOk;
    }
    case VarType::kString:
      switch (in.type()) {
        case VarType::kEmpty:
          out = Variant::String("");
          return ConvertStatus::kOk;
        case VarType::kBoolean:
          out = Variant::String(in.boolean() ? "True" : "False");
          return ConvertStatus::kOk;
        case VarType::kByte:
          out = Variant::String(IntegerText(in.byte()));
          return ConvertStatus::kOk;
        case VarType::kInteger:
          out = Variant::String(IntegerText(in.integer()));
          return ConvertStatus::kOk;
        case VarType::kLong:
          out = Variant::String(IntegerText(in.long_value()));
          return ConvertStatus::kOk;
        case VarType::kDouble:
          out = Variant::String(VariantNumberText(in.dbl()));
          return ConvertStatus::kOk;
        default:
          return ConvertStatus::kTypeMismatch;
      }
  }
  return ConvertStatus::kTypeMismatch;
}

void RaiseConversionError(ConvertStatus status) {
  if (status == ConvertStatus::kOverflow) {
    throw AutomationError(kErrOverflow, kRuntimeSource, "Overflow");
  }
  throw AutomationError(kErrTypeMismatch, kRuntimeSource, "Type mismatch");
}

Variant Variant::ConvertTo(VarType to) const {
  Variant out;
  const ConvertStatus s = TryConvert(*this, to, out);
  if (s != ConvertStatus::kOk) RaiseConversionError(s);
  return out;
}

// ConvertTo returns a Variant of exactly the requested type or throws, so the std::get inside the
// accessor cannot meet the wrong alternative.
bool Variant::ToBoolean() const { return ConvertTo(VarType::kBoolean).boolean(); }
uint8_t Variant::ToByte() const { return ConvertTo(VarType::kByte).byte(); }
int16_t Variant::ToInteger() const { return ConvertTo(VarType::kInteger).integer(); }
int32_t Variant::ToLong() const { return ConvertTo(VarType::kLong).long_value(); }
double Variant::ToDouble() const { return ConvertTo(VarType::kDouble).dbl(); }

std::string Variant::ToString() const {
  if (type_ == VarType::kString) return str();
  return ConvertTo(VarType::kString).str();
}

std::optional<double> ParseVariantNumber(std::string_view text) {
  const std::string_view t = Trim(text);
  // Normalised copy for from_chars: sign, digits, ".", "e", exponent.
  std::string n;
  n.reserve(t.size() + 1);
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    // from_chars refuses a leading plus sign, so it is dropped and just a minus is kept.
    if (t[i] == '-') n.push_back('-');
    ++i;
  }
  size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    n.push_back(t[i++]);
    ++digits;
  }
  if (i < t.size() && t[i] == '.') {
    n.push_back('.');
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      n.push_back(t[i++]);
      ++digits;
    }
  }
  if (digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'E' || t[i] == 'e' || t[i] == 'D' || t[i] == 'd')) {
    // Both exponent letters become "e", the one from_chars knows: "2D-1" is read as "2e-1", which
    // is 0.2.
    n.push_back('e');
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) n.push_back(t[i++]);
    size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      n.push_back(t[i++]);
      ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
  }
  // Leftover characters reject the text as a whole, so "12 kg" is not read as 12.
  if (i != t.size()) return std::nullopt;
  double value = 0;
  const auto res = std::from_chars(n.data(), n.data() + n.size(), value);
  // from_chars leaves value unchanged when the number is out of range, so the result is built from
  // the text: "1E999" gives infinity and "-1E-999" gives negative zero.
  if (res.ec == std::errc::result_out_of_range) {
    // Too large gives infinity (an overflow for every target); too small is zero.
    const size_t e = n.find('e');
    const bool negative_exponent = e != std::string::npos && e + 1 < n.size() && n[e + 1] == '-';
    if (negative_exponent) return n[0] == '-' ? -0.0 : 0.0;
    return n[0] == '-' ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
  }
  if (res.ec != std::errc() || res.ptr != n.data() + n.size()) return std::nullopt;
  return value;
}

std::string VariantNumberText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  if (value == 0) return "0";
  // d.dddddddddddddde+XX: 15 significant digits.
  char buf[64];
  // Fourteen decimals plus the leading digit make 15 significant digits. Rounding happens here,
  // before the layout is chosen from the exponent: 999999999999999.9 becomes 1.00000000000000e+15
  // and is therefore written as "1E+15".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
  const std::string_view sci(buf, res.ptr - buf);
  const bool negative = sci[0] == '-';
  const size_t mant_begin = negative ? 1 : 0;
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (size_t i = mant_begin; i < e_pos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0),
                  sci.data() + sci.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out;
  if (negative) out.push_back('-');
  // From here the text is laid out from the sign, the digits and the decimal exponent alone. The
  // exponent is padded to two digits: 0.00001 has digits "1" and exponent -5 and gives "1E-05".
  if (exponent < -4 || exponent >= 15) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('E');
    out.push_back(exponent < 0 ? '-' : '+');
    const int a = exponent < 0 ? -exponent : exponent;
    if (a < 10) out.push_back('0');
    out += IntegerText(a);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // An exponent of 3 means four integer digits: 1200 has digits "12" and gets two zeros
    // appended, while 1234.25 has digits "123425" and is split after the fourth.
    const size_t int_digits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
      out += digits;
      out.append(int_digits - digits.size(), '0');
    } else {
      out.append(digits, 0, int_digits);
      out.push_back('.');
      out.append(digits, int_digits, std::string::npos);
    }
  }
  return out;
}

const char* VarTypeName(VarType type) {
  switch (type) {
    case VarType::kEmpty:
      return "Empty";
    case VarType::kNull:
      return "Null";
    case VarType::kMissing:
      return "Missing";
    case VarType::kBoolean:
      return "Boolean";
    case VarType::kByte:
      return "Byte";
    case VarType::kInteger:
      return "Integer";
    case VarType::kLong:
      return "Long";
    case VarType::kDouble:
      return "Double";
    case VarType::kString:
      return "String";
    case VarType::kObject:
      return "Object";
  }
  return "Variant";
}

}  // namespace qv
