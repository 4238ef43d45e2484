// Annulment of entries and lines: what is found and removed, the totals taken back out,
// the removed records' bytes, the index error, the reference member's VAT and portfolio
// rows, and bad input that must change nothing.
#include "index/schema.h"
#include "post/annulment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "automation/automation_error.h"
#include "automation/error_numbers.h"
#include "automation/number_text.h"
#include "convert/dates.h"
#include "index/company_files.h"
#include "index/index_gateway.h"
#include "index/keys.h"
#include "index/records.h"
#include "platform/forwarding_file_system.h"
#include "platform/settings_store.h"
#include "post/balances.h"
#include "post/creation_lock.h"
#include "post/posting_fixture_support.h"
#include "state/enlace_state.h"
#include "state/process_state.h"

namespace qv {
namespace {

using testing::ChartRecord;

constexpr const char* kDate = "C40315";  // 15 March 2024, file form
constexpr const char* kClientDate = "15/03/24";

// The company's files open for the life of the object, as a framed call holds them.
struct Frame {
  Frame() { OpenCompanyFiles(Process().Company); }
  ~Frame() { CloseCompanyFiles(Process().Company, false); }
};

struct JournalLine {
  std::string account;
  std::string type;  // "1" debit, "2" credit
  double amount;     // signed, company currency
  std::string ref;
  std::string link;  // analytic link, six digits or blank
};
struct VatRow {
  std::string invoice;
  double quota;
};
struct AnalyticLine {
  std::string link;
  std::string centre;
  std::string type;
  double amount;
};

// Totals of every account and cost centre, and the header's, by code.
struct Totals {
  std::map<std::string, std::array<double, 30>> accounts;
  double cargos = 0, abonos = 0;
};

class AnnulTest : public testing::PostFixture {
 protected:
  AnnulTest() {
    AddAccount(1, "43000001", "CLIENTE UNO");
    AddAccount(1, "43000002", "CLIENTE DOS");
    AddAccount(1, "47700000", "IVA REPERCUTIDO");
    AddAccount(1, "70000000", "VENTAS");
    AddAccount(1, "62900000", "OTROS GASTOS", "0", "1");
  }

  void Set(int n, int code, const std::string& text) {
    FileTable& t = Process().Company.Files[static_cast<size_t>(n)];
    const int i = code == 0 ? 1 : t.FieldByCode[static_cast<size_t>(code)];
    ASSERT_GT(i, 0) << "file " << n << " code " << code;
    t.FieldValue[i] = IsNumericType(t.FieldType[i])
                          ? text
                          : FitText(text, static_cast<size_t>(t.FieldWidth[i]));
  }

  // Writes an entry as posting leaves it: journal lines with their totals, VAT and
  // portfolio rows, analytic lines with their cost-centre totals.
  std::vector<int32_t> PostEntry(const std::string& date, const std::string& number,
                                 const std::vector<JournalLine>& lines,
                                 const std::vector<VatRow>& vat = {}, int portfolio_rows = 0,
                                 const std::vector<AnalyticLine>& analytic = {}) {
    Frame frame;
    std::vector<int32_t> records;
    for (const JournalLine& l : lines) {
      ClearRow(kJournal);
      Set(kJournal, 0, date);
      Set(kJournal, 2, l.account);
      Set(kJournal, 3, number);
      Set(kJournal, 4, "LINEA " + l.account);
      Set(kJournal, 5, l.type);
      Set(kJournal, 6, NumberText(l.amount, kDoubleDigits));
      Set(kJournal, 8, "1");
      Set(kJournal, 18, l.link);
      Set(kJournal, 22, l.ref);
      records.push_back(InsertRecord(Process().Company, kJournal));
      UpdateAccountBalances(FitText(l.account, 12), +1, l.amount);
    }
    for (const VatRow& v : vat) {
      ClearRow(kVatRegister);
      Set(kVatRegister, 1, "43000001");
      Set(kVatRegister, 5, v.invoice);
      Set(kVatRegister, 8, number);
      Set(kVatRegister, 17, NumberText(v.quota, kDoubleDigits));
      Set(kVatRegister, 21, date);
      InsertRecord(Process().Company, kVatRegister);
    }
    for (int k = 0; k < portfolio_rows; ++k) {
      ClearRow(kPortfolio);
      Set(kPortfolio, 1, "C40415");
      Set(kPortfolio, 2, "43000001");
      Set(kPortfolio, 6, "121");
      Set(kPortfolio, 8, date);
      Set(kPortfolio, 9, number);
      InsertRecord(Process().Company, kPortfolio);
    }
    for (const AnalyticLine& a : analytic) {
      ClearRow(kAnalytic);
      Set(kAnalytic, 0, date);
      Set(kAnalytic, 2, "62900000");
      Set(kAnalytic, 3, number);
      Set(kAnalytic, 5, a.type);
      Set(kAnalytic, 6, NumberText(a.amount, kDoubleDigits));
      Set(kAnalytic, 8, "1");
      Set(kAnalytic, 18, a.link);
      Set(kAnalytic, 19, a.centre);
      InsertRecord(Process().Company, kAnalytic);
      UpdateCostCentreBalances(+1, a.centre);
    }
    return records;
  }

