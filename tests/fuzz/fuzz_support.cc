/*
 * Gives a fuzz process its own temporary directory and fixed replacements for the message sink and
 * clock. UseScratchEnvironment stores the directory's path in ScratchRoot, where the exit handler
 * RemoveScratch finds it. Failures end in abort, which skips exit handlers and so leaves the
 * directory behind.
 */
#include "fuzz_support.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/messages.h"
#include "platform/platform.h"

namespace qv::fuzz {

namespace {

std::string& ScratchRoot() {
  static std::string root;
  return root;
}

// An atexit handler takes no arguments, hence the shared path; the error code keeps a failed
// removal from throwing during exit.
void RemoveScratch() {
  std::error_code ec;
  if (!ScratchRoot().empty()) std::filesystem::remove_all(ScratchRoot(), ec);
}

class QuietSink final : public MessageSink {
 public:
  void Show(std::string_view, std::string_view, MessageLevel) override {}
  [[noreturn]] void Fatal(std::string_view title, std::string_view text) override {
    std::fprintf(stderr, "fatal message: %.*s: %.*s\n", static_cast<int>(title.size()),
                 title.data(), static_cast<int>(text.size()), text.data());
    std::abort();
  }
};

class FixedClock final : public Clock {
 public:
  std::string TodayText() override { return "06-15-2031"; }
};

}  // namespace

void UseScratchEnvironment() {
  std::string templ = (std::filesystem::temp_directory_path() / "qv-fuzz-XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ holds the real directory name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  // ScratchRoot's string is constructed before atexit registers the handler, so it is destroyed
  // only after the handler has run.
  ScratchRoot() = templ;
  std::atexit(RemoveScratch);
  const std::string& root = ScratchRoot();
  ::setenv("QVOLE57_USER_SETTINGS", (root + "/user.ini").c_str(), 1);
  ::setenv("QVOLE57_MACHINE_SETTINGS", (root + "/machine.ini").c_str(), 1);
  ::setenv("QVOLE57_LOCAL_APPDATA", (root + "/local").c_str(), 1);
  ::setenv("QVOLE57_COMMON_APPDATA", (root + "/common").c_str(), 1);
  ::setenv("QVOLE57_PROGRAM_FILES", (root + "/programs").c_str(), 1);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_RUNTIME_DIR");
}

void UseQuietPlatform() {
  // Static, because the platform keeps pointers to both objects after this call returns.
  static QuietSink sink;
  static FixedClock clock;
  Platform().messages = &sink;
  Platform().clock = &clock;
}

void CheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace qv::fuzz
