// The installation that init lays out, read back through the dictionary reader the server
// uses; init's idempotence and settings; the currency and VAT files; the dictionary
// writer's number encoding and checks; and dump over a laid-out installation.
#include <stdio.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index/dictionary.h"
#include "index/dictionary_writer.h"
#include "index/records.h"
#include "platform/settings_store.h"
#include "platform/test_env.h"
#include "tools/init.h"
#include "tools/installation_layout.h"

namespace qv {
namespace {

using testing::ReadText;
using testing::TempEnv;
using testing::WriteText;

// Key the tests pass to Setting. They read the same value as "Directory" and as "DIRECTORY", so
// they rely on value names being matched without regard to case.
constexpr char kSettingsKey[] = "SOFTWARE\\Quorvel\\Veltrano\\Settings";

// Drops the blanks that pad a fixed-width name or title and keeps inner ones, so "FECHA CONTABLE"
// survives whole. Text of nothing but blanks becomes empty, which the title check relies on.
std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The length test comes first so that b[i] stays in range for each index of a.
bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative value other than EOF, and an accented
    // Windows-1252 byte is negative where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A laid-out dictionary as the server sees it, plus the field names of bytes 8-30.
struct ReadBack {
  // Kept beside the parsed layout because names and zero codes are checked in the raw 33-byte
  // records.
  std::string bytes;
  std::shared_ptr<const ParsedDictionary> parsed;
  // Needs parsed to be set, as Dictionary does. The reference lives only as long as something
  // still holds the parsed dictionary.
  const FileTable& t() const { return parsed->layout; }
  // Record 0 is the dictionary's header, so field n starts at byte 33 * n: the name of field 2 is
  // the 23 bytes from 74. The two bytes after the name, 31 and 32 of the record, hold the field's
  // code.
  std::string Name(int field) const { return Trim(bytes.substr(33 * field + 8, 23)); }
  // The field the table engine finds by this column name (0 when none).
  int FieldNamed(const std::string& name) const {
    // Fields count from 1, which leaves 0 free to mean "not found". The first match wins if two
    // columns share a name.
    for (int i = 1; i <= t().FieldCount; ++i) {
      if (EqualNoCase(Name(i), name)) return i;
    }
    return 0;
  }
};

// Gives each test its own freshly laid-out installation in a temporary environment, so a test may
// delete or alter files without affecting the next.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash is needed: paths are built by plain concatenation, as in dir_ + base +
    // ".QVa".
    dir_ = env_.root() + "/inst/";
    Status s = LayOutInstallation(dir_, &outcome_);
    ASSERT_TRUE(s.ok()) << s.ToString();
  }

  // Reads and parses the file anew on each call. A parse problem is recorded with EXPECT, since
  // ASSERT cannot be used in a function that returns a value, so the caller goes on with whatever
  // layout came back.
  ReadBack Dictionary(const std::string& base) {
    ReadBack r;
    r.bytes = ReadText(dir_ + base + ".QVa");
    r.parsed = ParseDictionary(r.bytes);
    EXPECT_EQ(r.parsed->problem, DictionaryProblem::kNone) << base << ": " << r.parsed->reason;
    return r;
  }

  // An absent value comes back as an empty optional, which compares unequal to any string, so the
  // callers' EXPECT_EQ fails cleanly instead of reading a missing value.
  std::optional<std::string> Setting(const char* key, const char* name) {
    return IniSettingsStore()->Read(Hive::kCurrentUser, key, name);
  }

  TempEnv env_;
  std::string dir_;
  InitOutcome outcome_;
};

// Every field the server or the table engine names, by file and code.
struct FieldCase {
  // File name without its extension; Dictionary adds ".QVa".
  const char* base;
  int code;
  int type;        // storage type
  int width;       // bytes in the record
  int field;       // required field number, 0 = any
  const char* name;  // required column name, nullptr = any
};

// Short names that keep the table below to a few cases per line.
constexpr int T = DictFieldType::kText;
constexpr int D = DictFieldType::kDouble;
constexpr int F = DictFieldType::kDate;

