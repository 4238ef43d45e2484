// Test support for the record and index layer: a temporary installation and company,
// a file system that injects failures, a message sink that records, and an index engine
// that records the commands it is sent.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engines/indexengine/command_adapter.h"
#include "index/dictionary_writer.h"
#include "platform/file.h"
#include "platform/file_bytes.h"
#include "platform/messages.h"
#include "platform/platform.h"

namespace qv::test {

// A directory removed with its content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The path, ending with "/".
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Failures to inject, shared by every file the FaultyFileSystem opens. Each counter is
// the number of calls still to fail (with fail_errno); every successful or failed call
// of a kind is counted in the matching `*_calls`.
struct Faults {
  int fail_errno = EAGAIN;
  int fail_reads = 0;
  int fail_writes = 0;
  int fail_locks = 0;
  int read_calls = 0;
  int write_calls = 0;
  int lock_calls = 0;
  int syncs = 0;
  std::vector<std::string> synced_paths;
};

class FaultyFileSystem : public FileSystem {
 public:
  explicit FaultyFileSystem(Faults* faults) : faults_(faults) {}
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override;
  bool Exists(const std::string& path) override;
  bool IsDirectory(const std::string& path) override;
  int64_t FileSize(const std::string& path) override;
  Status CreateDirectory(const std::string& path) override;
  using FileSystem::CopyFile;
  Status CopyFile(const std::string& from, const std::string& to,
                  const CopyOptions& options) override;
  Status Remove(const std::string& path) override;

 private:
  Faults* faults_;
};

// Thrown by RecordingSink::Fatal, so a test can look at the state after a fatal message
// without ending the process.
struct FatalMessage {
  std::string text;
};

class RecordingSink : public MessageSink {
 public:
  struct Line {
    std::string text;
    MessageLevel level;
  };
  void Show(std::string_view title, std::string_view text, MessageLevel level) override;
  [[noreturn]] void Fatal(std::string_view title, std::string_view text) override;
  std::vector<Line> lines;
};

// An engine that records the command text of every call and answers through `answer`
// (default: 0, and record numbers counting up from 1 for "I\").
class RecordingEngine : public CommandTextEngine {
 public:
  using Answer = std::function<int16_t(std::string_view command, int32_t& record_no)>;
  int16_t Execute(std::string_view command, int32_t& record_no) override;
  // Commands that start with `prefix`.
  std::vector<std::string> With(std::string_view prefix) const;
  std::vector<std::string> commands;
  Answer answer;
  int32_t next_record = 1;
};

// A small definition with every storage type, for codec and key tests.
DictionaryDef SampleDictionary();

// Writes the dictionaries of the nine catalogue files (small ones) into dir.
void WriteCatalogueDictionaries(const std::string& dir);

// A 64-byte currency record.
std::string CurrencyRecord(std::string_view code, double rate, char decimals);

// A fresh process state, an installation at <tmp>/install/, a company "01" in
// <tmp>/data/, the user settings in <tmp>/user.ini (Con_Dir = <tmp>/conceptos/), the
// recording message sink, and a recording engine in Process().Company.Engine.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a dictionary for `base` into the installation directory.
  void Dictionary(const std::string& base, const DictionaryDef& def);
  // Loads base's dictionary into Process().Company.Files[n] and opens its data file
  // (<data>/<base>01.QVd, created empty when absent), without the index engine.
  void OpenPlain(int n, const std::string& base);
  std::string DataPath(const std::string& base) const;
  // The message lines shown so far, texts only.
  std::vector<std::string> Messages() const;

  TempDir tmp_;
  std::string install_;
  std::string data_;
  std::string conceptos_;
  RecordingSink sink_;
  RecordingEngine* engine_ = nullptr;
  std::unique_ptr<ScopedPlatform> platform_;
};

}  // namespace qv::test
