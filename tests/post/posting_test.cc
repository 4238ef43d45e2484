// GrabarAsiento at function level: the journal record code by code, the type and journal
// code rules, accounts created once, currencies, totals per line from the amount written
// in code 6, the analytic link, and what an error in the middle leaves.
#include "post/posting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "automation/automation_error.h"
#include "company/header_file.h"
#include "index/company_files.h"
#include "platform/file.h"
#include "post/balances.h"
#include "post/header_update.h"
#include "post/posting_fixture_support.h"
#include "read/entry_reader.h"
#include "tools/tools_test_support.h"
#include "state/enlace_state.h"
#include "state/process_state.h"

namespace qv {
namespace {

using testing::ChartRecord;
using testing::StoredLine;

// Builds one journal line with the amount exactly as given; the posting decides its sign. The
// shared pointer lets a test keep the object and read what GrabarAsiento changed in it after the
// entry's list has been emptied.
std::shared_ptr<ApunteClass> Line(const std::string& cuenta, uint8_t tipo, double importe,
                                  const std::string& diario = "1", const std::string& canal = "000") {
  auto a = std::make_shared<ApunteClass>();
  a->Cuenta = cuenta;
  a->Descripción = "LINEA " + cuenta;
  a->Tipo = tipo;
  a->Importe = importe;
  a->Diario = diario;
  a->Canal = canal;
  return a;
}

// Cuts trailing blanks only: leading blanks and NUL bytes stay, so a field that was never written
// does not pass for a blank one. A text of blanks alone gives an empty string, because
// find_last_not_of then returns npos.
std::string Trim(const std::string& s) {
  const size_t e = s.find_last_not_of(' ');
  return s.substr(0, e == std::string::npos ? 0 : e + 1);
}

class PostingTest : public testing::PostFixture {
 protected:
  // The date reads as C4 for the year 24, then month 03 and day 15. The month is why the tests
  // look for their amounts in element 3 of debe and haber.
  PostingTest() {
    e_.Fecha = "C40315";  // 15/03/24
    e_.Numero = "000007";
  }
  // The flag has to be set before posting, because GrabarAsiento returns 0 and writes nothing
  // without it. A successful posting clears it, so setting it on every call lets a test start
  // another entry with the same helper.
  void Add(std::shared_ptr<ApunteClass> a) {
    e_.SetEntryInProgress(true);
    e_.colApuntes.push_back(std::move(a));
  }
  // The automation error GrabarAsiento raises (number 0 when none).
  AutomationError PostError() {
    // Only AutomationError is caught; any other exception escapes and fails the test. Callers can
    // therefore compare the number directly, with 0 meaning that the posting returned normally.
    try {
      GrabarAsiento(e_);
    } catch (const AutomationError& err) {
      return err;
    }
    return AutomationError(0, "");
  }
  EnlaceState e_;
};

TEST_F(PostingTest, TypeRuleChangesTypeAndObjectButNotTheSignedAmount) {
  // A type 2 line is stored with its sign turned: 100 gives -100, while the object keeps 100.
  // Types 3 and 4 become 1 and 2 and turn the object's amount too, so type 4 with 100 leaves -100
  // in the object and, turned once more as type 2, +100 in the file.
  struct Case {
    uint8_t tipo;
    double importe;
    const char* stored_type;
    double stored_amount;  // code 6 and code 13
    uint8_t object_tipo;
    double object_importe;
  } cases[] = {
      {1, 100, "1", 100, 1, 100},  {2, 100, "2", -100, 2, 100}, {3, 100, "1", -100, 1, -100},
      {4, 100, "2", 100, 2, -100}, {7, 100, "7", 100, 7, 100},
  };
  for (const Case& c : cases) Add(Line("57200", c.tipo, c.importe));
  // Copied before posting, which empties colApuntes. The copy shares the same objects, so the
  // changed type and amount can be read through it afterwards.
  const auto lines = e_.colApuntes;
  EXPECT_EQ(GrabarAsiento(e_), 0);
  const std::vector<StoredLine> stored = Lines(2);
  ASSERT_EQ(stored.size(), std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE("type " + std::to_string(c.tipo));
    EXPECT_EQ(stored[k].code[5], c.stored_type);
    EXPECT_EQ(stored[k].amount(), c.stored_amount);
    EXPECT_EQ(std::stod(stored[k].code[13]), c.stored_amount);
    EXPECT_EQ(lines[k]->Tipo, c.object_tipo);
    EXPECT_EQ(lines[k]->Importe, c.object_importe);
  }
  // Totals: debit 100 - 100 (types 1 and 3), credit -100 + 100 (types 2 and 4); type 7 none.
  ChartRecord account = Chart(1, "57200");
  // Zero also shows that the type 7 line was left out: had its 100 been added to either side, that
  // side would be 100 here and in the header.
  EXPECT_EQ(account.debe[3], 0);
  EXPECT_EQ(account.haber[3], 0);
  EXPECT_EQ(Header().cargos, 0);
  EXPECT_EQ(Header().abonos, 0);
  EXPECT_TRUE(Logged("Bip"));
  EXPECT_FALSE(e_.EntryInProgress);
  EXPECT_TRUE(e_.colApuntes.empty());

  // Posting the changed objects again writes the same signed amounts.
  for (const auto& a : lines) Add(a);
  // The objects now carry the changed values. The former type 3 line, for example, goes in as type
  // 1 with -100 and is stored as -100 again, so a second posting does not turn its sign back.
  GrabarAsiento(e_);
  const std::vector<StoredLine> again = Lines(2);
  ASSERT_EQ(again.size(), 2 * std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    // The second posting's records follow the first five, so line k of the repeat is found at k +
    // 5.
    EXPECT_EQ(again[k + std::size(cases)].amount(), stored[k].amount()) << k;
    EXPECT_EQ(again[k + std::size(cases)].code[5], stored[k].code[5]) << k;
  }
}

TEST_F(PostingTest, JournalRecordCodeByCode) {
  // The account exists beforehand with an auxiliary text, because code 17 of each journal line is
  // expected to carry that text from the chart record. An account created by the posting itself
  // has it blank.
  AddAccount(1, "43001", "CLIENTE", "0", "0", "AUX-43001");
  e_.Channel = 12;
  e_.User = "07";
  // The journal code is raised to upper case (b gives B) and falls back to 1 when it is Z, 0 or
  // empty, while B, C and 9 are kept. A channel of capital N is replaced by the entry's channel in
  // three digits, 12 giving 012; a small n is ordinary text and is only padded to three
  // characters.
  struct Case {
    const char* diario;
    const char* canal;
    const char* code8;
    const char* code14;
  } cases[] = {
      {"b", "N", "B", "012"}, {"Z", "n", "1", "n  "}, {"0", "5", "1", "5  "},
      {"", "000", "1", "000"}, {"C", "N", "C", "012"}, {"9", "N", "9", "012"},
  };
  for (const Case& c : cases) {
    auto a = Line("43001", 1, 10, c.diario, c.canal);
    a->Punteo = 3;
    a->Referencia = "REF-1";
    Add(a);
  }
  GrabarAsiento(e_);
  const std::vector<StoredLine> stored = Lines(2);
  ASSERT_EQ(stored.size(), std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    const StoredLine& l = stored[k];
    SCOPED_TRACE(std::string("diario ") + cases[k].diario);
    EXPECT_EQ(l.code[1], "C40315");
    EXPECT_EQ(Trim(l.code[2]), "43001");
    EXPECT_EQ(l.code[3], "000007");
    EXPECT_EQ(Trim(l.code[4]), "LINEA 43001");
    EXPECT_EQ(l.code[8], cases[k].code8);
    EXPECT_EQ(l.code[14], cases[k].code14);
    EXPECT_EQ(Trim(l.code[7]), "3");
    EXPECT_EQ(Trim(l.code[15]), "07");
    EXPECT_EQ(Trim(l.code[17]), "AUX-43001");
    EXPECT_EQ(Trim(l.code[18]), "");
    EXPECT_EQ(l.code[20], "C40615");  // today, 15/06/24
    EXPECT_EQ(Trim(l.code[22]), "REF-1");
    EXPECT_EQ(l.code[11], "0");       // blank currency: slot 0
    EXPECT_EQ(std::stod(l.code[12]), 1);
  }
  // Periods: B regularisation, C closing, the others March.
  ChartRecord c = Chart(1, "43001");
  // Six lines of 10 are split by journal code: the one stored as B goes to element 13, the one
  // stored as C to element 14 and the other four to March, 40. The header total makes no such
  // split and takes all 60.
  EXPECT_EQ(c.debe[3], 40);
  EXPECT_EQ(c.debe[13], 10);
  EXPECT_EQ(c.debe[14], 10);
  EXPECT_EQ(Header().cargos, 60);
}

TEST_F(PostingTest, UserNeverSetIsNinetyNine) {
  Add(Line("57200", 1, 1));
  GrabarAsiento(e_);
  EXPECT_EQ(Trim(Lines(2)[0].code[15]), "99");
}

// The first line has to create the account and the second has to find it. If the second created it
// again, the chart would hold more than five records and the 100 and -30 would sit in different
// ones.
TEST_F(PostingTest, MissingAccountIsCreatedOnceWithTheLevelsOfItsParents) {
  Add(Line("43001", 1, 100));
  Add(Line("43001", 2, 30));
  GrabarAsiento(e_);
  ChartRecord account = Chart(1, "43001");
  ASSERT_NE(account.record, 0);
  EXPECT_EQ(Trim(account.title), "Cuenta Sin T\xEDtulo");
  EXPECT_EQ(account.level, "0");
  EXPECT_EQ(account.analytic, "0");
  EXPECT_EQ(Trim(account.auxiliary), "");
  // Debit and credit are kept apart and credits are stored negative, so the account shows 100 and
  // -30 rather than a balance of 70. Each parent receives the same two amounts.
  EXPECT_EQ(account.debe[3], 100);
  EXPECT_EQ(account.haber[3], -30);
  // With levels 1-4: 4, 43, 430, 4300 and the account itself, one record each.
  const std::vector<ChartRecord> chart = AllChart(1);
  ASSERT_EQ(chart.size(), 5u);
  for (const char* parent : {"4", "43", "430", "4300"}) {
    ChartRecord p = Chart(1, parent);
    EXPECT_EQ(Trim(p.title), "*** MAYOR SIN T\xCDTULO ***") << parent;
    EXPECT_EQ(p.level, std::to_string(Trim(p.code).size())) << parent;
    EXPECT_EQ(p.debe[3], 100) << parent;
    EXPECT_EQ(p.haber[3], -30) << parent;
  }
  EXPECT_EQ(Header().cargos, 100);
  EXPECT_EQ(Header().abonos, -30);
  // The month comes from the entry's date, March, and not from the fixture's clock, which stands
  // in June.
  EXPECT_EQ(Header().mes, "03");
  std::string out;
  EXPECT_EQ(RunCheck(&out), 0) << out;
}

TEST_F(PostingTest, BlankCurrencySetsRateOneAndSlotZero) {
  // Blanks, NUL bytes and no text at all count alike as no currency. The rate is put back to 5 in
  // each round, so the 1 read afterwards was set by that round's posting and not left by the one
  // before.
  for (const std::string& currency : {std::string(3, ' '), std::string(3, '\0'), std::string()}) {
    Process().EntryCurrency = currency;
    Process().EntryRate = 5;
    Add(Line("57200", 1, 10));
    GrabarAsiento(e_);
    EXPECT_EQ(Process().EntryRate, 1.0);
  }
  for (const StoredLine& l : Lines(2)) {
    EXPECT_EQ(l.code[11], "0");
    // The amount is stored unconverted: had the stale rate of 5 been applied, 50 would be here.
    EXPECT_EQ(l.amount(), 10);
  }
  EXPECT_EQ(Process().EntryCurrency, std::string(3, '\0'));
}

// An unknown currency is registered in the first free record of the currency file; the
// totals receive the company-currency amount written in code 6.
TEST_F(PostingTest, UnknownCurrencyIsRegisteredAndTotalsTakeTheCompanyAmount) {
  Process().EntryCurrency = "USD";
  Process().EntryRate = 0.9;
  Add(Line("57200", 1, 100));
  Add(Line("70000", 2, 100));
  GrabarAsiento(e_);
  const std::vector<StoredLine> stored = Lines(2);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].code[11], "2");  // records 1 and 2 hold EUR and PTA
  EXPECT_EQ(std::stod(stored[0].code[12]), 0.9);
  EXPECT_EQ(std::stod(stored[0].code[13]), 100);
  // Code 13 keeps the amount as entered and code 12 the rate; code 6 is their product, 100 * 0.9 =
  // 90, negated on the credit line. The chart and header totals must be built from code 6, or they
  // would mix currencies.
  EXPECT_EQ(stored[0].amount(), 90);
  EXPECT_EQ(stored[1].amount(), -90);
  EXPECT_EQ(Chart(1, "57200").debe[3], 90);
  EXPECT_EQ(Chart(1, "70000").haber[3], -90);
  EXPECT_EQ(Header().cargos, 90);

