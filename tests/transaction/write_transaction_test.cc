#include "transaction/write_transaction.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "automation/automation_error.h"
#include "automation/error_numbers.h"

#include "engines/indexengine/env_registry.h"
#include "engines/indexengine/index_store.h"
#include "engines/redolog/redo_log.h"
#include "platform/file_bytes.h"
#include "platform/forwarding_file_system.h"
#include "platform/platform.h"
#include "platform/settings_store.h"
#include "platform/test_children.h"
#include "platform/test_env.h"
#include "state/process_state.h"

namespace qv {
namespace {

using Entries = std::vector<std::pair<std::string, uint32_t>>;

constexpr const char* kTurnsDirVar = "QVOLE57_TEST_TURNS_DIR";
constexpr const char* kTurnsIdVar = "QVOLE57_TEST_TURNS_ID";
constexpr uint32_t kTurns = 200;

// The child's part of the turns test below (nothing unless started by it): one
// transaction after another, each adding one to a counter file, until the counter holds
// kTurns; then writes how many of those transactions were its own to "turns-<id>".
TEST(WriterTurnsChild, Run) {
  const char* dir = std::getenv(kTurnsDirVar);
  const char* id = std::getenv(kTurnsIdVar);
  if (dir == nullptr || id == nullptr) return;
  ResetProcessState();
  Process().Company.DataDirectory = std::string(dir) + "/";
  Process().Company.CompanyNumber = "01";
  const std::string counter = std::string(dir) + "/TURNS01.QVd";
  testing::StartBarrier(dir).ArriveAndWait(id);
  int mine = 0;
  for (;;) {
    WriteTransaction t(Process().Company);
    ASSERT_TRUE(t.active());
    auto file = Platform().files->Open(counter, OpenMode::kReadWriteCreate);
    ASSERT_TRUE(file.ok());
    uint32_t n = 0;
    auto got = (*file)->ReadAt(0, &n, sizeof n);
    ASSERT_TRUE(got.ok());
    if (*got < sizeof n) n = 0;
    if (n >= kTurns) break;
    ++n;
    ASSERT_TRUE((*file)->WriteAt(0, &n, sizeof n).ok());
    t.Commit();
    ++mine;
  }
  std::ofstream(std::string(dir) + "/turns-" + id) << mine;
}

// A company directory with one data file ("aaaa") and one index file of one index
// holding ("A", 1), the open company pointing at it.
class WriteTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    Process().Company.DataDirectory = env_.root() + "/";
    Process().Company.CompanyNumber = "01";
    data_ = env_.root() + "/DATA01.QVd";
    index_ = env_.root() + "/DATA01.QVC";
    log_ = RedoLogPath(Process().Company);
    test::WriteBytes(data_, "aaaa");
    auto store = EnvRegistry::Global().Create(index_);
    ASSERT_TRUE(store.ok());
    IndexStore::BuildPlan plan;
    plan.count = 1;
    ASSERT_EQ((*store)->Rebuild(plan), 0);
    uint32_t record = 0;
    ASSERT_EQ((*store)->InsertKeys({"A"}, &record), 0);
  }
  void TearDown() override { ResetProcessState(); }