  Totals TakeTotals() {
    Totals t;
    for (int n : {1, 8}) {
      for (const ChartRecord& c : AllChart(n)) {
        std::array<double, 30>& a = t.accounts[std::to_string(n) + ":" + c.code];
        for (int k = 0; k < 15; ++k) {
          a[k] = c.debe[k];
          a[15 + k] = c.haber[k];
        }
      }
    }
    const testing::HeaderTotals h = Header();
    t.cargos = h.cargos;
    t.abonos = h.abonos;
    return t;
  }

  // Every total as in `want`; accounts missing from either side count as all zero (the
  // parents posting created stay, with nothing in them).
  void ExpectTotals(const Totals& want, const Totals& got) {
    std::map<std::string, std::array<double, 30>> all = want.accounts;
    for (const auto& [code, a] : got.accounts) all.emplace(code, std::array<double, 30>{});
    for (const auto& [code, unused] : all) {
      const auto w = want.accounts.count(code) ? want.accounts.at(code) : std::array<double, 30>{};
      const auto g = got.accounts.count(code) ? got.accounts.at(code) : std::array<double, 30>{};
      for (int k = 0; k < 30; ++k) EXPECT_NEAR(g[k], w[k], 1e-9) << code << " total " << k;
    }
    EXPECT_NEAR(got.cargos, want.cargos, 1e-9);
    EXPECT_NEAR(got.abonos, want.abonos, 1e-9);
  }

  size_t Live(int n) { return Lines(n).size(); }

  void ExpectClean() {
    std::string out;
    EXPECT_EQ(RunCheck(&out), 0) << out;
  }

  // The stored bytes of record r of file n.
  std::string RawRecord(int n, int32_t r) {
    Frame frame;
    const FileTable& t = Process().Company.Files[static_cast<size_t>(n)];
    std::string bytes(static_cast<size_t>(t.RecordLength), '\0');
    auto read = t.data->ReadAt(static_cast<uint64_t>(r - 1) * t.RecordLength, bytes.data(),
                               bytes.size());
    EXPECT_TRUE(read.ok());
    return bytes;
  }

  // "ANULADO", then every text field blank and every number 0.
  void ExpectRemoved(int n, int32_t r) {
    const std::string bytes = RawRecord(n, r);
    Frame frame;
    const std::string empty = EmptyRecordImage(Process().Company.Files[static_cast<size_t>(n)]);
    EXPECT_EQ(bytes.substr(0, 7), "ANULADO") << "file " << n << " record " << r;
    EXPECT_EQ(bytes.substr(7), empty.substr(7)) << "file " << n << " record " << r;
  }

