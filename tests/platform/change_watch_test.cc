// Change watches: a directory's generation stays while nothing changes in it and moves
// with a change once the events are polled, and a directory missing when first asked
// about (the server creates some of the folders it asks about) is watched once it exists.
#include "platform/change_watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/test_env.h"

namespace qv {
namespace {

TEST(ChangeWatchTest, ADirectoryMissingAtItsFirstUseIsWatchedOnceItExists) {
  testing::TempEnv env;
  if (WatchGeneration(env.root() + "/") == 0) GTEST_SKIP() << "temporary files are not watched here";
  const std::string dir = env.root() + "/later/";
  EXPECT_EQ(WatchGeneration(dir), 0u);
  PollChangeWatches();
  EXPECT_EQ(WatchGeneration(dir), 0u);

  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const uint64_t first = WatchGeneration(dir);
  ASSERT_NE(first, 0u);
  PollChangeWatches();
  EXPECT_EQ(WatchGeneration(dir), first);  // nothing changed in it

  testing::WriteText(dir + "IVA03.QVF", "x");
  EXPECT_EQ(WatchGeneration(dir), first);  // not polled yet
  PollChangeWatches();
  EXPECT_NE(WatchGeneration(dir), first);
}

}  // namespace
}  // namespace qv
