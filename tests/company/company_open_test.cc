/*
 * Checks how companies are listed, opened, refused and queried. The tests write header files into
 * a temporary data directory, call OpenCompany, and then look at the error raised or at the state
 * left in Process().Company, which the query functions read. That state outlives a single call, so
 * tests that loop over cases either reset it or rely on the previous company to show that nothing
 * of it remains. A refused opening may leave the header path behind, but the company number must
 * be empty, because that is what marks a company as open.
 */
#include "company/company_open.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "company/password.h"
#include "company_test_support.h"
#include "server/frame.h"

namespace qv {
namespace {

using testing::CompanyTest;
using testing::ConfigText;
using testing::ExpectAutomationError;
using testing::HeaderFileBytes;
using testing::HeaderRecord;
using testing::WriteText;

// Fixed ending of the refusal message; the text before it varies, so the test compares only this
// tail.
const std::string kAdvice =
    " - Debe actualizar Veltrano en todos los equipos que accedan a estos datos.";

class CompanyOpenTest : public CompanyTest {
 protected:
  // Opens with a password and expects success.
  void Open(const std::string& name, std::string password = "") {
    EXPECT_EQ(OpenCompany(Process().Company, Process().CurrentDirectory, name, password),
              OpenOutcome::kOpened)
        << name;
  }
  // Builds a record that needs a password by overwriting the four bytes at offset 95 with its
  // scrambled form. The result of ScramblePassword is dereferenced unchecked, so pass only
  // passwords it accepts. It must also be four bytes long, or the fields after it would shift.
  std::string PasswordRecord(const std::string& password, const std::string& number = "01") {
    std::string record = HeaderRecord(number);
    std::string stored = *ScramblePassword(password);
    record.replace(95, 4, stored);
    return record;
  }
};

TEST_F(CompanyOpenTest, LoadEmpresasListsHeaderFilesOfTheDataDirectory) {
  // The extension matches in any mix of cases. Left out are the data file, the name starting with
  // a dot and the directory, even though the last two end in .QVT.
  WriteHeader("b.qvt", HeaderRecord());
  WriteHeader("A.QVT", HeaderRecord());
  WriteHeader("EMP~1.QVt", HeaderRecord());
  WriteHeader("PLANC01.QVd", "");
  WriteHeader(".HIDDEN.QVT", HeaderRecord());
  std::filesystem::create_directories(DataDir() + "DIR.QVT");

  // The old entry must disappear: the list is replaced, not extended. The expected order is by
  // byte value, so capitals come before "b".
  std::vector<std::string> list = {"stale"};
  LoadEmpresas(list);
  EXPECT_EQ(list, (std::vector<std::string>{DataDir() + "A.QVT", DataDir() + "EMP~1.QVt",
                                            DataDir() + "b.qvt"}));
  // The user's settings name a data directory, so there was no reason to turn to the machine's
  // settings.
  EXPECT_FALSE(Process().UseMachineSettings);
}

TEST_F(CompanyOpenTest, LoadEmpresasSwitchesToTheMachineHiveForGood) {
  std::string machine_dir = env_.root() + "/machine-datos/";
  WriteText(machine_dir + "M.QVT", HeaderRecord());
  // Empties the user's key, which makes the lookup of the data directory fall back to the
  // machine's settings.
  Settings("");
  WriteText(env_.machine_ini(),
            "[SOFTWARE\\Quorvel\\Veltrano\\Settings]\nDATOS_DIR=" + machine_dir + "\n");
  std::vector<std::string> list;
  LoadEmpresas(list);
  EXPECT_EQ(list, std::vector<std::string>{machine_dir + "M.QVT"});
  // This flag belongs to the process, not to the call, which is why the next listing ignores the
  // user's new setting.
  EXPECT_TRUE(Process().UseMachineSettings);

  // A data directory added later for the user is no longer seen by this process.
  Settings("DATOS_DIR=" + DataDir() + "\n");
  LoadEmpresas(list);
  EXPECT_EQ(list, std::vector<std::string>{machine_dir + "M.QVT"});
}

TEST_F(CompanyOpenTest, OpensByBareNamePathListItemAndActiveSetting) {
  std::string path = WriteHeader("EMP.QVT", HeaderRecord("07"));
  std::string other = env_.root() + "/elsewhere/OTRA.QVT";
  WriteText(other, HeaderRecord("03"));
  // Active points outside the data directory, so the empty name can only give number 03 by way of
  // this setting.
  Settings("DATOS_DIR=" + DataDir() + "\nDIRECTORY=" + InstallDir() + "\nActive=" + other + "\n");

  struct Case {
    std::string name;
    std::string header;
    std::string number;
  };
  const Case cases[] = {
      {"EMP", path, "07"},
      {"emp.qvt", DataDir() + "EMP.QVT", "07"},  // no second extension; found in any case
      {path, path, "07"},
      {other, other, "03"},
      {"", other, "03"},  // the "Active" setting
  };
  for (const Case& c : cases) {
    // Without the reset, values left by the previous case could satisfy the checks of this one.
    ResetProcessState();
    Open(c.name);
    EXPECT_EQ(Empresa(Process().Company), c.header) << c.name;
    EXPECT_EQ(NumeroEmpresa(Process().Company), c.number) << c.name;
    // Keeps the final slash: ".../elsewhere/OTRA.QVT" gives ".../elsewhere/". The company's data
    // directory follows its header, not the DATOS_DIR setting.
    std::string dir = c.header.substr(0, c.header.rfind('/') + 1);
    EXPECT_EQ(Process().Company.DataDirectory, dir) << c.name;
    EXPECT_TRUE(Process().Company.LockingEnabled);
    // The current directory becomes the installation directory from DIRECTORY, even for a header
    // stored elsewhere.
    EXPECT_EQ(Process().CurrentDirectory, InstallDir());
    EXPECT_EQ(Process().Company.CompanyHeader.size(), static_cast<size_t>(kHeaderRecordLength));
  }
}

TEST_F(CompanyOpenTest, OpeningSetsLevelsFromTheHeader) {
  std::string record = HeaderRecord();
  // Each character becomes one level, starting at index 1, and a non-digit counts as 0: "4x30"
  // gives 4, 0, 3, 0. Index 0 stays 0.
  SetRecordText(record, "NIVEL", "4x30");
  struct Case {
    std::string costs;  // "NivelesCosto"; empty: none
    std::array<uint8_t, 6> levels;
  };
  // The last two characters form one number in element 0, and the digits before them fill the
  // elements from 1 on. "3214509" gives 9 from "09", then 3, 2, 1, 4, 5; "12345" gives 45, then 1,
  // 2, 3.
  const Case cases[] = {
      {"12345", {45, 1, 2, 3, 0, 0}},
      {"1230012", {12, 1, 2, 3, 0, 0}},
      {"3214509", {9, 3, 2, 1, 4, 5}},
      {"", {0, 0, 0, 0, 0, 0}},  // nothing left from the company opened before
  };
  for (const Case& c : cases) {
    std::string text = c.costs.empty() ? ConfigText({"ZONA=1"})
                                       : ConfigText({"NIVELESCOSTO=" + c.costs});
    // Rewrites the same file for each case without resetting the state, so the last case shows
    // that opening clears the earlier levels.
    WriteHeader("EMP.QVT", HeaderFileBytes(record, text));
    Open("EMP");
    EXPECT_EQ(Process().Company.CostLevels, c.levels) << c.costs;
    EXPECT_EQ(Process().Company.AccountLevels, (std::array<int16_t, 9>{0, 4, 0, 3, 0, 0, 0, 0, 0}));
  }
}

TEST_F(CompanyOpenTest, MissingOrEmptyHeaderIsNoCompany) {
  WriteHeader("EMPTY.QVT", "");
  // Present so that "EMP.QVT " fails because of its blank alone: names are not trimmed before the
  // search.
  WriteHeader("EMP.QVT", HeaderRecord());
  for (std::string name : {"NONE", "EMPTY", "EMP.QVT "}) {  // a trailing blank: no extension added
    std::string password;
    ExpectAutomationError(
        [&] { OpenCompany(Process().Company, Process().CurrentDirectory, name, password); },
        kErrCompanyMissing, kServerSource, "Empresa Veltrano no existe: \n" + name);
  }
  EXPECT_EQ(Empresa(Process().Company), DataDir() + "EMP.QVT ");  // the header that was tried
}

TEST_F(CompanyOpenTest, VersionCheckerRefusalNamesNoSource) {
  std::string record = HeaderRecord();
  SetRecordSingle(record, "VERSION", 7);
  WriteHeader("NEW.QVT", record);
  // Two bytes are enough not to count as an empty header, so this file gets as far as the version
  // check and is refused there.
  WriteHeader("SHORT.QVT", "01");
  for (std::string name : {"NEW", "SHORT"}) {
    std::string password;
    // Caught by hand because ExpectAutomationError compares the whole description, and here only
    // its ending is known.
    try {
      OpenCompany(Process().Company, Process().CurrentDirectory, name, password);
      ADD_FAILURE() << name;
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), kErrVersionRefused);
      EXPECT_EQ(e.source(), "");
      // Must be an ASSERT: with a shorter description the subtraction in the next line would wrap
      // around and substr would throw.
      ASSERT_GT(e.description().size(), kAdvice.size());
      EXPECT_EQ(e.description().substr(e.description().size() - kAdvice.size()), kAdvice);
      EXPECT_NE(e.description().substr(0, 2), "OK");
    }
    EXPECT_EQ(NumeroEmpresa(Process().Company), "");
  }
}