  EnlaceState e_;
};

const std::vector<JournalLine> kInvoice = {
    {"43000001", "1", 121, "F1", ""},
    {"70000000", "2", -100, "F1", ""},
    {"47700000", "2", -21, "F1", ""},
};

TEST_F(AnnulTest, EntryRemovedWithEverySideRecordAndTotalsBack) {
  const Totals before = TakeTotals();
  const std::vector<int32_t> lines = PostEntry(
      kDate, "000001",
      {{"43000001", "1", 131.5, "", ""}, {"62900000", "2", -131.5, "", "000007"}},
      {{"F1", 21}, {"F1", 0.5}}, 2,
      {{"000007", "1105", "2", -100}, {"000007", "1106", "2", -31.5}});
  PostEntry(kDate, "000002", kInvoice);  // another entry of the same day stays
  ASSERT_EQ(Live(kAnalytic), 2u);
  e_.colApuntes.push_back(std::make_shared<ApunteClass>());

  {
    Frame frame;
    AnularAsiento(e_, kClientDate, "000001");
  }
  EXPECT_TRUE(e_.EntryInProgress);
  EXPECT_EQ(e_.colApuntes.size(), 1u);  // the lists are not touched
  EXPECT_EQ(Live(kJournal), 3u);         // entry 2's lines
  EXPECT_EQ(Live(kVatRegister), 0u);
  EXPECT_EQ(Live(kPortfolio), 0u);
  EXPECT_EQ(Live(kAnalytic), 0u);
  for (int32_t r : lines) ExpectRemoved(kJournal, r);
  ExpectRemoved(kVatRegister, 1);
  ExpectRemoved(kAnalytic, 2);
  ExpectClean();

  // Taking entry 2 out too leaves every total, cost centres and header included, as it
  // was before either was posted.
  {
    Frame frame;
    AnularAsiento(e_, kDate, "000002");
  }
  ExpectTotals(before, TakeTotals());

  // Posting the same lines again restores the totals they had.
  PostEntry(kDate, "000002", kInvoice);
  const Totals reposted = TakeTotals();
  {
    Frame frame;
    AnularAsiento(e_, kDate, "000002");
  }
  PostEntry(kDate, "000002", kInvoice);
  ExpectTotals(reposted, TakeTotals());
  ExpectClean();
}

TEST_F(AnnulTest, EntryThatDoesNotMatchChangesNothing) {
  PostEntry(kDate, "000012", kInvoice, {{"F1", 21}}, 1);
  const Totals before = TakeTotals();
  struct Case {
    const char* date;
    const char* number;
  } cases[] = {
      {kClientDate, "12"},      // without its leading zeros
      {kClientDate, "000013"},  // no such entry
      {"16/03/24", "000012"},   // another day
      {"", ""},
  };
  for (const Case& c : cases) {
    Frame frame;
    AnularAsiento(e_, c.date, c.number);
  }
  EXPECT_EQ(Live(kJournal), 3u);
  EXPECT_EQ(Live(kVatRegister), 1u);
  EXPECT_EQ(Live(kPortfolio), 1u);
  ExpectTotals(before, TakeTotals());
  ExpectClean();
}

// A number longer than the journal's number field would be cut onto another entry
// ("0000031" onto 000003): refused with error 5 before anything changes. Trailing blanks
// are not counted.
TEST_F(AnnulTest, ANumberThatDoesNotFitItsFieldIsRefusedNeverCut) {
  PostEntry(kDate, "000003", kInvoice, {{"F1", 21}}, 1);
  const Totals before = TakeTotals();
  for (const std::string& number : {std::string("0000031"), std::string("000003 X"),
                                    std::string("0000030000"), std::string("000\0" "03", 6)}) {
    SCOPED_TRACE(number);
    Frame frame;
    try {
      AnularAsiento(e_, kClientDate, number);
      ADD_FAILURE() << "no error";
    } catch (const AutomationError& err) {
      EXPECT_EQ(err.number(), kErrInvalidCall);
    }
    EXPECT_FALSE(e_.EntryInProgress);
  }
  EXPECT_EQ(Live(kJournal), 3u);
  EXPECT_EQ(Live(kVatRegister), 1u);
  EXPECT_EQ(Live(kPortfolio), 1u);
  ExpectTotals(before, TakeTotals());
  {
    Frame frame;
    AnularAsiento(e_, kClientDate, "000003   ");
  }
  EXPECT_EQ(Live(kJournal), 0u);
  ExpectClean();
}

TEST_F(AnnulTest, RefusedDateRaisesBeforeAnythingChanges) {
  PostEntry(kDate, "000001", kInvoice);
  Frame frame;
  try {
    AnularAsiento(e_, "32/13/24", "000001");
    FAIL() << "no error";
  } catch (const AutomationError& err) {
    EXPECT_EQ(err.number(), kErrDateFormat);
  }
  EXPECT_FALSE(e_.EntryInProgress);
}

TEST_F(AnnulTest, SideRecordsOfAnEntryWhoseLinesAreGone) {
  PostEntry(kDate, "000003", {}, {{"F9", 21}, {"F9", 4}}, 2);
  {
    Frame frame;
    AnularAsiento(e_, kDate, "000003");
  }
  EXPECT_TRUE(e_.EntryInProgress);
  EXPECT_EQ(Live(kVatRegister), 0u);
  EXPECT_EQ(Live(kPortfolio), 0u);
  ExpectClean();
}

TEST_F(AnnulTest, FailedIndexDeletionRaisesOnceEverythingElseIsDone) {
  const std::vector<int32_t> lines = PostEntry(kDate, "000004", kInvoice, {{"F1", 21}}, 1);
  {
    // Index 2's key of the first line no longer names it: its deletion fails.
    Frame frame;
    ReadRecord(Process().Company, kJournal, lines[0]);
    const std::string old_key = KeyOf(Process().Company, kJournal, 2);
    ASSERT_EQ(IndexReplace(Process().Company, kJournal, 2, lines[0], old_key,
                           FitText("99999999", 12) + std::string(kDate))
                  .status,
              0);
  }
  try {
    Frame frame;
    AnularAsiento(e_, kDate, "000004");
    FAIL() << "no error";
  } catch (const AutomationError& err) {
    EXPECT_EQ(err.number(), static_cast<int32_t>(0x8004C35A));
    EXPECT_EQ(err.source(), "Veltrano OLE Server");
    EXPECT_EQ(err.description().rfind("Se ha producido un error de indexados No. ", 0), 0u);
    EXPECT_NE(err.description().find(" Se debe reindexar los datos de Veltrano"),
              std::string::npos);
  }
  EXPECT_FALSE(e_.EntryInProgress);
  EXPECT_TRUE(Logged("Reindexar"));
  EXPECT_EQ(Live(kJournal), 0u);  // every line was removed all the same
  EXPECT_EQ(Live(kVatRegister), 0u);
  EXPECT_EQ(Live(kPortfolio), 0u);
  EXPECT_EQ(Chart(1, "43000001").debe[3], 0);
}

TEST_F(AnnulTest, ByRecordTakesOneLineAndItsAnalyticLinesOnRequest) {
  const Totals before = TakeTotals();
  const std::vector<int32_t> lines = PostEntry(
      kDate, "000005",
      {{"43000001", "1", 50, "", ""}, {"62900000", "2", -30, "", "000008"},
       {"62900000", "2", -20, "", "000009"}},
      {}, 0, {{"000008", "1105", "2", -30}, {"000009", "1106", "2", -20}});
  // Without IncluirAnalitica the analytic line stays.
  {
    Frame frame;
    EXPECT_TRUE(AnularApuntePorRegistro(lines[1], false));
  }
  EXPECT_EQ(Live(kJournal), 2u);
  EXPECT_EQ(Live(kAnalytic), 2u);
  EXPECT_EQ(Chart(1, "62900000").haber[3], -20);
  // With it, the line's analytic lines go and their cost centres are back.
  {
    Frame frame;
    EXPECT_TRUE(AnularApuntePorRegistro(lines[2], true));
    EXPECT_TRUE(AnularApuntePorRegistro(lines[0], true));  // blank link: no analytic search
  }
  EXPECT_EQ(Live(kJournal), 0u);
  ASSERT_EQ(Live(kAnalytic), 1u);
  EXPECT_EQ(Lines(kAnalytic)[0].code[18], "000008");
  EXPECT_EQ(Chart(8, "1106").haber[3], 0);
  EXPECT_EQ(Chart(8, "1105").haber[3], -30);
  for (int32_t r : lines) ExpectRemoved(kJournal, r);
  ExpectClean();
  // The chart and the header are back; the cost centre 1105 keeps its analytic line.
  Totals after = TakeTotals();
  std::erase_if(after.accounts, [](const auto& a) { return a.first.rfind("8:", 0) == 0; });
  ExpectTotals(before, after);
}

TEST_F(AnnulTest, ByRecordOfNoLiveLineChangesNothing) {
  const std::vector<int32_t> lines = PostEntry(kDate, "000006", kInvoice);
  {
    Frame frame;
    ASSERT_TRUE(AnularApuntePorRegistro(lines[2], false));
  }
  // A journal line with a blank link, and an analytic record that carries a blank link:
  // the blank link finds nothing.
  PostEntry(kDate, "000007", {}, {}, 0, {{"", "1105", "1", 5}});
  const Totals before = TakeTotals();
  const std::string journal_path = CompanyFilePath(Process().Company, "EXTRA", ".QVd");
  const int64_t size = Platform().files->FileSize(journal_path);
  for (int32_t r : {0, -3, lines[2], 4, 1000}) {
    Frame frame;
    EXPECT_FALSE(AnularApuntePorRegistro(r, true)) << r;
  }
  EXPECT_EQ(Platform().files->FileSize(journal_path), size);  // the file did not grow
  EXPECT_EQ(Live(kJournal), 2u);
  EXPECT_EQ(Live(kAnalytic), 1u);
  ExpectTotals(before, TakeTotals());
  ExpectClean();
}

TEST_F(AnnulTest, AnalyticRemovalEndsOnStaleKeysAndSkipsAnnulledRecords) {
  const std::vector<int32_t> lines =
      PostEntry(kDate, "000008", {{"62900000", "1", 60, "", "000010"}}, {}, 0,
                {{"000010", "1105", "1", 20}, {"000010", "1106", "1", 40}});
  {
    // The first analytic record is stamped without its keys being removed: its key in
    // index 3 is stale.
    std::string image = RawRecord(kAnalytic, 1);
    image.replace(0, 7, "ANULADO");
    Frame frame;
    WriteRecordImage(Process().Company, kAnalytic, 1, image);
  }
  {
    Frame frame;
    EXPECT_TRUE(AnularApuntePorRegistro(lines[0], true));
  }
  EXPECT_EQ(Live(kAnalytic), 0u);
  EXPECT_EQ(Chart(8, "1106").debe[3], 0);
  EXPECT_EQ(Chart(8, "1105").debe[3], 20);  // the stamped record was not taken out twice
}

TEST_F(AnnulTest, ByReferenceResultIsWhetherTheRemovedAmountsBalance) {
  const Totals before = TakeTotals();
  PostEntry(kDate, "000010",
            {{"43000001", "1", 0.1, "PAR", ""},
             {"43000002", "1", 0.2, "PAR", ""},
             {"70000000", "2", -0.3, "PAR", ""},
             {"43000001", "1", 75, "SOLO", ""},
             {"70000000", "2", -75, "OTRA", ""}});
  {
    Frame frame;
    // 0.1 + 0.2 - 0.3 is not exactly 0 in binary: it balances at the currency's decimals.
    EXPECT_TRUE(AnularApuntePorReferencia("PAR", true));
    EXPECT_FALSE(AnularApuntePorReferencia("SOLO ", true));
    EXPECT_TRUE(AnularApuntePorReferencia("NINGUNA", true));  // nothing to remove
    EXPECT_FALSE(AnularApuntePorReferencia("   ", true));
    EXPECT_FALSE(AnularApuntePorReferencia("", true));
  }
  ASSERT_EQ(Live(kJournal), 1u);
  EXPECT_EQ(Lines(kJournal)[0].code[22].substr(0, 4), "OTRA");
  PostEntry(kDate, "000011", {{"70000000", "1", 75, "X", ""}});
  {
    Frame frame;
    AnularApuntePorReferencia("X", true);
    AnularApuntePorReferencia("OTRA", true);
  }
  ExpectTotals(before, TakeTotals());
  ExpectClean();
}

TEST_F(AnnulTest, ByReferenceVatRowsWholeOrByInvoice) {
  // Entry 20 is annulled whole by its reference: its VAT sum (-21) has the magnitude of
  // its quota, so every VAT row of the entry goes, whatever its invoice.
  PostEntry(kDate, "000020",
            {{"43000001", "1", 121, "R20", ""},
             {"70000000", "2", -100, "R20", ""},
             {"47700000", "2", -21, "R20", ""}},
            {{"X9", 21}}, 1);
  // Entry 21 holds two invoices; only F1's lines are annulled: the VAT rows whose invoice
  // contains "F1" go (F12 too), G7 stays.
  PostEntry(kDate, "000021",
            {{"43000001", "1", 121, "F1", ""},
             {"47700000", "2", -21, "F1", ""},
             {"43000002", "1", 121, "F12", ""},
             {"47700000", "2", -21, "F12", ""},
             {"70000000", "2", -200, "F12", ""}},
            {{"F1", 21}, {"F12", 21}, {"G7", 10}}, 1);
  {
    Frame frame;
    EXPECT_TRUE(AnularApuntePorReferencia("R20", true));
    EXPECT_FALSE(AnularApuntePorReferencia("F1", true));
  }
  std::vector<std::string> invoices;
  for (const testing::StoredLine& l : Lines(kVatRegister)) {
    invoices.push_back(l.code[5].substr(0, 3));
  }
  EXPECT_EQ(invoices, std::vector<std::string>{"G7 "});
  EXPECT_EQ(Live(kPortfolio), 0u);  // the portfolio rows of both entries
  EXPECT_EQ(Live(kJournal), 3u);
  ExpectClean();

  // IncluirIva False keeps the VAT rows.
  PostEntry(kDate, "000022", {{"47700000", "2", -21, "R22", ""}}, {{"Z1", 21}}, 0);
  {
    Frame frame;
    EXPECT_FALSE(AnularApuntePorReferencia("R22", false));
  }
  EXPECT_EQ(Live(kVatRegister), 2u);
}

// A VAT row that cannot be read or deleted (the disk fails under the VAT register) is not
// reported as removed: the failure reaches the client instead of True, and nothing of the
// member is committed.
TEST_F(AnnulTest, ByReferenceAVatRowTheDiskFailsUnderGivesTheError) {
  PostEntry(kDate, "000020",
            {{"43000001", "1", 121, "R20", ""},
             {"70000000", "2", -100, "R20", ""},
             {"47700000", "2", -21, "R20", ""}},
            {{"X9", 21}}, 0);
  struct FailingVatRegister : testing::ForwardingFileSystem {
    bool failing = false;
    struct FailingFile : testing::ForwardingFile {
      FailingFile(std::unique_ptr<File> f, const bool* failing)
          : ForwardingFile(std::move(f)), failing(failing) {}
      Result<size_t> ReadAt(uint64_t o, void* b, size_t n) override {
        if (*failing) return Status::Error(EIO, "read " + path());
        return ForwardingFile::ReadAt(o, b, n);
      }
      Status WriteAt(uint64_t o, const void* b, size_t n) override {
        if (*failing) return Status::Error(EIO, "write " + path());
        return ForwardingFile::WriteAt(o, b, n);
      }
      const bool* failing;
    };
    Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
      auto f = ForwardingFileSystem::Open(path, mode);
      if (!f.ok() || path.find("/IVA0101.") == std::string::npos) return f;
      return std::unique_ptr<File>(new FailingFile(std::move(*f), &failing));
    }
  } files;
  {
    PlatformServices services = Platform();
    services.files = &files;
    ScopedPlatform failing(services);
    try {
      Frame frame;
      files.failing = true;
      const bool balanced = AnularApuntePorReferencia("R20", true);
      ADD_FAILURE() << "the annulment reported " << balanced;
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), kErrPathFileAccess) << e.description();
    }
    files.failing = false;
  }
  EXPECT_EQ(Live(kVatRegister), 1u);
}

