/*
 * Checks the exact text the stderr sink writes for each level tested, with Windows-1252 input
 * turned into UTF-8, and that Fatal prints its message before it ends the process.
 */
#include "platform/messages.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(MessagesTest, ShowWritesOneUtf8LineWithTitleAndLevel) {
  struct Case {
    MessageLevel level;
    const char* text;
    const char* line;
  } cases[] = {
      {MessageLevel::kStop, "ERROR INDEXADOS N\xBA 2",
       "QVOLE57: stop: ERROR INDEXADOS N\xC2\xBA 2\n"},
      {MessageLevel::kExclamation, "no est\xE1", "QVOLE57: exclamation: no est\xC3\xA1\n"},
      {MessageLevel::kInformation, "", "QVOLE57: information: \n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    StderrMessageSink()->Show(kApplicationTitle, c.text, c.level);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST(MessagesDeathTest, FatalLogsThenEndsTheProcess) {
  // The threadsafe style starts the test binary anew for the child instead of going on from a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StderrMessageSink()->Fatal(kApplicationTitle, "Falta el diccionario PLANC.QVa"),
              ::testing::ExitedWithCode(kFatalExitStatus),
              "QVOLE57: stop: Falta el diccionario PLANC.QVa");
  // Zero would look like a normal end to a parent process.
  EXPECT_NE(kFatalExitStatus, 0);
}

}  // namespace
}  // namespace qv