TEST_F(CompanyOpenTest, CompanyNumberMustBeTwoDigitsAboveZero) {
  // "1/" tests the character just below '0' in ASCII, which a loose range check would let through.
  // The last string needs its explicit length, otherwise it would be empty instead of two zero
  // bytes.
  for (std::string number : {std::string("00"), std::string("  "), std::string("0A"),
                             std::string("1/"), std::string("\0\0", 2)}) {
    WriteHeader("EMP.QVT", HeaderRecord(number));
    std::string password;
    ExpectAutomationError(
        [&] { OpenCompany(Process().Company, Process().CurrentDirectory, "EMP", password); },
        kErrCompanyNumber, kServerSource, "N\xFAmero Empresa Veltrano no v\xE1lido: \nEMP");
    EXPECT_EQ(NumeroEmpresa(Process().Company), "");
  }
}

TEST_F(CompanyOpenTest, PasswordIsCheckedExactly) {
  WriteHeader("EMP.QVT", PasswordRecord("Ab1"));
  WriteHeader("FREE.QVT", HeaderRecord("02"));
  // Covers a missing password, wrong case, a trailing blank and a longer text that begins with the
  // right one, so neither trimming nor comparing a prefix would pass.
  for (std::string wrong : {"", "ab1", "AB1", "Ab1 ", "Ab12"}) {
    ExpectAutomationError(
        [&] { OpenCompany(Process().Company, Process().CurrentDirectory, "EMP", wrong); },
        kErrPassword, kServerSource, "Password Empresa Veltrano no v\xE1lido: \nEMP");
  }
  Open("EMP", "Ab1");
  EXPECT_EQ(NumeroEmpresa(Process().Company), "01");
  Open("FREE", "");
  // A header without a password accepts whatever the client sends.
  Open("FREE", "anything");
  EXPECT_EQ(NumeroEmpresa(Process().Company), "02");
}

