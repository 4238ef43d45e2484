#include "company/password.h"

#include <gtest/gtest.h>

#include "company_test_support.h"

namespace qv {
namespace {

using testing::CompanyTest;
using testing::HeaderRecord;
using testing::ReadText;

TEST(PasswordTest, EveryByteReadsBackAndNothingBecomesBlankOrZero) {
  for (int c = 0; c < 256; ++c) {
    auto b = static_cast<unsigned char>(c);
    EXPECT_EQ(UnscrambleByte(ScrambleByte(b)), b) << c;
    if (c != 0) {
      // By the round trip above, no two bytes share a code. So if no other byte becomes 0, byte 0
      // itself must map to 0, and the same reasoning below keeps the blank a blank.
      EXPECT_NE(ScrambleByte(b), 0) << c;
    }
    if (c != ' ') {
      EXPECT_NE(ScrambleByte(b), ' ') << c;
    }
  }
  // Letters are really substituted (a stored password is not readable as it stands).
  EXPECT_NE(ScrambleByte('A'), 'A');
  EXPECT_NE(ScrambleByte(0xF1), 0xF1);  // ñ
}

TEST(PasswordTest, StoredFormRoundTrips) {
  // A leading blank survives in " a", but four blanks equal the no-password field and so read back
  // empty.
  for (std::string password : {"A", "ab", "Ab1", "x\xF1Z9", " a", "    "}) {
    auto stored = ScramblePassword(password);
    ASSERT_TRUE(stored) << password;
    EXPECT_EQ(stored->size(), 4u);
    EXPECT_EQ(UnscramblePassword(*stored), password == "    " ? "" : password) << password;
  }
  EXPECT_EQ(*ScramblePassword(""), "    ");
}

TEST(PasswordTest, StoredFormIsFixed) {
  // Headers written today must open tomorrow: the substitution never changes.
  EXPECT_EQ(*ScramblePassword("Ab1"), std::string("\x64\x63\x48\0", 4));
  EXPECT_EQ(*ScramblePassword("\xF1~"), std::string("\xBB\x65\0\0", 4));
}

TEST(PasswordTest, BlankOrZeroFieldMeansNoPassword) {
  EXPECT_EQ(UnscramblePassword("    "), "");
  // The explicit length keeps the bytes after the leading zero, which must not be read as a
  // password.
  EXPECT_EQ(UnscramblePassword(std::string("\0abc", 4)), "");
  EXPECT_EQ(UnscramblePassword(""), "");
  // Bytes of code 0 after the first stand for nothing.
  std::string stored = {static_cast<char>(ScrambleByte('Q')), '\0', '\0', '\0'};
  EXPECT_EQ(UnscramblePassword(stored), "Q");
}

TEST(PasswordTest, PasswordsThatCannotBeStoredAreRefused) {
  EXPECT_FALSE(ScramblePassword("12345"));
  // An inner zero would be taken for padding on reading, so it is refused.
  EXPECT_FALSE(ScramblePassword(std::string("a\0b", 3)));
}

class SetPasswordTest : public CompanyTest {};

TEST_F(SetPasswordTest, WritesOnlyThePasswordField) {
  std::string record = HeaderRecord();
  // The bytes past the record show that the write neither cuts nor extends the file.
  std::string path = WriteHeader("EMP.QVT", record + "tail");
  ASSERT_TRUE(SetCompanyPassword(path, "Pw1").ok());
  std::string after = ReadText(path);
  EXPECT_EQ(UnscramblePassword(after.substr(95, 4)), "Pw1");
  EXPECT_EQ(after.substr(0, 95), record.substr(0, 95));
  EXPECT_EQ(after.substr(99), record.substr(99) + "tail");

  ASSERT_TRUE(SetCompanyPassword(path, "").ok());
  EXPECT_EQ(ReadText(path).substr(95, 4), "    ");
}

TEST_F(SetPasswordTest, RefusesWithoutWriting) {
  std::string short_path = WriteHeader("SHORT.QVT", "01 not a header");
  std::string path = WriteHeader("EMP.QVT", HeaderRecord());
  struct Case {
    std::string path;
    std::string password;
  };
  // The passwords hold characters no path of the fixture does (its temporary folder's name
  // is random letters and digits, which may spell a short password by chance).
  for (const Case& c : {Case{short_path, "#%"}, Case{path, "#toolong%"},
                        Case{DataDir() + "MISSING.QVT", "#%"}}) {
    std::string before = ReadText(c.path);
    Status s = SetCompanyPassword(c.path, c.password);
    EXPECT_FALSE(s.ok()) << c.path;
    EXPECT_EQ(s.context().find(c.password), std::string::npos);  // the secret is not echoed
    EXPECT_EQ(ReadText(c.path), before);
  }
}

}  // namespace
}  // namespace qv
