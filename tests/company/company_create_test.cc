/*
 * Checks how company header files are created, either directly with CrearEmpresa or through
 * OpenCompany when the password holds a creation switch. The tests set up settings and files in a
 * temporary data directory, create a company, then read the file back from disk and compare its
 * fields by name or byte offset. Numbering and file naming depend on what is already in the
 * directory, so the order of creations within a test decides the expected results. The last test
 * follows the shared state in Process().Company, which creation changes without leaving a company
 * open.
 */
#include "company/company_create.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "company/company_open.h"
#include "company/config.h"
#include "company_test_support.h"

namespace qv {
namespace {

using testing::CompanyTest;
using testing::ExpectAutomationError;
using testing::HeaderRecord;
using testing::ReadText;
using testing::WriteText;

class CompanyCreateTest : public CompanyTest {
 protected:
  // Works on bytes read back from the file, so an expectation fails if a value only reached the
  // record in memory.
  static std::string Field(const std::string& bytes, const char* name) {
    return RecordField(bytes, name);
  }
};

TEST_F(CompanyCreateTest, CrearEmpresaWithDefaults) {
  // The second argument adds a section after the Settings key; its default value 5 is what the
  // VERSION check at offset 176 expects.
  Settings("DATOS_DIR=" + DataDir() + "\n", "[SOFTWARE\\Quorvel\\Veltrano\\Version]\n@=5\n");
  std::string path = CrearEmpresa(Process().Company, "EMP");
  EXPECT_EQ(path, DataDir() + "EMP.QVT");
  std::string bytes = ReadText(path);
  // Must be an ASSERT: Single copies four bytes from offset 176 without a bounds check, so a
  // shorter file would be read past its end. The size also shows that a new file holds no padding
  // or configuration text, which would start at offset 1024.
  ASSERT_EQ(bytes.size(), 182u);
  EXPECT_EQ(Field(bytes, "COMUN"), "01");
  // The field name is in a one-byte encoding, with \xD1 for the Ñ. The escape ends before the O
  // because O is not a hexadecimal digit.
  EXPECT_EQ(Field(bytes, "A\xD1O"), "24");  // today is 06-15-2024
  EXPECT_EQ(Field(bytes, "NIVEL"), "12345");
  EXPECT_EQ(Field(bytes, "AUX"), "0010");
  EXPECT_EQ(Byte(bytes, 172), 1);  // ARCHIVOMONEDABASE
  EXPECT_EQ(Field(bytes, "APERTURA"), "01");
  EXPECT_EQ(Field(bytes, "DOCUMENTO"), "000001");
  EXPECT_EQ(Field(bytes, "LINEAS"), "66");
  EXPECT_EQ(Field(bytes, "COMPRIMIDO"), "15");
  EXPECT_EQ(Field(bytes, "PASSWORD1"), "    ");
  EXPECT_EQ(Field(bytes, "PASSWORD2"), "    ");
  EXPECT_EQ(Field(bytes, "BORRADOR") + Field(bytes, "CHECK") + Field(bytes, "AUTOMATICO") +
                Field(bytes, "AVISOS"),
            "0000");
  EXPECT_EQ(Single(bytes, 176), 5.0f);  // VERSION from the product's version setting
  // Untouched fields hold zero bytes, unlike the blank-filled passwords. The string is built by
  // count because a literal would end at its first zero byte.
  EXPECT_EQ(Field(bytes, "CONTADORANALITICA"), std::string(6, '\0'));

  std::vector<std::string> list;
  LoadEmpresas(list);
  EXPECT_EQ(list, std::vector<std::string>{path});
}

TEST_F(CompanyCreateTest, CrearEmpresaArguments) {
  struct Case {
    const char* year;
    const char* levels;
    const char* currency;
    const char* opening;
    const char* stored_year;
    const char* stored_levels;
    uint8_t stored_currency;
    const char* stored_opening;
  };
  // Years keep their last two characters and are padded with a blank: "307" gives "07", "7" gives
  // "7 ". The text starting with "Actual" gives the clock's year, 24, and not the 04 it ends with.
  // Levels are cut or padded to five characters, so "123456" becomes "12345". The currency is its
  // first character as a digit, and "x" gives 0.
  const Case cases[] = {
      {"2007", "43300", "1", "07", "07", "43300", 1, "07"},
      {"7", "12345", "12", "1", "7 ", "12345", 1, "1 "},  // M:12 takes one character
      {"", "123456", "0", "01", "  ", "12345", 0, "01"},
      {"Actual: Formato= 04", "12345", "x", "01", "24", "12345", 0, "01"},
      {"307", "1", "2", "12", "07", "1    ", 2, "12"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh name per case, E1 to E5, keeps the renaming of duplicates out of this test.
    std::string name = "E" + std::to_string(++n);
    std::string bytes = ReadText(
        CrearEmpresa(Process().Company, name, c.year, c.levels, "0010", c.currency, c.opening));
    EXPECT_EQ(Field(bytes, "A\xD1O"), c.stored_year) << c.year;
    EXPECT_EQ(Field(bytes, "NIVEL"), c.stored_levels) << c.levels;
    EXPECT_EQ(Byte(bytes, 172), c.stored_currency) << c.currency;
    EXPECT_EQ(Field(bytes, "APERTURA"), c.stored_opening) << c.opening;
  }
}

TEST_F(CompanyCreateTest, OpenWithCreationSwitches) {
  // N, A, X and P set the levels, year, AUX and opening month. Z matches no field and must not
  // stop the switches after it, which is why P comes last.
  std::string password = "/c/N:4x/A:99/X:0002/Z:ignored/P:07";
  EXPECT_EQ(OpenCompany(Process().Company, Process().CurrentDirectory, "EMP", password),
            OpenOutcome::kCreated);
  // The password argument is also an output: after a creation it holds the path of the new header,
  // which the following lines use to read the file.
  EXPECT_EQ(password, DataDir() + "EMP.QVT");
  EXPECT_EQ(Empresa(Process().Company), password);
  std::string bytes = ReadText(password);
  EXPECT_EQ(Field(bytes, "NIVEL"), "4x   ");
  EXPECT_EQ(Field(bytes, "A\xD1O"), "99");
  EXPECT_EQ(Field(bytes, "AUX"), "0002");
  EXPECT_EQ(Field(bytes, "APERTURA"), "07");

  password = "/C";
  EXPECT_EQ(OpenCompany(Process().Company, Process().CurrentDirectory, "EMP", password),
            OpenOutcome::kCreated);
  // EMP.QVT exists by now, so the same name gets a numbered file instead of replacing it.
  EXPECT_EQ(password, DataDir() + "EMP~1.QVt");
  EXPECT_EQ(Field(ReadText(password), "NIVEL"), "12340");  // the record's own default
  EXPECT_EQ(Field(ReadText(password), "COMUN"), "02");     // 01 is taken by EMP.QVT
}

TEST_F(CompanyCreateTest, NumberingCountsDataFilesAndHeaders) {
  // A file takes a number when its base name is five characters followed by two digits, whatever
  // the five are: this one takes 01 and "extra02" takes 02.
  WriteHeader("PLANC01.QVd", "x");
  WriteHeader("extra02", "x");        // no extension
  WriteHeader("PLANC4.QVd", "x");     // four characters: no company 04 file
  WriteHeader("PLANCX05.QVd", "x");   // six characters
  WriteHeader("EMP.QVT", HeaderRecord("01"));
  WriteHeader("OTRA.QVT", HeaderRecord("04"));
  // 01 and 02 are taken by data files and 04 by the header of OTRA.QVT, so 03 is the lowest one
  // free. Later 05 is given out, which shows that PLANCX05 did not reserve it.
  EXPECT_EQ(NewCompanyNumber(DataDir()), "03");

  std::string path = CrearEmpresa(Process().Company, "EMP");
  EXPECT_EQ(path, DataDir() + "EMP~1.QVt");
  EXPECT_EQ(Field(ReadText(path), "COMUN"), "03");
  EXPECT_EQ(Field(ReadText(DataDir() + "EMP.QVT"), "COMUN"), "01");  // never overwritten

  // Two creations in a row, before either company has data files, get two numbers.
  EXPECT_EQ(Field(ReadText(CrearEmpresa(Process().Company, "EMP")), "COMUN"), "05");
  // EMP.QVT, EMP~1 and EMP~2 exist, so the next suffix is 3. Existing names are compared without
  // regard to case, while the result keeps the caller's "emp".
  EXPECT_EQ(UniqueHeaderPath(DataDir() + "emp.qvt"), DataDir() + "emp~3.QVt");
}

TEST_F(CompanyCreateTest, NoFreeNumberOrNoDirectory) {
  // Takes the 99 possible numbers with data files alone; no header is needed to fill the
  // directory.
  for (int n = 1; n <= 99; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "PLANC%02d.QVd", n);
    WriteHeader(name, "x");
  }
  ExpectAutomationError(
      [&] { CrearEmpresa(Process().Company, "EMP"); }, kErrNoFreeCompanyNumber, kCreationSource,
      "No hay espacio en el directorio " + DataDir() + "  para crear otra empresa");

  // Without a data directory a relative name has no base, so both "EMP" and "sub/EMP" fail with an
  // empty path in the message.
  Settings("");
  ExpectAutomationError([&] { CrearEmpresa(Process().Company, "EMP"); }, kErrNoDataDirectory,
                        kCreationSource, "RUTA= ");
  ExpectAutomationError([&] { CrearEmpresa(Process().Company, "sub/EMP"); }, kErrNoDataDirectory,
                        kCreationSource, "RUTA= ");
  std::string password = "/C";
  ExpectAutomationError(
      [&] { OpenCompany(Process().Company, Process().CurrentDirectory, "EMP", password); },
      kErrNoDataDirectory, kCreationSource, "RUTA= ");
  // A failed creation must leave the caller's password as it was, since it is replaced by a path
  // only on success.
  EXPECT_EQ(password, "/C");
  EXPECT_FALSE(std::filesystem::exists(DataDir() + "EMP.QVT"));
}

TEST_F(CompanyCreateTest, NamesCannotClimbOutOfTheDataDirectory) {
  ExpectAutomationError([&] { CrearEmpresa(Process().Company, "../x/EMP"); }, kErrNoDataDirectory,
                        kCreationSource, "RUTA= ../x/");
  // The first ".." only cancels "a"; the second one leaves the data directory. Looking only at the
  // start of the name would miss this case.
  ExpectAutomationError([&] { CrearEmpresa(Process().Company, "a/../../EMP"); },
                        kErrNoDataDirectory, kCreationSource, "RUTA= a/../../");
  EXPECT_FALSE(std::filesystem::exists(env_.root() + "/x"));
  EXPECT_FALSE(std::filesystem::exists(env_.root() + "/EMP.QVT"));

  // Inside the data directory, and at a place the client names in full, it works.
  std::filesystem::create_directories(DataDir() + "sub");
  EXPECT_EQ(CrearEmpresa(Process().Company, "sub/EMP"), DataDir() + "sub/EMP.QVT");
  std::string elsewhere = env_.root() + "/otra/";
  std::filesystem::create_directories(elsewhere);
  // A full path is used as given, and an extension already present in lower case is neither
  // doubled nor rewritten.
  EXPECT_EQ(CrearEmpresa(Process().Company, elsewhere + "EMP.qvt"), elsewhere + "EMP.qvt");

  // A missing directory is the platform's file error; nothing is left behind.
  ExpectAutomationError([&] { CrearEmpresa(Process().Company, env_.root() + "/none/EMP"); }, 76,
                        kCreationSource, "No se ha encontrado la ruta de acceso");
}

TEST_F(CompanyCreateTest, CreationLeavesNoCompanyOpenAndInheritsNothing) {
  std::string record = HeaderRecord("07");
  // Gives the old header values a new one would not have, so anything carried over from the open
  // company shows up in the zero-byte checks below.
  SetRecordText(record, "CONTADORANALITICA", "000123");
  SetRecordText(record, "MES", "05");
  std::string old_path = WriteHeader("OLD.QVT", record);
  std::string password;
  ASSERT_EQ(OpenCompany(Process().Company, Process().CurrentDirectory, "OLD", password),
            OpenOutcome::kOpened);
  ASSERT_EQ(NumeroEmpresa(Process().Company), "07");

  std::string path = CrearEmpresa(Process().Company, "NEW", "2031");
  EXPECT_EQ(NumeroEmpresa(Process().Company), "");        // no company open
  EXPECT_EQ(Empresa(Process().Company), old_path);       // CrearEmpresa leaves the header path
  EXPECT_EQ(Año(Process().Company), "31");               // the header record is the new one
  std::string bytes = ReadText(path);
  EXPECT_EQ(Field(bytes, "CONTADORANALITICA"), std::string(6, '\0'));
  EXPECT_EQ(Field(bytes, "MES"), std::string(2, '\0'));

  // Nothing reaches either header until the client opens one.
  std::string old_bytes = ReadText(old_path);
  // With no company open the write raises no error and changes no file, although a header path and
  // a record are still in memory.
  WriteHeaderField(Process().Company, Process().Start.DateSeparator, "NIVEL", "99999");
  WriteHeaderField(Process().Company, Process().Start.DateSeparator, "ZONA", "X");
  EXPECT_EQ(ReadText(old_path), old_bytes);
  EXPECT_EQ(ReadText(path), bytes);
  EXPECT_EQ(ReadHeaderField(Process().Company, "NIVEL"), "No hay una empresa abierta");

  password.clear();
  ASSERT_EQ(OpenCompany(Process().Company, Process().CurrentDirectory, path, password),
            OpenOutcome::kOpened);
  // OLD.QVT holds 07, so the new company received 01, the lowest free number.
  EXPECT_EQ(NumeroEmpresa(Process().Company), "01");
  WriteHeaderField(Process().Company, Process().Start.DateSeparator, "ZONA", "X");
  EXPECT_EQ(ReadHeaderField(Process().Company, "zona"), "X");
  EXPECT_EQ(ReadText(old_path), old_bytes);
}

}  // namespace
}  // namespace qv