// A row such as {"EXTRA", 3, T, 6, 0, "Asiento"} says that code 3 of EXTRA is six bytes of text,
// may stand at any position and must be called exactly "Asiento".
const FieldCase kFieldCases[] = {
    // Charts.
    {"PLANC", 1, T, 12, 1, nullptr}, {"PLANC", 2, T, 40, 2, nullptr},
    {"PLANC", 3, T, 1, 3, nullptr},  {"PLANC", 6, T, 1, 0, nullptr},
    {"PLANC", 7, T, 12, 0, nullptr}, {"Costo", 1, T, 12, 1, nullptr},
    {"Costo", 2, T, 40, 2, nullptr}, {"Costo", 3, T, 1, 3, nullptr},
    {"Costo", 6, T, 1, 0, nullptr},  {"PlanA", 1, T, 12, 1, nullptr},
    {"PlanA", 2, T, 40, 2, nullptr}, {"PlanA", 3, T, 1, 3, nullptr},
    {"PlanA", 6, T, 1, 0, nullptr},
    // Budgets.
    {"Presu", 1, T, 12, 1, nullptr}, {"Presu", 2, T, 40, 2, nullptr},
    {"Presu", 4, T, 1, 3, nullptr},  {"Presu", 5, T, 1, 0, nullptr},
    // Journal.
    {"EXTRA", 1, F, 6, 1, "Fecha"},   {"EXTRA", 2, T, 12, 2, nullptr},
    {"EXTRA", 3, T, 6, 0, "Asiento"}, {"EXTRA", 4, T, 40, 0, nullptr},
    {"EXTRA", 5, T, 1, 0, nullptr},   {"EXTRA", 6, D, 8, 0, nullptr},
    {"EXTRA", 7, T, 3, 0, nullptr},   {"EXTRA", 8, T, 1, 0, nullptr},
    {"EXTRA", 9, D, 8, 0, nullptr},   {"EXTRA", 10, D, 8, 0, nullptr},
    {"EXTRA", 11, T, 1, 0, nullptr},  {"EXTRA", 12, D, 8, 0, nullptr},
    {"EXTRA", 13, D, 8, 0, nullptr},  {"EXTRA", 14, T, 3, 0, nullptr},
    {"EXTRA", 15, T, 3, 0, nullptr},  {"EXTRA", 16, T, 60, 0, nullptr},
    {"EXTRA", 17, T, 12, 0, nullptr}, {"EXTRA", 18, T, 6, 0, nullptr},
    {"EXTRA", 19, T, 12, 0, nullptr}, {"EXTRA", 20, F, 6, 0, nullptr},
    {"EXTRA", 22, T, 12, 0, nullptr},
    // Customer and supplier data.
    {"DATOS", 1, T, 12, 1, nullptr}, {"DATOS", 2, T, 40, 2, nullptr},
    {"DATOS", 3, T, 15, 0, nullptr}, {"DATOS", 4, T, 40, 0, nullptr},
    {"DATOS", 5, T, 10, 0, nullptr}, {"DATOS", 6, T, 30, 0, nullptr},
    {"DATOS", 7, T, 20, 0, nullptr}, {"DATOS", 8, T, 10, 0, nullptr},
    {"DATOS", 9, D, 8, 0, nullptr},  {"DATOS", 10, T, 15, 0, nullptr},
    {"DATOS", 11, T, 15, 0, nullptr}, {"DATOS", 12, D, 8, 0, nullptr},
    {"DATOS", 13, T, 2, 0, nullptr}, {"DATOS", 14, T, 60, 0, nullptr},
    {"DATOS", 15, T, 20, 0, nullptr}, {"DATOS", 16, T, 20, 0, nullptr},
    {"DATOS", 17, T, 12, 0, nullptr}, {"DATOS", 18, T, 50, 0, nullptr},
    {"DATOS", 19, T, 50, 0, nullptr},
    // VAT register.
    {"IVA01", 1, T, 12, 0, nullptr},  {"IVA01", 2, T, 40, 0, nullptr},
    {"IVA01", 3, T, 15, 0, nullptr},  {"IVA01", 5, T, 15, 0, "FACTURA"},
    {"IVA01", 6, D, 8, 0, nullptr},   {"IVA01", 7, T, 2, 0, nullptr},
    {"IVA01", 8, T, 6, 0, "ASIENTO (DOC) CONTABLE"},
    {"IVA01", 9, T, 12, 0, nullptr},  {"IVA01", 10, T, 1, 0, nullptr},
    {"IVA01", 11, F, 6, 0, nullptr},  {"IVA01", 12, T, 10, 0, nullptr},
    {"IVA01", 13, D, 8, 0, nullptr},  {"IVA01", 14, D, 8, 0, nullptr},
    {"IVA01", 15, D, 8, 0, nullptr},  {"IVA01", 16, T, 3, 0, nullptr},
    {"IVA01", 17, D, 8, 0, "CUOTA IVA/IGIC"}, {"IVA01", 18, D, 8, 0, nullptr},
    {"IVA01", 21, F, 6, 0, "FECHA CONTABLE"},
    // Portfolio.
    {"EFECT", 1, F, 6, 0, "FECHA VENCIMIENTO"}, {"EFECT", 2, T, 12, 0, "CUENTA"},
    {"EFECT", 3, T, 40, 0, nullptr},            {"EFECT", 4, T, 40, 0, nullptr},
    {"EFECT", 5, T, 12, 0, "CARTERA/BANCO"},    {"EFECT", 6, D, 8, 0, nullptr},
    {"EFECT", 7, T, 1, 0, nullptr},             {"EFECT", 8, F, 6, 0, "FECHA CONTABLE"},
    {"EFECT", 9, T, 6, 0, "ASIENTO CONTABLE"},
    // Document links.
    {"GUID1", 1, T, 12, 1, nullptr}, {"GUID1", 2, T, 40, 2, "GUID"},
};