  std::shared_ptr<IndexStore> Store() {
    auto store = EnvRegistry::Global().Open(index_);
    EXPECT_TRUE(store.ok());
    return store.ok() ? *store : nullptr;
  }
  Entries Keys() {
    Entries out;
    EXPECT_EQ(Store()->ForEachEntry(1, [&](std::string_view k, uint32_t r) {
      out.emplace_back(std::string(k), r);
    }), 0);
    return out;
  }
  uint32_t NextRecord() {
    IndexStore::Meta meta;
    EXPECT_EQ(Store()->LoadMeta(&meta), 0);
    return meta.next_record;
  }
  // A member's work: a write over the data file's end, a new key.
  void Work() {
    auto file = Platform().files->Open(data_, OpenMode::kReadWrite);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->WriteAt(2, "ZZZZ", 4).ok());
    uint32_t record = 0;
    ASSERT_EQ(Store()->InsertKeys({"B"}, &record), 0);
    EXPECT_EQ(record, 2u);
    EXPECT_EQ(Keys(), (Entries{{"A", 1}, {"B", 2}}));  // the member sees its own key
  }

  void SetSetting(const std::string& name, const std::string& value) {
    IniWriter ini(env_.user_ini());
    ASSERT_TRUE(ini.Load().ok());
    ASSERT_TRUE(ini.Set("SOFTWARE\\Quorvel\\Veltrano\\Settings", name, value));
    ASSERT_TRUE(ini.Save().ok());
  }

  testing::TempEnv env_;
  std::string data_, index_, log_;
};

// A member that ends without committing (its error reached the client) leaves nothing;
// a committed one leaves all of it, and the log holds its record until a checkpoint.
TEST_F(WriteTransactionTest, AbortLeavesNothingCommitLeavesEverything) {
  {
    WriteTransaction t(Process().Company);
    ASSERT_TRUE(t.active());
    Work();
  }
  EXPECT_EQ(test::ReadBytes(data_), "aaaa");
  EXPECT_EQ(Keys(), (Entries{{"A", 1}}));
  EXPECT_EQ(NextRecord(), 2u);

  {
    WriteTransaction t(Process().Company);
    Work();
    t.Commit();
  }
  EXPECT_EQ(test::ReadBytes(data_), "aaZZZZ");
  EXPECT_EQ(Keys(), (Entries{{"A", 1}, {"B", 2}}));
  EXPECT_EQ(NextRecord(), 3u);
  RedoLogReport report = InspectRedoLog(log_);
  EXPECT_TRUE(report.exists);
  EXPECT_FALSE(report.pending);
  EXPECT_TRUE(report.damage.empty()) << report.damage;

  // The record waits for a checkpoint; the idle hook runs it once it waited long enough.
  auto records_waiting = [&] {
    auto log = RedoLog::Open(*PosixFileSystem(), log_, CurrentBootId());
    EXPECT_TRUE(log.ok() && (*log)->TryLockWriter().ok() && (*log)->Refresh().ok());
    const uint64_t n = (*log)->records_since_reset();
    EXPECT_TRUE((*log)->UnlockWriter().ok());
    return n;
  };
  EXPECT_EQ(records_waiting(), 1u);
  auto again = RedoLogIdle();
  ASSERT_TRUE(again.has_value());
  EXPECT_LE(*again, kCheckpointIdle);
  std::this_thread::sleep_for(*again + std::chrono::milliseconds(20));
  EXPECT_FALSE(RedoLogIdle().has_value());
  EXPECT_EQ(records_waiting(), 0u);
  EXPECT_EQ(test::ReadBytes(data_), "aaZZZZ");
}

// A writer killed right after its append (nothing of its record applied): the record is
// pending; the next transaction replays it before its member runs, once.
TEST_F(WriteTransactionTest, APendingRecordOfAKilledWriterIsReplayedOnce) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto log = RedoLog::Open(*PosixFileSystem(), log_, CurrentBootId());
    if (!log.ok() || !(*log)->TryLockWriter().ok() || !(*log)->Refresh().ok()) ::_exit(10);
    RedoRecord record;
    RedoChange write;
    write.path = data_;
    write.offset = 2;
    write.bytes = "ZZZZ";
    RedoChange insert;
    insert.kind = RedoChange::kIndexInsert;
    insert.path = index_;
    insert.index = 1;
    insert.key = "B";
    insert.record = 2;
    RedoChange floor;
    floor.kind = RedoChange::kIndexFloor;
    floor.path = index_;
    floor.record = 3;
    record.changes = {write, insert, floor};
    if (!(*log)->Append(&record, true).ok()) ::_exit(11);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  RedoLogReport report = InspectRedoLog(log_);
  EXPECT_TRUE(report.pending);
  EXPECT_EQ(report.pending_records, 1u);
  EXPECT_EQ(test::ReadBytes(data_), "aaaa");

  {
    WriteTransaction t(Process().Company);  // replays first
    EXPECT_EQ(test::ReadBytes(data_), "aaZZZZ");
    EXPECT_EQ(Keys(), (Entries{{"A", 1}, {"B", 2}}));
    t.Commit();  // nothing captured: no record
  }
  EXPECT_EQ(NextRecord(), 3u);
  EXPECT_FALSE(InspectRedoLog(log_).pending);
  size_t replayed = 99;
  ASSERT_TRUE(RecoverRedoLog(log_, &replayed).ok());
  EXPECT_EQ(replayed, 0u);
  EXPECT_EQ(test::ReadBytes(data_), "aaZZZZ");
}

