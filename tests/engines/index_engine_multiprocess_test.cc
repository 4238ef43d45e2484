// Several processes inserting into one index file at once.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engines/engine_support.h"
#include "engines/indexengine/env_registry.h"
#include "engines/indexengine/index_engine.h"

namespace qv {
namespace {

using test::CreateCommand;
using test::OpenCommand;
using test::Exec;
using test::TempDir;

// Checks that record numbers stay unique and gapless when separate processes insert into one index
// file. The parent creates the file, forks children that block on a pipe, then releases them
// together. Each child leaves its record numbers in a text file, one per line in insertion order,
// and the parent reads these back to look up every key.
constexpr int kProcesses = 2;
constexpr int kInsertsEach = 2000;

// Process 1 and i = 42 give "P1-000042": nine characters, the key width passed to CreateCommand,
// as long as the process number has one digit.
std::string KeyOf(int process, int i) {
  char key[16];
  std::snprintf(key, sizeof key, "P%d-%06d", process, i);
  return key;
}

// Waits for the start signal, inserts its keys, writes the record numbers it got.
[[noreturn]] void InsertingChild(int process, int start_fd, const std::string& index_path,
                                 const std::string& out_path) {
  char go;
  // Nothing is ever written to the pipe: read returns 0 once every write end is closed, so only a
  // negative result is an error.
  if (::read(start_fd, &go, 1) < 0) ::_exit(90);
  auto engine = NewLmdbIndexEngine(nullptr);
  if (Exec(*engine, OpenCommand(index_path, 2)).status != 0) ::_exit(91);
  std::ofstream out(out_path);
  for (int i = 0; i < kInsertsEach; ++i) {
    auto a = Exec(*engine, "I\\2\\" + KeyOf(process, i));
    if (a.status != 0) ::_exit(92);
    out << a.record << "\n";
  }
  out.close();
  // Leaves through _exit so the destructors and exit handlers inherited from the parent don't run
  // here; each code from 90 to 94 marks the step that failed.
  if (Exec(*engine, "K").status != 0) ::_exit(93);
  ::_exit(out ? 0 : 94);
}

TEST(IndexEngineMultiProcessTest, ConcurrentInsertsGetDistinctRecordsAndAllAreFound) {
  TempDir dir;
  std::string path = dir.File("EXTRA01.QVC");
  EnvRegistry& registry = EnvRegistry::Global();
  size_t saved = registry.initial_map_size();
  registry.set_initial_map_size(size_t{128} << 10);  // so both processes grow the map
  {
    auto engine = NewLmdbIndexEngine(nullptr);
    ASSERT_EQ(Exec(*engine, CreateCommand(path, 9, 1, 2)).status, 0);
    Exec(*engine, "K");
  }

  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      InsertingChild(p, start[0], path, dir.File("out" + std::to_string(p)));
    }
    children.push_back(pid);
  }
  // Restored only after the forks, so the children inherit the small size.
  registry.set_initial_map_size(saved);
  ::close(start[0]);
  ::close(start[1]);  // both children start now
  for (pid_t pid : children) {
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  }

  auto engine = NewLmdbIndexEngine(nullptr);
  ASSERT_EQ(Exec(*engine, OpenCommand(path, 2)).status, 0);
  std::set<int32_t> records;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream in(dir.File("out" + std::to_string(p)));
    for (int i = 0; i < kInsertsEach; ++i) {
      int32_t record = 0;
      // Line i of a child's file belongs to KeyOf(p, i).
      ASSERT_TRUE(in >> record);
      EXPECT_TRUE(records.insert(record).second) << "record " << record << " handed out twice";
      auto found = Exec(*engine, "S\\1\\2\\" + KeyOf(p, i));
      EXPECT_EQ(found.status, 0);
      EXPECT_EQ(found.record, record);
    }
  }
  ASSERT_EQ(records.size(), size_t{kProcesses * kInsertsEach});
  EXPECT_EQ(*records.begin(), 1);
  // With 4000 distinct numbers, a lowest of 1 and a highest of 4000 leave no gap.
  EXPECT_EQ(*records.rbegin(), kProcesses * kInsertsEach);
  EXPECT_EQ(Exec(*engine, "I\\2\\NEXT").record, kProcesses * kInsertsEach + 1);
  Exec(*engine, "K");
}

}  // namespace
}  // namespace qv
