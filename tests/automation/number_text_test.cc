#include "automation/number_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <random>
#include <string>
#include <vector>

#include "support/child_status.h"

namespace qv {
namespace {

struct TextCase {
  double value;
  int digits;
  std::string text;
};

TEST(NumberTextTest, TextForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<TextCase> cases = {
      {0.5, 15, ".5"},
      {-2.25, 15, "-2.25"},
      {-0.25, 15, "-.25"},
      {100, 15, "100"},
      {1e-5, 15, "1E-05"},
      {0, 15, "0"},
      {-0.0, 15, "0"},
      {1, 15, "1"},
      {-1, 15, "-1"},
      {0.0001, 15, ".0001"},
      {0.00012345, 15, ".00012345"},
      {0.000099999, 15, "9.9999E-05"},
      {1.25e-7, 15, "1.25E-07"},
      {0.1, 15, ".1"},
      {0.1 + 0.2, 15, ".3"},
      {1.0 / 3, 15, ".333333333333333"},
      {2.0 / 3, 15, ".666666666666667"},
      {123456.789, 15, "123456.789"},
      {-1664.5, 15, "-1664.5"},
      {999999999999999, 15, "999999999999999"},
      {999999999999999.9, 15, "1E+15"},  // rounding carries into a sixteenth integer digit
      {1e15, 15, "1E+15"},
      {1e16, 15, "1E+16"},
      {-1.5e16, 15, "-1.5E+16"},
      {1234567890123456789.0, 15, "1.23456789012346E+18"},
      {1e300, 15, "1E+300"},
      {5e-324, 15, "4.94065645841247E-324"},
      {std::nan(""), 15, "NaN"},
      {inf, 15, "Inf"},
      {-inf, 15, "-Inf"},
      {static_cast<float>(0.1), 7, ".1"},
      {static_cast<float>(3.14159265), 7, "3.141593"},
      {static_cast<float>(-0.5), 7, "-.5"},
      {static_cast<float>(1234567), 7, "1234567"},
      {static_cast<float>(16777216), 7, "1.677722E+07"},
      {static_cast<float>(1e-5), 7, "1E-05"},
      {static_cast<float>(6.01), 7, "6.01"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(NumberText(c.value, c.digits), c.text)
        << "value " << c.value << " at " << c.digits << " digits";
  }
}

struct ParseCase {
  std::string text;
  double value;
};

TEST(NumberTextTest, ParseNumberTextReadsTheNumberATextBeginsWith) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<ParseCase> cases = {
      {"2.5", 2.5},
      {".5", 0.5},
      {"-.25", -0.25},
      {"1E-05", 1e-5},
      {"100", 100},
      {" 1 2 . 5 ", 12.5},
      {"\t7\r\n", 7},
      {"- 5", -5},
      {"+5", 5},
      {"1D3", 1000},
      {"1d-2", 0.01},
      {"1.5e+2", 150},
      {"1 E 3", 1000},
      {"1E", 1},
      {"1E+", 1},
      {"1.2.3", 1.2},
      {"12abc", 12},
      {"1,5", 1},
      {"", 0},
      {"   ", 0},
      {"abc", 0},
      {".", 0},
      {"-", 0},
      {"E5", 0},
      {"--5", 0},
      {"1E400", inf},
      {"-1E400", -inf},
      {"1E-400", 0},
      {"1e99999999999999999999", inf},
      {"0e99999999999999999999", 0},
      {"0.000000000000000000001e-330", 0},
      {"00000000000000000000000012", 12},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(ParseNumberText(c.text), c.value) << "\"" << c.text << "\"";
  }
}

TEST(NumberTextTest, LeadingNumberStopsAtTheFirstCharacterThatCannotContinue) {
  const std::vector<ParseCase> cases = {
      {"2", 2},
      {" 2", 2},
      {"\t3", 3},
      {"2.4", 2.4},
      {"2 decimals", 2},
      {"1 2", 1},
      {"abc", 0},
      {"", 0},
      {"-3", -3},
      {"+.5", 0.5},
      {"1e2", 100},
      {"1e", 1},
      {"1e+", 1},
      {"1D2", 1},
      {".", 0},
      {"-", 0},
      {"  -  3", 0},
      {"7,5", 7},
      {std::string("12\0 9", 5), 12},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(LeadingNumber(c.text), c.value) << "\"" << c.text << "\"";
  }
}

TEST(NumberTextTest, NarrowingRoundsHalfToEvenAndClamps) {
  struct IntCase {
    double value;
    int16_t i16;
    int32_t i32;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<IntCase> cases = {
      {2.5, 2, 2},
      {3.5, 4, 4},
      {-2.5, -2, -2},
      {-3.5, -4, -4},
      {2.4999, 2, 2},
      {-0.5, 0, 0},
      {0.5000001, 1, 1},
      {32767.4, 32767, 32767},
      {32767.5, 32767, 32768},
      {-32768.5, -32768, -32768},
      {70000, 32767, 70000},
      {-70000, -32768, -70000},
      {2147483647.5, 32767, 2147483647},
      {-2147483649.0, -32768, -2147483647 - 1},
      {1e300, 32767, 2147483647},
      {inf, 32767, 2147483647},
      {-inf, -32768, -2147483647 - 1},
      {std::nan(""), 0, 0},
  };
  for (const IntCase& c : cases) {
    EXPECT_EQ(RoundToInt16(c.value), c.i16) << c.value;
    EXPECT_EQ(RoundToInt32(c.value), c.i32) << c.value;
  }
  const float fmax = std::numeric_limits<float>::max();
  EXPECT_EQ(ToSingle(6.01), 6.01f);
  EXPECT_EQ(ToSingle(-1e39), -fmax);
  EXPECT_EQ(ToSingle(ParseNumberText("1E400")), fmax);
  EXPECT_TRUE(std::isnan(ToSingle(std::nan(""))));
  // An integer field written from a text: the text's number, nearest integer.
  EXPECT_EQ(RoundToInt16(ParseNumberText("2.5")), 2);
  EXPECT_EQ(RoundToInt16(ParseNumberText("3.5")), 4);
  EXPECT_EQ(RoundToInt16(ParseNumberText("      ")), 0);
}

// Any double survives text and back to within its 15 digits, and the text is stable:
// writing a field and reading it again never drifts.
TEST(NumberTextTest, TextRoundTrips) {
  std::mt19937_64 rng(57);
  std::uniform_real_distribution<double> exponent(-320, 300);
  std::uniform_real_distribution<double> mantissa(-10, 10);
  for (int i = 0; i < 20000; ++i) {
    const double v = mantissa(rng) * std::pow(10.0, exponent(rng));
    const std::string text = NumberText(v, kDoubleDigits);
    const double back = ParseNumberText(text);
    EXPECT_NEAR(back, v, std::fabs(v) * 1e-14) << text;
    EXPECT_EQ(NumberText(back, kDoubleDigits), text);

    const float f = static_cast<float>(v);
    if (std::isfinite(f)) {
      const std::string ftext = NumberText(f, kSingleDigits);
      EXPECT_NEAR(ParseNumberText(ftext), f, std::fabs(f) * 5.01e-7) << ftext;
    }
  }
}

// The amounts of the books are mostly whole cents, which take a quicker way through
// both functions: it gives exactly what the general way gives. Reference text: the value
// with two decimals, trailing zeros and a leading "0" dropped; reference value: strtod of
// the same text (correctly rounded, as the general reading is), compared bit for bit.
TEST(NumberTextTest, WholeCentsTakeTheQuickWayToTheSameResult) {
  std::mt19937_64 rng(23);
  auto cents_text = [](double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string t = buf;
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
    if (t.rfind("0.", 0) == 0) t.erase(0, 1);
    if (t.rfind("-0.", 0) == 0) t.erase(1, 1);
    return t;
  };
  auto same_bits = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  for (int i = 0; i < 50000; ++i) {
    // Up to 15 digits of cents, at every magnitude from 0.01 to the limit of the quick way.
    const uint64_t limit = uint64_t{1} << (1 + rng() % 50);
    const auto cents = static_cast<int64_t>(1 + rng() % std::min<uint64_t>(limit, 999999999999999));
    const double v = static_cast<double>(i % 2 ? -cents : cents) / 100;
    const std::string text = NumberText(v, kDoubleDigits);
    ASSERT_EQ(text, cents_text(v)) << cents;
    ASSERT_TRUE(same_bits(ParseNumberText(text), v)) << text;
    ASSERT_TRUE(same_bits(NumberTextValue(v, kDoubleDigits), v)) << text;
    // A double next to a whole-cent one is not one: the general way, and back within 15 digits.
    const double near = std::nextafter(v, 0.0);
    EXPECT_TRUE(same_bits(ParseNumberText(NumberText(near, kDoubleDigits)),
                          std::strtod(NumberText(near, kDoubleDigits).c_str(), nullptr)));
    EXPECT_TRUE(same_bits(NumberTextValue(near, kDoubleDigits),
                          ParseNumberText(NumberText(near, kDoubleDigits))));
  }
  for (double odd : {0.0, -0.0, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::max(),
                     std::numeric_limits<double>::denorm_min(), 1e13, 0.005, 166.386}) {
    for (int digits : {kSingleDigits, kDoubleDigits, 17}) {
      EXPECT_TRUE(same_bits(NumberTextValue(odd, digits), ParseNumberText(NumberText(odd, digits))))
          << odd << " " << digits;
    }
  }
  // Texts as fields and clients hold them: blanks around and inside, signs, a lone point,
  // many decimals, long mantissas beyond the quick way's reach.
  const std::vector<std::string> texts = {
      "  12.5 ", "-0", "-.0", "+7", "1 2.5", "- 3", "0.1", ".1", "123456789012345.6",
      "9007199254740993", "9007199254740992", "0.00000000000000000000001",
      "0.0000000000000000000001", "12.34.5", "5x", "99999999999999999999", "1.7976931348623157",
      "4.9406564584124654", "-000000.000125"};
  for (const std::string& t : texts) {
    std::string plain;
    for (char c : t) {
      if (c != ' ') plain += c;
    }
    const double expected = plain == "-0" || plain == "-.0" ? -0.0 : std::strtod(plain.c_str(), nullptr);
    EXPECT_TRUE(same_bits(ParseNumberText(t), expected)) << t;
  }
  for (int i = 0; i < 50000; ++i) {
    const int int_digits = static_cast<int>(rng() % 12);
    const int frac_digits = static_cast<int>(rng() % 24);
    std::string t = i % 3 == 0 ? "-" : "";
    for (int k = 0; k < int_digits; ++k) t += static_cast<char>('0' + rng() % 10);
    t += '.';
    for (int k = 0; k < frac_digits; ++k) t += static_cast<char>('0' + rng() % 10);
    if (int_digits + frac_digits == 0) continue;
    ASSERT_TRUE(same_bits(ParseNumberText(t), std::strtod(t.c_str(), nullptr))) << t;
  }
}

// The number a field text gives as the grammar reads it, worked out apart: the text
// cut where the grammar stops, blanks dropped, "D" taken as "E", then strtod (which
// rounds correctly, as the reading must). in_field: ParseNumberText's grammar (blanks
// anywhere, "D" as exponent); else LeadingNumber's (leading blanks only, "E" only).
double ReferenceReading(const std::string& text, bool in_field) {
  std::string t;
  size_t i = 0;
  if (in_field) {
    for (char c : text) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') t += c;
    }
  } else {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    t = text.substr(i);
  }
  auto digit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  std::string number;
  i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) number += t[i++];
  bool any = false;
  while (digit(i)) number += t[i++], any = true;
  if (i < t.size() && t[i] == '.') {
    number += t[i++];
    while (digit(i)) number += t[i++], any = true;
  }
  if (!any) return 0;
  const std::string markers = in_field ? "eEdD" : "eE";
  if (i < t.size() && markers.find(t[i]) != std::string::npos) {
    size_t j = i + 1;
    std::string exponent = "e";
    if (j < t.size() && (t[j] == '-' || t[j] == '+')) exponent += t[j++];
    if (digit(j)) {
      while (digit(j)) exponent += t[j++];
      number += exponent;
    }
  }
  return std::strtod(number.c_str(), nullptr);
}

// Damaged records hold any bit pattern and field texts any bytes: every one is written
// and read without failing; a finite value comes back from its text within its digits,
// the others as their names and 0, and any bytes read as the grammar reads them.
TEST(NumberTextTest, ArbitraryBitsAndBytes) {
  std::mt19937_64 rng(41);
  auto same = [](double got, double want) {
    return want == 0 ? got == 0 : std::memcmp(&got, &want, sizeof got) == 0;
  };
  auto name_of = [](double v) { return std::isnan(v) ? "NaN" : v < 0 ? "-Inf" : "Inf"; };
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    float f;
    const uint32_t fbits = static_cast<uint32_t>(bits >> 32);
    std::memcpy(&f, &fbits, sizeof f);
    const std::string text = NumberText(d, kDoubleDigits);
    if (std::isfinite(d)) {
      EXPECT_NEAR(ParseNumberText(text), d, std::fabs(d) * 1e-14) << text;
    } else {
      EXPECT_EQ(text, name_of(d));
      EXPECT_EQ(ParseNumberText(text), 0) << text;
    }
    const std::string ftext = NumberText(f, kSingleDigits);
    if (std::isfinite(f)) {
      EXPECT_NEAR(ParseNumberText(ftext), f, std::fabs(f) * 5.01e-7) << ftext;
    } else {
      EXPECT_EQ(ftext, name_of(f));
    }

    std::string bytes;
    const size_t len = rng() % 24;
    const std::string alphabet = "0123456789 .+-eEdD\t";
    for (size_t k = 0; k < len; ++k) {
      bytes += (i % 2 == 0) ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
    }
    const double field = ParseNumberText(bytes);
    const double leading = LeadingNumber(bytes);
    EXPECT_TRUE(same(field, ReferenceReading(bytes, true)))
        << "\"" << bytes << "\" gave " << field << ", not " << ReferenceReading(bytes, true);
    EXPECT_TRUE(same(leading, ReferenceReading(bytes, false)))
        << "\"" << bytes << "\" gave " << leading << ", not " << ReferenceReading(bytes, false);
  }
}

