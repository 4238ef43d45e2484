#include "company/installation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "platform/test_env.h"
#include "state/process_state.h"

namespace qv {
namespace {

using testing::ReadText;
using testing::RecordingSink;
using testing::TempEnv;
using testing::WriteText;

class InstallationTest : public ::testing::Test {
 protected:
  InstallationTest() : scoped_({PosixFileSystem(), &sink_, IniSettingsStore(), SystemClock()}) {
    ResetProcessState();
  }
  ~InstallationTest() override { ResetProcessState(); }

  // The per-user data folder and the installation directory of the temporary environment.
  std::string UserFolder() const { return env_.root() + "/local/Quorvel/Veltrano/5/"; }
  std::string CommonFolder() const { return env_.root() + "/common/Quorvel/Veltrano/5/"; }
  std::string InstallDir() const { return env_.root() + "/programs/Veltrano/"; }
  void UserSettings(const std::string& values) {
    WriteText(env_.user_ini(), "[SOFTWARE\\Quorvel\\Veltrano\\Settings]\n" + values);
  }

  TempEnv env_;
  RecordingSink sink_;
  ScopedPlatform scoped_;
};

TEST_F(InstallationTest, ReadSettingUsesTheHiveInEffect) {
  WriteText(env_.user_ini(),
            "[SOFTWARE\\Quorvel\\Veltrano\\Settings]\n"
            "Directory=/user/inst/\n"
            "Long=" +
                std::string(255, 'x') +
                "\n"
                "Fits=" +
                std::string(254, 'x') +
                "\n"
                "[SOFTWARE\\Quorvel\\Veltrano\\Version]\n"
                "@=5\n");
  WriteText(env_.machine_ini(),
            "[SOFTWARE\\Quorvel\\Veltrano\\Settings]\n"
            "DATOS_DIR=/machine/datos/\n");

  EXPECT_EQ(SettingsKeyPath(), "SOFTWARE\\Quorvel\\Veltrano\\Settings");
  EXPECT_EQ(SettingsKeyPath("Version"), "SOFTWARE\\Quorvel\\Veltrano\\Version");
  EXPECT_EQ(ReadSetting("DIRECTORY"), "/user/inst/");
  EXPECT_EQ(ReadSetting("directory", "", "def"), "/user/inst/");
  EXPECT_EQ(ReadSetting("", "Version"), "5");
  EXPECT_EQ(ReadSetting("Fits"), std::string(254, 'x'));
  EXPECT_EQ(ReadSetting("Long", "", "def"), "def");
  EXPECT_EQ(ReadSetting("Long"), "");
  EXPECT_EQ(ReadSetting("DATOS_DIR"), "");
  EXPECT_EQ(ReadSettingIn(Hive::kLocalMachine, "DATOS_DIR"), "/machine/datos/");

  // Once switched, every read goes to the machine hive, whatever the user hive holds.
  Process().UseMachineSettings = true;
  EXPECT_EQ(ReadSetting("DATOS_DIR"), "/machine/datos/");
  EXPECT_EQ(ReadSetting("Directory", "", "none"), "none");
  UserSettings("DATOS_DIR=/user/datos/\n");
  EXPECT_EQ(ReadSetting("DATOS_DIR"), "/machine/datos/");
  EXPECT_EQ(ReadSettingIn(Hive::kCurrentUser, "DATOS_DIR"), "/user/datos/");

  // Nothing is created by reading.
  std::filesystem::remove(env_.user_ini());
  Process().UseMachineSettings = false;
  EXPECT_EQ(ReadSetting("DATOS_DIR"), "");
  EXPECT_FALSE(std::filesystem::exists(env_.user_ini()));
}

TEST_F(InstallationTest, DurableUnlessSetToZero) {
  struct Case {
    const char* settings;
    bool durable;
  } cases[] = {{"", true}, {"Durable=0\n", false}, {"durable=1\n", true}, {"Durable=\n", true}};
  for (const Case& c : cases) {
    UserSettings(c.settings);
    EXPECT_EQ(SettingsDurable(), c.durable) << c.settings;
  }
}

TEST_F(InstallationTest, FoldersAndInstallDirectory) {
  EXPECT_EQ(UserDataPath("IVA03.QVF"), UserFolder() + "IVA03.QVF");
  EXPECT_TRUE(std::filesystem::is_directory(UserFolder()));
  EXPECT_EQ(UserDataPath("/x"), env_.root() + "/local/Quorvel/Veltrano/5/x");
  EXPECT_EQ(CommonDataPath(""), CommonFolder());
  EXPECT_TRUE(std::filesystem::is_directory(CommonFolder()));

  // The fallback folder stands in when the first cannot be named.
  env_.Set("QVOLE57_LOCAL_APPDATA", std::nullopt);
  env_.Set("HOME", std::nullopt);
  EXPECT_EQ(SpecialFolderPath(SpecialFolder::kLocalAppData, SpecialFolder::kProgramFiles),
            env_.root() + "/programs");
  EXPECT_EQ(SpecialFolderPath(SpecialFolder::kLocalAppData, SpecialFolder::kAppData), "");

  struct Case {
    const char* settings;
    std::string want;
  } cases[] = {
      {"", InstallDir()},
      {"DIRECTORY=/inst/\n", "/inst/"},
      {"Directory=/inst\n", "/inst/"},  // a directory always ends with "/"
  };
  for (const Case& c : cases) {
    UserSettings(c.settings);
    EXPECT_EQ(InstallDirectory(), c.want) << c.settings;
  }
}

TEST_F(InstallationTest, MakeDirectoriesCreatesEveryMissingParent) {
  const std::string r = env_.root();
  MakeDirectories(r + "/a/b//c/");
  EXPECT_TRUE(std::filesystem::is_directory(r + "/a/b/c"));
  MakeDirectories(r + "/a/b/c");  // existing: nothing happens
  WriteText(r + "/file", "x");
  MakeDirectories(r + "/file/sub/dir");  // cannot be made: ignored
  EXPECT_FALSE(std::filesystem::exists(r + "/file/sub"));
  MakeDirectories("");
}

TEST_F(InstallationTest, ResolveFileSeedsTheDefaultCopyFromTheInstallation) {
  WriteText(InstallDir() + "iva03.qvf", "RATES");  // found without regard to case
  const std::string local = UserFolder() + "IVA03.QVF";

  EXPECT_EQ(ResolveFile(Process().Company, "IVA_DIR", "IVA03.QVF"), local);
  EXPECT_EQ(ReadText(local), "RATES");

  // A copy with content is never replaced; an empty one is seeded again.
  WriteText(local, "MINE");
  EXPECT_EQ(ResolveFile(Process().Company, "IVA_DIR", "IVA03.QVF"), local);
  EXPECT_EQ(ReadText(local), "MINE");
  WriteText(local, "");
  EXPECT_EQ(ResolveFile(Process().Company, "iva_dir", "IVA03.QVF"), local);
  EXPECT_EQ(ReadText(local), "RATES");

  // Nothing to seed from: the trial opening leaves an empty file.
  EXPECT_EQ(ResolveFile(Process().Company, "IVA_DIR", "OTRO.QVF"), UserFolder() + "OTRO.QVF");
  EXPECT_EQ(std::filesystem::file_size(UserFolder() + "OTRO.QVF"), 0u);
  EXPECT_TRUE(sink_.messages.empty());
}

TEST_F(InstallationTest, ResolveFileTakesTheSettingsDirectory) {
  const std::string dir = env_.root() + "/iva";
  std::filesystem::create_directories(dir);
  WriteText(InstallDir() + "IVA03.QVF", "RATES");
  WriteText(dir + "/Iva03.qvf", "THERE");
  UserSettings("IVA_DIR=" + dir + "\n");  // no final "/": one is added

  EXPECT_EQ(ResolveFile(Process().Company, "IVA_DIR", "IVA03.QVF"), dir + "/Iva03.qvf");
  EXPECT_EQ(ReadText(dir + "/Iva03.qvf"), "THERE");
  EXPECT_EQ(ResolveFile(Process().Company, "IVA_DIR", "NEW.QVF"), dir + "/NEW.QVF");
  EXPECT_EQ(std::filesystem::file_size(dir + "/NEW.QVF"), 0u);  // not seeded there
  EXPECT_EQ(ResolveFile(Process().Company, "IVA_DIR", ""), dir + "/");
  EXPECT_EQ(ResolveFile(Process().Company, "UNSET_DIR", ""), "");
  EXPECT_FALSE(std::filesystem::exists(UserFolder() + "IVA03.QVF"));
}

TEST_F(InstallationTest, ResolveFileFallsBackWithAMessage) {
  WriteText(env_.root() + "/plain", "not a directory");
  UserSettings("IVA_DIR=" + env_.root() + "/plain/\n");

  const std::string tried = env_.root() + "/plain/IVA03.QVF";
  EXPECT_EQ(ResolveFile(Process().Company, "IVA_DIR", "IVA03.QVF"), UserFolder() + "IVA03.QVF");
  ASSERT_EQ(sink_.messages.size(), 1u);
  EXPECT_EQ(sink_.messages[0].title, "QVOLE57");
  EXPECT_EQ(sink_.messages[0].level, MessageLevel::kExclamation);
  EXPECT_EQ(sink_.messages[0].text, "Archivo " + tried +
                                        " no est\xE1 disponible ... se utilizar\xE1 " +
                                        UserFolder() + "IVA03.QVF");
  EXPECT_TRUE(std::filesystem::is_directory(UserFolder()));
}

TEST_F(InstallationTest, ResolveFileKeepsTheOpenCompanysFilesInItsDataDirectory) {
  const std::string data = env_.root() + "/datos/";
  std::filesystem::create_directories(data);
  WriteText(data + "ivaA501.qvf", "x");
  std::filesystem::create_directories(env_.root() + "/iva");
  UserSettings("IVA_DIR=" + env_.root() + "/iva/\n");
  Process().Company.DataDirectory = data;
  Process().Company.CompanyNumber = "01";

  struct Case {
    const char* file;
    std::string want;
  } cases[] = {
      {"IVAA501.QVF", data + "ivaA501.qvf"},  // characters 6-7 are "01"
      {"PLANC01.QVd", data + "PLANC01.QVd"},
      {"IVAA502.QVF", env_.root() + "/iva/IVAA502.QVF"},
      {"IVA01", env_.root() + "/iva/IVA01"},  // too short to hold characters 6-7
  };
  for (const Case& c : cases)
    EXPECT_EQ(ResolveFile(Process().Company, "IVA_DIR", c.file), c.want) << c.file;

  // Without an open company no name belongs to one.
  Process().Company.CompanyNumber.clear();
  EXPECT_EQ(ResolveFile(Process().Company, "IVA_DIR", "PLANC01.QVd"),
            env_.root() + "/iva/PLANC01.QVd");
  EXPECT_TRUE(sink_.messages.empty());
}

TEST_F(InstallationTest, ConceptFileSeedsFromTheInstallationThenTheCommonFolder) {
  const std::string concepts = UserFolder() + "Conceptos/";
  EXPECT_EQ(ConceptFile(Process().Company, ""), "");

  // No setting: the per-user "Conceptos" folder, seeded from the installation.
  WriteText(InstallDir() + "Moneda.qvf", "INSTALLED");
  EXPECT_EQ(ConceptFile(Process().Company, "Moneda.qvf"), concepts + "Moneda.qvf");
  EXPECT_EQ(ReadText(concepts + "Moneda.qvf"), "INSTALLED");

  // A configured directory is seeded too: from the installation first, ...
  const std::string dir = env_.root() + "/con/";
  std::filesystem::create_directories(dir);
  UserSettings("Con_Dir=" + dir + "\n");
  EXPECT_EQ(ConceptFile(Process().Company, "MONEDA.QVF"), dir + "MONEDA.QVF");
  EXPECT_EQ(ReadText(dir + "MONEDA.QVF"), "INSTALLED");

  // ... else from the all-users data folder.
  WriteText(CommonFolder() + "Moneda1.qvf", "COMMON");
  WriteText(InstallDir() + "Moneda1.qvf", "");
  EXPECT_EQ(ConceptFile(Process().Company, "Moneda1.qvf"), dir + "Moneda1.qvf");
  EXPECT_EQ(ReadText(dir + "Moneda1.qvf"), "COMMON");

  // Nothing anywhere: an empty file.
  EXPECT_EQ(ConceptFile(Process().Company, "Nada.qvf"), dir + "Nada.qvf");
  EXPECT_EQ(std::filesystem::file_size(dir + "Nada.qvf"), 0u);
}

// ReadConceptFile gives the path ConceptFile gives, with the file's bytes, whichever
// way the file is found: in place, in another case, seeded, configured, or unusable.
TEST_F(InstallationTest, ReadConceptFileFindsWhatConceptFileFinds) {
  const std::string concepts = UserFolder() + "Conceptos/";
  std::string content;

  // Nothing in place: seeded from the installation, and read.
  WriteText(InstallDir() + "Moneda.qvf", "INSTALLED");
  EXPECT_EQ(ReadConceptFile(Process().Company, "Moneda.qvf", 64, &content),
            concepts + "Moneda.qvf");
  EXPECT_EQ(content, "INSTALLED");
  // In place: read as it is, at most max_bytes of it.
  WriteText(concepts + "Moneda.qvf", "MINE, LONGER THAN ASKED");
  EXPECT_EQ(ReadConceptFile(Process().Company, "Moneda.qvf", 4, &content), concepts + "Moneda.qvf");
  EXPECT_EQ(content, "MINE");
  // Empty in place: seeded again.
  WriteText(concepts + "Moneda.qvf", "");
  EXPECT_EQ(ReadConceptFile(Process().Company, "Moneda.qvf", 64, &content),
            concepts + "Moneda.qvf");
  EXPECT_EQ(content, "INSTALLED");
  // Named in another case: that file, not a new one.
  WriteText(concepts + "moneda1.QVF", "OTHER CASE");
  EXPECT_EQ(ReadConceptFile(Process().Company, "Moneda1.qvf", 64, &content),
            concepts + "moneda1.QVF");
  EXPECT_EQ(content, "OTHER CASE");
  EXPECT_FALSE(std::filesystem::exists(concepts + "Moneda1.qvf"));

  // Configured: the file there; the per-user data folder is made all the same.
  const std::string dir = env_.root() + "/con/";
  WriteText(dir + "Moneda.qvf", "CONFIGURED");
  UserSettings("Con_Dir=" + dir + "\n");
  std::filesystem::remove_all(env_.root() + "/local");
  EXPECT_EQ(ReadConceptFile(Process().Company, "Moneda.qvf", 64, &content), dir + "Moneda.qvf");
  EXPECT_EQ(content, "CONFIGURED");
  EXPECT_TRUE(std::filesystem::is_directory(UserFolder()));
  EXPECT_TRUE(sink_.messages.empty());

  // A configured place that cannot hold the file: the message, and the default place.
  WriteText(env_.root() + "/plain", "not a directory");
  UserSettings("Con_Dir=" + env_.root() + "/plain/\n");
  EXPECT_EQ(ReadConceptFile(Process().Company, "Moneda.qvf", 64, &content),
            concepts + "Moneda.qvf");
  EXPECT_EQ(content, "INSTALLED");
  EXPECT_EQ(sink_.messages.size(), 1u);

  // A name that is the open company's: its data directory.
  Process().Company.DataDirectory = env_.root() + "/datos/";
  Process().Company.CompanyNumber = "a.";
  WriteText(env_.root() + "/datos/Moneda.qvf", "COMPANY");
  EXPECT_EQ(ReadConceptFile(Process().Company, "Moneda.qvf", 64, &content),
            env_.root() + "/datos/Moneda.qvf");
  EXPECT_EQ(content, "COMPANY");
}

TEST(SplitPathTest, Cases) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
    const char* ext;  // null: left as it was
  } cases[] = {
      {"/d/EMP.QVT", "/d/", "EMP", "QVT"},
      {"EMP", "", "EMP", nullptr},
      {"/d/A.B.TXT", "/d/", "A.B", "TXT"},
      {"/d/A.QVTX", "/d/", "A.QVTX", nullptr},  // four characters: part of the name
      {"/d/A.QV", "/d/", "A.QV", nullptr},
      {"EMP.QVT", "", "EMP", "QVT"},
      {"/d/.QVT", "/d/", "", "QVT"},
      {"/d.x/EMP", "/d.x/", "EMP", nullptr},
      {"/d/", "/d/", "", nullptr},
      {"", "", "", nullptr},
  };
  for (const Case& c : cases) {
    std::string dir = "?", name = "?", ext = "unset";
    SplitPath(c.path, dir, name, &ext);
    EXPECT_EQ(dir, c.dir) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(ext, c.ext ? c.ext : "unset") << c.path;
    SplitPath(c.path, dir, name);  // the extension is optional
    EXPECT_EQ(name, c.name) << c.path;
  }
}

}  // namespace
}  // namespace qv
