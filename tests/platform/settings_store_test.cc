#include "platform/settings_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/change_watch.h"
#include "platform/test_env.h"

namespace qv {
namespace {

using testing::ReadText;
using testing::TempEnv;
using testing::WriteText;

constexpr const char* kKey = "SOFTWARE\\Quorvel\\Veltrano\\Settings";

std::optional<std::string> ReadUser(std::string_view key, std::string_view name) {
  return IniSettingsStore()->Read(Hive::kCurrentUser, key, name);
}

TEST(SettingsStoreTest, ParsesValuesSkippingWhatMakesNoSense) {
  TempEnv env;
  WriteText(env.user_ini(),
            "\xEF\xBB\xBF"
            "orphan=before any section\n"
            "; a comment\n"
            "# another=comment\n"
            "[SOFTWARE\\Quorvel\\Veltrano\\Settings]\r\n"
            "DATOS_DIR=/data/datos/\r\n"
            "  Spaced Name  =  kept as is \n"
            "no equals sign here\n"
            "[broken section\n"
            "=no name\n"
            "Empty=\n"
            "Twice=first\n"
            "twice=second\n"
            "Equals=a=b\n"
            "[Other]\n"
            "DATOS_DIR=other key\n"
            "[software\\quorvel\\veltrano\\settings\\]\n"
            "Later=same key again\n"
            "[SOFTWARE\\Quorvel\\Veltrano\\Version]\n"
            "@=5\n");
  struct Case {
    const char* key;
    const char* name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {kKey, "DATOS_DIR", "/data/datos/"},  // CR of a CRLF line is not part of the value
      {kKey, "datos_dir", "/data/datos/"},
      {"software\\QUORVEL\\veltrano\\SETTINGS", "Datos_Dir", "/data/datos/"},
      {"SOFTWARE\\Quorvel\\Veltrano\\Settings\\", "DATOS_DIR", "/data/datos/"},
      {kKey, "Spaced Name", "  kept as is "},
      {kKey, "Empty", ""},
      {kKey, "TWICE", "second"},
      {kKey, "Equals", "a=b"},
      {kKey, "Later", "same key again"},
      {kKey, "orphan", std::nullopt},
      {kKey, "no equals sign here", std::nullopt},
      {kKey, "Missing", std::nullopt},
      {"Other", "DATOS_DIR", "other key"},
      {"SOFTWARE\\Quorvel\\Veltrano\\Version", "@", "5"},
      {"SOFTWARE\\Quorvel\\Veltrano\\Version", "", "5"},
      {"SOFTWARE\\Quorvel\\Veltrano", "DATOS_DIR", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadUser(c.key, c.name), c.want) << c.key << " / " << c.name;
  }
  EXPECT_TRUE(IniSettingsStore()->KeyExists(Hive::kCurrentUser, "other"));
  EXPECT_FALSE(IniSettingsStore()->KeyExists(Hive::kCurrentUser, "broken section"));
  EXPECT_FALSE(IniSettingsStore()->KeyExists(Hive::kLocalMachine, kKey));
}

TEST(SettingsStoreTest, ValuesOf255BytesOrMoreReadAsAbsent) {
  TempEnv env;
  // "é" is two bytes of UTF-8 and one of Windows-1252: the limit counts the latter.
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  WriteText(env.user_ini(), std::string("[K]\n") + "a254=" + repeat("a", 254) + "\n" + "a255=" +
                                repeat("a", 255) + "\n" + "e254=" + repeat("\xC3\xA9", 254) + "\n" +
                                "e255=" + repeat("\xC3\xA9", 255) + "\n" + "check=\xE2\x9C\x93\n" +
                                "bad=\xFF\n" + "euro=\xE2\x82\xAC\n");
  EXPECT_EQ(ReadUser("K", "a254"), repeat("a", 254));
  EXPECT_EQ(ReadUser("K", "a255"), std::nullopt);
  EXPECT_EQ(ReadUser("K", "e254"), repeat("\xE9", 254));
  EXPECT_EQ(ReadUser("K", "e255"), std::nullopt);
  EXPECT_EQ(ReadUser("K", "check"), std::nullopt);  // no Windows-1252 form
  EXPECT_EQ(ReadUser("K", "bad"), std::nullopt);    // not UTF-8
  EXPECT_EQ(ReadUser("K", "euro"), "\x80");
}

TEST(SettingsStoreTest, HivesAreSeparateFilesAndReadingCreatesNothing) {
  TempEnv env;
  WriteText(env.machine_ini(), "[K]\nWhere=machine\n");
  EXPECT_EQ(IniSettingsStore()->Read(Hive::kLocalMachine, "K", "where"), "machine");
  EXPECT_EQ(IniSettingsStore()->Read(Hive::kCurrentUser, "K", "where"), std::nullopt);
  EXPECT_FALSE(IniSettingsStore()->KeyExists(Hive::kCurrentUser, "K"));
  EXPECT_FALSE(std::filesystem::exists(env.user_ini()));

  // A value written later is seen at the next read.
  WriteText(env.user_ini(), "[K]\nWhere=user\n");
  EXPECT_EQ(IniSettingsStore()->Read(Hive::kCurrentUser, "K", "where"), "user");
}

namespace {

// Reads one value, inside a watched span of its own when `span` (as a framed call reads
// its settings: the directory's watch stands for the stat there).
std::optional<std::string> ReadIn(bool span, Hive hive, std::string_view key, std::string_view name) {
  std::optional<WatchedSpan> watched;
  if (span) watched.emplace();
  return IniSettingsStore()->Read(hive, key, name);
}

}  // namespace

// A file that has not changed may be served from what was read before; every change
// must be seen at the next read, however it was made, outside and inside watched spans.
// The files are left to settle first (times two seconds old), so outside a span the store
// relies on what a stat tells it.
TEST(SettingsStoreTest, ChangesToASettledFileAreSeenAtTheNextRead) {
  for (bool span : {false, true}) {
    SCOPED_TRACE(span ? "inside watched spans" : "outside watched spans");
    TempEnv env;
    WriteText(env.user_ini(), "[K]\nValue=old\n");
    WriteText(env.machine_ini(), "[K]\nValue=old\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    for (Hive hive : {Hive::kCurrentUser, Hive::kLocalMachine}) {
      ASSERT_EQ(ReadIn(span, hive, "K", "Value"), "old");
      ASSERT_EQ(ReadIn(span, hive, "K", "Value"), "old");  // as kept
    }
    const auto old_time = std::filesystem::last_write_time(env.user_ini());

    // Written in place with the same length, its modification time put back as it was.
    WriteText(env.user_ini(), "[K]\nValue=new\n");
    std::filesystem::last_write_time(env.user_ini(), old_time);
    EXPECT_EQ(ReadIn(span, Hive::kCurrentUser, "K", "Value"), "new");

    // Replaced by another file of the same length and time (written aside and renamed).
    WriteText(env.machine_ini() + ".new", "[K]\nValue=new\n");
    std::filesystem::last_write_time(env.machine_ini() + ".new", old_time);
    std::filesystem::rename(env.machine_ini() + ".new", env.machine_ini());
    EXPECT_EQ(ReadIn(span, Hive::kLocalMachine, "K", "Value"), "new");
    EXPECT_TRUE(IniSettingsStore()->KeyExists(Hive::kLocalMachine, "K"));

    // Removed: nothing is left to read.
    std::filesystem::remove(env.machine_ini());
    EXPECT_EQ(ReadIn(span, Hive::kLocalMachine, "K", "Value"), std::nullopt);
    EXPECT_FALSE(IniSettingsStore()->KeyExists(Hive::kLocalMachine, "K"));

    // The hive's path moved elsewhere: the file there.
    WriteText(env.root() + "/other.ini", "[K]\nValue=other\n");
    env.Set("QVOLE57_USER_SETTINGS", env.root() + "/other.ini");
    EXPECT_EQ(ReadIn(span, Hive::kCurrentUser, "K", "Value"), "other");
  }
}

// Files written moments ago are read at every use outside a span: two writes within one
// step of the file clock can leave the same size and times. Inside spans the watch tells
// every write, however close together.
TEST(SettingsStoreTest, FreshlyWrittenFilesAreReadEveryTime) {
  for (bool span : {false, true}) {
    SCOPED_TRACE(span ? "inside watched spans" : "outside watched spans");
    TempEnv env;
    for (const char* value : {"aaa", "bbb", "ccc", "ddd"}) {
      WriteText(env.user_ini(), std::string("[K]\nValue=") + value + "\n");
      EXPECT_EQ(ReadIn(span, Hive::kCurrentUser, "K", "Value"), value);
      EXPECT_EQ(ReadIn(span, Hive::kCurrentUser, "k", "VALUE"), value);
    }
  }
}

// Inside a check scope (one call of the server) a file checked once is used as read, even
// a fresh one; the change shows in the next scope, and in a nested scope's parent only
// after the outermost one ends.
TEST(SettingsStoreTest, ChangesShowFromTheNextCheckScope) {
  TempEnv env;
  WriteText(env.user_ini(), "[K]\nValue=aaa\n");
  {
    SettingsCheckScope call;
    EXPECT_EQ(ReadUser("K", "Value"), "aaa");
    WriteText(env.user_ini(), "[K]\nValue=bbb\n");
    {
      SettingsCheckScope nested;
      EXPECT_EQ(ReadUser("K", "Value"), "aaa");
    }
    EXPECT_EQ(ReadUser("K", "Value"), "aaa");
  }
  SettingsCheckScope next_call;
  EXPECT_EQ(ReadUser("K", "Value"), "bbb");
}

TEST(SettingsStoreTest, HivePathsFollowTheEnvironment) {
  TempEnv env;
  EXPECT_EQ(HivePath(Hive::kCurrentUser), env.user_ini());
  EXPECT_EQ(HivePath(Hive::kLocalMachine), env.machine_ini());
  env.Set("QVOLE57_USER_SETTINGS", std::nullopt);
  env.Set("QVOLE57_MACHINE_SETTINGS", std::nullopt);
  EXPECT_EQ(HivePath(Hive::kCurrentUser),
            env.root() + "/home/.config/Quorvel/Veltrano/registry.ini");
  EXPECT_EQ(HivePath(Hive::kLocalMachine), "/etc/Quorvel/Veltrano/registry.ini");
  env.Set("XDG_CONFIG_HOME", env.root() + "/xdg");
  EXPECT_EQ(HivePath(Hive::kCurrentUser), env.root() + "/xdg/Quorvel/Veltrano/registry.ini");
  env.Set("XDG_CONFIG_HOME", "relative/ignored");
  EXPECT_EQ(HivePath(Hive::kCurrentUser),
            env.root() + "/home/.config/Quorvel/Veltrano/registry.ini");
}

TEST(IniWriterTest, EditsKeepEveryOtherLine) {
  TempEnv env;
  const std::string path = env.root() + "/deep/dir/registry.ini";
  WriteText(path,
            "; keep this comment\n"
            "[SOFTWARE\\Quorvel\\Veltrano\\Settings]\n"
            "DIRECTORY=/old/\n"
            "garbage line\n"
            "Other=1\n"
            "\n"
            "[Control Panel\\International]\n"
            "sDecimal=,\n");
  IniWriter writer(path);
  ASSERT_TRUE(writer.Load().ok());
  EXPECT_EQ(writer.Get(kKey, "directory"), "/old/");
  EXPECT_TRUE(writer.Set(kKey, "Directory", "/new/"));        // replaced in place
  EXPECT_TRUE(writer.Set(kKey, "DATOS_DIR", "/new/datos/"));  // added inside the key
  EXPECT_TRUE(writer.Set("Control Panel\\International", "iCurrDigits", "2"));
  EXPECT_TRUE(writer.Set("SOFTWARE\\Quorvel\\Veltrano\\Version", "@", "5"));  // new key
  ASSERT_TRUE(writer.Save().ok());

  EXPECT_EQ(ReadText(path),
            "; keep this comment\n"
            "[SOFTWARE\\Quorvel\\Veltrano\\Settings]\n"
            "Directory=/new/\n"
            "garbage line\n"
            "Other=1\n"
            "DATOS_DIR=/new/datos/\n"
            "\n"
            "[Control Panel\\International]\n"
            "sDecimal=,\n"
            "iCurrDigits=2\n"
            "\n"
            "[SOFTWARE\\Quorvel\\Veltrano\\Version]\n"
            "@=5\n");

  // What the writer saved reads back through the store.
  env.Set("QVOLE57_USER_SETTINGS", path);
  EXPECT_EQ(ReadUser(kKey, "DIRECTORY"), "/new/");
  EXPECT_EQ(ReadUser("SOFTWARE\\Quorvel\\Veltrano\\Version", ""), "5");
}

TEST(IniWriterTest, RefusesWhatCouldNotBeReadBack) {
  TempEnv env;
  IniWriter writer(env.root() + "/r.ini");
  ASSERT_TRUE(writer.Load().ok());  // missing file: empty
  EXPECT_FALSE(writer.Set("K", "a\nb", "v"));
  EXPECT_FALSE(writer.Set("K", "a=b", "v"));
  EXPECT_FALSE(writer.Set("K", ";name", "v"));
  EXPECT_FALSE(writer.Set("K", "[name", "v"));
  EXPECT_FALSE(writer.Set("K", "name", "line\nbreak"));
  EXPECT_FALSE(writer.Set("K]", "name", "v"));
  EXPECT_FALSE(writer.Set("", "name", "v"));
  EXPECT_EQ(writer.Get("K", "name"), std::nullopt);
  ASSERT_TRUE(writer.Save().ok());
  EXPECT_EQ(ReadText(env.root() + "/r.ini"), "");
}

}  // namespace
}  // namespace qv
