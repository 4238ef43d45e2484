// One LMDB environment per company: where the indexes of a company live, that a batch
// over several of its index files commits once, and that an index file of the earlier
// layout (an environment of its own) is built again into the company's environment once.
#include "engines/indexengine/index_env.h"

#include <lmdb.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engines/engine_support.h"
#include "engines/indexengine/env_registry.h"
#include "engines/indexengine/index_engine.h"
#include "engines/indexengine/index_store.h"
#include "platform/platform.h"
#include "platform/test_env.h"

namespace qv {
namespace {

using test::Answer;
using test::CreateCommand;
using test::Exec;
using test::FakeKeySource;
using test::OpenCommand;
using test::TempDir;

class CommitCountingBatch final : public IndexBatch {
 public:
  void Joined(IndexStore* store) override { stores.push_back(store); }
  void Left(IndexStore*) override {}
  void Changed(IndexStore*, const IndexChange&) override {}
  void Failed(IndexStore*, int rc) override { failed = rc; }
  std::vector<IndexStore*> stores;
  int failed = 0;
};

uint64_t LastTxnId(IndexStore& store) {
  MDB_envinfo info;
  EXPECT_EQ(mdb_env_info(store.env(), &info), 0);
  return info.me_last_txnid;
}

class CompanyEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_.widths = {4};
    engine_ = NewLmdbIndexEngine(&source_);
  }
  void TearDown() override {
    IndexStore::SetBatch(nullptr);
    Exec(*engine_, "K");
  }
  std::shared_ptr<IndexStore> Store(const std::string& path) {
    auto store = EnvRegistry::Global().Open(path);
    EXPECT_TRUE(store.ok()) << store.status().ToString();
    return store.ok() ? *store : nullptr;
  }

  TempDir dir_;
  FakeKeySource source_;
  std::unique_ptr<IndexEngine> engine_;
};

TEST_F(CompanyEnvTest, TheIndexesOfACompanyShareItsOneEnvironment) {
  const std::string plan1 = dir_.File("PLANC01.QVC"), extra1 = dir_.File("EXTRA01.QVC");
  const std::string plan2 = dir_.File("PLANC02.QVC");
  int f = 1;
  for (const std::string& path : {plan1, extra1, plan2}) {
    ASSERT_EQ(Exec(*engine_, CreateCommand(path, 4, 1, f++)).status, kIndexOk) << path;
  }
  EXPECT_EQ(IndexEnvPathFor(plan1), dir_.File("QVIDX01.QVX"));
  EXPECT_EQ(IndexEnvPathFor(plan2), dir_.File("QVIDX02.QVX"));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("QVIDX01.QVX")));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("QVIDX02.QVX")));
  // The index files are stubs naming their environment.
  const std::string stub = testing::ReadText(plan1);
  EXPECT_EQ(stub.substr(0, 8), "QVIDX/2\n");
  EXPECT_EQ(stub.substr(8, 12), "QVIDX01.QVX\n");
  EXPECT_EQ(stub.size(), 8u + 12u + 17u);
  EXPECT_EQ(ReadIndexStub(plan1), 0);

  auto a = Store(plan1), b = Store(extra1), c = Store(plan2);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(&a->index_env(), &b->index_env());
  EXPECT_NE(&a->index_env(), &c->index_env());
  EXPECT_EQ(a->prefix(), "PLANC01.QVC/");

  // Each file keeps its own keys and record numbers.
  ASSERT_EQ(Exec(*engine_, "I\\1\\AAAA"), (Answer{0, 1}));
  ASSERT_EQ(Exec(*engine_, "I\\1\\AAAA"), (Answer{0, 2}));
  ASSERT_EQ(Exec(*engine_, "I\\2\\BBBB"), (Answer{0, 1}));
  EXPECT_EQ(Exec(*engine_, "S\\1\\2\\AAAA").status, kIndexAbove);
  EXPECT_EQ(Exec(*engine_, "S\\1\\1\\AAAA"), (Answer{0, 1}));
}

// A member's changes to several index files of one company: one write transaction of the
// company's environment, committed once; the other stores' commits find nothing left.
TEST_F(CompanyEnvTest, ABatchOverSeveralIndexFilesCommitsOnce) {
  const std::vector<std::string> paths = {dir_.File("PLANC01.QVC"), dir_.File("EXTRA01.QVC"),
                                          dir_.File("DATOS01.QVC")};
  for (size_t k = 0; k < paths.size(); ++k) {
    ASSERT_EQ(Exec(*engine_, CreateCommand(paths[k], 4, 1, static_cast<int>(k + 1))).status,
              kIndexOk);
  }
  std::vector<std::shared_ptr<IndexStore>> stores;
  for (const std::string& path : paths) stores.push_back(Store(path));
  const uint64_t before = LastTxnId(*stores[0]);
  CommitCountingBatch batch;
  IndexStore::SetBatch(&batch);
  for (auto& store : stores) {
    uint32_t record = 0;
    ASSERT_EQ(store->InsertKeys({"KKKK"}, &record), 0);
    EXPECT_EQ(record, 1u);
  }
  IndexStore::SetBatch(nullptr);
  ASSERT_EQ(batch.stores.size(), paths.size());
  EXPECT_EQ(LastTxnId(*stores[0]), before);  // nothing committed yet
  for (IndexStore* store : batch.stores) EXPECT_EQ(store->CommitBatch(), 0);
  EXPECT_EQ(LastTxnId(*stores[0]), before + 1);
  for (size_t k = 0; k < paths.size(); ++k) {
    ASSERT_EQ(Exec(*engine_, OpenCommand(paths[k], 1)).status, kIndexOk);
    EXPECT_EQ(Exec(*engine_, "S\\1\\1\\KKKK"), (Answer{0, 1})) << paths[k];
  }
}