  const std::string currency = testing::ReadText(Process().Company.CurrencyFilePath);
  // The file must hold three records of 64 bytes before the reads below, which reach up to byte
  // 190. Slot 2 is the record at offset 2 * 64 = 128, so slots count from zero.
  ASSERT_GE(currency.size(), 3u * 64);
  // The posting knows only the currency's code, so the code, padded with blanks to 22 characters,
  // also fills the longer text field in front of it.
  EXPECT_EQ(currency.substr(2 * 64 + 1, 22), "USD" + std::string(19, ' '));
  EXPECT_EQ(currency.substr(2 * 64 + 23, 3), "USD");
  double rate = 0;
  // The double starts at byte 128 + 55 = 183, which is not aligned for a double, so its bytes are
  // copied out instead of being read through a pointer.
  std::memcpy(&rate, currency.data() + 2 * 64 + 55, 8);
  EXPECT_EQ(rate, 0.9);

  // The next posting finds it in the table.
  Add(Line("57200", 1, 1));
  GrabarAsiento(e_);
  EXPECT_EQ(Lines(2).back().code[11], "2");
}

TEST_F(PostingTest, NoExchangeRateWritesZeroEuros) {
  OpenCompanyFiles(Process().Company);
  const std::string path = Process().Company.CurrencyFilePath;
  CloseCompanyFiles(Process().Company, false);
  std::string currency = testing::ReadText(path);
  // Clears the eight bytes of the second record's rate, at the same offset 55 where the previous
  // test finds the rate of a registered currency. Eight zero bytes read as 0.0, which the posting
  // takes as no rate defined.
  std::memset(currency.data() + 64 + 55, 0, 8);
  testing::WriteText(path, currency);
  Process().EntryCurrency = "PTA";
  // The entry's own rate is not zero, so the zero expected in code 10 can only follow from the
  // rate missing in the currency file.
  Process().EntryRate = 0.006;
  Add(Line("57200", 1, 1000));
  Add(Line("57200", 1, 2000));
  GrabarAsiento(e_);
  for (const StoredLine& l : Lines(2)) EXPECT_EQ(std::stod(l.code[10]), 0);
  EXPECT_TRUE(Logged("No est\xE1 definida el cambio de moneda"));
}

