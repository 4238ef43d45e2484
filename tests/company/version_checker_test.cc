/*
 * Checks which header files are accepted by version and length, and how a text buffer is searched
 * while it grows. Each version case builds a full record, patches one field, writes it to disk and
 * reads the answer, which is exactly "OK" or a text with the reason.
 */
#include "engines/versionchecker/version_checker.h"

#include <gtest/gtest.h>

#include <limits>

#include "company_test_support.h"
#include "engines/textbuilder/text_builder.h"

namespace qv {
namespace {

using testing::CompanyTest;
using testing::HeaderRecord;

class VersionCheckerTest : public CompanyTest {};

TEST_F(VersionCheckerTest, AnswersByVersionAndLength) {
  struct Case {
    float version;
    bool ok;
    const char* reason_part;
  };
  // Acceptance ends below 6: 5.9 passes and is not rounded up. NaN compares false with everything,
  // so a plain "6 or more" test would let it through; infinity counts as no header, not as a later
  // version.
  const Case cases[] = {
      {0, true, ""},
      {5, true, ""},
      {5.9f, true, ""},
      {6, false, "posterior de Veltrano (6)"},
      {12.5f, false, "(12.5)"},
      {-1, false, "no es una cabecera"},
      {std::numeric_limits<float>::quiet_NaN(), false, "no es una cabecera"},
      {std::numeric_limits<float>::infinity(), false, "no es una cabecera"},
  };
  for (const Case& c : cases) {
    std::string record = HeaderRecord();
    SetRecordSingle(record, "VERSION", c.version);
    std::string answer = VersionChecker().Check(WriteHeader("EMP.QVT", record));
    if (c.ok) {
      EXPECT_EQ(answer, "OK") << c.version;
    } else {
      EXPECT_NE(answer.find(c.reason_part), std::string::npos) << answer;
    }
  }
}

TEST_F(VersionCheckerTest, RefusesShortAndMissingFiles) {
  std::string answer = VersionChecker().Check(WriteHeader("S.QVT", HeaderRecord().substr(0, 181)));
  EXPECT_NE(answer.find("tiene 181 bytes"), std::string::npos) << answer;
  EXPECT_NE(VersionChecker().Check(DataDir() + "NONE.QVT"), "OK");
}

TEST(TextBuilderTest, AppendsAndSearchesTheTextSoFar) {
  TextBuilder text;
  EXPECT_TRUE(text.Contains(""));
  EXPECT_FALSE(text.Contains("A="));
  text.Append("AKEY=1\r\n");
  text.Append("B=2");
  // The match is plain text, not a whole key: "KEY=" is found inside "AKEY=1".
  EXPECT_TRUE(text.Contains("KEY="));
  EXPECT_TRUE(text.Contains("\r\nB"));
  EXPECT_FALSE(text.Contains("C="));
  EXPECT_EQ(text.Text(), "AKEY=1\r\nB=2");
}

}  // namespace
}  // namespace qv
