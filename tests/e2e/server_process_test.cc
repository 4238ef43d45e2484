// How ServerProcess judges the end of a server, shown with shell scripts standing in for
// `qvole57 serve`: an exit with the sanitizers' status, a signal the test did not send, a
// Wait() that times out, a server that ended before the test stopped it and one that
// exited non-zero after it did all fail the test; the ends the test asked for do not.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "e2e/transport_support.h"
#include "platform/test_env.h"
#include "support/child_status.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// How many failures f records in the running test (kept from it).
int FailuresOf(const std::function<void()>& f) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    f();
  }
  return results.size();
}

class ServerProcessTest : public ::testing::Test {
 protected:
  // A stand-in server running script under sh; $READY names a file the script may make
  // once its traps are set.
  // args: the script's own arguments ($1...).
  std::unique_ptr<ServerProcess> Start(const std::string& script,
                                       const std::vector<std::string>& args = {}) {
    std::filesystem::remove(ready_);
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ServerProcess>(argv, std::vector<std::string>{"READY=" + ready_},
                                           env_.root() + "/serve.log");
  }
  // Waits until it ended, without judging it.
  static void AwaitEnd(ServerProcess& p) {
    for (int i = 0; i < 10000 && p.running(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(p.running());
  }
  void AwaitReady() {
    for (int i = 0; i < 10000 && !std::filesystem::exists(ready_); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(std::filesystem::exists(ready_));
  }
  TempEnv env_;
  std::string ready_ = env_.root() + "/ready";
};

TEST_F(ServerProcessTest, WaitJudgesTheEnd) {
  struct Case {
    const char* label;
    const char* script;
    std::vector<std::string> args;
    int signal;          // sent before waiting (once it ended, when ended_before), 0: none
    bool ended_before;
    int failures;
    std::optional<int> status;
  };
  const Case cases[] = {
      {"exit 1, a status a test may expect", "exit 1", {}, 0, false, 0, 1},
      {"exit 86, a sanitizer's report", "exit 86", {}, 0, false, 1, 86},
      {"a crash", "kill -SEGV $$", {}, 0, false, 1, std::nullopt},
      {"a crash while the test stopped it", "kill -SEGV $$", {}, SIGTERM, true, 1, std::nullopt},
      {"the signal the test sent", "exec sleep 30", {}, SIGKILL, false, 0, std::nullopt},
      {"SIGKILL an armed kill raises", "kill -KILL $$", {"--kill-after-writes", "3"}, 0, false,
       0, std::nullopt},
      {"SIGKILL with the kill disarmed", "kill -KILL $$", {"--kill-after-writes", "0"}, 0, false,
       1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<int> status;
    const int failures = FailuresOf([&] {
      auto p = Start(c.script, c.args);
      if (c.ended_before) AwaitEnd(*p);
      if (c.signal != 0) p->Signal(c.signal);
      status = p->Wait();
    });
    EXPECT_EQ(failures, c.failures);
    EXPECT_EQ(status, c.status);
  }
  // A server that does not end in time.
  EXPECT_EQ(FailuresOf([&] {
              auto p = Start("exec sleep 30");
              EXPECT_EQ(p->Wait(50ms), std::nullopt);
            }),
            1);
}

TEST_F(ServerProcessTest, AnEndNoWaitTookIsJudgedWhenDestroyed) {
  struct Case {
    const char* label;
    const char* script;
    bool ended_before;  // let it end before the test stops it
    int signal;         // sent by the test, 0: none
    int failures;
  };
  const Case cases[] = {
      {"running, never stopped: killed", "exec sleep 30", false, 0, 0},
      {"ended with 0 before the test stopped it", "exit 0", true, 0, 1},
      {"ended with 86 before the test stopped it", "exit 86", true, 0, 1},
      {"stopped, exits 0", "trap 'exit 0' TERM; : >\"$READY\"; while :; do sleep 0.01; done",
       false, SIGTERM, 0},
      {"stopped, exits 3", "trap 'exit 3' TERM; : >\"$READY\"; while :; do sleep 0.01; done",
       false, SIGTERM, 1},
      {"stopped, exits 86", "trap 'exit 86' TERM; : >\"$READY\"; while :; do sleep 0.01; done",
       false, SIGTERM, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FailuresOf([&] {
                auto p = Start(c.script);
                if (c.ended_before) AwaitEnd(*p);
                if (c.signal != 0) {
                  AwaitReady();  // the trap is set
                  p->Signal(c.signal);
                }
              }),
              c.failures);
  }
}

}  // namespace
}  // namespace qv::testing
