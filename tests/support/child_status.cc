/*
 * Decodes wait statuses with the POSIX macros, asking how the child ended before reading its exit
 * status or signal, as each is meaningful only for its own kind of end.
 */
#include "support/child_status.h"

#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

namespace qv::testing {

bool CheckChildEnd(int wait_status, const std::string& what, const std::vector<int>& sent_signals) {
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == kSanitizerExitStatus) {
    ADD_FAILURE() << what << " exited with status " << kSanitizerExitStatus
                  << ", a sanitizer's report (see its standard error)";
    return false;
  }
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    // With SIGTERM and SIGKILL sent, an end by either passes, while SIGUSR1 fails.
    if (std::find(sent_signals.begin(), sent_signals.end(), sig) == sent_signals.end()) {
      ADD_FAILURE() << what << " was ended by signal " << sig << " (" << ::strsignal(sig)
                    << "), which the test did not send";
      return false;
    }
  }
  // Ordinary exits arrive here too, status 1 included; judging those is left to the caller.
  return true;
}

int ExitStatusOf(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

bool RunningInCi() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string v = ci;
  return !v.empty() && v != "0" && v != "false";
}

}  // namespace qv::testing
