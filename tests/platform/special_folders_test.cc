/*
 * Checks where each special folder's path comes from: its own variable first, then XDG_DATA_HOME
 * and HOME for local data, or a fixed system directory for the other two. The steps share one
 * TempEnv and build on each other, so their order matters.
 */
#include "platform/special_folders.h"

#include <gtest/gtest.h>

#include "platform/test_env.h"

namespace qv {
namespace {

using testing::TempEnv;

TEST(SpecialFoldersTest, OverridesDefaultsAndFallbacks) {
  TempEnv env;
  const std::string r = env.root();
  EXPECT_EQ(SpecialFolderLocation(SpecialFolder::kLocalAppData), r + "/local");
  EXPECT_EQ(SpecialFolderLocation(SpecialFolder::kAppData), r + "/local");
  EXPECT_EQ(SpecialFolderLocation(SpecialFolder::kCommonAppData), r + "/common");
  EXPECT_EQ(SpecialFolderLocation(SpecialFolder::kProgramFiles), r + "/programs");

  env.Set("QVOLE57_PROGRAM_FILES", r + "/with/slashes//");
  EXPECT_EQ(SpecialFolderLocation(SpecialFolder::kProgramFiles), r + "/with/slashes");
  // Trailing slashes are dropped, but the root keeps its only one; otherwise it would turn into
  // the empty text that means no folder.
  env.Set("QVOLE57_PROGRAM_FILES", "/");
  EXPECT_EQ(SpecialFolderLocation(SpecialFolder::kProgramFiles), "/");

  for (const char* name :
       {"QVOLE57_LOCAL_APPDATA", "QVOLE57_COMMON_APPDATA", "QVOLE57_PROGRAM_FILES"}) {
    env.Set(name, std::nullopt);
  }
  EXPECT_EQ(SpecialFolderLocation(SpecialFolder::kLocalAppData), r + "/home/.local/share");
  EXPECT_EQ(SpecialFolderLocation(SpecialFolder::kCommonAppData), "/var/lib");
  EXPECT_EQ(SpecialFolderLocation(SpecialFolder::kProgramFiles), "/opt");
  env.Set("XDG_DATA_HOME", r + "/xdg");
  EXPECT_EQ(SpecialFolderLocation(SpecialFolder::kLocalAppData), r + "/xdg");
  // A relative XDG_DATA_HOME is ignored, so HOME decides again.
  env.Set("XDG_DATA_HOME", "relative");
  EXPECT_EQ(SpecialFolderLocation(SpecialFolder::kLocalAppData), r + "/home/.local/share");
  env.Set("HOME", std::nullopt);
  EXPECT_EQ(SpecialFolderLocation(SpecialFolder::kLocalAppData), "");
}

}  // namespace
}  // namespace qv
