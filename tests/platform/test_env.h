// Test helpers for code that reads settings, special folders and files: a temporary
// directory that every settings and folder variable points into (never the real user's
// home), and a message sink that records instead of writing.
#pragma once

#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/messages.h"

namespace qv::testing {

// Points $QVOLE57_USER_SETTINGS, $QVOLE57_MACHINE_SETTINGS, $QVOLE57_LOCAL_APPDATA,
// $QVOLE57_COMMON_APPDATA and $QVOLE57_PROGRAM_FILES into a fresh temporary directory
// (and XDG_*/HOME too, so nothing falls through to the real home); puts everything back
// and removes the directory when it goes.
class TempEnv {
 public:
  TempEnv() {
    std::string templ = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
    root_ = ::mkdtemp(templ.data()) ? templ : std::string();
    Set("QVOLE57_USER_SETTINGS", root_ + "/user.ini");
    Set("QVOLE57_MACHINE_SETTINGS", root_ + "/machine.ini");
    Set("QVOLE57_LOCAL_APPDATA", root_ + "/local");
    Set("QVOLE57_COMMON_APPDATA", root_ + "/common");
    Set("QVOLE57_PROGRAM_FILES", root_ + "/programs");
    Set("HOME", root_ + "/home");
    Set("XDG_CONFIG_HOME", std::nullopt);
    Set("XDG_DATA_HOME", std::nullopt);
  }
  ~TempEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::string& root() const { return root_; }
  std::string user_ini() const { return root_ + "/user.ini"; }
  std::string machine_ini() const { return root_ + "/machine.ini"; }

  // Sets (or with nullopt unsets) a variable, remembering its first value.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    bool known = false;
    for (const auto& s : saved_) known = known || s.first == name;
    if (!known) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes bytes from a random generator seeded with seed over every page of the index
// file at path after its two meta pages (4 KiB pages), in place: what garbage over the
// trees of an index looks like.
inline void GarbleIndexTrees(const std::string& path, unsigned seed) {
  std::string bytes = ReadText(path);
  if (bytes.size() <= 8192) return;
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 8192; i < bytes.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x);
  }
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(8192);
  out.write(bytes.data() + 8192, static_cast<std::streamsize>(bytes.size() - 8192));
}

struct RecordedMessage {
  std::string title;
  std::string text;
  MessageLevel level;
};

class RecordingSink : public MessageSink {
 public:
  void Show(std::string_view title, std::string_view text, MessageLevel level) override {
    messages.push_back({std::string(title), std::string(text), level});
  }
  std::vector<RecordedMessage> messages;
};

}  // namespace qv::testing
