#include "automation/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace qv {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The parts of a scanned number, digits only; the text is assembled from them for
// std::from_chars, which reads "." whatever the locale.
struct ScannedNumber {
  bool negative = false;
  std::string int_digits;
  std::string frac_digits;
  bool exp_negative = false;
  std::string exp_digits;
};

// Decimal exponent of the leading significant digit (the smallest long when every
// mantissa digit is zero). Used only to tell an overflow from an underflow.
long LeadingExponent(const ScannedNumber& n) {
  long exp = 0;
  for (char c : n.exp_digits) {
    exp = std::min<long>(exp * 10 + (c - '0'), 1'000'000'000L);
  }
  if (n.exp_negative) exp = -exp;
  size_t first = n.int_digits.find_first_not_of('0');
  if (first != std::string::npos) {
    return exp + static_cast<long>(n.int_digits.size() - first) - 1;
  }
  first = n.frac_digits.find_first_not_of('0');
  if (first != std::string::npos) return exp - static_cast<long>(first) - 1;
  return std::numeric_limits<long>::min();
}

double Assemble(const ScannedNumber& n) {
  if (n.int_digits.empty() && n.frac_digits.empty()) return 0;
  std::string text = n.int_digits.empty() ? "0" : n.int_digits;
  if (!n.frac_digits.empty()) {
    text += '.';
    text += n.frac_digits;
  }
  if (!n.exp_digits.empty()) {
    text += 'e';
    if (n.exp_negative) text += '-';
    text += n.exp_digits;
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    const long lead = LeadingExponent(n);
    value = lead > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    value = 0;
  }
  return n.negative ? -value : value;
}

double RoundHalfEven(double value) {
  const double floor = std::floor(value);
  const double fraction = value - floor;
  if (fraction > 0.5) return floor + 1;
  if (fraction < 0.5) return floor;
  return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

template <typename Int>
Int RoundToInt(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = RoundHalfEven(value);
  if (rounded >= static_cast<double>(std::numeric_limits<Int>::max())) {
    return std::numeric_limits<Int>::max();
  }
  if (rounded <= static_cast<double>(std::numeric_limits<Int>::min())) {
    return std::numeric_limits<Int>::min();
  }
  return static_cast<Int>(rounded);
}

// Powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Whether a double field's text of value (15 significant digits) is the decimal c/100
// that |value| is nearest to, for a whole number of cents c below 10^15: value lies
// within half a unit in its last place of that decimal, well inside half a step of the
// 15-digit grid, so the text is c's digits and reads back as value itself. *cents: c.
bool WholeCents(double magnitude, int digits_wanted, double* cents) {
  if (digits_wanted != kDoubleDigits || !(magnitude < 1e13)) return false;
  *cents = std::nearbyint(magnitude * 100);
  return *cents >= 1 && *cents / 100 == magnitude;
}

// The significant digits (without trailing zeros) and decimal exponent of |value| rounded
// to digits_wanted significant digits, value finite and not zero.
//
// Most amounts are whole cents (WholeCents): their digits are c's, with no formatting
// pass. Every other value goes through to_chars.
void RoundedDigits(double value, int digits_wanted, std::string& digits, int& exponent) {
  const double magnitude = std::fabs(value);
  double cents;
  if (WholeCents(magnitude, digits_wanted, &cents)) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(cents));
    size_t n = static_cast<size_t>(res.ptr - buf);
    exponent = static_cast<int>(n) - 3;
    while (n > 1 && buf[n - 1] == '0') --n;
    digits.assign(buf, n);
    return;
  }
  // Scientific form rounded to the wanted digits: "d.ddddde+XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific,
                                 digits_wanted - 1);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  digits.clear();
  for (char c : sci.substr(0, e_pos)) {
    if (IsDigit(c)) digits += c;
  }
  exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  const bool exp_negative = !exp_text.empty() && exp_text.front() == '-';
  if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+')) {
    exp_text.remove_prefix(1);
  }
  for (char c : exp_text) exponent = exponent * 10 + (c - '0');
  if (exp_negative) exponent = -exponent;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// ParseNumberText of a text without exponent whose digits make a whole number below 2^53
