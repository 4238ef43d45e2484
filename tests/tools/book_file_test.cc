// The text forms the export writes: ISO dates of the books' date form, amounts with a
// fixed number of places, and CSV fields.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "tools/book_file.h"
#include "tools/row_writer.h"

namespace qv {
namespace {

// The first character gives the decade and the second the year in it: 8 and 9 are the 1980s and
// 1990s, and letters count on from A for 2000, so C7 is 2027 and P9 is 2159. The digit form 27
// also gives 2027. Text that is no real date yields an empty string: C80229 is valid since 2028 is
// a leap year, C70229 is not.
TEST(BookFileTest, IsoDatesOfTheFileForm) {
  struct Case {
    std::string stored, iso;
  } cases[] = {
      {"991231", "1999-12-31"}, {"800101", "1980-01-01"}, {"A51231", "2005-12-31"},
      {"C70105", "2027-01-05"}, {"P91231", "2159-12-31"}, {"270105", "2027-01-05"},
      {"C80229", "2028-02-29"}, {"C70229", ""},           {"C71301", ""},
      {"C70100", ""},           {"Q00101", ""},           {"      ", ""},
      {std::string(6, '\0'), ""}, {"C7010", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(IsoOfFileDate(c.stored), c.iso) << c.stored;
}

// Halves round away from zero, so 12.5 becomes 13 and -12.5 becomes -13. A value that rounds to
// zero loses its minus sign, and NaN gives a bare 0 without decimals.
TEST(BookFileTest, DecimalTexts) {
  struct Case {
    double value;
    int places;
    const char* text;
  } cases[] = {
      {0, 2, "0.00"},          {-0.0, 2, "0.00"},        {-0.004, 2, "0.00"},
      {0.005, 2, "0.01"},      {-1555.455, 2, "-1555.46"}, {1234.5, 2, "1234.50"},
      {0.07, 2, "0.07"},       {12.5, 0, "13"},          {-12.5, 0, "-13"},
      {1e13 + 0.25, 2, "10000000000000.25"}, {1e300, 2, nullptr}, {NAN, 2, "0"},
      {3.14159, 4, "3.1416"},
  };
  for (const Case& c : cases) {
    const std::string text = DecimalText(c.value, c.places);
    // A null text marks the value too long to spell out, of which only the start and the decimals
    // are compared.
    if (c.text) {
      EXPECT_EQ(text, c.text) << c.value;
    } else {
      EXPECT_EQ(text.substr(0, 4), "1000") << text;  // printed whole, not wrapped
      EXPECT_EQ(text.substr(text.size() - 3), ".00");
    }
  }
}

// A comma, a quote, a line feed or a carriage return forces quotes, and inner quotes are doubled;
// an empty cell stays bare.
TEST(BookFileTest, CsvFieldsAreQuotedWhenTheyMustBe) {
  struct Case {
    const char* cell;
    const char* field;
  } cases[] = {
      {"plain", "plain"},          {"", ""},
      {"a,b", "\"a,b\""},          {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""},
      {"Ferretería", "Ferretería"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendCsvField(out, c.cell);
    EXPECT_EQ(out, c.field) << c.cell;
  }
  std::string json;
  // JSON escapes a quote with a backslash where CSV doubles it. The space after the hex escape
  // also ends it, since further hex digits would be taken into it.
  AppendJsonString(json, "caf\xE9 \"x\"\n");
  EXPECT_EQ(json, "\"caf\xEF\xBF\xBD \\\"x\\\"\\n\"");  // an invalid byte is U+FFFD
}

}  // namespace
}  // namespace qv