TEST_F(CompanyOpenTest, RefusedCompanyIsNeverLeftUsable) {
  WriteHeader("EMP.QVT", PasswordRecord("pw"));
  WriteHeader("OPEN.QVT", HeaderRecord("05"));
  WriteHeader("ZERO.QVT", HeaderRecord("00"));
  // Without a company open before, and with one open before: afterwards none is open,
  // so a data member meets the company guard instead of working on either company.
  for (bool open_before : {false, true}) {
    // The three names fail at different steps: the password, the company number and the search for
    // the file. The number must end up empty whichever step refuses.
    for (std::string name : {"EMP", "ZERO", "MISSING"}) {
      ResetProcessState();
      if (open_before) Open("OPEN");
      std::string password = "wrong";
      EXPECT_THROW(OpenCompany(Process().Company, Process().CurrentDirectory, name, password),
                   AutomationError);
      EXPECT_EQ(NumeroEmpresa(Process().Company), "") << name;
      ExpectAutomationError([] { RequireOpenCompany(); }, kErrNoCompanyOpen, kServerSource,
                            "Empresa No Abierta ... Abrir Empresa y reintentar");
    }
  }
}

TEST_F(CompanyOpenTest, NamesCannotClimbOutOfTheDataDirectory) {
  std::string outside = env_.root() + "/OUT.QVT";
  // The file really exists, so the refusal comes from the path rule and not from a failed search.
  WriteText(outside, HeaderRecord());
  WriteHeader("SUB/IN.QVT", HeaderRecord("04"));
  for (std::string name : {"../OUT", "SUB/../../OUT.QVT"}) {
    std::string password;
    ExpectAutomationError(
        [&] { OpenCompany(Process().Company, Process().CurrentDirectory, name, password); },
        kErrCompanyMissing, kServerSource, "Empresa Veltrano no existe: \n" + name);
  }
  // A relative path inside the data directory is found there; ".." as a bare name is
  // just a file name.
  Open("SUB/IN");
  EXPECT_EQ(Empresa(Process().Company), DataDir() + "SUB/IN.QVT");
  // The data directory moves to the subdirectory that holds the header.
  EXPECT_EQ(Process().Company.DataDirectory, DataDir() + "SUB/");
  std::string password;
  EXPECT_THROW(OpenCompany(Process().Company, Process().CurrentDirectory, "..", password),
               AutomationError);
  // The extension is added to "..", giving three dots before QVT. The path is left in the state
  // although the opening failed.
  EXPECT_EQ(Empresa(Process().Company), DataDir() + "...QVT");
}

