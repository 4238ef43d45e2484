#include "index/company_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "index/dictionary.h"
#include "index/index_support.h"
#include "index/records.h"
#include "transaction/write_transaction.h"
#include "platform/change_watch.h"
#include "platform/platform.h"
#include "platform/settings_store.h"
#include "automation/automation_error.h"
#include "state/process_state.h"

namespace qv {
namespace {

using test::FatalMessage;
using test::IndexTest;

class CompanyFilesTest : public IndexTest {
 protected:
  // The base set-up runs first; the dictionaries are then written to the install directory,
  // because opening a table whose dictionary is absent is fatal. Tests for that case delete one of
  // them afterwards.
  void SetUp() override {
    IndexTest::SetUp();
    test::WriteCatalogueDictionaries(install_);
  }
  // Opens the company's files and returns the fatal message, or "" when none came.
  std::string OpenExpectingFatal() {
    // Only FatalMessage is caught, so an AutomationError still escapes and fails the test that did
    // not expect it.
    try {
      OpenCompanyFiles(Process().Company);
    } catch (const FatalMessage& fatal) {
      return fatal.text;
    }
    return "";
  }
  // Replaces the engine's whole reply script; the code returned for a command is all a test
  // chooses, and the engine's second argument is left untouched. A later call discards the earlier
  // script, but the recorded commands stay until they are cleared.
  void Answer(std::function<int16_t(std::string_view)> answer) {
    engine_->answer = [answer](std::string_view c, int32_t&) { return answer(c); };
  }
  void WriteCurrency(const std::string& name, const std::string& bytes) {
    test::WriteBytes(conceptos_ + name, bytes);
  }
};

TEST_F(CompanyFilesTest, OpensTheCatalogueInOrder) {
  OpenCompanyFiles(Process().Company);
  // Paired by position with the base names below: the seventh entry pairs number 8 with "Costo".
  // Number 7 is skipped, so position and file number differ from there on.
  const int numbers[] = {1, 2, 3, 4, 5, 6, 8, 9, 10};
  const char* bases[] = {"PLANC", "EXTRA", "DATOS", "IVA01", "EFECT",
                         "Presu", "Costo", "PlanA", "Anali"};
  ASSERT_EQ(engine_->commands.size(), 9u);
  for (int k = 0; k < 9; ++k) {
    std::string base = bases[k];
    EXPECT_EQ(engine_->commands[static_cast<size_t>(k)],
              "/O/" + data_ + base + "01.QVC/" + std::to_string(numbers[k]));
    const FileTable& t = Process().Company.Files[static_cast<size_t>(numbers[k])];
    EXPECT_EQ(t.FileBaseName, base);
    EXPECT_EQ(t.FieldCount, 3);
    EXPECT_EQ(t.RecordLength, 36);
    ASSERT_TRUE(t.data);
    EXPECT_TRUE(std::filesystem::exists(DataPath(base))) << base;
  }
  // The gap in the numbering must stay an unopened slot, not a table shifted down from 8.
  EXPECT_FALSE(Process().Company.Files[7].data);
}

TEST_F(CompanyFilesTest, IndexThatDoesNotOpenIsCreated) {
  // Every open is refused with 1 and every other command succeeds with 0, so each of the nine
  // indexes goes through creation.
  Answer([](std::string_view c) -> int16_t { return c.substr(0, 3) == "/O/" ? 1 : 0; });
  OpenCompanyFiles(Process().Company);
  auto created = engine_->With("/C/");
  ASSERT_EQ(created.size(), 9u);
  EXPECT_EQ(created[0], "/C/" + data_ + "PLANC01.QVC/ 20/ 2/A/ 1");
  // The last number of a creation command is the file number, so the ninth file ends in 10, not 9.
  EXPECT_EQ(created[8], "/C/" + data_ + "Anali01.QVC/ 20/ 2/A/ 10");
}

TEST_F(CompanyFilesTest, EmptyDataFileIsCheckedWhenLocking) {
  Process().Company.LockingEnabled = true;
  // One full record of 36 bytes makes EXTRA, file 2, the only data file that is not empty; blanks
  // still count as a record.
  test::WriteBytes(DataPath("EXTRA"), std::string(36, ' '));
  // Opens succeed here, so a creation can only come from the check of file 1 answering 1.
  Answer([](std::string_view c) -> int16_t { return c == "M\\1" ? 1 : 0; });
  OpenCompanyFiles(Process().Company);
  auto checks = engine_->With("M\\");
  EXPECT_EQ(checks.size(), 8u);  // every file but the one with a record
  EXPECT_EQ(std::count(checks.begin(), checks.end(), "M\\2"), 0);
  auto created = engine_->With("/C/");
  ASSERT_EQ(created.size(), 1u);  // only where the check said no
  // The space matters: a command for file 10 would end in "10" and not match.
  EXPECT_EQ(created[0].substr(created[0].size() - 2), " 1");

  engine_->commands.clear();
  Process().Company.LockingEnabled = false;
  OpenCompanyFiles(Process().Company);
  EXPECT_TRUE(engine_->With("M\\").empty());
}

TEST_F(CompanyFilesTest, ExistingFilesAreFoundWithoutRegardToCase) {
  // A record under a lower-case name must be used as it is. If the search respected case, a
  // second, empty PLANC01.QVd would appear beside it and field 1 would not read back as eight x's.
  test::WriteBytes(data_ + "planc01.qvd", std::string(36, 'x'));
  test::WriteBytes(data_ + "Extra01.qvc", "");
  OpenCompanyFiles(Process().Company);
  EXPECT_FALSE(std::filesystem::exists(data_ + "PLANC01.QVd"));
  EXPECT_EQ(Process().Company.Files[1].data->path(), data_ + "planc01.qvd");
  EXPECT_EQ(ReadField(Process().Company, 1, 1, 1), "xxxxxxxx");
  // Opening names the index file as the server does (the engine looks for another case
  // itself); creation names the file found, as its messages show that path.
  EXPECT_EQ(engine_->commands[1], "/O/" + data_ + "EXTRA01.QVC/2");
  engine_->commands.clear();
  Answer([](std::string_view c) -> int16_t { return c.substr(0, 3) == "/O/" ? 1 : 0; });
  OpenCompanyFiles(Process().Company);
  EXPECT_EQ(engine_->With("/C/")[1], "/C/" + data_ + "Extra01.qvc/ 20/ 2/A/ 2");
}

TEST_F(CompanyFilesTest, FatalIndexConditions) {
  struct Case {
    const char* name;
    int16_t open, create;
    std::string message;
  } cases[] = {
      {"protection", 26, 0, "Error de protecci\xF3n en indexados ... Debe Reiniciar Windows"},
      {"cannot create, lower case in path", 1, 23,
       "NOMBRE DE ARCHIVO INVALIDO " + data_ + "PLANC01.QVC"},
      {"other creation failure", 1, 7,
       "ERROR INDEXADOS N\xBA \r 7/C/" + data_ + "PLANC01.QVC/ 20/ 2/A/ 1 CREACI\xD3N ARCHIVO"},
  };
  // The commands are cleared in each round because their count tells the paths apart: code 26
  // stops at the refused open, after one command, while code 1 goes on to a creation, making two.
  for (const Case& c : cases) {
    engine_->commands.clear();
    Answer([&c](std::string_view command) -> int16_t {
      return command.substr(0, 3) == "/O/" ? c.open : c.create;
    });
    EXPECT_EQ(OpenExpectingFatal(), c.message) << c.name;
    EXPECT_EQ(engine_->commands.size(), c.open == 26 ? 1u : 2u) << c.name;
  }
}

// A command without any character above "\" (code 92): the failure is reported as a
// file in use.
TEST_F(CompanyFilesTest, CannotCreateWithAPlainNameIsAFileInUse) {
  char* saved = ::getcwd(nullptr, 0);
  // The data directory has to be relative: the temporary path may hold lower-case letters, which
  // lie above code 92 and would select the other message.
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  std::filesystem::create_directories(tmp_.path() + "DATA");
  Process().Company.DataDirectory = "DATA/";
  Answer([](std::string_view c) -> int16_t { return c.substr(0, 3) == "/O/" ? 1 : 23; });
  std::string message = OpenExpectingFatal();
  EXPECT_EQ(engine_->commands.back(), "/C/DATA/PLANC01.QVC/ 20/ 2/A/ 1");
  EXPECT_EQ(message, "Archivo en uso por otro proceso");
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  EXPECT_EQ(::chdir(saved), 0);
  std::free(saved);
}

TEST_F(CompanyFilesTest, MissingDictionaryEndsTheFrame) {
  std::filesystem::remove(install_ + "Costo.QVa");
  EXPECT_EQ(OpenExpectingFatal(), "TABLA Costo inexistente");
  // Costo comes seventh in the opening order, and its dictionary is needed before its index is
  // opened, so no seventh command is sent.
  EXPECT_EQ(engine_->commands.size(), 6u);  // files 1 to 6 were opened before it
}

TEST_F(CompanyFilesTest, DataFileThatCannotBeOpenedIsRaised) {
  // This directory is not created, so the first data file already fails, and the failure is raised
  // as an error the caller can catch, not as a fatal message.
  Process().Company.DataDirectory = tmp_.path() + "nowhere/";
  try {
    OpenCompanyFiles(Process().Company);
    FAIL() << "opened";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), kErrPathFileAccess);
    EXPECT_NE(e.description().find("nowhere/PLANC01.QVd"), std::string::npos);
  }
}

