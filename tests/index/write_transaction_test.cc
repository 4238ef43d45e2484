#include "index/write_transaction.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engines/indexengine/env_registry.h"
#include "engines/indexengine/index_store.h"
#include "engines/redolog/redo_log.h"
#include "index/index_support.h"
#include "platform/forwarding_file_system.h"
#include "platform/platform.h"
#include "platform/test_env.h"
#include "state/process_state.h"

namespace qv {
namespace {

using Entries = std::vector<std::pair<std::string, uint32_t>>;

// A company directory with one data file ("aaaa") and one index file of one index
// holding ("A", 1), the open company pointing at it.
class WriteTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    Process().DataDirectory = env_.root() + "/";
    Process().CompanyNumber = "01";
    data_ = env_.root() + "/DATA01.QVd";
    index_ = env_.root() + "/DATA01.QVC";
    log_ = RedoLogPath();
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

  testing::TempEnv env_;
  std::string data_, index_, log_;
};

// A member that ends without committing (its error reached the client) leaves nothing;
// a committed one leaves all of it, and the log holds its record until a checkpoint.
TEST_F(WriteTransactionTest, AbortLeavesNothingCommitLeavesEverything) {
  {
    WriteTransaction t;
    ASSERT_TRUE(t.active());
    Work();
  }
  EXPECT_EQ(test::ReadBytes(data_), "aaaa");
  EXPECT_EQ(Keys(), (Entries{{"A", 1}}));
  EXPECT_EQ(NextRecord(), 2u);

  {
    WriteTransaction t;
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
    WriteTransaction t;  // replays first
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
    WriteTransaction t;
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