// 55000 at the third line: lines one to three are written, each with its totals; the
// lists still hold every line.
TEST_F(PostingTest, AttachmentRefusedAtThirdLineLeavesEveryWrittenLineWithItsTotals) {
  // Each amount is double the one before, so any set of lines has its own sum. A total of 70 can
  // only be 10 + 20 + 40: the refused line was counted and the fourth was not.
  Add(Line("57200", 1, 10));
  Add(Line("57200", 1, 20));
  auto third = Line("57200", 1, 40);
  third->ArchivoImagen = "/tmp/factura.tif";
  Add(third);
  Add(Line("57200", 1, 80));
  const AutomationError err = PostError();
  EXPECT_EQ(err.number(), 55000);
  EXPECT_EQ(err.description(), "Solo se puede importar archivos PDF");
  EXPECT_EQ(Lines(2).size(), 3u);
  EXPECT_EQ(Chart(1, "57200").debe[3], 70);
  EXPECT_EQ(Header().cargos, 70);
  EXPECT_TRUE(e_.EntryInProgress);
  EXPECT_EQ(e_.colApuntes.size(), 4u);
  // The books hold part of an entry, yet the check passes, because each line went in together with
  // its totals and they agree at any stopping point.
  std::string out;
  EXPECT_EQ(RunCheck(&out), 0) << out;
}