using CompanyFilesDeathTest = CompanyFilesTest;

TEST_F(CompanyFilesDeathTest, ProtectionFailureEndsTheProcess) {
  // In this style the child runs the test again from its start, so the fixture and the scripted
  // answer exist there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Answer([](std::string_view) -> int16_t { return 26; });
  // The exit message is matched on standard error, which is why the real sink is installed. The
  // pattern stops before the accented letter, which is a single non-ASCII byte in the message.
  EXPECT_EXIT(
      {
        ScopedPlatform real({PosixFileSystem(), StderrMessageSink(), Platform().settings,
                             Platform().clock});
        OpenCompanyFiles(Process().Company);
      },
      ::testing::ExitedWithCode(kFatalExitStatus), "QVOLE57: stop: Error de protecci");
}

TEST_F(CompanyFilesDeathTest, MissingDictionaryEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::filesystem::remove(install_ + "Anali.QVa");
  EXPECT_EXIT(
      {
        ScopedPlatform real({PosixFileSystem(), StderrMessageSink(), Platform().settings,
                             Platform().clock});
        OpenCompanyFiles(Process().Company);
      },
      ::testing::ExitedWithCode(kFatalExitStatus), "TABLA Anali inexistente");
}

TEST_F(CompanyFilesTest, CurrencyTable) {
  struct Case {
    double stored, read;
  } cases[] = {
      {0.006, 1 / 166.386},
      {0.00601, 1 / 166.386},
      {0.0065, 0.0065},  // rounds to 0.007: stays
      {166.386, 166.386},
      {0, 0},
  };
  // The rate comes from the second record. 0.00601 rounds to 0.006 at three decimals and is
  // replaced by the exact 1 / 166.386, whereas 166.386 and 0 pass through unchanged.
  for (const Case& c : cases) {
    WriteCurrency("Moneda.qvf", test::CurrencyRecord("PTA", 1, '0') +
                                    test::CurrencyRecord("EUR", c.stored, '2') +
                                    test::CurrencyRecord("USD", 0.9, 'x'));
    ReadCurrencyTable(Process().Company);
    EXPECT_EQ(Process().Company.ExchangeRate, c.read) << c.stored;
  }
  const Books& p = Process().Company;
  EXPECT_EQ(p.CurrencyFilePath, conceptos_ + "Moneda.qvf");
  EXPECT_EQ(p.CurrencyCode[0], "PTA");
  EXPECT_EQ(p.CurrencyCode[1], "EUR");
  EXPECT_EQ(p.CurrencyCode[2], "USD");
  EXPECT_EQ(p.CurrencyCode[3], std::string(3, '\0'));  // records past the end
  EXPECT_EQ(p.CurrencyDecimals[0], 0);
  EXPECT_EQ(p.CurrencyDecimals[1], 2);
  EXPECT_EQ(p.CurrencyDecimals[2], 0);  // not a digit
  EXPECT_EQ(p.CurrencyDecimals[9], 0);
}

