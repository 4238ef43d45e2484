// Batch mode of IndexStore (one write transaction per file, held to commit) as the index
// engine's commands use it, and the idempotent replay of the changes it reports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "engines/engine_support.h"
#include "engines/indexengine/env_registry.h"
#include "engines/indexengine/index_engine.h"
#include "engines/indexengine/index_store.h"
#include "engines/indexengine/index_store_raw.h"

namespace qv {
namespace {

using test::Answer;
using test::CreateCommand;
using test::Exec;
using test::FakeKeySource;
using test::TempDir;

class RecordingBatch final : public IndexBatch {
 public:
  void Joined(IndexStore* store) override { stores.push_back(store); }
  void Left(IndexStore*) override { ++left; }
  void Changed(IndexStore*, const IndexChange& c) override { changes.push_back(c); }
  void Failed(IndexStore*, int rc) override { failed = rc; }
  void Commit() {
    for (IndexStore* s : stores) ASSERT_EQ(s->CommitBatch(), 0);
    stores.clear();
  }
  void Abort() {
    for (IndexStore* s : stores) s->AbortBatch();
    stores.clear();
  }
  std::vector<IndexStore*> stores;
  std::vector<IndexChange> changes;
  int left = 0;
  int failed = 0;
};

// Installs a batch for the scope.
struct ScopedBatch {
  explicit ScopedBatch(IndexBatch* b) { IndexStore::SetBatch(b); }
  ~ScopedBatch() { IndexStore::SetBatch(nullptr); }
};

class IndexBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = NewLmdbIndexEngine(&source_);
    path_ = dir_.File("PLANC01.QVC");
    source_.widths = {4, 3};
    ASSERT_EQ(Do(CreateCommand(path_, 4, 2, 1)).status, 0);
    for (const char* keys : {"I\\1\\BBBB\\x01", "I\\1\\DDDD\\x02"}) {
      ASSERT_EQ(Do(keys).status, 0);
    }
  }
  void TearDown() override {
    IndexStore::SetBatch(nullptr);
    Do("K");
  }
  Answer Do(const std::string& command) { return Exec(*engine_, command); }
  std::vector<std::pair<std::string, uint32_t>> Entries(int x) {
    std::vector<std::pair<std::string, uint32_t>> out;
    auto store = EnvRegistry::Global().Open(path_);
    EXPECT_TRUE(store.ok());
    EXPECT_EQ((*store)->ForEachEntry(x, [&](std::string_view k, uint32_t r) {
      out.emplace_back(std::string(k), r);
    }), 0);
    return out;
  }

  TempDir dir_;
  FakeKeySource source_;
  std::unique_ptr<IndexEngine> engine_;
  std::string path_;
};

// Inside the batch the engine's searches and walks see the batch's own changes; an abort
// leaves the file as it was (the record number handed out is handed out again), a
// commit publishes everything. Every change is reported in order.
TEST_F(IndexBatchTest, SearchesSeeTheBatchAbortDropsItCommitPublishesIt) {
  RecordingBatch batch;
  {
    ScopedBatch scope(&batch);
    EXPECT_EQ(Do("S\\1\\1\\DDDD"), (Answer{0, 2}));  // read before the first change
    EXPECT_EQ(Do("I\\1\\CCCC\\x03"), (Answer{0, 3}));
    ASSERT_EQ(batch.stores.size(), 1u);
    EXPECT_EQ(Do("S\\1\\1\\CCCC"), (Answer{0, 3}));
    EXPECT_EQ(Do("F\\1\\1"), (Answer{0, 1}));
    EXPECT_EQ(Do("N\\1"), (Answer{0, 3}));
    EXPECT_EQ(Do("N\\1"), (Answer{0, 2}));
    EXPECT_EQ(Do("R\\2\\1\\1\\x01\\y01").status, 0);
    EXPECT_EQ(Do("D\\2\\Y\\1\\DDDD\\x02").status, 0);
    EXPECT_EQ(Do("S\\1\\1\\DDDD").status, kIndexBelow);
    batch.Abort();
  }
  EXPECT_EQ(Do("S\\1\\1\\DDDD"), (Answer{0, 2}));
  EXPECT_EQ(Do("S\\1\\1\\CCCC").status, kIndexBelow);
  EXPECT_EQ(Do("I\\1\\EEEE\\x05"), (Answer{0, 3}));

  std::vector<IndexChange> want = {
      {IndexChange::kInsert, 1, "CCCC", 3}, {IndexChange::kInsert, 2, "x03", 3},
      {IndexChange::kFloor, 0, "", 4},      {IndexChange::kRemove, 2, "x01", 1},
      {IndexChange::kInsert, 2, "y01", 1},  {IndexChange::kRemove, 1, "DDDD", 2},
      {IndexChange::kRemove, 2, "x02", 2},
  };
  ASSERT_EQ(batch.changes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(batch.changes[i].kind, want[i].kind) << i;
    EXPECT_EQ(batch.changes[i].index, want[i].index) << i;
    EXPECT_EQ(batch.changes[i].key, want[i].key) << i;
    EXPECT_EQ(batch.changes[i].record, want[i].record) << i;
  }

  RecordingBatch second;
  {
    ScopedBatch scope(&second);
    EXPECT_EQ(Do("I\\1\\GGGG\\x06"), (Answer{0, 4}));
    second.Commit();
  }
  EXPECT_EQ(Do("S\\1\\1\\GGGG"), (Answer{0, 4}));
  EXPECT_EQ(Do("I\\1\\HHHH\\x07"), (Answer{0, 5}));
}

