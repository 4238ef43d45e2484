#include "read/pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

struct Case {
  const char* text;
  const char* pattern;
  bool matches;
};

TEST(PatternTest, TableOfCases) {
  const Case cases[] = {
      // Whole text against whole pattern.
      {"430", "430", true},
      {"4300", "430", false},
      {"43", "430", false},
      {"", "", true},
      {"a", "", false},
      {"", "*", true},
      {"", "?", false},
      // "?" one character, "*" any run.
      {"430", "43?", true},
      {"43", "43?", false},
      {"4301", "43?", false},
      {"43", "43*", true},
      {"4300000001  ", "43*", true},
      {"44", "43*", false},
      {"abcabd", "*abd", true},
      {"abcab", "*ab?", false},
      {"aXbXc", "a*b*c", true},
      {"aXbXd", "a*b*c", false},
      {"mississippi", "m*iss*ppi", true},
      {"mississippi", "m*iss*pi", true},
      {"mississippi", "m*iss*px", false},
      {"x", "**x**", true},
      // "#" one digit.
      {"4305", "430#", true},
      {"430a", "430#", false},
      {"430", "430#", false},
      // Lists, ranges and "!".
      {"431", "43[01]", true},
      {"432", "43[01]", false},
      {"437", "43[5-9]", true},
      {"434", "43[5-9]", false},
      {"43B", "43[A-CX]", true},
      {"43X", "43[A-CX]", true},
      {"43D", "43[A-CX]", false},
      {"434", "43[!5-9]", true},
      {"437", "43[!5-9]", false},
      {"-", "[-a]", true},
      {"-", "[a-]", true},
      {"-", "[!-a]", false},
      {"b", "[!-a]", true},
      {"*", "[*]", true},
      {"x", "[*]", false},
      {"?", "[?]", true},
      {"#", "[#]", true},
      {"5", "[#]", false},
      {"[", "[[]", true},
      {"5", "[9-0]", false},
      // Unusual lists.
      {"ab", "a[]b", true},
      {"axb", "a[]b", false},
      {"x", "[!]", true},
      {"", "[!]", false},
      {"]", "]", true},
      {"a]", "a]", true},
      // Unclosed list: matches nothing, not even the literal text.
      {"[", "[", false},
      {"4[3", "4[3", false},
      {"4", "4[3-5", false},
      {"", "[", false},
      // Case by character code.
      {"Activo", "A*", true},
      {"activo", "A*", false},
      {"ACTIVO", "[a-z]*", false},
      // Windows-1252 bytes above 127 compare as unsigned codes.
      {"\xD1", "[\xC0-\xDF]", true},
      {"\xF1", "[\xC0-\xDF]", false},
      {"A\xF1O", "A?O", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\" pattern \"" + c.pattern + "\"");
    EXPECT_EQ(MatchesPattern(c.text, c.pattern), c.matches);
  }
}

TEST(PatternTest, ValidityAndReuse) {
  EXPECT_TRUE(Pattern("4[3-5]*").valid());
  EXPECT_FALSE(Pattern("4[3-5").valid());
  const Pattern p("43*");
  EXPECT_TRUE(p.Matches("430"));
  EXPECT_FALSE(p.Matches("530"));
  EXPECT_TRUE(p.Matches("431"));
}

TEST(PatternTest, LongTextsDoNotBlowUp) {
  // Many stars against a long text that almost matches: must finish at once.
  const std::string text(5000, 'a');
  EXPECT_FALSE(MatchesPattern(text, "*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(MatchesPattern(text + "b", "*a*a*a*a*a*a*a*a*b"));
}

TEST(PatternTest, CodesThatArePatterns) {
  EXPECT_TRUE(IsPatternCode("43*"));
  EXPECT_TRUE(IsPatternCode("4?0"));
  EXPECT_FALSE(IsPatternCode("430"));
  EXPECT_FALSE(IsPatternCode("43[0-1]"));  // lists alone do not make a pattern code
  EXPECT_FALSE(IsPatternCode("43#"));
}

}  // namespace
}  // namespace qv