// The entry numbers of the live records of file n (by the number's code).
std::multiset<std::string> NumbersOf(const std::vector<testing::StoredLine>& lines, int code) {
  std::multiset<std::string> out;
  for (const testing::StoredLine& l : lines) out.insert(l.code[static_cast<size_t>(code)]);
  return out;
}

TEST_F(AnnulTest, ByReferenceRowsOfAnUndatedEntryGoAndOfAnEntryWhoseFilterCannotBeSetStay) {
  // A dated invoice; an entry without a date (blanks), with its VAT and portfolio rows;
  // an entry whose stored date is damaged, so that no filter takes it.
  PostEntry(kDate, "000030", kInvoice, {{"F1", 21}}, 1);
  PostEntry("      ", "000031", {{"47700000", "2", -21, "BLANCA", ""}}, {{"F1", 21}}, 1);
  PostEntry("C4XX15", "000032", {{"47700000", "2", -21, "DANADA", ""}}, {{"F1", 21}}, 1);
  {
    Frame frame;
    EXPECT_FALSE(AnularApuntePorReferencia("BLANCA", true));
  }
  EXPECT_EQ(NumbersOf(Lines(kJournal), 3),
            (std::multiset<std::string>{"000030", "000030", "000030", "000032"}));
  EXPECT_EQ(NumbersOf(Lines(kVatRegister), 8), (std::multiset<std::string>{"000030", "000032"}));
  EXPECT_EQ(NumbersOf(Lines(kPortfolio), 9), (std::multiset<std::string>{"000030", "000032"}));

  // The damaged entry's filter fails: its rows stay, and nothing is deleted through an
  // unfiltered table.
  {
    Frame frame;
    EXPECT_FALSE(AnularApuntePorReferencia("DANADA", true));
  }
  EXPECT_EQ(NumbersOf(Lines(kJournal), 3),
            (std::multiset<std::string>{"000030", "000030", "000030"}));
  EXPECT_EQ(NumbersOf(Lines(kVatRegister), 8), (std::multiset<std::string>{"000030", "000032"}));
  EXPECT_EQ(NumbersOf(Lines(kPortfolio), 9), (std::multiset<std::string>{"000030", "000032"}));
  ExpectClean();
}