TEST_F(PostingTest, AnalyticAccountTakesTheNextLinkUnderTheHeaderLock) {
  AddAccount(1, "62900", "GASTOS", "0", "1");
  Add(Line("62900", 1, 10));
  Add(Line("57200", 2, 10));
  Add(Line("62900", 1, 5));
  GrabarAsiento(e_);
  const std::vector<StoredLine> stored = Lines(2);
  ASSERT_EQ(stored.size(), 3u);
  // The number is taken per line, not per account: two lines to 62900 get 1 and 2. The line to the
  // ordinary account between them stays blank and uses up no number.
  EXPECT_EQ(stored[0].code[18], "000001");
  EXPECT_EQ(Trim(stored[1].code[18]), "");
  EXPECT_EQ(stored[2].code[18], "000002");
  EXPECT_EQ(Header().contador_analitica, "000002");
}

TEST_F(PostingTest, AnalyticLinkWithoutTheHeaderLockStopsBeforeTheLineIsWritten) {
  AddAccount(1, "62900", "GASTOS", "0", "1");
  // A second handle on the header file holds the lock that the posting needs to advance the link
  // counter, standing in for another user of the company.
  auto holder = Platform().files->Open(Process().Company.CompanyHeaderPath, OpenMode::kReadWrite);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE((*holder)->Lock(kHeaderLockOffset, kHeaderLockLength).ok());
  Add(Line("62900", 1, 10));
  Add(Line("57200", 2, 10));
  const AutomationError err = PostError();
  EXPECT_EQ(err.number(), kErrPermissionDenied);
  EXPECT_NE(err.description().find("Archivo en uso"), std::string::npos);
  ASSERT_TRUE((*holder)->Unlock(kHeaderLockOffset, kHeaderLockLength).ok());
  // The analytic line is not written at all, nor anything after it.
  EXPECT_TRUE(Lines(2).empty());
  // Still the six NUL bytes of a counter never used: the refused attempt consumed no link number.
  EXPECT_EQ(Header().contador_analitica, std::string(6, '\0'));
  // Posted again once the lock is free, the whole entry goes in.
  EXPECT_EQ(GrabarAsiento(e_), 0);
  EXPECT_EQ(Lines(2).size(), 2u);
  std::string out;
  EXPECT_EQ(RunCheck(&out), 0) << out;
}

TEST_F(PostingTest, NothingInProgressOpensAndWritesNothing) {
  EXPECT_EQ(GrabarAsiento(e_), 0);
  EXPECT_TRUE(Lines(2).empty());
  // With nothing to post the company's files are not even opened, so no table holds a data handle.
  for (const FileTable& t : Process().Company.Files) EXPECT_FALSE(t.data);
}

