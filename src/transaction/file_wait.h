// FileWait: the bound on every wait for a file or a lock that another process holds.
//
// A file step (an open, a read, a write, a lock) that fails is tried again under a rule
// of its caller (how many failures are retried at once, the pauses after them); the wait
// itself is bounded the same way everywhere: once the bound has passed since the step's
// first failure, the next failure ends the wait. The caller then gives up with
// RaiseFileInUse, which logs one line (exclamation level, the application title) and
// raises automation error 70 (kErrPermissionDenied) with the description
// "Archivo en uso por otro proceso: " and the last failure. One log line per wait given
// up; none for the retries, none for a wait that ends in success.
//
// The bound: the setting "FileWaitMs" of the Settings key (installation settings), in
// milliseconds, read when a wait begins (a step's first failure, never on the path that
// succeeds at once). Missing or not a whole number: kDefaultFileWait. Values above
// kMaxFileWait are taken as kMaxFileWait; 0 ends the wait after the rule's quiet retries.
//
// Thread-safety: a FileWait belongs to one call on one thread; the server's one thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/status.h"

namespace qv {

inline constexpr std::chrono::milliseconds kDefaultFileWait{10000};
inline constexpr std::chrono::milliseconds kMaxFileWait{3600000};

// The bound in effect (the setting above).
std::chrono::milliseconds FileWaitBound();

// How one kind of step waits: failures 1..quiet_failures are retried at once; every later
// one first pauses, first_pause doubling up to max_pause (never past the bound's end).
struct WaitRule {
  int quiet_failures = 0;
  std::chrono::microseconds first_pause{1000};
  std::chrono::microseconds max_pause{100000};
};

class FileWait {
 public:
  explicit FileWait(WaitRule rule, int failures = 0) : rule_(rule), failures_(failures) {}

  // Counts one failure. True: try the step again (after the rule's pause, already made);
  // false: the bound has passed since the first failure, the wait is over.
  bool Again();
  int failures() const { return failures_; }

 private:
  using Clock = std::chrono::steady_clock;
  WaitRule rule_;
  int failures_;
  std::optional<Clock::time_point> deadline_;
  std::chrono::microseconds pause_{0};
};

// Logs the one line of a wait given up over `last` and raises error 70 (see above).
[[noreturn]] void RaiseFileInUse(const Status& last);

// The text of that line and of the error's description.
std::string FileInUseText(const Status& last);

// A failure that no wait can cure (WaitCannotCure, platform/status.h) ends its step at
// once: one line is logged (exclamation level, the application title) and automation
// error 75 (kErrPathFileAccess) raised with the description
// "Error de acceso a la ruta o el archivo: " and the failure.
[[noreturn]] void RaiseFileAccess(const Status& failure);
std::string FileAccessText(const Status& failure);

}  // namespace qv
