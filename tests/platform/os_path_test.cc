#include "platform/os_path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file.h"
#include "platform/file_names.h"
#include "platform/special_folders.h"
#include "platform/test_env.h"

namespace qv {
namespace {

using testing::TempEnv;
using testing::WriteText;

TEST(OsPathTest, ServerAndOsFormsOfAPath) {
  struct Case {
    const char* server;  // Windows-1252
    const char* os;      // UTF-8
  } cases[] = {
      {"/datos/EMP.QVT", "/datos/EMP.QVT"},
      {"/home/jos\xE9/instalaci\xF3n-\xF1/", "/home/jos\xC3\xA9/instalaci\xC3\xB3n-\xC3\xB1/"},
      {"A\xD1O \x80.qvt", "A\xC3\x91O \xE2\x82\xAC.qvt"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(OsPath(c.server), c.os);
    EXPECT_EQ(ServerPath(c.os), std::optional<std::string>(c.server));
  }
  // Every byte has an OS form that comes back as the same byte, the five bytes
  // Windows-1252 leaves undefined included.
  for (int b = 1; b < 256; ++b) {
    std::string one(1, static_cast<char>(b));
    EXPECT_EQ(ServerPath(OsPath(one)), std::optional<std::string>(one)) << b;
  }
}

TEST(OsPathTest, OsNamesWithoutAServerFormAreRefused) {
  for (const char* os : {"\xE2\x9C\x93.QVT",      // a check mark
                         "/tmp/\xE6\x97\xA5/x",   // a CJK character
                         "jos\xE9",               // Windows-1252 bytes: not UTF-8
                         "\xC3"}) {               // a cut sequence
    EXPECT_EQ(ServerPath(os), std::nullopt) << os;
  }
}

TEST(OsPathTest, FilesUnderANonAsciiFolderAreReachedByTheirServerPath) {
  TempEnv env;
  const std::string os_dir = env.root() + "/instalaci\xC3\xB3n-\xC3\xB1/";
  const std::string dir = env.root() + "/instalaci\xF3n-\xF1/";
  FileSystem* fs = PosixFileSystem();
  ASSERT_TRUE(fs->CreateDirectory(dir).ok());
  EXPECT_TRUE(std::filesystem::is_directory(os_dir));
  EXPECT_TRUE(fs->IsDirectory(dir));

  auto file = fs->Open(dir + "A\xD1O.QVT", OpenMode::kReadWriteCreate);
  ASSERT_TRUE(file.ok()) << file.status().ToString();
  EXPECT_EQ((*file)->path(), dir + "A\xD1O.QVT");
  ASSERT_TRUE((*file)->WriteAt(0, "abc", 3).ok());
  file->reset();
  EXPECT_TRUE(std::filesystem::exists(os_dir + "A\xC3\x91O.QVT"));
  EXPECT_EQ(fs->FileSize(dir + "A\xD1O.QVT"), 3);
  ASSERT_TRUE(fs->CopyFile(dir + "A\xD1O.QVT", dir + "copia-\xE9").ok());
  EXPECT_TRUE(std::filesystem::exists(os_dir + "copia-\xC3\xA9"));
  ASSERT_TRUE(fs->Remove(dir + "copia-\xE9").ok());
  EXPECT_FALSE(fs->Exists(dir + "copia-\xE9"));

  // A case-blind search answers with the server name; an entry without one is skipped.
  WriteText(os_dir + "\xE2\x9C\x93.qvt", "");
  EXPECT_EQ(FindFileNoCase(dir, "a\xD1o.qvt"), std::optional<std::string>("A\xD1O.QVT"));
  EXPECT_EQ(ResolveCase(dir + "a\xD1o.qvt"), dir + "A\xD1O.QVT");
  EXPECT_EQ(FindFileNoCase(dir, "\xE2\x9C\x93.QVT"), std::nullopt);
}

TEST(OsPathTest, EnvironmentFoldersAreServerPaths) {
  TempEnv env;
  env.Set("QVOLE57_LOCAL_APPDATA", "/home/jos\xC3\xA9/datos/");
  EXPECT_EQ(SpecialFolderLocation(SpecialFolder::kLocalAppData), "/home/jos\xE9/datos");
  env.Set("QVOLE57_PROGRAM_FILES", "/opt/\xC3\xB1");
  EXPECT_EQ(SpecialFolderLocation(SpecialFolder::kProgramFiles), "/opt/\xF1");

  // A folder no server path can name is unavailable, as when HOME is missing.
  env.Set("QVOLE57_LOCAL_APPDATA", std::nullopt);
  env.Set("HOME", "/home/\xE2\x9C\x93");
  EXPECT_EQ(SpecialFolderLocation(SpecialFolder::kLocalAppData), "");
  env.Set("QVOLE57_COMMON_APPDATA", "/srv/jos\xE9");  // not UTF-8
  EXPECT_EQ(SpecialFolderLocation(SpecialFolder::kCommonAppData), "");
}

}  // namespace
}  // namespace qv