TEST_F(InitTest, EveryNamedFieldHasItsCodeTypeWidthAndName) {
  std::map<std::string, ReadBack> dicts;
  for (const FieldCase& c : kFieldCases) {
    // Many rows share a file, so each dictionary is parsed once and kept for the rest of the loop.
    if (!dicts.count(c.base)) dicts[c.base] = Dictionary(c.base);
    const ReadBack& d = dicts[c.base];
    SCOPED_TRACE(std::string(c.base) + " code " + std::to_string(c.code));
    // FieldByCode turns a code into a field number, with 0 for a code no field has. The assertion
    // stops the test there, because 0 would make the checks below look at the header record
    // instead of a field.
    const int i = d.t().FieldByCode[c.code];
    ASSERT_GT(i, 0);
    if (c.field != 0) {
      EXPECT_EQ(i, c.field);
    }
    EXPECT_EQ(d.t().FieldType[i], c.type);
    EXPECT_EQ(d.t().FieldWidth[i], c.width);
    if (c.name != nullptr) {
      // This comparison is exact, casing included, unlike the lookup in FieldNamed.
      EXPECT_EQ(d.Name(i), c.name);
    }
  }
}

// The journal and the analytic journal have the same fields, and every code from 1 to
// the field count names a field: posting copies an analytic line from its journal line
// code by code over that range, so the reference (code 22) must lie inside it.
TEST_F(InitTest, AnalyticJournalCopiesEveryJournalField) {
  ReadBack extra = Dictionary("EXTRA");
  ReadBack anali = Dictionary("Anali");
  ASSERT_EQ(extra.t().FieldCount, anali.t().FieldCount);
  // With equal counts already asserted, this one bound puts code 22 inside the copied range for
  // both files.
  EXPECT_GE(extra.t().FieldCount, 22);
  for (int i = 1; i <= extra.t().FieldCount; ++i) {
    // Code i must be field i itself, so the codes run without gaps, and the width and type
    // comparisons below set the same code of both files side by side.
    EXPECT_EQ(extra.t().FieldByCode[i], i) << "code " << i;
    EXPECT_EQ(anali.t().FieldByCode[i], i) << "code " << i;
    EXPECT_EQ(extra.t().FieldWidth[i], anali.t().FieldWidth[i]);
    EXPECT_EQ(extra.t().FieldType[i], anali.t().FieldType[i]);
  }
}

// Array columns: the coded field and the fields of code 0 after it, all doubles.
TEST_F(InitTest, TotalsAndBudgetsAreArrayColumns) {
  // elements counts the whole array, including the coded field that begins it.
  struct Case { const char* base; int code; int elements; };
  const Case cases[] = {{"PLANC", 12, 15}, {"PLANC", 13, 15}, {"Costo", 12, 15},
                        {"Costo", 13, 15}, {"PlanA", 12, 15}, {"PlanA", 13, 15},
                        {"Presu", 3, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " code " + std::to_string(c.code));
    ReadBack d = Dictionary(c.base);
    const int first = d.t().FieldByCode[c.code];
    ASSERT_GT(first, 0);
    for (int k = 0; k < c.elements; ++k) {
      // For 15 elements k runs from 0 to 14, so the coded field itself is checked as a double too.
      EXPECT_EQ(d.t().FieldType[first + k], D) << "element " << k;
      EXPECT_EQ(d.t().FieldWidth[first + k], 8);
    }
    // Element 1 onwards carry code 0; the field after the array carries a code again.
    for (int k = 1; k < c.elements; ++k) {
      // The code is read from the raw record because FieldByCode can only lead from a code to a
      // field and cannot show that a field has none. For field 5 the two code bytes start at 33 *
      // 5 + 31 = 196.
      EXPECT_EQ(DictNumber(d.bytes.substr(33 * (first + k) + 31, 2)), 0) << "element " << k;
    }
    // A coded field here proves that the array is no longer than expected. An array that ends the
    // dictionary has no field after it, hence the bound before the read.
    const int after = first + c.elements;
    if (after <= d.t().FieldCount) {
      EXPECT_NE(DictNumber(d.bytes.substr(33 * after + 31, 2)), 0);
    }
  }
}

