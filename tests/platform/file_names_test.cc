/*
 * Checks that a file is found whatever the case of its name, that an exact name wins, and that
 * only the last part of a path is matched this way. Some files differ by case alone, so the tests
 * need a case-sensitive file system.
 */
#include "platform/file_names.h"

#include <gtest/gtest.h>

#include "platform/test_env.h"

namespace qv {
namespace {

using testing::TempEnv;
using testing::WriteText;

TEST(FileNamesTest, FindsExistingFilesWithoutRegardToCase) {
  TempEnv env;
  const std::string dir = env.root() + "/datos/";
  WriteText(dir + "Presu01.QVd", "");
  WriteText(dir + "extra01.qvd", "");
  WriteText(dir + "EXTRA01.QVD", "");
  WriteText(dir + "Extra01.QVd", "");
  struct Case {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"PRESU01.QVD", "Presu01.QVd"},
      {"Presu01.QVd", "Presu01.QVd"},
      {"presu01.qvd", "Presu01.QVd"},
      {"Extra01.QVd", "Extra01.QVd"},  // the exact name wins over the others
      {"extra01.qvd", "extra01.qvd"},
      {"eXtRa01.QvD", "EXTRA01.QVD"},  // several inexact: the smallest in byte order
      {"Presu02.QVd", std::nullopt},
      {"Presu01.QV", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"../datos/Presu01.QVd", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindFileNoCase(dir, c.name), c.want) << c.name;
    // The directory may be given without its final "/".
    EXPECT_EQ(FindFileNoCase(env.root() + "/datos", c.name), c.want) << c.name;
  }
  EXPECT_EQ(FindFileNoCase(env.root() + "/nowhere", "x"), std::nullopt);
  // The length 13 keeps the NUL and the x after it; cut at the NUL, the name would match an
  // existing file.
  EXPECT_EQ(FindFileNoCase(dir, std::string("Presu01.QVd\0x", 13)), std::nullopt);
}

TEST(FileNamesTest, ResolveCaseKeepsNewNamesAsGiven) {
  TempEnv env;
  const std::string dir = env.root() + "/d/";
  WriteText(dir + "Moneda.qvf", "x");
  EXPECT_EQ(ResolveCase(dir + "MONEDA.QVF"), dir + "Moneda.qvf");
  EXPECT_EQ(ResolveCase(dir + "New.QVd"), dir + "New.QVd");
  // Only the file name is matched: no folder is called D, so the path comes back unchanged
  // although d holds Moneda.qvf.
  EXPECT_EQ(ResolveCase(env.root() + "/D/moneda.qvf"), env.root() + "/D/moneda.qvf");
  EXPECT_EQ(ResolveCase(dir), dir);
}

}  // namespace
}  // namespace qv