TEST_F(AnnulTest, EarlyReturnLeavesTheNextCallWorking) {
  PostEntry(kDate, "000040", kInvoice);
  OpenCompanyFiles(Process().Company);
  EXPECT_FALSE(AnularApuntePorReferencia("  ", true));
  EXPECT_FALSE(AnularApuntePorRegistro(0, false));
  CloseCompanyFiles(Process().Company, false);
  {
    Frame frame;
    EXPECT_TRUE(AnularApuntePorReferencia("F1", true));
  }
  EXPECT_EQ(Live(kJournal), 0u);
  ExpectClean();
}

// A header that cannot be opened for writing (a read-only file) while an entry's totals
// are taken out of it: the annulment ends after the wait bound (the setting FileWaitMs,
// made short here) with error 70 and one log line, instead of waiting for ever with a
// line for every retry; once the header can be written, the annulment goes through.
TEST_F(AnnulTest, AHeaderThatCannotBeWrittenEndsTheWaitWithErrorSeventyAndOneLine) {
  PostEntry(kDate, "000001", kInvoice);
  constexpr int kBoundMs = 150;
  IniWriter ini(env_.user_ini());
  ASSERT_TRUE(ini.Load().ok());
  ASSERT_TRUE(ini.Set("SOFTWARE\\Quorvel\\Veltrano\\Settings", "FileWaitMs",
                      std::to_string(kBoundMs)));
  ASSERT_TRUE(ini.Save().ok());
  struct ReadOnlyHeader : testing::ForwardingFileSystem {
    std::string header;
    int refusals = 0;  // enough for seconds of retries: a wait without a bound ends
    Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
      if (path == header && mode != OpenMode::kReadOnly && refusals > 0) {
        --refusals;
        return Status::Error(EACCES, "open " + path);
      }
      return ForwardingFileSystem::Open(path, mode);
    }
  } files;
  files.header = Process().Company.CompanyHeaderPath;
  files.refusals = 500 + 40;
  {
    PlatformServices services = Platform();
    services.files = &files;
    ScopedPlatform read_only(services);
    sink_.messages.clear();
    const auto start = std::chrono::steady_clock::now();
    try {
      Frame frame;
      AnularAsiento(e_, kClientDate, "000001");
      ADD_FAILURE() << "the annulment went through";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), kErrPermissionDenied);
      EXPECT_TRUE(e.description().starts_with("Archivo en uso por otro proceso: open "))
          << e.description();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBoundMs));
    size_t lines = 0;
    for (const testing::RecordedMessage& m : sink_.messages) {
      lines += m.text.starts_with("Archivo en uso por otro proceso") ? 1 : 0;
    }
    EXPECT_EQ(lines, 1u);
  }
  {
    Frame frame;
    AnularAsiento(e_, kClientDate, "000001");
  }
  EXPECT_EQ(Live(kJournal), 0u);
}

}  // namespace
}  // namespace qv