TEST_F(PostingTest, BadLinesAreRefusedBeforeAnythingIsWritten) {
  // The bad line is second, after a good one. An empty journal and chart afterwards show that the
  // whole entry is examined before the first line is written, and the message must name the
  // position counted from one, "apunte 2". The third case has a finite amount, but 1e308 * 1e10
  // exceeds the largest double.
  struct Case {
    const char* what;
    std::shared_ptr<ApunteClass> line;
    double rate;
  } cases[] = {
      {"NaN", Line("57200", 1, std::numeric_limits<double>::quiet_NaN()), 0},
      {"infinity", Line("57200", 2, -std::numeric_limits<double>::infinity()), 0},
      {"overflow by the rate", Line("57200", 1, 1e308), 1e10},
      {"long account", Line("5720000000001", 1, 1), 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refused entry keeps its lines, so without clearing it the next case would start with the
    // previous bad line still in second place and would test that one again.
    e_.ClearEntry();
    Process().EntryCurrency = "EUR";
    Process().EntryRate = c.rate;
    Add(Line("57200", 1, 10));
    Add(c.line);
    const AutomationError err = PostError();
    EXPECT_EQ(err.number(), kErrInvalidCall);
    EXPECT_NE(err.description().find("apunte 2"), std::string::npos) << err.description();
    EXPECT_TRUE(Lines(2).empty());
    EXPECT_TRUE(AllChart(1).empty());
    EXPECT_EQ(e_.colApuntes.size(), 2u);
  }
  // A code that fills the field exactly, with blanks after it, is taken.
  e_.ClearEntry();
  Process().EntryRate = 0;
  // Twelve digits fill the account field and the three blanks after them are not counted; the
  // refused code above has thirteen digits.
  Add(Line("572000000001   ", 1, 1));
  EXPECT_EQ(GrabarAsiento(e_), 0);
  EXPECT_EQ(Lines(2).size(), 1u);
}

// Lines read back by LeerAsiento hold the stored signed company-currency amount: they are
// written as they are, whatever the entry currency and the type.
TEST_F(PostingTest, LinesReadBackArePostedAsStored) {
  Process().EntryCurrency = "USD";
  Process().EntryRate = 0.9;
  // The amount is already signed and converted. Without posted_as_stored this line would go
  // through both steps again, -90 becoming 90 * 0.9 = 81, and land on the credit side with the
  // wrong sign.
  auto credit = Line("70000", 2, -90);
  credit->posted_as_stored = true;
  auto debit = Line("57200", 1, 90);
  debit->posted_as_stored = true;
  Add(debit);
  Add(credit);
  GrabarAsiento(e_);
  const std::vector<StoredLine> stored = Lines(2);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].amount(), 90);
  EXPECT_EQ(stored[1].amount(), -90);
  EXPECT_EQ(stored[1].code[5], "2");
  // The line is written as a company-currency line, slot 0, although the entry's currency is set
  // to USD.
  EXPECT_EQ(stored[1].code[11], "0");
  EXPECT_EQ(Chart(1, "70000").haber[3], -90);
  EXPECT_EQ(Header().abonos, -90);
  EXPECT_EQ(credit->Importe, -90);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

class TotalsCheckTest : public testing::PostFixture {};

