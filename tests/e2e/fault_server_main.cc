// qvole57_fault_server: `qvole57 serve` with a fault-injecting file system handed down, for
// the tests that crash a server in the middle of its writes.
//
//   qvole57_fault_server [--kill-after-writes N | --kill-after-any-writes N] serve ARGS...
//
// The server runs as `qvole57 serve ARGS...` does, with every file reached through a
// FaultFileSystem (platform/fault_file_system.h) installed as the platform's file system
// before anything starts:
//   --kill-after-writes N      SIGKILL right after the N-th of the file writes that commits
//                              apply: the writes to other files than the redo logs made
//                              after a log's progress words were written (an append, then
//                              its sync) and before its next write (the record marked
//                              applied); so the kill falls in the middle of a commit whose
//                              record is in the log;
//   --kill-after-any-writes N  SIGKILL right after the N-th write to any file, the logs'
//                              included (every step of a commit in turn).
// N = 0, or neither option, arms nothing. The production executable has no such input.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fault_file_system.h"
#include "platform/platform.h"
#include "tools/commands.h"

namespace {

// Where an append writes the log's progress words (engines/redolog/redo_log.h).
constexpr uint64_t kProgressWordsOffset = 128;

// Whether path names a redo log: "QVLOG" nn ".QVL" (transaction/write_transaction.h).
bool IsRedoLog(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view name =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  return name.size() == 11 && name.substr(0, 5) == "QVLOG" && name.substr(7) == ".QVL";
}

int Usage() {
  std::fputs("usage: qvole57_fault_server [--kill-after-writes N | --kill-after-any-writes N] "
             "serve ARGS...\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t kill_after = 0;
  bool count_logs = false;
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option != "--kill-after-writes" && option != "--kill-after-any-writes") break;
    char* end = nullptr;
    kill_after = std::strtoull(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0') return Usage();
    count_logs = option == "--kill-after-any-writes";
  }
  if (i >= argc || std::string_view(argv[i]) != "serve") return Usage();

  qv::testing::FaultFileSystem files;
  if (kill_after != 0) {
    if (count_logs) {
      files.KillAfterWrites(kill_after);
    } else {
      files.KillAfterWrites(kill_after, [applying = false](const std::string& path,
                                                           uint64_t offset) mutable {
        if (!IsRedoLog(path)) return applying;
        applying = offset == kProgressWordsOffset;
        return false;
      });
    }
  }
  qv::PlatformServices services = qv::Platform();
  services.files = &files;
  qv::ScopedPlatform platform(services);
  return qv::RunServe(argc - i, argv + i);
}