// An index file of the earlier layout (an LMDB environment of its own, its lock file
// beside it) opens as "create it"; the creation builds it from the records into the
// company's environment, says so once in the log, and leaves a stub in its place.
TEST_F(CompanyEnvTest, AnIndexFileOfTheEarlierLayoutIsRebuiltIntoTheEnvironmentOnce) {
  const std::string path = dir_.File("PLANC01.QVC");
  {
    MDB_env* old = nullptr;
    ASSERT_EQ(mdb_env_create(&old), 0);
    ASSERT_EQ(mdb_env_set_maxdbs(old, 4), 0);
    ASSERT_EQ(mdb_env_open(old, path.c_str(), MDB_NOSUBDIR, 0644), 0);
    MDB_txn* txn = nullptr;
    MDB_dbi meta = 0;
    ASSERT_EQ(mdb_txn_begin(old, nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, "meta", MDB_CREATE, &meta), 0);
    MDB_val k{6, const_cast<char*>("format")}, d{7, const_cast<char*>("QVIDX/1")};
    ASSERT_EQ(mdb_put(txn, meta, &k, &d, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(old);
  }
  ASSERT_TRUE(std::filesystem::exists(path + "-lock"));
  EXPECT_TRUE(IsEarlierLayout(ReadIndexStub(path)));
  source_.records = {{1, {"AAAA"}}, {2, {"CCCC"}}};
  source_.records_in_file = 2;

  testing::RecordingSink sink;
  ScopedPlatform platform(
      PlatformServices{Platform().files, &sink, Platform().settings, Platform().clock});
  EXPECT_EQ(Exec(*engine_, OpenCommand(path, 1)).status, kIndexForeign);
  ASSERT_EQ(Exec(*engine_, CreateCommand(path, 4, 1, 1)).status, kIndexOk);
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_NE(sink.messages[0].text.find(path), std::string::npos);
  EXPECT_NE(sink.messages[0].text.find("QVIDX01.QVX"), std::string::npos);
  EXPECT_EQ(ReadIndexStub(path), 0);
  EXPECT_FALSE(std::filesystem::exists(path + "-lock"));
  EXPECT_EQ(Exec(*engine_, "S\\1\\1\\CCCC"), (Answer{0, 2}));
  EXPECT_EQ(Exec(*engine_, "I\\1\\EEEE"), (Answer{0, 3}));
  Exec(*engine_, "K");

  // Once: from now on it opens, and a rebuild in place says nothing.
  EXPECT_EQ(Exec(*engine_, OpenCommand(path, 1)).status, kIndexOk);
  ASSERT_EQ(Exec(*engine_, CreateCommand(path, 4, 1, 1)).status, kIndexOk);
  EXPECT_EQ(sink.messages.size(), 1u);
}

// A stub deleted by another program is a missing index; one written over with anything
// but a stub is not an index of ours: both are built again from the records into the
// environment, which the company's other indexes keep sharing.
TEST_F(CompanyEnvTest, AStubDeletedOrWrittenOverIsBuiltAgainFromTheRecords) {
  const std::string plan = dir_.File("PLANC01.QVC"), extra = dir_.File("EXTRA01.QVC");
  source_.records = {{1, {"AAAA"}}, {2, {"CCCC"}}};
  source_.records_in_file = 2;
  ASSERT_EQ(Exec(*engine_, CreateCommand(plan, 4, 1, 1)).status, kIndexOk);
  ASSERT_EQ(Exec(*engine_, CreateCommand(extra, 4, 1, 2)).status, kIndexOk);
  Exec(*engine_, "K");
  for (const bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "deleted" : "written over");
    if (deleted) {
      ASSERT_TRUE(std::filesystem::remove(plan));
    } else {
      testing::WriteText(plan, "not a stub at all, nor an index");
    }
    const Answer opened = Exec(*engine_, OpenCommand(plan, 1));
    EXPECT_EQ(opened.status, deleted ? kIndexFileMissing : kIndexForeign);
    ASSERT_EQ(Exec(*engine_, CreateCommand(plan, 4, 1, 1)).status, kIndexOk);
    EXPECT_EQ(Exec(*engine_, "S\\1\\1\\CCCC"), (Answer{0, 2}));
    EXPECT_EQ(Exec(*engine_, OpenCommand(extra, 2)).status, kIndexOk);
    EXPECT_EQ(Exec(*engine_, "S\\1\\2\\AAAA"), (Answer{0, 1}));
    Exec(*engine_, "K");
  }
}

}  // namespace
}  // namespace qv