TEST_F(CompanyFilesTest, EuroCompaniesReadMoneda1) {
  WriteCurrency("Moneda.qvf", test::CurrencyRecord("PTA", 1, '0') +
                                  test::CurrencyRecord("EUR", 0.006, '2'));
  // The order is reversed here, so the second record now holds 166.386; reading the wrong file
  // would show in both the code and the rate.
  WriteCurrency("Moneda1.qvf", test::CurrencyRecord("EUR", 1, '2') +
                                   test::CurrencyRecord("PTA", 166.386, '0'));
  Process().Company.CompanyHeader = std::string(kHeaderRecordLength, ' ');
  // The byte at offset 172, counted from zero, selects the file by its numeric value 1; the
  // character '1' is 49 and does not count.
  Process().Company.CompanyHeader[172] = 1;
  OpenCompanyFiles(Process().Company);
  EXPECT_TRUE(UsesEuroCurrencyFile(Process().Company));
  EXPECT_EQ(Process().Company.CurrencyFilePath, conceptos_ + "Moneda1.qvf");
  EXPECT_EQ(Process().Company.CurrencyCode[0], "EUR");
  EXPECT_EQ(Process().Company.ExchangeRate, 166.386);

  Process().Company.CompanyHeader[172] = '1';  // the character, not the byte 1
  ReadCurrencyTable(Process().Company);
  EXPECT_EQ(Process().Company.CurrencyCode[0], "PTA");
  // An empty header has no byte 172 and must count as not using the euro file.
  Process().Company.CompanyHeader.clear();
  EXPECT_FALSE(UsesEuroCurrencyFile(Process().Company));
}

