/*
 * Turns the text of date and amount cells into checked values, or into a refusal message that
 * quotes the cell. Both parsers pass each piece through AllDigits and bound its length before
 * converting it, so stoi and stoll neither throw nor overflow. Nothing is trimmed here, so a blank
 * beside a date or an amount gets it refused. `why` is written only on refusal, `*units` only on
 * success.
 */
#include "tools/import_cells.h"

namespace qv {

bool AllDigits(std::string_view s) {
  // An empty piece counts as no number, which is what refuses "/3/24", ".5" and "12.".
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A date cell: YYYY-MM-DD, DD/MM/YYYY or DD/MM/YY (day and month of one or two digits in
// the last two); a two-digit year YY is 19YY from 80 on, else 20YY.
std::optional<Ymd> ParseDateCell(std::string_view s, std::string& why) {
  Ymd v;
  auto number = [](std::string_view p) { return std::stoi(std::string(p)); };
  const size_t dash1 = s.find('-'), slash1 = s.find('/');
  // The size test comes first because s[7] and the fixed slices rely on it. "2024-3-5" fails it,
  // holds no slash and ends in the last branch.
  if (s.size() == 10 && dash1 == 4 && s[7] == '-' && AllDigits(s.substr(0, 4)) &&
      AllDigits(s.substr(5, 2)) && AllDigits(s.substr(8, 2))) {
    v = {number(s.substr(0, 4)), number(s.substr(5, 2)), number(s.substr(8, 2))};
  } else if (slash1 != std::string_view::npos) {
    const size_t slash2 = s.find('/', slash1 + 1);
    if (slash2 == std::string_view::npos) {
      why = "date \"" + std::string(s) + "\" is not YYYY-MM-DD, DD/MM/YYYY or DD/MM/YY";
      return std::nullopt;
    }
    std::string_view d = s.substr(0, slash1), m = s.substr(slash1 + 1, slash2 - slash1 - 1),
                     y = s.substr(slash2 + 1);
    if (!AllDigits(d) || !AllDigits(m) || !AllDigits(y) || d.size() > 2 || m.size() > 2 ||
        (y.size() != 2 && y.size() != 4)) {
      why = "date \"" + std::string(s) + "\" is not YYYY-MM-DD, DD/MM/YYYY or DD/MM/YY";
      return std::nullopt;
    }
    v = {number(y), number(m), number(d)};
    // 05/03/81 gives 1981 and 05/03/79 gives 2079. Four digits are taken as written, so 0024 stays
    // year 24 and falls to the range check below.
    if (y.size() == 2) v.y += v.y >= 80 ? 1900 : 2000;
  } else {
    why = "date \"" + std::string(s) + "\" is not YYYY-MM-DD, DD/MM/YYYY or DD/MM/YY";
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = v.y % 4 == 0 && (v.y % 100 != 0 || v.y % 400 == 0);
  // The month must be tested before the day, since it indexes kDays.
  if (v.m < 1 || v.m > 12 || v.d < 1 || v.d > kDays[v.m - 1] + (v.m == 2 && leap ? 1 : 0)) {
    why = "date \"" + std::string(s) + "\" is no calendar date";
    return std::nullopt;
  }
  // Exactly a hundred years, so the two digits Ymd::Client() writes stand for a single year.
  if (v.y < 1980 || v.y > 2079) {
    why = "date \"" + std::string(s) + "\": the books take years 1980 to 2079";
    return std::nullopt;
  }
  return v;
}

// An amount cell: [-+]digits[.digits], at most `places` decimals; the value in units of
// the last place (so sums are exact) and as a double.
bool ParseAmountCell(std::string_view s, int places, int64_t* units, std::string& why,
                     const char* column) {
  const std::string quoted = std::string(column) + " \"" + std::string(s) + "\"";
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const size_t point = body.find('.');
  std::string_view whole = body.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : body.substr(point + 1);
  // Tested ahead of the digits so that "1234,56" gets advice on the comma, not the general
  // message.
  if (body.find(',') != std::string_view::npos) {
    why = quoted + ": write the decimals after a point (1234.56), with no thousands separator";
    return false;
  }
  if (!AllDigits(whole) || (point != std::string_view::npos && !AllDigits(fraction))) {
    why = quoted + " is not an amount (write 1234.56)";
    return false;
  }
  if (fraction.size() > static_cast<size_t>(places)) {
    why = quoted + " has more decimals than the currency's " + std::to_string(places);
    return false;
  }
  // At most 18 digits in the last place's units: an int64 holds them.
  if (whole.size() > 13 || whole.size() + static_cast<size_t>(places) > 18) {
    why = quoted + " is too large";
    return false;
  }
  int64_t v = std::stoll(std::string(whole));
  // Adds one digit per decimal place, zeros where the cell gave fewer: "-12.5" with 2 places goes
  // 12, 125, 1250 and is stored as -1250.
  for (size_t k = 0; k < static_cast<size_t>(places); ++k) {
    v = v * 10 + (k < fraction.size() ? fraction[k] - '0' : 0);
  }
  *units = negative ? -v : v;
  return true;
}

}  // namespace qv