// Replaying reported changes gives the batch's result, and replaying them again (a
// recovery interrupted and run once more) changes nothing further; the floor only raises
// the record counter.
TEST_F(IndexBatchTest, ReplayIsIdempotent) {
  std::vector<IndexChange> changes = {
      {IndexChange::kInsert, 1, "CCCC", 7}, {IndexChange::kInsert, 2, "x07", 7},
      {IndexChange::kFloor, 0, "", 8},      {IndexChange::kRemove, 1, "BBBB", 1},
      {IndexChange::kRemove, 1, "ZZZZ", 9},  // absent: nothing to do
      {IndexChange::kFloor, 0, "", 2},       // below the counter: leaves it
  };
  auto store = EnvRegistry::Global().Open(path_);
  ASSERT_TRUE(store.ok());
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ((*store)->Replay(changes), 0) << round;
    using E = std::vector<std::pair<std::string, uint32_t>>;
    EXPECT_EQ(Entries(1), (E{{"CCCC", 7}, {"DDDD", 2}})) << round;
    EXPECT_EQ(Entries(2), (E{{"x01", 1}, {"x02", 2}, {"x07", 7}})) << round;
    IndexStore::Meta meta;
    ASSERT_EQ((*store)->LoadMeta(&meta), 0);
    EXPECT_EQ(meta.next_record, 8u) << round;
  }
}

// A map that fills inside the batch cannot grow there: the write fails, the batch is told,
// and aborting it leaves the file as it was; outside a batch the same writes grow the map.
TEST_F(IndexBatchTest, AFullMapFailsTheBatchAndAbortLeavesTheFile) {
  EnvRegistry& registry = EnvRegistry::Global();
  const size_t saved = registry.initial_map_size();
  registry.set_initial_map_size(size_t{256} << 10);
  // A company of its own: a new environment, made with the small map.
  auto created = registry.Create(dir_.File("SMALL77.QVC"));
  registry.set_initial_map_size(saved);
  ASSERT_TRUE(created.ok());
  std::shared_ptr<IndexStore> store = *created;
  IndexStore::BuildPlan plan;
  plan.count = 1;
  ASSERT_EQ(store->Rebuild(plan), 0);

  const std::string big(400, 'k');
  auto key = [&](int i) { return big + std::to_string(100000 + i); };
  RecordingBatch batch;
  int written = 0, rc = 0;
  {
    ScopedBatch scope(&batch);
    for (; written < 20000; ++written) {
      uint32_t record = 0;
      const std::string k = key(written);
      if ((rc = store->InsertKeys({k}, &record)) != 0) break;
    }
    EXPECT_EQ(rc, MDB_MAP_FULL);
    EXPECT_EQ(batch.failed, MDB_MAP_FULL);
    batch.Abort();
  }
  IndexStore::Meta meta;
  ASSERT_EQ(store->LoadMeta(&meta), 0);
  EXPECT_EQ(meta.next_record, 1u);
  int entries = 0;
  ASSERT_EQ(store->ForEachEntry(1, [&](std::string_view, uint32_t) { ++entries; }), 0);
  EXPECT_EQ(entries, 0);
  for (int i = 0; i <= written; ++i) {
    uint32_t record = 0;
    const std::string k = key(i);
    ASSERT_EQ(store->InsertKeys({k}, &record), 0) << i;
  }
}

// The space ReserveBatch allocates past the file's end holds every page the batch's
// commit writes: the commit allocates no block more, and the file's size stays the
// commit's own. Batches of a few keys into a file with content, of many long keys that
// split the trees, and of many records under one key (the duplicates' subtree).
TEST(IndexReserveTest, TheCommitNeedsNoSpaceBeyondWhatWasReserved) {
  struct Case {
    const char* name;
    int before, records;
    size_t key_length;
    bool one_key;
  };
  for (const Case& c : {Case{"a few keys", 2000, 3, 40, false},
                        Case{"splits", 0, 3000, 300, false},
                        Case{"duplicates", 0, 5000, 8, true}}) {
    TempDir dir;
    const std::string path = dir.File("RESERVE01.QVC");
    auto created = EnvRegistry::Global().Create(path);
    ASSERT_TRUE(created.ok());
    std::shared_ptr<IndexStore> store = *created;
    IndexStore::BuildPlan plan;
    plan.count = 2;
    ASSERT_EQ(store->Rebuild(plan), 0);
    auto key = [&](int i) {
      std::string k = c.one_key ? std::string("one") : std::to_string(7919 * i % 100003);
      k.resize(c.key_length, 'k');
      return k;
    };
    uint32_t record = 0;
    for (int i = 0; i < c.before; ++i) ASSERT_EQ(store->InsertKeys({key(i), "x"}, &record), 0);
    const auto blocks = [&](off_t* size) {
      struct stat st {};
      EXPECT_EQ(::stat(store->index_env().path().c_str(), &st), 0);
      if (size != nullptr) *size = st.st_size;
      return st.st_blocks;
    };
    RecordingBatch batch;
    ScopedBatch scope(&batch);
    for (int i = c.before; i < c.before + c.records; ++i) {
      ASSERT_EQ(store->InsertKeys({key(i), key(i + 1)}, &record), 0);
    }
    off_t size_before = 0, size_reserved = 0;
    const auto before = blocks(&size_before);
    ASSERT_EQ(store->ReserveBatch(), 0) << c.name;
    const auto reserved = blocks(&size_reserved);
    EXPECT_EQ(size_reserved, size_before) << c.name;
    EXPECT_GT(reserved, before) << c.name;
    batch.Commit();
    EXPECT_LE(blocks(nullptr), reserved) << c.name;
  }
}

}  // namespace
}  // namespace qv
