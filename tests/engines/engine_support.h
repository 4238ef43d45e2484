// Shared fixtures of the engine tests: temporary directories, a scripted record source,
// and short ways to run index commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engines/indexengine/index_engine.h"

namespace qv::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A data file as the record layer would describe it: key widths and live records.
class FakeKeySource : public RecordKeySource {
 public:
  std::vector<int> widths;
  std::vector<std::pair<int32_t, std::vector<std::string>>> records;  // live ones
  int32_t records_in_file = 0;  // annulled included
  bool fail_reading = false;
  int describe_calls = 0;

  Result<FileKeys> DescribeKeys(const std::string& index_path) override;
  Result<int32_t> ForEachRecord(const std::string& index_path, const Visitor& visit) override;
};

struct Answer {
  int16_t status;
  int32_t record;
  bool operator==(const Answer& o) const { return status == o.status && record == o.record; }
};
std::ostream& operator<<(std::ostream& os, const Answer& a);

Answer Exec(IndexEngine& engine, std::string_view command);

// "/O/" path "/" f and "/C/" path "/ length/ count/A/ f".
std::string OpenCommand(const std::string& path, int f);
std::string CreateCommand(const std::string& path, int length, int count, int f);

}  // namespace qv::test