// check names every total that differs from its lines and every code with two records;
// reindex --totals puts the totals back.
TEST_F(TotalsCheckTest, CheckReportsWrongTotalsAndReindexRecomputesThem) {
  EnlaceState e;
  e.Fecha = "C40315";
  e.Numero = "000001";
  e.SetEntryInProgress(true);
  e.colApuntes.push_back(Line("43001", 1, 150));
  e.colApuntes.push_back(Line("70000", 2, 150));
  GrabarAsiento(e);
  std::string out;
  ASSERT_EQ(RunCheck(&out), 0) << out;

  // The record number is read while the chart is still sound, since the damage below is done to
  // that one record directly.
  const ChartRecord account = Chart(1, "43001");
  OpenCompanyFiles(Process().Company);
  // The fields of code 12 run by period, so adding 3 reaches March. Taking 50 from 150 leaves the
  // 100 that the check must report, and no journal line is touched.
  AddToTotal(1, account.record, Process().Company.Files[1].FieldByCode[12] + 3, -50);
  CloseCompanyFiles(Process().Company, false);
  UpdateHeaderRecord(HeaderWait::kUntilDone, [](std::string& record) {
    SetRecordDouble(record, "ABONOSA", 7);
  });
  // The posting has already created 70000, so this inserts a second record with the same code.
  AddAccount(1, "70000", "DUPLICADA");

  EXPECT_EQ(RunCheck(&out), 1);
  EXPECT_NE(out.find("PLANC01 \"43001\": debit March is 100, its lines add up to 150"),
            std::string::npos) << out;
  // Only the account's own total was changed. Its parent 4300 still agrees with the lines, so the
  // check must compare each level by itself and not blame the parents.
  EXPECT_EQ(out.find("\"4300\""), std::string::npos) << "the parent is right" << out;
  EXPECT_NE(out.find("PLANC01 \"70000\": 2 records ("), std::string::npos) << out;
  EXPECT_NE(out.find("header: ABONOSA is 7, the journal's credit lines add up to -150"),
            std::string::npos) << out;

  testing::ToolRun run = testing::RunTool({"reindex", "--totals", company_path_});
  EXPECT_NE(run.out.find("totals: recomputed"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(Chart(1, "43001").debe[3], 150);
  EXPECT_EQ(Header().abonos, -150);
  // The duplicate stays: recomputing creates and removes nothing.
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("2 records"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace qv


namespace qv {
namespace {

// Unlike PostingTest, this fixture has no Add: its tests fill several lists of the entry and have
// to set the in-progress flag themselves before posting.
class PostingSideTest : public testing::PostFixture {
 protected:
  PostingSideTest() {
    e_.Fecha = "C40315";
    e_.Numero = "000009";
  }
  EnlaceState e_;
};

// A VAT amount that absorbed more than 2: the whole entry is written and emptied, then
// the warning is raised with its two lines.
TEST_F(PostingSideTest, VatWarningIsRaisedAfterTheWholeEntryIsWritten) {
  e_.SetEntryInProgress(true);
  e_.colApuntes.push_back(Line("43001", 1, 120));
  e_.colApuntes.push_back(Line("70000", 2, 120));
  auto vat = std::make_shared<IVAClass>();
  vat->CuentaClienteProveedor = "43001";
  vat->CuentaIVA = Variant::String("47700");
  vat->Factura = "F-9";
  vat->FechaFactura = "15/03/24";
  // At 16 % a base of 100 gives 116, so a total of 120 is off by 4, beyond the 2 that is
  // tolerated. The journal lines balance at 120, so nothing but the VAT line can raise the
  // warning.
  vat->TipoIva = "7";  // 16 %
  vat->Base = 100;
  vat->Total = 120;
  e_.colIva.push_back(vat);
  try {
    GrabarAsiento(e_);
    ADD_FAILURE() << "no warning";
  } catch (const AutomationError& err) {
    EXPECT_EQ(err.number(), -2147171497);
    EXPECT_EQ(err.source(), "Veltrano OLE Server");
    EXPECT_EQ(err.description(),
              "Se produjo un error en el c\xE1lculo del IVA/IGIC\nSe ha grabado el apunte, pero "
              "debe comprobar el Tipo, la Base y el Total");
  }
  // Despite the exception the entry is in the books and the lists are empty. A caller that took
  // this number for a refusal and built the entry again would record it twice.
  EXPECT_EQ(Lines(2).size(), 2u);
  EXPECT_EQ(Lines(4).size(), 1u);
  EXPECT_FALSE(e_.EntryInProgress);
  EXPECT_TRUE(e_.colIva.empty());
}

// Notes go into the new journal record through the journal's table.
// An invoice date that does not convert refuses the entry before its first journal line:
// no line, no account, no total, and the lists kept for the client to mend.
TEST_F(PostingSideTest, InvoiceDateThatDoesNotConvertIsRefusedBeforeAnythingIsWritten) {
  e_.SetEntryInProgress(true);
  e_.colApuntes.push_back(Line("43001", 1, 116));
  e_.colApuntes.push_back(Line("70000", 2, 116));
  auto vat = std::make_shared<IVAClass>();
  vat->CuentaClienteProveedor = "43001";
  vat->CuentaIVA = Variant::String("47700");
  vat->Factura = "F-9";
  // The day has a single digit, unlike the dates that the other tests use. Base, rate and total
  // agree at 116, so the date is the only thing left to refuse.
  vat->FechaFactura = "1/04/05";
  vat->TipoIva = "7";
  vat->Base = 100;
  vat->Total = 116;
  e_.colIva.push_back(vat);
  try {
    GrabarAsiento(e_);
    ADD_FAILURE() << "no error";
  } catch (const AutomationError& err) {
    EXPECT_EQ(err.number(), kErrDateFormat);
    EXPECT_NE(err.description().find("1/04/05"), std::string::npos) << err.description();
  }
  EXPECT_TRUE(Lines(2).empty());
  EXPECT_TRUE(Lines(4).empty());
  EXPECT_TRUE(AllChart(1).empty());
  EXPECT_EQ(Header().cargos, 0);
  EXPECT_TRUE(e_.EntryInProgress);
  EXPECT_EQ(e_.colApuntes.size(), 2u);
}

TEST_F(PostingSideTest, NotesAreWrittenOnTheNewJournalRecord) {
  e_.SetEntryInProgress(true);
  auto noted = Line("43001", 1, 10);
  noted->Notas = "Nota de la l\xEDnea";
  // The line without notes goes first, so the notes have to land on the second record. Writing
  // them to the first record, or to both, would fail the two checks on code 16.
  e_.colApuntes.push_back(Line("70000", 2, 10));
  e_.colApuntes.push_back(noted);
  GrabarAsiento(e_);
  const std::vector<StoredLine> stored = Lines(2);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(Trim(stored[0].code[16]), "");
  EXPECT_EQ(Trim(stored[1].code[16]), "Nota de la l\xEDnea");
  EXPECT_EQ(Chart(1, "43001").debe[3], 10);
}

// Notes longer than their field are cut to it, as every journal text is; the entry is
// written whole.
TEST_F(PostingSideTest, NotesLongerThanTheirFieldAreCut) {
  const std::string long_notes(500, 'n');
  e_.SetEntryInProgress(true);
  auto noted = Line("43001", 1, 10);
  noted->Notas = long_notes;
  e_.colApuntes.push_back(noted);
  e_.colApuntes.push_back(Line("70000", 2, 10));
  GrabarAsiento(e_);
  const std::vector<StoredLine> stored = Lines(2);
  ASSERT_EQ(stored.size(), 2u);
  // Without this the comparison below could pass on nothing: an empty field would equal a prefix
  // of length zero. The field's width is taken from the stored text, so the test does not depend
  // on a fixed length.
  ASSERT_FALSE(stored[0].code[16].empty());
  EXPECT_EQ(stored[0].code[16], long_notes.substr(0, stored[0].code[16].size()));
  EXPECT_FALSE(e_.EntryInProgress);
}

// An entry read back and posted again (as after AnularAsiento) writes the same lines:
// same account, type and company-currency amount, whatever the entry currency now is.
TEST_F(PostingSideTest, AnEntryReadBackIsPostedAgainAsItWasStored) {
  Process().EntryCurrency = "USD";
  Process().EntryRate = 0.9;
  e_.SetEntryInProgress(true);
  e_.colApuntes.push_back(Line("43001", 3, 100));  // type 3: debit of -100 at 0.9
  e_.colApuntes.push_back(Line("70000", 4, 100));
  GrabarAsiento(e_);
  const std::vector<StoredLine> first = Lines(2);
  ASSERT_EQ(first.size(), 2u);

  LeerAsiento(e_);
  ASSERT_EQ(e_.colApuntes.size(), 2u);
  // If the lines read back were converted again, the stored -90 would become -90 * 1.2 = -108. A
  // different currency and rate make such a second conversion visible.
  Process().EntryCurrency = "GBP";
  Process().EntryRate = 1.2;
  e_.EntryInProgress = true;  // what AnularAsiento leaves
  GrabarAsiento(e_);
  const std::vector<StoredLine> both = Lines(2);
  ASSERT_EQ(both.size(), 4u);
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(both[k + 2].code[2], first[k].code[2]) << k;
    EXPECT_EQ(both[k + 2].code[5], first[k].code[5]) << k;
    EXPECT_EQ(both[k + 2].amount(), first[k].amount()) << k;
  }
  // The account now holds both postings, -90 twice, so its debit total is -180; reading an entry
  // back does not take the first one out.
  EXPECT_EQ(Chart(1, "43001").debe[3], 2 * first[0].amount());
  std::string out;
  EXPECT_EQ(RunCheck(&out), 0) << out;
}

// A NUL in any text, an amount that is not finite on any line, or amounts that together
// would make a total not finite: refused with error 5 before any record, account or total
// is written, and the lists kept.
TEST_F(PostingSideTest, HostileValuesAreRefusedBeforeAnythingIsWritten) {
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // just "A".
  const std::string nul("A\0B", 3);
  auto vat = [] {
    auto v = std::make_shared<IVAClass>();
    v->CuentaClienteProveedor = "43001";
    v->CuentaIVA = Variant::String("47700");
    v->Factura = "F-9";
    v->FechaFactura = "15/03/24";
    v->TipoIva = "7";
    v->Base = 100;
    v->Total = 116;
    return v;
  };
  auto item = [] {
    auto c = std::make_shared<CarteraClass>();
    c->FechaVencimiento = "15/04/24";
    c->Cuenta = "43001";
    c->Cartera = "C1";
    c->Importe = 116;
    return c;
  };
  // One such amount is still finite, as the largest double is about 1.8e308, but two of them add
  // up to infinity. The limit therefore has to be tested on sums, not only line by line.
  const double huge = 1.7e308;
  struct Case {
    const char* what;
    // Runs on a complete, valid entry, so each case differs from one that would be accepted only
    // by what this function changes. The VAT and portfolio objects are built anew each round, so
    // no damage carries over.
    std::function<void(EnlaceState&)> spoil;
  } cases[] = {
      {"NUL in a description", [&](EnlaceState& e) { e.colApuntes[0]->Descripción = nul; }},
      {"NUL in a reference", [&](EnlaceState& e) { e.colApuntes[1]->Referencia = nul; }},
      {"NUL in a channel", [&](EnlaceState& e) { e.colApuntes[0]->Canal = nul; }},
      {"NUL in an account", [&](EnlaceState& e) { e.colApuntes[0]->Cuenta = nul; }},
      {"NUL in the notes", [&](EnlaceState& e) { e.colApuntes[1]->Notas = nul; }},
      {"NUL in the user", [&](EnlaceState& e) { e.User = nul; }},
      {"NUL in an invoice", [&](EnlaceState& e) { e.colIva[0]->Factura = nul; }},
      {"NUL in a VAT title", [&](EnlaceState& e) { e.colIva[0]->Titulo = nul; }},
      {"NUL in a NIF", [&](EnlaceState& e) { e.colIva[0]->NIF = nul; }},
      {"NUL in a VAT account",
       [&](EnlaceState& e) { e.colIva[0]->CuentaIVA = Variant::String(nul); }},
      {"NUL in a portfolio note", [&](EnlaceState& e) { e.colCartera[0]->Notas = nul; }},
      {"NUL in a portfolio", [&](EnlaceState& e) { e.colCartera[0]->Cartera = nul; }},
      {"infinite VAT base",
       [&](EnlaceState& e) { e.colIva[0]->Base = std::numeric_limits<double>::infinity(); }},
      {"NaN portfolio amount",
       [&](EnlaceState& e) {
         e.colCartera[0]->Importe = std::numeric_limits<double>::quiet_NaN();
       }},
      {"two huge lines to one account",
       [&](EnlaceState& e) {
         e.colApuntes.push_back(Line("57200", 1, huge));
         e.colApuntes.push_back(Line("57200", 1, huge));
       }},
      {"huge debit and credit",
       [&](EnlaceState& e) {
         // The debit and the credit of 57200 receive one huge amount each, which either total
         // could hold, and the entry is still refused.
         e.colApuntes.push_back(Line("57200", 1, huge));
         e.colApuntes.push_back(Line("57200", 2, huge));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    e_.ClearEntry();
    e_.User = "99";
    e_.SetEntryInProgress(true);
    e_.colApuntes.push_back(Line("43001", 1, 116));
    e_.colApuntes.push_back(Line("70000", 2, 116));
    e_.colIva.push_back(vat());
    e_.colCartera.push_back(item());
    c.spoil(e_);
    // Counted after the damage, since the two cases with huge amounts bring the entry from two
    // lines to four.
    const size_t lines = e_.colApuntes.size();
    try {
      GrabarAsiento(e_);
      ADD_FAILURE() << "no error";
    } catch (const AutomationError& err) {
      EXPECT_EQ(err.number(), kErrInvalidCall) << err.description();
    }
    EXPECT_TRUE(Lines(2).empty());
    EXPECT_TRUE(Lines(4).empty());
    EXPECT_TRUE(Lines(5).empty());
    EXPECT_TRUE(AllChart(1).empty());
    EXPECT_EQ(Header().cargos, 0);
    EXPECT_TRUE(e_.EntryInProgress);
    EXPECT_EQ(e_.colApuntes.size(), lines);
  }
}

// A total already near the largest double: the next huge line to that account is refused
// before it is written, so the total stays finite.
TEST_F(PostingSideTest, ALineThatWouldMakeAStoredTotalInfiniteIsRefused) {
  const double huge = 1.7e308;
  e_.SetEntryInProgress(true);
  e_.colApuntes.push_back(Line("57200", 1, huge));
  GrabarAsiento(e_);
  ASSERT_EQ(Lines(2).size(), 1u);
  // The second posting is a new entry whose own amount is finite. It can only be refused by adding
  // it to the total already stored, 1.7e308 + 1.7e308.
  e_.Numero = "000010";
  e_.SetEntryInProgress(true);
  e_.colApuntes.push_back(Line("57200", 1, huge));
  try {
    GrabarAsiento(e_);
    ADD_FAILURE() << "no error";
  } catch (const AutomationError& err) {
    EXPECT_EQ(err.number(), kErrInvalidCall) << err.description();
    // The text as the client reads it, byte for byte (Windows-1252).
    EXPECT_EQ(err.description(),
              "Los importes del asiento dar\xED" "an un saldo que no es un n\xFAmero finito. No se "
              "ha grabado el asiento");
  }
  EXPECT_EQ(Lines(2).size(), 1u);
  // Exact equality holds because the total is that single amount; anything added by the refused
  // line would have made it infinite.
  EXPECT_EQ(Chart(1, "57200").debe[3], huge);
  EXPECT_EQ(Header().cargos, huge);
  std::string out;
  EXPECT_EQ(RunCheck(&out), 0) << out;
}

}  // namespace
}  // namespace qv
