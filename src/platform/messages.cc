#include "platform/messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/codepage.h"

namespace qv {

namespace {

std::string_view LevelName(MessageLevel level) {
  switch (level) {
    case MessageLevel::kStop:
      return "stop";
    case MessageLevel::kExclamation:
      return "exclamation";
    case MessageLevel::kInformation:
      return "information";
  }
  return "information";
}

// Writes the whole buffer to standard error with one write where the kernel allows it,
// so lines from several threads (or processes sharing the log) never interleave mid-line.
void WriteWhole(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

class StderrSink : public MessageSink {
 public:
  void Show(std::string_view title, std::string_view text, MessageLevel level) override {
    std::string line = Cp1252ToUtf8(title);
    line.append(": ").append(LevelName(level)).append(": ").append(Cp1252ToUtf8(text));
    line.push_back('\n');
    std::lock_guard<std::mutex> hold(mutex_);
    std::fflush(stderr);  // keep anything buffered through stdio ahead of this line
    WriteWhole(line);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

void MessageSink::Fatal(std::string_view title, std::string_view text) {
  Show(title, text, MessageLevel::kStop);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(kFatalExitStatus);
}

MessageSink* StderrMessageSink() {
  static StderrSink sink;
  return &sink;
}

}  // namespace qv
