/*
 * Command strings built here go through Exec to the engine's adapter, while FakeKeySource answers
 * the engine from public fields that a test sets beforehand.
 */
#include "engines/engine_support.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <stdexcept>

#include "engines/indexengine/command_adapter.h"

namespace qv::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                     "/qvole57-engine-XXXXXX";
  // mkdtemp replaces the X's inside tmpl itself, so the path is taken only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Result<RecordKeySource::FileKeys> FakeKeySource::DescribeKeys(const std::string&) {
  ++describe_calls;
  return FileKeys{widths};
}

Result<int32_t> FakeKeySource::ForEachRecord(const std::string&, const Visitor& visit) {
  if (fail_reading) return Status::Error(EIO, "read data file");
  for (const auto& [record, keys] : records) visit(record, keys);
  // Kept apart from records.size(), so annulled records can count without being visited.
  return records_in_file;
}

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << "{status " << a.status << ", record " << a.record << "}";
}

Answer Exec(IndexEngine& engine, std::string_view command) {
  // Stays -1 when the command sets no record.
  int32_t record = -1;
  int16_t status = RunIndexCommand(engine, command, record);
  return {status, record};
}

std::string OpenCommand(const std::string& path, int f) {
  return "/O/" + path + "/" + std::to_string(f);
}

std::string CreateCommand(const std::string& path, int length, int count, int f) {
  // Path "p", length 4, count 1 and f 2 give "/C/p/ 4/ 1/A/ 2".
  return "/C/" + path + "/ " + std::to_string(length) + "/ " + std::to_string(count) + "/A/ " +
         std::to_string(f);
}

}  // namespace qv::test