// A process whose locale writes "," as the decimal point still reads and writes ".".
TEST(NumberTextTest, IndependentOfTheProcessLocale) {
  struct CommaPoint : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  const std::locale saved_global = std::locale::global(std::locale(std::locale(), new CommaPoint));
  const std::string saved_c = std::setlocale(LC_ALL, nullptr);
  bool c_locale_changed = false;
  for (const char* name : {"de_DE.UTF-8", "es_ES.UTF-8", "fr_FR.UTF-8", "de_DE", "es_ES"}) {
    if (std::setlocale(LC_ALL, name) != nullptr &&
        std::string(std::localeconv()->decimal_point) == ",") {
      c_locale_changed = true;
      break;
    }
  }
  // CI installs every locale (scripts/install-deps): there the C half must run.
  EXPECT_TRUE(c_locale_changed || !testing::RunningInCi()) << "no comma locale installed";
  EXPECT_EQ(NumberText(-2.25, kDoubleDigits), "-2.25");
  EXPECT_EQ(NumberText(1e-5, kDoubleDigits), "1E-05");
  EXPECT_EQ(ParseNumberText("2.5"), 2.5);
  EXPECT_EQ(ParseNumberText("2,5"), 2);
  EXPECT_EQ(LeadingNumber("2.5"), 2.5);
  std::setlocale(LC_ALL, saved_c.c_str());
  std::locale::global(saved_global);
  if (!c_locale_changed) std::printf("note: no comma locale installed; C++ locale only\n");
}

}  // namespace
}  // namespace qv
