#include "engines/indexengine/env_registry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "engines/engine_support.h"
#include "engines/indexengine/index_engine.h"
#include "engines/indexengine/index_store.h"
#include "engines/indexengine/index_store_raw.h"

namespace qv {
namespace {

using test::CreateCommand;
using test::Exec;
using test::OpenCommand;
using test::TempDir;

// An object with static storage that holds an engine, as a process-wide Enlace or engine
// holder does, and works through it while the process exits: after every static built
// later than it (the registry among them) would have been destroyed. A step that fails
// ends the process with its own status, so the test sees which.
struct LateUser {
  std::unique_ptr<IndexEngine> engine;
  std::string path;
  std::string dir;

  ~LateUser() {
    if (!engine) return;
    if (Exec(*engine, "I\\1\\BBBB").status != kIndexOk) ::_exit(11);
    if (Exec(*engine, "K").status != kIndexOk) ::_exit(12);  // syncs what was written
    if (Exec(*engine, OpenCommand(path, 1)).status != kIndexOk) ::_exit(13);
    if (Exec(*engine, "S\\1\\1\\BBBB").status != kIndexOk) ::_exit(14);
    if (Exec(*engine, "K").status != kIndexOk) ::_exit(15);
    engine.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

TEST(EnvRegistryDeathTest, EnginesHeldByStaticObjectsWorkWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  EXPECT_EXIT(
      {
        // Built before the registry is first used in this (fresh) process, so it is
        // destroyed after the registry would be.
        static LateUser late;
        late.engine = NewLmdbIndexEngine(nullptr);
        late.dir = dir.path();
        late.path = dir.File("PLANC01.QVC");
        if (Exec(*late.engine, CreateCommand(late.path, 4, 1, 1)).status != kIndexOk) ::_exit(1);
        if (Exec(*late.engine, "I\\1\\AAAA").status != kIndexOk) ::_exit(2);
        std::exit(0);  // environments still open, handles still held
      },
      ::testing::ExitedWithCode(0), "");
}

// A child made by fork() must not touch the parent's environments: it opens its own.
TEST(EnvRegistryTest, AForkedChildStartsWithNoEnvironments) {
  TempDir dir;
  auto engine = NewLmdbIndexEngine(nullptr);
  const std::string a = dir.File("PLANC01.QVC"), b = dir.File("EXTRA01.QVC");
  ASSERT_EQ(Exec(*engine, CreateCommand(a, 4, 1, 1)).status, kIndexOk);
  ASSERT_EQ(Exec(*engine, CreateCommand(b, 4, 1, 2)).status, kIndexOk);
  ASSERT_EQ(Exec(*engine, "K").status, kIndexOk);
  ASSERT_GE(EnvRegistry::Global().size(), 2u);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto opened = EnvRegistry::Global().Open(a);
    if (!opened.ok()) ::_exit(1);
    if (EnvRegistry::Global().size() != 1) ::_exit(2);
    auto own = NewLmdbIndexEngine(nullptr);
    if (Exec(*own, OpenCommand(a, 1)).status != kIndexOk) ::_exit(3);
    if (Exec(*own, "I\\1\\CCCC").record != 1) ::_exit(4);
    if (Exec(*own, "K").status != kIndexOk) ::_exit(5);
    ::_exit(0);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);

  // The parent's environment sees what the child wrote, and numbers go on after it.
  ASSERT_EQ(Exec(*engine, OpenCommand(a, 1)).status, kIndexOk);
  EXPECT_EQ(Exec(*engine, "S\\1\\1\\CCCC").record, 1);
  EXPECT_EQ(Exec(*engine, "I\\1\\DDDD").record, 2);
  Exec(*engine, "K");
}

// A process that ends normally while it holds a read snapshot gives its reader slot up,
// so the snapshot's pages do not stay pinned for the processes that go on.
TEST(EnvRegistryTest, ReadSnapshotsAreGivenUpWhenTheProcessExits) {
  TempDir dir;
  const std::string path = dir.File("PLANC01.QVC");
  auto engine = NewLmdbIndexEngine(nullptr);
  ASSERT_EQ(Exec(*engine, CreateCommand(path, 4, 1, 1)).status, kIndexOk);
  ASSERT_EQ(Exec(*engine, "I\\1\\AAAA").status, kIndexOk);
  ASSERT_EQ(Exec(*engine, "K").status, kIndexOk);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Never destroyed and never sent "K", as a process that ends in the middle of a call.
    static IndexEngine* const own = NewLmdbIndexEngine(nullptr).release();
    if (Exec(*own, OpenCommand(path, 1)).status != kIndexOk) ::_exit(1);
    if (Exec(*own, "F\\1\\1").status != kIndexOk) ::_exit(2);  // a snapshot in use
    std::exit(0);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  ASSERT_EQ(WEXITSTATUS(wstatus), 0);

  // The parent's environment was opened before the child ran, so nothing has cleared
  // the child's slot since: what the table says is what the child left.
  auto store = EnvRegistry::Global().Open(path);
  ASSERT_TRUE(store.ok());
  std::string table;
  mdb_reader_list(
      (*store)->env(),
      [](const char* line, void* out) {
        static_cast<std::string*>(out)->append(line);
        return 0;
      },
      &table);
  std::istringstream lines(table);
  std::string line;
  int child_slots = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string pid, thread, txnid;
    fields >> pid >> thread >> txnid;
    if (pid != std::to_string(child)) continue;
    ++child_slots;
    EXPECT_EQ(txnid, "-") << line;  // no snapshot held
  }
  EXPECT_LE(child_slots, 1);
}

}  // namespace
}  // namespace qv