// A currency registered by the running write transaction is in its capture only: the
// table read again inside the transaction shows it (the copy kept from the file does
// not hold it), and after the transaction the file is what counts: with the currency
// when committed, without it when abandoned. Each reading polls the change watches
// first, as the frame that reads the table does at its start.
TEST_F(CompanyFilesTest, ACurrencyWrittenInTheTransactionIsReadThroughItsCapture) {
  const auto read_at_frame_start = [] {
    PollChangeWatches();
    ReadCurrencyTableKept(Process().Company);
  };
  const std::string none(3, '\0');
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "abandoned");
    // Each round starts again from two records, so the third slot reads as three NUL characters
    // until the transaction fills it.
    WriteCurrency("Moneda.qvf", test::CurrencyRecord("EUR", 1, '2') +
                                    test::CurrencyRecord("PTA", 166.386, '0'));
    read_at_frame_start();
    read_at_frame_start();  // from the kept copy
    ASSERT_EQ(Process().Company.CurrencyCode[2], none);
    {
      WriteTransaction transaction(Process().Company);
      ASSERT_TRUE(transaction.active());
      auto file = Platform().files->Open(Process().Company.CurrencyFilePath, OpenMode::kReadWrite);
      ASSERT_TRUE(file.ok());
      const std::string usd = test::CurrencyRecord("USD", 0.9, '2');
      // Offset 2 * size is the start of the third record, the one read back as CurrencyCode[2].
      ASSERT_TRUE((*file)->WriteAt(2 * usd.size(), usd.data(), usd.size()).ok());
      read_at_frame_start();
      EXPECT_EQ(Process().Company.CurrencyCode[2], "USD");
      EXPECT_EQ(Process().Company.CurrencyCode[1], "PTA");
      // Without Commit, leaving the scope abandons the write, so the reading after it must find
      // the slot empty again.
      if (commit) transaction.Commit();
    }
    read_at_frame_start();
    EXPECT_EQ(Process().Company.CurrencyCode[2], commit ? "USD" : none);
    EXPECT_EQ(Process().Company.CurrencyCode[1], "PTA");
  }
}

TEST_F(CompanyFilesTest, CloseClosesEverythingAndSendsK) {
  OpenCompanyFiles(Process().Company);
  engine_->commands.clear();
  CloseCompanyFiles(Process().Company, false);
  for (const FileTable& t : Process().Company.Files) EXPECT_FALSE(t.data);
  EXPECT_EQ(engine_->commands, std::vector<std::string>{"K"});
  EXPECT_EQ(Process().Company.CompanyNumber, "01");
  CloseCompanyFiles(Process().Company, false);  // nothing open: harmless
  CloseCompanyFiles(Process().Company, true);
  EXPECT_EQ(Process().Company.CompanyNumber, "");
  // One K is sent per close, even with nothing open: one from the first close and two from the
  // later ones.
  EXPECT_EQ(engine_->commands.size(), 3u);
}

// Files written during a call are synced at its close, unless Durable is 0.
TEST_F(CompanyFilesTest, CloseSyncsWhatWasWritten) {
  test::Faults faults;
  test::FaultyFileSystem files(&faults);
  PlatformServices services = Platform();
  services.files = &files;
  // The faulty file system and its counters are declared earlier, so they outlive this
  // replacement, which holds a pointer to them.
  ScopedPlatform faulty(services);

  OpenCompanyFiles(Process().Company);
  CloseCompanyFiles(Process().Company, false);
  EXPECT_EQ(faults.syncs, 0);

  OpenCompanyFiles(Process().Company);
  Process().Company.Files[2].FieldValue[1] = "WRITTEN";
  WriteRecord(Process().Company, 2, 1);
  WriteField(Process().Company, 5, 1, 2, "FIELD");
  CloseCompanyFiles(Process().Company, false);
  // Nine files were open, but only the two written to are synced: file 2 through a whole record
  // and file 5 through a single field.
  EXPECT_EQ(faults.synced_paths,
            (std::vector<std::string>{DataPath("EXTRA"), DataPath("EFECT")}));

  IniWriter ini(tmp_.path() + "user.ini");
  ASSERT_TRUE(ini.Load().ok());
  ini.Set("SOFTWARE\\Quorvel\\Veltrano\\Settings", "Durable", "0");
  ASSERT_TRUE(ini.Save().ok());
  // The count still holds the syncs of the previous close, so it is reset before the close that
  // must add none.
  faults.syncs = 0;
  OpenCompanyFiles(Process().Company);
  WriteRecord(Process().Company, 2, 2);
  CloseCompanyFiles(Process().Company, false);
  EXPECT_EQ(faults.syncs, 0);
}

}  // namespace
}  // namespace qv
