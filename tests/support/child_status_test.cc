// The harness's own rules: which ends of a child fail the test that started it, and a
// skipped test failing its program in CI.
#include "support/child_status.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

extern char** environ;

namespace qv::testing {
namespace {

// The failures f records in the running test (kept from it).
std::vector<std::string> FailuresOf(const std::function<void()>& f) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    f();
  }
  std::vector<std::string> out;
  for (int i = 0; i < results.size(); ++i) out.push_back(results.GetTestPartResult(i).message());
  return out;
}

// The wait status of a forked child that runs body.
int WaitStatusOf(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST(ChildStatusTest, SanitizerStatusAndUnsentSignalsFail) {
  struct Case {
    const char* label;
    std::function<void()> body;
    std::vector<int> sent;
    bool fails;
    int exit_status;
  };
  const Case cases[] = {
      {"exit 0", [] { ::_exit(0); }, {}, false, 0},
      {"exit 1, a failure the test may expect", [] { ::_exit(1); }, {}, false, 1},
      {"exit 86, a sanitizer's report", [] { ::_exit(kSanitizerExitStatus); }, {}, true, 86},
      {"abort", [] { ::abort(); }, {}, true, -1},
      {"SIGUSR1 while another signal was sent", [] { ::raise(SIGUSR1); }, {SIGTERM}, true, -1},
      {"SIGKILL the test sent", [] { ::raise(SIGKILL); }, {SIGTERM, SIGKILL}, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int status = WaitStatusOf(c.body);
    bool ok = true;
    const auto failures = FailuresOf([&] { ok = CheckChildEnd(status, "the child", c.sent); });
    EXPECT_EQ(failures.size(), c.fails ? 1u : 0u);
    EXPECT_EQ(ok, !c.fails);
    EXPECT_EQ(ExitStatusOf(status), c.exit_status);
  }
}

constexpr const char* kSkipHere = "QVOLE57_TEST_SKIP_HERE";

// Started by the test below: skips when asked to, else passes.
TEST(SkipInCiChild, Run) {
  if (std::getenv(kSkipHere) != nullptr) GTEST_SKIP() << "asked to skip";
}

struct ChildRun {
  int status = -2;
  std::string out;
};

// This program run for SkipInCiChild.Run with CI=ci (unset when null) and, when skip,
// asked to skip.
ChildRun RunChild(const char* ci, bool skip, const std::string& out_path) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("CI=", 0) != 0 && entry.rfind(std::string(kSkipHere) + "=", 0) != 0) {
      env.push_back(entry);
    }
  }
  if (ci != nullptr) env.push_back(std::string("CI=") + ci);
  if (skip) env.push_back(std::string(kSkipHere) + "=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SkipInCiChild.Run";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ChildRun run;
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) return run;
  CheckChildEnd(status, "the test program");
  run.status = ExitStatusOf(status);
  std::ifstream in(out_path);
  run.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

// In CI a skip fails the program; elsewhere it passes. Reported failed, a skip in CI must
// not print gtest's skip line, on which ctest would mark the test skipped instead.
TEST(SkipInCiTest, ASkippedTestFailsItsProgramInCiOnly) {
  struct Case {
    const char* ci;
    bool skip;
    int status;
    bool marked_skipped;
  };
  const Case cases[] = {
      {"1", true, 1, false},    {"true", true, 1, false}, {nullptr, true, 0, true},
      {"", true, 0, true},      {"0", true, 0, true},     {"false", true, 0, true},
      {"1", false, 0, false},
  };
  const std::string out_path =
      ::testing::TempDir() + "skip_in_ci_child." + std::to_string(::getpid()) + ".out";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("CI=") + (c.ci ? c.ci : "(unset)") + (c.skip ? ", a skip" : ""));
    const ChildRun run = RunChild(c.ci, c.skip, out_path);
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_EQ(run.out.find("[  SKIPPED ]") != std::string::npos, c.marked_skipped) << run.out;
  }
  std::filesystem::remove(out_path);
}

}  // namespace
}  // namespace qv::testing
