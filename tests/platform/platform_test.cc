/*
 * Checks that ScopedPlatform swaps the services Platform() hands out for as long as it lives and
 * then puts back the previous set, also when nested, and that the system clock writes dates as
 * MM-DD-YYYY.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/test_env.h"

namespace qv {
namespace {

class FixedClock : public Clock {
 public:
  std::string TodayText() override { return "02-29-2024"; }
};

TEST(PlatformTest, ScopedPlatformReplacesAndRestores) {
  PlatformServices real = Platform();
  EXPECT_EQ(real.files, PosixFileSystem());
  EXPECT_EQ(real.messages, StderrMessageSink());
  EXPECT_EQ(real.settings, IniSettingsStore());
  EXPECT_EQ(real.clock, SystemClock());

  // Declared outside the scope so they outlive it: the platform points at both until outer ends.
  FixedClock clock;
  testing::RecordingSink sink;
  {
    ScopedPlatform outer({real.files, &sink, real.settings, &clock});
    EXPECT_EQ(Platform().clock->TodayText(), "02-29-2024");
    {
      ScopedPlatform inner({real.files, real.messages, real.settings, real.clock});
      EXPECT_EQ(Platform().clock, SystemClock());
    }
    // Ending inner brings back outer's set, not the defaults.
    EXPECT_EQ(Platform().clock, &clock);
    Platform().messages->Show("T", "x", MessageLevel::kExclamation);
  }
  EXPECT_EQ(Platform().clock, SystemClock());
  EXPECT_EQ(Platform().messages, StderrMessageSink());
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.messages[0].text, "x");
}

TEST(PlatformTest, SystemClockGivesMonthDayYear) {
  std::string today = SystemClock()->TodayText();
  std::smatch m;
  // Must stop here on a mismatch: the groups would be empty and std::stoi would throw.
  ASSERT_TRUE(std::regex_match(today, m, std::regex(R"((\d\d)-(\d\d)-(\d{4}))"))) << today;
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_LE(std::stoi(m[1]), 12);
  EXPECT_GE(std::stoi(m[2]), 1);
  EXPECT_LE(std::stoi(m[2]), 31);
}

}  // namespace
}  // namespace qv
