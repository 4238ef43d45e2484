/*
 * Checks a cursor that walks one index of a store directly, below the engine's text commands. The
 * fixture writes through the engine, then takes the store for the same path from the registry, and
 * each test opens its own cursor on it. Positioning calls return a code that Rest takes over to
 * collect what remains.
 */
#include "engines/indexengine/index_cursor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "engines/engine_support.h"
#include "engines/indexengine/env_registry.h"

namespace qv {
namespace {

using Keys = std::vector<std::string_view>;
using Entries = std::vector<std::pair<std::string, uint32_t>>;

// Index 1 of a file holding "B" (records 1 and 3), "" (2) and "B\\x" (4).
class IndexCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("DATOS01.QVC");
    ASSERT_TRUE(engine_->Create(1, path_, 3, 1).ok());
    for (Keys keys : {Keys{"B"}, Keys{""}, Keys{"B"}, Keys{"B\\x"}}) {
      ASSERT_TRUE(engine_->Insert(1, keys).ok());
    }
    auto opened = EnvRegistry::Global().Open(path_);
    ASSERT_TRUE(opened.ok()) << opened.status().ToString();
    store_ = opened.value();
  }
  void TearDown() override {
    store_->ReleaseView();
    (void)engine_->CloseAll();
  }

  // The entries from where the cursor is to the end.
  static Entries Rest(IndexCursor& c, int rc) {
    Entries seen;
    std::string key;
    uint32_t record = 0;
    // A positioning call that failed gives an empty list, since rc is tested before anything is
    // read.
    for (; rc == 0; rc = c.Next()) {
      EXPECT_EQ(c.Current(&key, &record), 0);
      seen.emplace_back(key, record);
    }
    // Any non-zero code ends the loop, so this keeps a read error from passing as the end.
    EXPECT_TRUE(IsNotFound(rc)) << StoreResultText(rc);
    return seen;
  }

  // Declared first so that it is destroyed last, after the engine and the store.
  test::TempDir dir_;
  std::unique_ptr<IndexEngine> engine_ = NewLmdbIndexEngine(nullptr);
  std::string path_;
  std::shared_ptr<IndexStore> store_;
};

TEST_F(IndexCursorTest, WalksInKeyThenRecordOrder) {
  IndexCursor c;
  ASSERT_EQ(c.Open(*store_, 1), 0);
  uint64_t entries = 0;
  ASSERT_EQ(c.Count(&entries), 0);
  EXPECT_EQ(entries, 4u);
  EXPECT_EQ(Rest(c, c.First()), (Entries{{"", 2}, {"B", 1}, {"B", 3}, {"B\\x", 4}}));
  // ("B", 1) sorts below ("B", 2), so the seek lands on record 3.
  EXPECT_EQ(Rest(c, c.SeekAtLeast("B", 2)), (Entries{{"B", 3}, {"B\\x", 4}}));
  EXPECT_EQ(Rest(c, c.SeekAtLeast("A", 0)), (Entries{{"B", 1}, {"B", 3}, {"B\\x", 4}}));
  EXPECT_TRUE(IsNotFound(c.SeekAtLeast("C", 0)));
}

TEST_F(IndexCursorTest, RefusesWhatItCannotDo) {
  IndexCursor unopened;
  std::string key;
  uint32_t record = 0;
  uint64_t entries = 0;
  EXPECT_EQ(unopened.First(), EINVAL);
  EXPECT_EQ(unopened.Next(), EINVAL);
  EXPECT_EQ(unopened.SeekAtLeast("B", 0), EINVAL);
  EXPECT_EQ(unopened.Current(&key, &record), EINVAL);
  EXPECT_EQ(unopened.Count(&entries), EINVAL);

  IndexCursor c;
  // A failed Open leaves the cursor answering as one never opened.
  EXPECT_NE(c.Open(*store_, 0), 0);
  EXPECT_EQ(c.First(), EINVAL);
}

}  // namespace
}  // namespace qv
