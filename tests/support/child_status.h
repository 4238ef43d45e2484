// How a test judges the end of a process it started (a `qvole57` tool or server, or the
// test program started again as a child). Two ends fail the running test whatever status
// the test expects of the child, since a test may expect a child to fail:
//   - exit status kSanitizerExitStatus: scripts/sanitize makes every sanitizer report end
//     its program with it, and no program of ours exits with it otherwise;
//   - an end by a signal that the test did not send (a crash, an abort, a kill by the
//     kernel).
// Thread-safe: failures are recorded through gtest, which takes them from any thread.
#pragma once

#include <string>
#include <vector>

namespace qv::testing {

inline constexpr int kSanitizerExitStatus = 86;

// Records a failure of the running test when the wait status (from waitpid) of the child
// named by `what` is one of the ends above; sent_signals: those the test sent it (or had
// it raise). Returns whether the end was acceptable.
bool CheckChildEnd(int wait_status, const std::string& what,
                   const std::vector<int>& sent_signals = {});

// The child's exit status; -1 when it did not exit normally.
int ExitStatusOf(int wait_status);

// Whether the tests run in CI: CI set to anything but "", "0" or "false". There a skipped
// test fails its program (tests/support/test_main.cc) and the tests that need something
// of the machine fail when it is missing.
bool RunningInCi();

}  // namespace qv::testing