// A checkpoint that cannot sync a file its records name (the file is there but will not
// open) keeps the log: its records still hold those writes, which may not be on the disk.
// The next checkpoint that can sync it empties the log.
TEST_F(WriteTransactionTest, ACheckpointThatCannotSyncAFileKeepsTheRecords) {
  struct RefusingFiles : testing::ForwardingFileSystem {
    std::string refused;
    Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
      if (path == refused) return Status::Error(EMFILE, "open " + path);
      return ForwardingFileSystem::Open(path, mode);
    }
  } files;
  PlatformServices services = Platform();
  services.files = &files;
  ScopedPlatform scoped(services);
  {
    WriteTransaction t(Process().Company);
    Work();
    t.Commit();
  }
  const auto records_waiting = [&] {
    auto log = RedoLog::Open(*PosixFileSystem(), log_, CurrentBootId());
    EXPECT_TRUE(log.ok() && (*log)->TryLockWriter().ok() && (*log)->Refresh().ok());
    const uint64_t n = (*log)->records_since_reset();
    EXPECT_TRUE((*log)->UnlockWriter().ok());
    return n;
  };
  files.refused = data_;
  CheckpointRedoLogs();
  EXPECT_EQ(records_waiting(), 1u);
  files.refused.clear();
  CheckpointRedoLogs();
  EXPECT_EQ(records_waiting(), 0u);
  EXPECT_EQ(test::ReadBytes(data_), "aaZZZZ");
}

// The writer lock held by a hung process: the member waits no longer than the bound (the
// setting FileWaitMs, made short here) and ends with error 70 and one log line, having
// read and written nothing and leaving no gate held; once the lock is free, writing works.
TEST_F(WriteTransactionTest, AWriterLockHeldByAHungProcessEndsTheWait) {
  constexpr int kBoundMs = 150;
  SetSetting("FileWaitMs", std::to_string(kBoundMs));
  testing::RecordingSink sink;
  PlatformServices services = Platform();
  services.messages = &sink;
  ScopedPlatform scoped(services);
  {
    testing::LockHolder holder(log_, kWriterLockOffset, 1);
    ASSERT_TRUE(holder.held());
    const auto start = std::chrono::steady_clock::now();
    try {
      WriteTransaction t(Process().Company);
      ADD_FAILURE() << "the writer lock was taken";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), kErrPermissionDenied);
      EXPECT_TRUE(e.description().starts_with("Archivo en uso por otro proceso: "))
          << e.description();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBoundMs));
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_TRUE(sink.messages[0].text.starts_with("Archivo en uso por otro proceso: "));
    EXPECT_EQ(sink.messages[0].level, MessageLevel::kExclamation);
    EXPECT_FALSE(RedoCaptureActive(Process().Company));
    auto other = RedoLog::Open(*PosixFileSystem(), log_, CurrentBootId());
    ASSERT_TRUE(other.ok());
    for (int k = 1; k <= kWriterGates; ++k) {
      EXPECT_TRUE((*other)->TryLockGate(k).ok()) << "gate " << k;
      EXPECT_TRUE((*other)->UnlockGate(k).ok());
    }
  }
  {
    WriteTransaction t(Process().Company);
    Work();
    t.Commit();
  }
  EXPECT_EQ(test::ReadBytes(data_), "aaZZZZ");
  EXPECT_EQ(sink.messages.size(), 1u);
}

