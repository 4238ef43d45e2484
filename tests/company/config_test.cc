/*
 * Exercises reading and writing company header fields by name, the free KEY=value text that starts
 * at byte 1024 of the same file, and the listing that joins the two. Most tests create and open a
 * real company, write through WriteHeaderField, then check both the value read back and the raw
 * bytes on disk. A name that is not a header field goes to the text instead. The calls depend on
 * shared process state, so a company must be open, or made to look open, before they have an
 * effect.
 */
#include "company/config.h"

#include <gtest/gtest.h>

#include "company/company_create.h"
#include "company/company_open.h"
#include "company/password.h"
#include "company_test_support.h"

namespace qv {
namespace {

using testing::CompanyTest;
using testing::ConfigText;
using testing::ExpectAutomationError;
using testing::HeaderFileBytes;
using testing::HeaderRecord;
using testing::ReadText;
using testing::WriteText;

class ConfigTest : public CompanyTest {
 protected:
  // A company created with the defaults and opened: a 182-byte header.
  std::string CreateAndOpen() {
    // This variable works in both directions: it goes in as "/C" and comes back holding the path
    // of the new header. The path is saved before clearing, because the second call needs it as
    // the company name together with an empty password.
    std::string password = "/C";
    EXPECT_EQ(OpenCompany(Process().Company, Process().CurrentDirectory, "EMP", password),
              OpenOutcome::kCreated);
    std::string path = password;
    password.clear();
    EXPECT_EQ(OpenCompany(Process().Company, Process().CurrentDirectory, path, password),
              OpenOutcome::kOpened);
    return path;
  }
};

TEST_F(ConfigTest, ReadsFieldsByNameInAnyCase) {
  std::string path = CreateAndOpen();
  std::string record = ReadText(path);
  // Puts scrambled password bytes in the record, yet the password names below are still expected
  // to read as empty.
  record.replace(95, 4, *ScramblePassword("pw"));
  SetRecordSingle(record, "VERSION", 5.25f);
  SetRecordDouble(record, "CARGOSA", -1234.5);
  // A value above 127 shows that the byte is read as unsigned; a signed read would give -56.
  record[172] = static_cast<char>(200);
  record.replace(148, 2, std::string("\xFE\xFF", 2));  // MINUTOSDESDEULTIMACOPIA = -2
  // The letter carries the tens of the year: A5 is 05, followed by month 12 and day 31, which
  // reads as 31/12/05.
  record.replace(140, 6, "A51231");
  std::string file = record;
  // Zero-filling up to offset 620 puts NIF in its place and leaves DIRECCION as NULs. NIF adds 15
  // bytes, so the file ends at 635 and IVA6, lying past that, reads as NULs of its full width.
  file.resize(620, '\0');
  file += "B12345678      ";  // NIF with trailing blanks
  WriteText(path, file);

  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {
      {"nivel", "12340"},   {"NIVEL2", "2"},         {"AUX3", "10"},
      {"aux", "0010"},      {"PASSWORD1", ""},       {"password2", ""},
      {"VERSION", "5.25"},  {"CARGOSA", "-1234.5"},  {"ARCHIVOMONEDABASE", "200"},
      {"MinutosDesdeUltimaCopia", "-2"},             {"FECHALIMITE", "31/12/05"},
      {"NIF", "B12345678      "},                    {"CONTADOR1", "0"},
      {"DOCUMENTO", "000001"},                       {"a\xF1o", "24"},
      {"DIRECCION", std::string(35, '\0')},  // never written
      {"IVA6", std::string(20, '\0')},       // beyond the end of the file
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadHeaderField(Process().Company, c.name), c.value) << c.name;
}

TEST_F(ConfigTest, WritesFieldsByKind) {
  std::string path = CreateAndOpen();
  struct Case {
    const char* name;
    const char* value;
    const char* read_back;
  };
  // The order of the rows matters: they share one file, and a refused value must leave what an
  // earlier row stored. CONTADOR2 becomes -700, then 2.5 rounds to 2, then 3000000000 exceeds the
  // 32-bit limit of 2147483647 and 2 stays. Text is cut or blank-padded to the field width: 25
  // digits shrink to 20, and "43" grows to seven characters.
  const Case cases[] = {
      {"EFECTOS1", "1234567890123456789012345", "12345678901234567890"},
      {"NIVEL2", "9", "9"},
      {"nivel", "12340", "12340"},
      {"CUENTACANAL", "43", "43     "},
      {"CONTADOR1", "123", "123"},
      {"CONTADOR1", "abc", "123"},  // cannot be converted: unchanged
      {"CONTADOR1", "", "0"},       // empty counts as 0
      {"CONTADOR2", " -7E2 ", "-700"},
      {"CONTADOR2", "2.5", "2"},    // ties to even
      {"CONTADOR2", "3000000000", "2"},
      {"ANALITICA", "255", "255"},
      {"ANALITICA", "256", "255"},
      {"ANALITICA", "-1", "255"},
      {"MINUTOSDESDEULTIMACOPIA", "32768", "0"},
      {"MINUTOSDESDEULTIMACOPIA", "-32768", "-32768"},
      {"APUNTES", "1.5", "1.5"},
      {"APUNTES", "1E39", "1.5"},  // beyond a single
      {"CAPITAL_SOCIAL", "3000.25", "3000.25"},
      {"CAPITAL_SOCIAL", "1D3", "1000"},
      {"FECHALIMITE", "31/12/59", "31/12/59"},
      {"FECHALIMITE", "31/04/05", "31/12/59"},  // refused by the date parser
      {"FECHALIMITE", "hoy", "31/12/59"},
      {"FECHALIMITE", "", "00/00/00"},
  };
  for (const Case& c : cases) {
    WriteHeaderField(Process().Company, Process().Start.DateSeparator, c.name, c.value);
    EXPECT_EQ(ReadHeaderField(Process().Company, c.name), c.read_back)
        << c.name << " = " << c.value;
  }
  std::string file = ReadText(path);
  // The empty date in the last row cleared the field to six NULs, which is the stored form of
  // 00/00/00.
  EXPECT_EQ(file.substr(140, 6), std::string(6, '\0'));
  WriteHeaderField(Process().Company, Process().Start.DateSeparator, "FECHALIMITE", "31/12/59");
  // F is the sixth letter and stands for tens digit 5, so F9 is year 59.
  EXPECT_EQ(ReadText(path).substr(140, 6), "F91231");
}

TEST_F(ConfigTest, PasswordsAreNeverWrittenThroughConfig) {
  std::string path = CreateAndOpen();
  std::string before = ReadText(path);
  WriteHeaderField(Process().Company, Process().Start.DateSeparator, "PASSWORD1", "abcd");
  WriteHeaderField(Process().Company, Process().Start.DateSeparator, "Password2", "");
  // Comparing the whole file shows that neither a new password nor an empty one changes a single
  // byte.
  EXPECT_EQ(ReadText(path), before);
}

TEST_F(ConfigTest, ConfigurationValueOnAShortHeader) {
  std::string path = CreateAndOpen();
  ASSERT_EQ(ReadText(path).size(), 182u);
  std::string record = ReadText(path);

  WriteHeaderField(Process().Company, Process().Start.DateSeparator, "Zona", "NORTE");
  // The text has a fixed start at 1024, so a 182-byte header is first padded with 842 blanks. The
  // key is stored in upper case, and 0x1A closes the text.
  std::string expected = record + std::string(1024 - 182, ' ') + "ZONA=NORTE\r\n\x1A";
  EXPECT_EQ(ReadText(path), expected);
  EXPECT_EQ(ReadHeaderField(Process().Company, "zona"), "NORTE");

  WriteHeaderField(Process().Company, Process().Start.DateSeparator, "CIUDAD", "X");
  EXPECT_EQ(ReadText(path).substr(1024), "ZONA=NORTE\r\nCIUDAD=X\r\n\x1A");

  // A shorter text leaves no trace of the longer one.
  WriteHeaderField(Process().Company, Process().Start.DateSeparator, "ZONA", "");
  // An empty value removes the key. The text shrinks from 23 bytes to 11 but the file keeps its
  // length, so the 12 bytes left over are overwritten with NULs.
  EXPECT_EQ(ReadText(path).substr(1024),
            std::string("CIUDAD=X\r\n\x1A") + std::string(12, '\0'));
  EXPECT_EQ(ReadHeaderField(Process().Company, "ZONA"), "");
  EXPECT_EQ(ReadText(path).substr(0, 1024), expected.substr(0, 1024));
}

TEST_F(ConfigTest, KeyIsMatchedByItsFirstCharacters) {
  std::string path = CreateAndOpen();
  WriteHeaderField(Process().Company, Process().Start.DateSeparator, "ZONA", "NORTE");
  WriteHeaderField(Process().Company, Process().Start.DateSeparator, "ZON", "SUR");
  // ZON is the start of ZONA, so the write replaces that line, key included, instead of adding a
  // second one. The new text takes 10 of the old 13 bytes, hence three NULs.
  EXPECT_EQ(ReadText(path).substr(1024), std::string("ZON=SUR\r\n\x1A") + std::string(3, '\0'));
}

TEST(RebuildConfigTextTest, DropsStrayDuplicateAndEmptyLines) {
  struct Case {
    std::string old_text;
    const char* key;
    const char* value;
    std::string result;
  };
  // In the third row the first B wins, the line without "=" and the empty C go, and D loses its
  // outer blanks but keeps the inner ones. That leaves 18 of 33 bytes, so 15 NULs follow. An
  // existing key keeps its position, while a new one is added at the end. A missing end mark is
  // supplied.
  const Case cases[] = {
      {"", "A", "1", "A=1\r\n\x1A"},
      {" ", "A", "1", "A=1\r\n\x1A"},
      {"B=2\r\nstray\r\nB=3\r\nC=\r\n  D = 4  \r\n\x1A", "A", "1",
       "B=2\r\nD = 4\r\nA=1\r\n\x1A" + std::string(15, '\0')},
      {"ZONA=NORTE\r\nCLAVE=1\r\n\x1A", "zona", "SUR", std::string("ZONA=SUR\r\nCLAVE=1\r\n\x1A") + std::string(2, '\0')},
      {"X=1\r\nNO END MARK=2", "X", "9", "X=9\r\nNO END MARK=2\r\n\x1A"},
  };
  for (const Case& c : cases) {
    std::string key = UpperCaseCp1252(c.key);
    EXPECT_EQ(RebuildConfigText(c.old_text, key, c.value), c.result) << c.old_text;
  }
}

TEST_F(ConfigTest, ValuesThatWouldBreakTheTextWriteNothing) {
  std::string path = CreateAndOpen();
  WriteHeaderField(Process().Company, Process().Start.DateSeparator, "ZONA", "NORTE");
  std::string before = ReadText(path);
  struct Case {
    std::string key;
    std::string value;
  };
  // Each row holds a character with a meaning in the text: a line break would start another entry,
  // "=" would move the end of the key, and 0x1A would end the text early.
  const Case cases[] = {
      {"", "x"},           {"A=B", "x"},          {"K\r\nNIVELESCOSTO", "9"},
      {"K", "a\r\nB=1"},   {"K", "a\x1A"},        {"K", std::string("a\0", 2)},
  };
  for (const Case& c : cases) {
    WriteHeaderField(Process().Company, Process().Start.DateSeparator, c.key, c.value);
    // The lower-level writer is called directly too, so it must refuse these values without
    // relying on its caller.
    WriteConfigText(Process().Company, c.key, c.value);
    EXPECT_EQ(ReadText(path), before) << c.key;
  }
}

TEST_F(ConfigTest, RecalcularPresupuestoIsAConfigurationKey) {
  std::string path = CreateAndOpen();
  WriteHeaderField(Process().Company, Process().Start.DateSeparator, "RecalcularPresupuesto", "1");
  // This name has no place in the header record, so its value is kept in the text under the
  // upper-cased key.
  EXPECT_EQ(ReadText(path).substr(1024, 26), "RECALCULARPRESUPUESTO=1\r\n\x1A");
  EXPECT_EQ(ReadHeaderField(Process().Company, "RecalcularPresupuesto"), "1");
}

TEST_F(ConfigTest, NothingHappensWithoutAnOpenCompany) {
  std::string path = CreateAndOpen();
  // An empty CompanyNumber is what counts as "no company open" here; the header path stays set,
  // and still nothing may be written to it.
  Process().Company.CompanyNumber.clear();
  std::string before = ReadText(path);
  EXPECT_EQ(ReadHeaderField(Process().Company, "NIVEL"), "No hay una empresa abierta");
  WriteHeaderField(Process().Company, Process().Start.DateSeparator, "NIVEL", "99999");
  WriteHeaderField(Process().Company, Process().Start.DateSeparator, "ZONA", "NORTE");
  EXPECT_EQ(ReadText(path), before);
}

TEST_F(ConfigTest, LeerConfigListsNamesThenDistinctKeys) {
  std::string record = HeaderRecord();
  // The literal is split after \x1A because the A of AFTER would otherwise be taken as another hex
  // digit. AFTER=9 lies behind the end mark and must not be listed.
  std::string text = "AKEY=1\r\nKEY=2\r\n\r\n\x01X=1\r\nNOEQUALS\r\nB=x=y\rC=3\r\nakey=4\r\n"
                     "RECALCULARPRESUPUESTO=1\r\n\x1A" "AFTER=9\r\n";
  std::string path = WriteHeader("EMP.QVT", HeaderFileBytes(record, text));
  PretendOpen(path);

  std::vector<std::string> items = LeerConfig(Process().Company);
  // 70 fixed names come first, then five keys from the text. KEY=2 is not among them: its head
  // already occurs inside AKEY. The line starting with a control character and the one without "="
  // are left out as well.
  ASSERT_EQ(items.size(), 70u + 5u);
  EXPECT_EQ(items[0], "COMUN\t01");
  EXPECT_EQ(items[5], "NIVEL\t43300");
  EXPECT_EQ(items[20], "A\xD1O\t24");
  EXPECT_EQ(items[69], "RecalcularPresupuesto\t1");
  // Each "=" turns into a tab, so B=x=y gives three columns, and a lone carriage return also ends
  // a line. RECALCULARPRESUPUESTO shows up twice in the listing, as fixed item 69 and again as a
  // key.
  EXPECT_EQ(std::vector<std::string>(items.begin() + 70, items.end()),
            (std::vector<std::string>{"AKEY\t1", "B\tx\ty", "C\t3",
                                      "akey\t4",  // heads are compared as written
                                      "RECALCULARPRESUPUESTO\t1"}));
}

TEST_F(ConfigTest, LeerConfigWithoutConfigurationTextOrCompany) {
  std::string path = WriteHeader("EMP.QVT", HeaderRecord());
  PretendOpen(path);
  EXPECT_EQ(LeerConfig(Process().Company).size(), 70u);

  Process().Company.CompanyNumber.clear();
  // Without an open company the listing keeps its 70 names, and the message takes the place of the
  // value.
  std::vector<std::string> items = LeerConfig(Process().Company);
  ASSERT_EQ(items.size(), 70u);
  EXPECT_EQ(items[1], "ANALITICA\tNo hay una empresa abierta");

  // The header file is still opened when no company number is set, so a missing file raises error
  // 53 and an empty path raises error 52.
  Process().Company.CompanyHeaderPath = DataDir() + "GONE.QVT";
  ExpectAutomationError([] { LeerConfig(Process().Company); }, 53, kServerSource,
                        "No se ha encontrado el archivo");
  Process().Company.CompanyHeaderPath.clear();
  ExpectAutomationError([] { LeerConfig(Process().Company); }, 52, kServerSource,
                        "Nombre o n\xFAmero de archivo incorrecto");
}

TEST_F(ConfigTest, ConfigurationWriteWaitsForTheHeaderLock) {
  std::string path = CreateAndOpen();
  std::string before = ReadText(path);
  // This second handle must stay open until the unlock below, since it holds the lock that the
  // write has to wait for.
  auto other = PosixFileSystem()->Open(path, OpenMode::kReadWrite);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->Lock(kHeaderLockOffset, kHeaderLockLength).ok());

  WriteHeaderField(Process().Company, Process().Start.DateSeparator, "ZONA",
                   "NORTE");  // gives up after the retry rule: nothing written
  EXPECT_EQ(ReadText(path), before);

  ASSERT_TRUE((*other)->Unlock(kHeaderLockOffset, kHeaderLockLength).ok());
  WriteHeaderField(Process().Company, Process().Start.DateSeparator, "ZONA", "NORTE");
  EXPECT_EQ(ReadHeaderField(Process().Company, "ZONA"), "NORTE");
}

}  // namespace
}  // namespace qv