// Index definitions: each index as its segments, by field code, each a whole field.
TEST_F(InitTest, IndexesHoldTheirFieldsInOrder) {
  // The order of codes is the order of the key: {2, 1} puts the field of code 2 before the field
  // of code 1.
  struct Case { const char* base; int index; std::vector<int> codes; };
  const Case cases[] = {
      {"PLANC", 1, {1}},     {"PLANC", 2, {2}},     {"Costo", 1, {1}},  {"Costo", 2, {2}},
      {"PlanA", 1, {1}},     {"PlanA", 2, {2}},     {"Presu", 1, {1}},  {"Presu", 2, {2}},
      {"DATOS", 1, {1}},     {"DATOS", 2, {2}},
      {"EXTRA", 1, {1, 3}},  {"EXTRA", 2, {2, 1}},  {"EXTRA", 3, {18}}, {"EXTRA", 4, {22}},
      {"Anali", 1, {1, 3}},  {"Anali", 2, {2, 1}},  {"Anali", 3, {18}},
      {"Anali", 4, {19, 1}}, {"Anali", 5, {22}},
      {"IVA01", 3, {10, 12}}, {"IVA01", 4, {21, 8}},
      {"EFECT", 2, {8, 9}},
      {"GUID1", 1, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " index " + std::to_string(c.index));
    ReadBack d = Dictionary(c.base);
    const FileTable& t = d.t();
    // An exact count, so an extra trailing segment fails as surely as a missing one.
    ASSERT_EQ(t.KeySegments[c.index], static_cast<int>(c.codes.size()));
    for (size_t s = 0; s < c.codes.size(); ++s) {
      const int field = t.FieldByCode[c.codes[s]];
      // Segments are numbered from 1 in the layout while the vector counts from 0, hence s + 1.
      EXPECT_EQ(t.SegmentField[c.index][s + 1], field) << "segment " << s + 1;
      EXPECT_EQ(t.SegmentStart[c.index][s + 1], 1);
      // Start 1 with the field's full width makes the segment a whole field. Index 1 of EXTRA is
      // therefore a 6-byte date followed by 6 bytes of text, a 12-byte key.
      EXPECT_EQ(t.SegmentLength[c.index][s + 1], t.FieldWidth[field]);
    }
  }
}

// The column names the table engine's callers filter by exist in their tables.
TEST_F(InitTest, FilterColumnNamesResolve) {
  // Casing may differ from the stored name: "ASIENTO" has to find the column that the field table
  // above requires as "Asiento".
  const std::pair<const char*, const char*> cases[] = {
      {"EXTRA", "Fecha"},          {"EXTRA", "ASIENTO"},
      {"IVA01", "FECHA CONTABLE"}, {"IVA01", "ASIENTO (DOC) CONTABLE"},
      {"IVA01", "CUOTA IVA/IGIC"}, {"EFECT", "CARTERA/BANCO"},
      {"EFECT", "FECHA VENCIMIENTO"}, {"EFECT", "CUENTA"},
      {"EFECT", "ASIENTO CONTABLE"},  {"EFECT", "FECHA CONTABLE"},
      {"GUID1", "GUID"},
  };
  for (const auto& [base, name] : cases) {
    EXPECT_GT(Dictionary(base).FieldNamed(name), 0) << base << " " << name;
  }
}