TEST_F(CompanyOpenTest, CurrentDirectoryKeptWhenInstallationDirectoryIsMissing) {
  WriteHeader("EMP.QVT", HeaderRecord());
  Settings("DATOS_DIR=" + DataDir() + "\nDIRECTORY=" + env_.root() + "/no-such-dir\n");
  // A recognisable value, to show that a DIRECTORY that does not exist neither replaces it nor
  // makes the opening fail.
  Process().CurrentDirectory = "/before/";
  Open("EMP");
  EXPECT_EQ(Process().CurrentDirectory, "/before/");
}

TEST_F(CompanyOpenTest, YearOfAMonth) {
  struct Case {
    const char* opening;
    const char* year;
    int mes;
    const char* result;
  };
  // Months before the opening month belong to the next year: opening 07 and year 05 give 06 for
  // month 3. Months 13 and 14 do too, unless the year opens in 01. Month 0 returns the stored
  // year. Adding one does not wrap, so 99 becomes 100. An unchanged year keeps its text, "7 ",
  // while an increased one is written with two digits, "08".
  const Case cases[] = {
      {"07", "05", 0, "05"},   {"07", "05", 7, "05"},   {"07", "05", 12, "05"},
      {"07", "05", 3, "06"},   {"07", "99", 3, "100"},  {"07", "99", 6, "100"},
      {"07", "05", 13, "06"},  {"07", "05", 14, "06"},  {"01", "05", 13, "05"},
      {"01", "05", 1, "05"},   {"01", "7 ", 13, "7 "},  {"02", "7 ", 1, "08"},
  };
  for (const Case& c : cases) {
    std::string record = HeaderRecord();
    SetRecordText(record, "APERTURA", c.opening);
    SetRecordText(record, "A\xD1O", c.year);
    // Sets the record directly, since these functions read only the header in memory and need no
    // company open.
    Process().Company.CompanyHeader = record;
    EXPECT_EQ(Año(Process().Company, c.mes), c.result)
        << c.opening << " " << c.year << " " << c.mes;
    EXPECT_EQ(MesInicioEjercicio(Process().Company), c.opening);
  }
}

TEST_F(CompanyOpenTest, AnswersBeforeAnyOpeningAndAfterClosing) {
  // Before any opening the queries answer with empty text instead of raising an error.
  EXPECT_EQ(Empresa(Process().Company), "");
  EXPECT_EQ(NumeroEmpresa(Process().Company), "");
  EXPECT_EQ(MesInicioEjercicio(Process().Company), "");
  EXPECT_EQ(Año(Process().Company, 3), "");
  EXPECT_EQ(EmpresaAñoAnterior(Process().Company), "");

  std::string path = WriteHeader("EMP.QVT", HeaderRecord());
  Open("EMP");
  // Clearing the number is enough to close: the path and the header record stay, so the year and
  // the opening month can still be read.
  Process().Company.CompanyNumber.clear();  // what closing the company does
  EXPECT_EQ(NumeroEmpresa(Process().Company), "");
  EXPECT_EQ(Empresa(Process().Company), path);
  EXPECT_EQ(MesInicioEjercicio(Process().Company), "01");
  EXPECT_EQ(Año(Process().Company, 0), "24");
}

TEST_F(CompanyOpenTest, PreviousYearCompany) {
  struct Case {
    std::string line;
    std::string result;
  };
  // A relative name is completed with the data directory, a full path is kept, and the key matches
  // in any case. Neither EMP04.QVT is ever written, so the answer does not depend on that file
  // existing.
  const Case cases[] = {
      {"Empresa Anterior=EMP04.QVT", DataDir() + "EMP04.QVT"},
      {"EMPRESA ANTERIOR=/otro/EMP04.QVT", "/otro/EMP04.QVT"},
      {"ZONA=1", ""},
  };
  for (const Case& c : cases) {
    WriteHeader("EMP.QVT", HeaderFileBytes(HeaderRecord(), ConfigText({c.line})));
    Open("EMP");
    EXPECT_EQ(EmpresaAñoAnterior(Process().Company), c.result) << c.line;
  }
}

}  // namespace
}  // namespace qv