// with at most 22 of them after the point: that number over a power of ten, both exact,
// is the correctly rounded value from_chars gives. False when the text needs the full
// reading.
bool ParseSimpleNumber(std::string_view text, double* out) {
  constexpr uint64_t kMaxExact = uint64_t{1} << 53;
  size_t i = 0;
  const size_t n = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < n && blank(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  uint64_t mantissa = 0;
  int fraction = 0;
  bool any = false, point = false;
  for (; i < n; ++i) {
    const char c = text[i];
    if (IsDigit(c)) {
      const auto d = static_cast<uint64_t>(c - '0');
      if (mantissa > (kMaxExact - d) / 10) return false;
      mantissa = mantissa * 10 + d;
      any = true;
      if (point) ++fraction;
    } else if (c == '.' && !point) {
      point = true;
    } else if (!blank(c)) {
      break;
    }
  }
  if (!any) {
    *out = 0;
    return true;
  }
  if (i < n && (text[i] == 'E' || text[i] == 'e' || text[i] == 'D' || text[i] == 'd')) return false;
  if (fraction > 22) return false;
  const double value = static_cast<double>(mantissa) / kExactPowersOfTen[fraction];
  *out = negative ? -value : value;
  return true;
}

}  // namespace

std::string NumberText(double value, int significant_digits) {
  const int digits_wanted = std::clamp(significant_digits, 1, 17);
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Inf" : "Inf";
  if (value == 0) return "0";

  std::string digits;
  int exponent = 0;
  RoundedDigits(value, digits_wanted, digits, exponent);

  std::string out = value < 0 ? "-" : "";
  if (exponent < -4 || exponent >= digits_wanted) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'E';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (exponent >= 0) {
    const size_t int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    out += '.';
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

double ParseNumberText(std::string_view text) {
  double simple;
  if (ParseSimpleNumber(text, &simple)) return simple;
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
      ++i;
    }
  };
  ScannedNumber n;
  skip_blanks();
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    n.negative = text[i] == '-';
    ++i;
  }
  bool seen_point = false;
  for (;;) {
    skip_blanks();
    if (i >= text.size()) break;
    const char c = text[i];
    if (IsDigit(c)) {
      (seen_point ? n.frac_digits : n.int_digits) += c;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
    ++i;
  }
  if (i < text.size() && (n.int_digits.size() + n.frac_digits.size()) > 0) {
    const char c = text[i];
    if (c == 'E' || c == 'e' || c == 'D' || c == 'd') {
      ++i;
      skip_blanks();
      if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        n.exp_negative = text[i] == '-';
        ++i;
      }
      for (;;) {
        skip_blanks();
        if (i >= text.size() || !IsDigit(text[i])) break;
        n.exp_digits += text[i];
        ++i;
      }
    }
  }
  return Assemble(n);
}

double NumberTextValue(double value, int significant_digits) {
  // "NaN", "Inf" and "0" all read as (positive) 0.
  if (!std::isfinite(value) || value == 0) return 0;
  double cents;
  if (WholeCents(std::fabs(value), std::clamp(significant_digits, 1, 17), &cents)) return value;
  return ParseNumberText(NumberText(value, significant_digits));
}

double PowerOfTen(int d) { return d >= 0 && d <= 22 ? kExactPowersOfTen[d] : std::pow(10.0, d); }

double LeadingNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  ScannedNumber n;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    n.negative = text[i] == '-';
    ++i;
  }
  while (i < text.size() && IsDigit(text[i])) n.int_digits += text[i++];
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) n.frac_digits += text[i++];
  }
  if (n.int_digits.empty() && n.frac_digits.empty()) return 0;
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e')) {
    size_t j = i + 1;
    bool exp_negative = false;
    if (j < text.size() && (text[j] == '-' || text[j] == '+')) {
      exp_negative = text[j] == '-';
      ++j;
    }
    // The marker belongs to the number only when digits follow it.
    if (j < text.size() && IsDigit(text[j])) {
      n.exp_negative = exp_negative;
      while (j < text.size() && IsDigit(text[j])) n.exp_digits += text[j++];
    }
  }
  return Assemble(n);
}

int16_t RoundToInt16(double value) { return RoundToInt<int16_t>(value); }
int32_t RoundToInt32(double value) { return RoundToInt<int32_t>(value); }

float ToSingle(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Converting a double outside the single range is undefined; values that would round
  // to an infinity are clamped first.
  if (value >= kMax) return std::numeric_limits<float>::max();
  if (value <= -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(value);
}

}  // namespace qv