TEST_F(InitTest, EveryCatalogueDictionaryHasATitleAndUsableKeys) {
  for (const char* base : {"PLANC", "EXTRA", "DATOS", "IVA01", "EFECT", "Presu", "Costo",
                           "PlanA", "Anali", "GUID1"}) {
    ReadBack d = Dictionary(base);
    EXPECT_FALSE(Trim(d.parsed->title).empty()) << base;
    // Both sizes must be positive, so a dictionary that defines no index fails here even if it
    // parses without a problem.
    IndexSizes sizes = IndexCreationSizes(d.t());
    EXPECT_GT(sizes.count, 0) << base;
    EXPECT_GT(sizes.length, 0) << base;
  }
  EXPECT_EQ(ProperCase(Trim(Dictionary("PLANC").parsed->title)), "Plan Contable");
}

TEST_F(InitTest, WritesTheSettings) {
  EXPECT_EQ(Setting(kSettingsKey, "Directory"), dir_);
  EXPECT_EQ(Setting(kSettingsKey, "DATOS_DIR"), dir_ + "datos/");
  EXPECT_EQ(Setting("SOFTWARE\\Quorvel\\Veltrano\\Version", ""), kInstalledVersion);
  EXPECT_EQ(Setting("Control Panel\\International", "iCurrDigits"), "2");
  struct stat st;
  // Asserted because st holds nothing meaningful when stat fails.
  ASSERT_EQ(::stat((dir_ + "datos").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Laying out creates the data folder but puts no files in it.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "datos"));
}

// Maps each file's full path to its contents, so comparing two snapshots shows files added,
// removed, renamed or altered. Directories and file times are not recorded.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[e.path().string()] = ReadText(e.path().string());
  }
  return files;
}

TEST_F(InitTest, RunningTwiceChangesAndLosesNothing) {
  WriteText(dir_ + "datos/EMP.QVT", "company header");
  WriteText(dir_ + "datos/PLANC01.QVd", "records");
  // A dictionary the user changed, under another casing, stays as it is.
  std::filesystem::remove(dir_ + "Presu.QVa");
  // The original is removed first, since a case-sensitive file system would otherwise hold both
  // spellings.
  WriteText(dir_ + "PRESU.QVA", "customised");
  std::map<std::string, std::string> before = Snapshot(env_.root());
  // The snapshot cannot tell an untouched file from one replaced by an identical copy, but a
  // replacement would have another inode number.
  struct stat ini_before;
  ASSERT_EQ(::stat(env_.user_ini().c_str(), &ini_before), 0);

  InitOutcome again;
  ASSERT_TRUE(LayOutInstallation(dir_, &again).ok());
  EXPECT_TRUE(again.created.empty());
  EXPECT_TRUE(again.settings.empty());
  // Only the dictionary that differs is reported as kept; the other existing files are passed over
  // in silence.
  EXPECT_EQ(again.kept, std::vector<std::string>{dir_ + "PRESU.QVA"});
  EXPECT_EQ(Snapshot(env_.root()), before);
  // A lookup that respected case would miss PRESU.QVA and write a second dictionary beside it.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "Presu.QVa"));
  struct stat ini_after;
  ASSERT_EQ(::stat(env_.user_ini().c_str(), &ini_after), 0);
  EXPECT_EQ(ini_after.st_ino, ini_before.st_ino);  // the settings file was not rewritten
}

TEST_F(InitTest, RecreatesOnlyWhatIsMissing) {
  std::filesystem::remove(dir_ + "IVA03.QVF");
  InitOutcome again;
  ASSERT_TRUE(LayOutInstallation(dir_, &again).ok());
  // Comparing the whole list also shows that no other file was reported as created.
  EXPECT_EQ(again.created, std::vector<std::string>{dir_ + "IVA03.QVF"});
}

TEST_F(InitTest, ExplicitDirectoryRepointsTheSettingsAndKeepsTheUsersOwn) {
  // A user's own regional setting and version are kept.
  IniWriter ini(env_.user_ini());
  // The existing settings must be loaded before saving: the "(was ...)" check below needs the old
  // directory to be still there.
  ASSERT_TRUE(ini.Load().ok());
  // "0" differs from the "2" that init writes by itself, so an overwrite would show.
  ini.Set("Control Panel\\International", "iCurrDigits", "0");
  ini.Set(kSettingsKey, "Active", "EMP.QVT");
  ASSERT_TRUE(ini.Save().ok());

  const std::string other = env_.root() + "/other/";
  InitOutcome out;
  ASSERT_TRUE(LayOutInstallation(other, &out).ok());
  EXPECT_EQ(Setting(kSettingsKey, "DIRECTORY"), other);
  EXPECT_EQ(Setting(kSettingsKey, "DATOS_DIR"), other + "datos/");
  EXPECT_EQ(Setting(kSettingsKey, "Active"), "EMP.QVT");
  EXPECT_EQ(Setting("Control Panel\\International", "iCurrDigits"), "0");
  // Only the two directories change. The version and the currency digits already have values and
  // are not reported.
  ASSERT_EQ(out.settings.size(), 2u);
  // The parenthesis right after dir_ ties this to the installation directory: the old data
  // directory would read "datos/)" at that point.
  EXPECT_NE(out.settings[0].find("(was " + dir_ + ")"), std::string::npos);
}

