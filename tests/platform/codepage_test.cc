#include "platform/codepage.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(CodepageTest, EveryByteSurvivesARoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string utf8 = Cp1252ToUtf8(all);
  auto back = Utf8ToCp1252(utf8);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

TEST(CodepageTest, Conversions) {
  struct Case {
    const char* cp1252;
    const char* utf8;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"v\xE1lido N\xBA", "v\xC3\xA1lido N\xC2\xBA"},
      {"\x80", "\xE2\x82\xAC"},  // euro sign
      {"\x9F", "\xC5\xB8"},      // Y with diaeresis
      {"\x8D", "\xC2\x8D"},      // undefined byte <-> C1 control of the same value
      {"\xFF", "\xC3\xBF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Cp1252ToUtf8(c.cp1252), c.utf8) << c.utf8;
    EXPECT_EQ(Utf8ToCp1252(c.utf8), std::optional<std::string>(c.cp1252)) << c.utf8;
  }
  EXPECT_EQ(Utf8ToCp1252(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(CodepageTest, RefusesWhatWindows1252CannotHold) {
  const char* refused[] = {
      "\xE2\x9C\x93",      // check mark: valid UTF-8, no Windows-1252 byte
      "\xC2\x80",          // U+0080: byte 0x80 is the euro sign, not this control
      "\xF0\x9F\x98\x80",  // outside the basic plane
      "\xFF",              // not UTF-8
      "\x80",              // lone continuation byte
      "\xC3",              // truncated sequence
      "\xC0\xAF",          // overlong "/"
      "\xE0\x80\xAF",      // overlong "/"
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "ok\xC3(",           // bad continuation
  };
  for (const char* s : refused) EXPECT_EQ(Utf8ToCp1252(s), std::nullopt) << s;
}

}  // namespace
}  // namespace qv