// Two processes writing in a loop, each wanting the writer lock again as soon as it let it
// go: the gates hand the lock to the one that waited, so each gets a fair share of the
// turns instead of the faster one taking nearly all of them.
TEST_F(WriteTransactionTest, TwoProcessesWritingInALoopTakeTurns) {
  std::vector<pid_t> children;
  for (const char* id : {"a", "b"}) {
    const pid_t pid = testing::StartChildTest(
        "WriterTurnsChild.Run", {std::string(kTurnsDirVar) + "=" + env_.root(),
                                 std::string(kTurnsIdVar) + "=" + id});
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  EXPECT_TRUE(testing::StartBarrier(env_.root()).ReleaseWhenAllArrived(children));
  for (pid_t pid : children) {
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  }
  uint32_t total = 0;
  for (const char* id : {"a", "b"}) {
    uint32_t mine = 0;
    std::ifstream(env_.root() + "/turns-" + id) >> mine;
    EXPECT_GE(mine, kTurns / 3) << "process " << id << " starved";
    total += mine;
  }
  EXPECT_EQ(total, kTurns);
}

// A pending record whose index changes the index cannot take (its file may not grow, as
// on a full disk) stays pending: the replay fails, and the changes are applied by the
// replay that finds room, never marked applied without them.
TEST_F(WriteTransactionTest, AReplayTheIndexCannotTakeKeepsTheRecordPending) {
  constexpr int kKeys = 300;
  const auto key = [](int i) {
    std::string k = "K" + std::to_string(1000 + i);
    k.resize(600, 'k');
    return k;
  };
  const auto run = [](auto&& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return status;
  };
  // A writer killed right after appending the record.
  const int appended = run([&] {
    auto log = RedoLog::Open(*PosixFileSystem(), log_, CurrentBootId());
    if (!log.ok() || !(*log)->TryLockWriter().ok() || !(*log)->Refresh().ok()) return 10;
    RedoRecord record;
    for (int i = 0; i < kKeys; ++i) {
      RedoChange insert;
      insert.kind = RedoChange::kIndexInsert;
      insert.path = index_;
      insert.index = 1;
      insert.key = key(i);
      insert.record = static_cast<uint32_t>(2 + i);
      record.changes.push_back(insert);
    }
    if (!(*log)->Append(&record, true).ok()) return 11;
    ::raise(SIGKILL);
    return 12;
  });
  ASSERT_TRUE(WIFSIGNALED(appended) && WTERMSIG(appended) == SIGKILL) << appended;

  // The next writer may not grow any file past the index's size: LMDB's commit fails.
  struct stat st {};
  ASSERT_EQ(::stat(index_.c_str(), &st), 0);
  const int refused = run([&] {
    const rlimit limit{static_cast<rlim_t>(st.st_size), static_cast<rlim_t>(st.st_size)};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 20;
    size_t replayed = 0;
    return RecoverRedoLog(log_, &replayed).ok() ? 0 : 1;
  });
  EXPECT_TRUE(WIFEXITED(refused) && WEXITSTATUS(refused) == 1) << refused;
  RedoLogReport report = InspectRedoLog(log_);
  EXPECT_TRUE(report.pending);
  EXPECT_EQ(report.pending_records, 1u);

  size_t replayed = 0;
  ASSERT_TRUE(RecoverRedoLog(log_, &replayed).ok());
  EXPECT_EQ(replayed, 1u);
  EXPECT_EQ(Keys().size(), static_cast<size_t>(kKeys + 1));
  EXPECT_FALSE(InspectRedoLog(log_).pending);
}

}  // namespace
}  // namespace qv