TEST_F(InitTest, WithoutDirectoryCompletesTheConfiguredInstallation) {
  std::filesystem::remove(dir_ + "Moneda.qvf");
  // An empty argument stands for no directory given, so the one in the settings, written by SetUp,
  // is completed.
  Result<InitOutcome> out = RunInitFor("");
  ASSERT_TRUE(out.ok()) << out.status().ToString();
  EXPECT_EQ(out->install_dir, dir_);
  EXPECT_EQ(out->created, std::vector<std::string>{dir_ + "Moneda.qvf"});
  EXPECT_TRUE(out->settings.empty());
}

// Uses a bare TempEnv instead of the fixture, whose SetUp would already have written a directory
// into the settings.
TEST(InitDefaultTest, WithoutDirectoryOrSettingsUsesThePerUserFolder) {
  TempEnv env;
  Result<InitOutcome> out = RunInitFor("");
  ASSERT_TRUE(out.ok()) << out.status().ToString();
  EXPECT_EQ(out->install_dir, env.root() + "/local/Quorvel/Veltrano/5/install/");
  EXPECT_EQ(out->install_dir, DefaultInstallationDirectory());
  EXPECT_TRUE(std::filesystem::exists(out->install_dir + "PLANC.QVa"));
}

TEST(InitDefaultTest, RefusesADirectoryTheSettingsCannotHold) {
  TempEnv env;
  const std::string cases[] = {
      env.root() + "/with\nbreak",
      env.root() + "/" + std::string(250, 'x'),         // DATOS_DIR would reach 255 bytes
      env.root() + "/\xE2\x82\xAC\xE2\x9C\x93",          // a check mark: no Windows-1252 form
  };
  for (const std::string& dir : cases) {
    EXPECT_FALSE(LayOutInstallation(dir).ok()) << dir;
  }
  // The refusal has to come before anything is written: no settings file, and below, not even an
  // empty directory under the root.
  EXPECT_FALSE(std::filesystem::exists(env.user_ini()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env.root()),
                          std::filesystem::directory_iterator()),
            0);
}

TEST(InitDefaultTest, RelativeDirectoryIsMadeAbsolute) {
  TempEnv env;
  // The working directory belongs to the whole process, so it is saved here to be put back.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(env.root());
  InitOutcome out;
  Status s = LayOutInstallation("rel", &out);
  // Restored before the assertion, because a failing ASSERT returns at once and would leave later
  // tests running in the temporary directory.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(out.install_dir, env.root() + "/rel/");
  EXPECT_EQ(IniSettingsStore()->Read(Hive::kCurrentUser, kSettingsKey, "DIRECTORY"),
            env.root() + "/rel/");
}

// Copies the bytes because a record offset such as 55 is not aligned for a double. The caller must
// make sure that 8 bytes remain from at.
double DoubleAt(const std::string& bytes, size_t at) {
  double v;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}

