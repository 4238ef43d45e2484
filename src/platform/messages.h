// The message sink: the server's replacement of modal message boxes.
//
// Every message is one line on the server's log (standard error by default):
//   <title>: <level>: <text>
// where level is "stop", "exclamation" or "information". Title and text are the server's
// own Windows-1252 texts; the stderr sink writes the line in UTF-8. Nothing waits for a
// user. Fatal() logs the message, flushes the standard streams and then ends the process
// at once (no destructors, no exit handlers) with the non-zero exit status
// kFatalExitStatus; it never returns.
//
// Thread-safety: Show may be called from any thread; lines are written whole.
#pragma once

#include <string>
#include <string_view>

namespace qv {

enum class MessageLevel { kStop, kExclamation, kInformation };

inline constexpr int kFatalExitStatus = 3;
inline constexpr std::string_view kApplicationTitle = "QVOLE57";

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void Show(std::string_view title, std::string_view text, MessageLevel level) = 0;
  // Shows the message with the stop level, then ends the process.
  [[noreturn]] virtual void Fatal(std::string_view title, std::string_view text);
};

// Writes to standard error.
MessageSink* StderrMessageSink();

}  // namespace qv