// As DoubleAt, for the 4-byte rates of the VAT file.
float FloatAt(const std::string& bytes, size_t at) {
  float v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// Each file is ten 64-byte records, 640 bytes. Within a record the code is at bytes 23 to 25, the
// rate is a double at 55 to 62 and the number of decimals is one character at 63.
TEST_F(InitTest, CurrencyFiles) {
  struct Case {
    const char* file;
    const char* code1;
    char decimals1;
    const char* code2;
    char decimals2;
    double rate;
  };
  // The second file is the first turned round: the pair swapped and the rate inverted. Rates are
  // compared exactly, so the stored inverse must be the same double that 1 / 166.386 gives here.
  const Case cases[] = {{"Moneda.qvf", "PTA", '0', "EUR", '2', 166.386},
                        {"Moneda1.qvf", "EUR", '2', "PTA", '0', 1 / 166.386}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string b = ReadText(dir_ + c.file);
    ASSERT_EQ(b.size(), 640u);
    EXPECT_EQ(b.substr(23, 3), c.code1);
    EXPECT_EQ(b[63], c.decimals1);
    EXPECT_EQ(b.substr(64 + 23, 3), c.code2);
    EXPECT_EQ(b[64 + 63], c.decimals2);
    EXPECT_EQ(DoubleAt(b, 64 + 55), c.rate);
    // Records 3 to 10 are free for posting to register a currency: blank name and code.
    for (int r = 2; r < 10; ++r) {
      // r counts from 0, so r = 2 is record 3, at byte 128. The 25 bytes from offset 1 end at byte
      // 25 and so take in the code.
      EXPECT_EQ(b.substr(64 * r + 1, 25), std::string(25, ' ')) << "record " << r + 1;
      EXPECT_EQ(DoubleAt(b, 64 * r + 55), 0.0);
    }
  }
}

// Each type is a 33-byte record whose last eight bytes are two floats, the VAT rate at 25 and the
// surcharge at 29.
TEST_F(InitTest, VatTypesFile) {
  const std::string b = ReadText(dir_ + "IVA03.QVF");
  ASSERT_EQ(b.size() % 33, 0u);
  const int count = static_cast<int>(b.size() / 33);
  std::vector<std::pair<float, float>> rates;
  for (int n = 0; n < count; ++n) {
    rates.emplace_back(FloatAt(b, 33 * n + 25), FloatAt(b, 33 * n + 29));
  }
  // Exact comparison works because the expected values are float literals: 5.2f is rounded to
  // single precision just as the stored rate is.
  auto has = [&](float vat, float surcharge) {
    for (const auto& r : rates) {
      if (r.first == vat && r.second == surcharge) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(21.0f, 5.2f));
  EXPECT_TRUE(has(10.0f, 1.4f));
  EXPECT_TRUE(has(4.0f, 0.5f));
  EXPECT_TRUE(has(7.0f, 1.0f));
  // The rate lookup sums the two rates in single precision: the first type whose sum is
  // 20 must be 16 % + 4 %, and every total rate names one type only.
  int first_twenty = 0;
  // Type numbers start at 1, so 0 both keeps the search going and means that none was found. The
  // loop ends at the first match, as the order of the types decides which one a total of 20 gives.
  for (int n = 0; n < count && first_twenty == 0; ++n) {
    if (rates[n].first + rates[n].second == 20.0f) first_twenty = n + 1;
  }
  ASSERT_GT(first_twenty, 0);
  EXPECT_EQ(rates[first_twenty - 1], std::make_pair(16.0f, 4.0f));
  for (int a = 0; a < count; ++a) {
    // Compares each pair once. A type of 20 % without surcharge, for example, would clash with 16
    // % + 4 %.
    for (int c = a + 1; c < count; ++c) {
      EXPECT_NE(rates[a].first + rates[a].second, rates[c].first + rates[c].second)
          << "types " << a + 1 << " and " << c + 1;
    }
  }
}

TEST(DictionaryWriterTest, NumbersReadBackThroughDictNumber) {
  // The last character is the units digit and the first is '0' plus the number of tens, which may
  // run past '9': 120 has 12 tens, and '0' + 12 is '<'. In the last case the literal is split so
  // that the 9 is not read as part of the hex escape.
  const std::pair<int, std::string> cases[] = {
      {0, "00"}, {7, "07"}, {12, "12"}, {99, "99"}, {100, ":0"}, {120, "<0"}, {250, "I0"},
      {2079, "\xFF" "9"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(EncodeDictNumber(value), text) << value;
    EXPECT_EQ(DictNumber(EncodeDictNumber(value)), value) << value;
  }
  // Values that do not fit become two blanks. 2079 is the largest, since 207 tens give byte 255
  // and 2080 would need 256.
  EXPECT_EQ(EncodeDictNumber(-1), "  ");
  EXPECT_EQ(EncodeDictNumber(2080), "  ");
}

TEST(DictionaryWriterTest, WideFieldsAndIndexTenRoundTrip) {
  // A segment lists index, field, start and length: index 10 takes all 5 bytes of field 2, then
  // 120 bytes of field 1 from its third byte.
  DictionaryDef def{"PRUEBA", {{"LARGO", DictFieldType::kText, 150, 1},
                               {"OTRO", DictFieldType::kText, 5, 40}},
                    {{10, 2, 1, 5}, {10, 1, 3, 120}}};
  ASSERT_TRUE(ValidateDictionary(def).ok());
  const std::string bytes = EncodeDictionary(def);
  // One header, two fields and two segments, 33 bytes each.
  ASSERT_EQ(bytes.size(), 33u * 5);
  // The first segment's record follows the header and both fields. Its index number is a single
  // character, '0' + 10, which is ':'.
  EXPECT_EQ(bytes.substr(33 * 3, 2), "I:");
  auto parsed = ParseDictionary(bytes);
  ASSERT_EQ(parsed->problem, DictionaryProblem::kNone) << parsed->reason;
  const FileTable& t = parsed->layout;
  EXPECT_EQ(t.FieldWidth[1], 150);
  EXPECT_EQ(t.RecordLength, 155);
  EXPECT_EQ(t.FieldByCode[40], 2);
  // The highest index number in use, not how many are defined: only index 10 has segments here.
  EXPECT_EQ(t.IndexCount, 10);
  EXPECT_EQ(t.SegmentField[10][1], 2);
  EXPECT_EQ(t.SegmentField[10][2], 1);
  EXPECT_EQ(t.SegmentStart[10][2], 3);
  EXPECT_EQ(t.SegmentLength[10][2], 120);
}

TEST(DictionaryWriterTest, RefusesWhatReadersCannotHold) {
  // A valid field shared by the cases, so that each definition is refused for the one thing its
  // label names.
  const DictField ok{"A", DictFieldType::kText, 4, 1};
  struct Case { const char* what; DictionaryDef def; };
  const Case cases[] = {
      {"no fields", {"T", {}, {}}},
      {"100 fields", {"T", std::vector<DictField>(100, ok), {}}},
      {"long title", {std::string(24, 'T'), {ok}, {}}},
      {"long name", {"T", {{std::string(24, 'N'), DictFieldType::kText, 4, 1}}, {}}},
      {"code 41", {"T", {{"A", DictFieldType::kText, 4, 41}}, {}}},
      {"index 11", {"T", {ok}, {{11, 1, 1, 4}}}},
      {"index 0", {"T", {ok}, {{0, 1, 1, 4}}}},
      {"no such field", {"T", {ok}, {{1, 2, 1, 4}}}},
      {"neither field nor code", {"T", {ok}, {{1, 0, 1, 4, 0}}}},
      {"six segments", {"T", {ok}, std::vector<DictSegment>(6, {1, 1, 1, 1})}},
      {"start 0", {"T", {ok}, {{1, 1, 0, 4}}}},
      {"size 2080", {"T", {{"A", DictFieldType::kText, 2080, 1}}, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ValidateDictionary(c.def).ok()) << c.what;
  }
  TempEnv env;
  const std::string path = env.root() + "/BAD.QVa";
  // Writing applies the same checks before it creates the file, so a refused definition leaves
  // nothing on disk.
  EXPECT_FALSE(WriteDictionary(path, cases[0].def).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
}

// dump prints the header and one line per record through the laid-out dictionary found
// from the settings, and reports a partial last record.
TEST_F(InitTest, DumpDecodesRecordsThroughTheInstalledDictionary) {
  ReadBack d = Dictionary("GUID1");
  FileTable t;
  // The parsed layout is const and shared, so it is applied to a table of the test's own, which
  // can then take field values.
  ApplyLayout(d.t(), t);
  t.FieldValue[1] = FitText("000123", 12);
  // The tab inside the value must come out as a backslash and a t, since dump separates columns
  // with real tabs.
  t.FieldValue[2] = FitText("{a\tb}", 40);
  const std::string record = EncodeRecord(t);
  const std::string data = dir_ + "datos/GUID101.QVD";
  // One whole record of 12 + 40 = 52 bytes, then the first 5 bytes of another to act as the
  // partial one.
  WriteText(data, record + record.substr(0, 5));

  // popen captures standard output only, so standard error is merged into it to get the
  // partial-record message as well.
  const std::string cmd = std::string(QVOLE57_BINARY) + " dump --trim " + data + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Called after the output has been read to its end, so the tool is not cut off while writing.
  // The result is a wait status, not the exit code, hence the macros below.
  const int status = ::pclose(p);
  EXPECT_EQ(out,
            "#\tASIENTO\tGUID\n"
            "1\t000123\t{a\\tb}\n"
            "qvole57 dump: " + data + ": record 2 is partial (5 of 52 bytes)\n");
  EXPECT_TRUE(WIFEXITED(status));
  // The partial record makes the exit status 1 even though the whole record before it was printed.
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace qv
