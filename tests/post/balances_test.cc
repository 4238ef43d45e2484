// Balance maintenance: periods, levels and their creation, the header totals, the type
// rule, and the in-place update of exactly one total's bytes.
#include "post/balances.h"

#include <gtest/gtest.h>

#include "index/company_files.h"
#include "index/records.h"
#include "automation/number_text.h"
#include "post/posting_fixture_support.h"
#include "state/process_state.h"

namespace qv {
namespace {

using testing::ChartRecord;

// The escape puts Í in the text as a single byte, which makes the title 24 bytes long. That is the
// length the substr calls compare, so whatever fills the rest of the title field does not matter.
constexpr const char* kParentTitle = "*** MAYOR SIN T\xCDTULO ***";

// Adds one posting step to the shared fixture. Post opens and closes the company files itself, so
// the Chart, AllChart and Header calls that follow read what was stored and not a row left in
// memory.
class BalancesTest : public testing::PostFixture {
 protected:
  // Puts a journal line into the buffers as posting leaves it, then updates its totals.
  void Post(const std::string& account, const std::string& date, const std::string& type,
            const std::string& diario, int sign, double amount) {
    OpenCompanyFiles(Process().Company);
    FileTable& chart = Process().Company.Files[1];
    FileTable& journal = Process().Company.Files[2];
    chart.FieldValue[1] = FitText(account, static_cast<size_t>(chart.FieldWidth[1]));
    journal.FieldValue[1] = FitText(date, 6);
    // Type and diario are located through their field codes, 5 and 8, so the helper does not
    // depend on where the table puts them. In the tests below type 1 reaches the debit totals and
    // type 2 the credit totals.
    journal.FieldValue[journal.FieldByCode[5]] = FitText(type, 1);
    journal.FieldValue[journal.FieldByCode[8]] = FitText(diario, 1);
    UpdateAccountBalances(chart.FieldValue[1], sign, amount);
    CloseCompanyFiles(Process().Company, false);
  }
};

// With the analytic flag off, codes A, B and C set the period to 0, 13 and 14 whatever the month.
// Other codes take the fourth and fifth characters of the date, so B40315 gives 3; the match is
// case-sensitive, so b also uses the month. A blank, non-numeric or out-of-range month gives 0,
// and 13 is accepted as a month only when the flag is off.
TEST(LinePeriodTest, JournalCodeFirstThenMonth) {
  struct Case {
    const char* code;
    const char* date;
    bool analytic;
    int period;
  } cases[] = {
      {"1", "B40315", false, 3},  {"A", "B40315", false, 0},  {"B", "B40315", false, 13},
      {"C", "B40315", false, 14}, {"1", "      ", false, 0},  {"1", "", false, 0},
      {"1", "B413 1", false, 13}, {"1", "B41301", true, 0},   {"1", "B499 1", false, 0},
      {"9", "B41201", true, 12},  {"b", "B40101", false, 1},  {"1", "B4xx01", false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinePeriod(c.code, c.date, c.analytic), c.period)
        << c.code << " " << c.date << " analytic " << c.analytic;
  }
}

// The account is the argument: what the chart's row holds (posting reads other records
// into it between finding the account and updating its totals) does not decide.
TEST_F(BalancesTest, TheAccountIsTheArgumentNotTheChartRow) {
  AddAccount(1, "43001", "CLIENTE UNO");
  OpenCompanyFiles(Process().Company);
  FileTable& chart = Process().Company.Files[1];
  FileTable& journal = Process().Company.Files[2];
  const size_t width = static_cast<size_t>(chart.FieldWidth[1]);
  const std::string other = FitText("57000001", width);
  // The row deliberately names a different account from the argument. If the update read the row,
  // the 100 would miss 43001.
  chart.FieldValue[1] = other;
  journal.FieldValue[1] = FitText("B40315", 6);
  journal.FieldValue[journal.FieldByCode[5]] = FitText("1", 1);
  journal.FieldValue[journal.FieldByCode[8]] = FitText("1", 1);
  UpdateAccountBalances(FitText("43001", width), +1, 100);
  CloseCompanyFiles(Process().Company, false);
  EXPECT_EQ(Chart(1, "43001").debe[3], 100);
  // Record 0 is how Chart reports a code it did not find, so this also proves that the row's
  // account was not created.
  EXPECT_EQ(Chart(1, "57000001").record, 0);
}

TEST_F(BalancesTest, DebitOnAccountAndEveryParentCreatingMissingParents) {
  AddAccount(1, "43", "CLIENTES", "2");
  AddAccount(1, "43001", "CLIENTE UNO");
  Post("43001", "B40315", "1", "1", +1, 100);

  // Every shorter prefix of 43001 is a parent. 43 was added beforehand, so 4, 430 and 4300 are the
  // ones the update has to create.
  const char* codes[] = {"4", "43", "430", "4300", "43001"};
  for (const char* code : codes) {
    ChartRecord c = Chart(1, code);
    ASSERT_NE(c.record, 0) << code;
    EXPECT_EQ(c.debe[3], 100) << code;
    for (int k = 0; k < 15; ++k) {
      EXPECT_EQ(c.haber[k], 0) << code;
      if (k != 3) {
        EXPECT_EQ(c.debe[k], 0) << code << " period " << k;
      }
    }
  }
  // Created parents: title, their level, analytic flag "0"; the existing 43 is kept.
  EXPECT_EQ(Chart(1, "4").title.substr(0, 24), kParentTitle);
  EXPECT_EQ(Chart(1, "4").level, "1");
  EXPECT_EQ(Chart(1, "430").level, "3");
  EXPECT_EQ(Chart(1, "4300").level, "4");
  EXPECT_EQ(Chart(1, "4300").analytic, "0");
  EXPECT_EQ(Chart(1, "43").title.substr(0, 8), "CLIENTES");
  // Two accounts added plus three created parents.
  EXPECT_EQ(AllChart(1).size(), 5u);
  // The header counts the line once, 100, although five chart records each received the amount.
  EXPECT_EQ(Header().cargos, 100);
  EXPECT_EQ(Header().mes, "03");

  // The same line annulled, then a credit in the opening period.
  Post("43001", "B40315", "1", "1", -1, 100);
  // The preceding call used sign -1 with the same amount, which takes debit period 3 from 100 back
  // to 0. Here code A sends the credit to period 0 although the date is in May, and credits are
  // passed as negative amounts.
  Post("43001", "B40520", "2", "A", +1, -40);
  for (const char* code : codes) {
    ChartRecord c = Chart(1, code);
    EXPECT_EQ(c.debe[3], 0) << code;
    EXPECT_EQ(c.haber[0], -40) << code;
  }
  EXPECT_EQ(Header().cargos, 0);
  EXPECT_EQ(Header().abonos, -40);
  // The header month comes from the date, not from the period: it reads 05 while the amount went
  // to period 0.
  EXPECT_EQ(Header().mes, "05");
  EXPECT_EQ(AllChart(1).size(), 5u);  // parents are created once
}

TEST_F(BalancesTest, TypeOtherThanDebitOrCreditChangesNothing) {
  AddAccount(1, "43001", "CLIENTE UNO");
  Post("43001", "B40315", "7", "1", +1, 100);
  EXPECT_EQ(Chart(1, "43001").debe[3], 0);
  EXPECT_EQ(Header().cargos, 0);
  // Two zero bytes mean the month was never written. The length has to be given, because a plain
  // literal would end at its first zero byte.
  EXPECT_EQ(Header().mes, std::string(2, '\0'));
  for (const ChartRecord& c : AllChart(1)) {  // parents are resolved first, totals untouched
    for (int k = 0; k < 15; ++k) EXPECT_EQ(c.debe[k] + c.haber[k], 0) << c.code;
  }
  EXPECT_TRUE(Logged("Bip"));
}

TEST_F(BalancesTest, AccountNotInChartChangesOnlyTheHeader) {
  Post("57200", "B40102", "2", "1", +1, -25);
  // With no row for 57200, its parents are not created either; the amount still reaches the
  // header.
  EXPECT_TRUE(AllChart(1).empty());
  EXPECT_EQ(Header().abonos, -25);
  EXPECT_EQ(Header().mes, "01");
}

TEST_F(BalancesTest, CostCentreAndItsParentsAreCreated) {
  // The non-zero entries are the prefix lengths of the parent levels, so 1105 gets the parents 1
  // at level 1 and 11 at level 2.
  Process().Company.CostLevels = {0, 1, 2, 0, 0, 0};
  OpenCompanyFiles(Process().Company);
  FileTable& a = Process().Company.Files[10];
  a.FieldValue[1] = "B40210";
  a.FieldValue[a.FieldByCode[5]] = "2";
  a.FieldValue[a.FieldByCode[8]] = "1";
  // The amount is taken from this field as text, whereas UpdateAccountBalances receives it as an
  // argument.
  a.FieldValue[a.FieldByCode[6]] = "-30.5";
  UpdateCostCentreBalances(+1, "1105");
  // The repeated call must find the records the first one created. The total becomes twice -30.5,
  // that is -61, and the chart stays at three records.
  UpdateCostCentreBalances(+1, "1105");
  CloseCompanyFiles(Process().Company, false);

  ChartRecord centre = Chart(8, "1105");
  EXPECT_EQ(centre.title.substr(0, 16), "Mayor sin t\xEDtulo");
  // The centre itself is stored with level 0 and its own title; only its parents carry a level
  // number and the parent title.
  EXPECT_EQ(centre.level, "0");
  EXPECT_EQ(centre.haber[2], -61);
  EXPECT_EQ(Chart(8, "1").level, "1");
  EXPECT_EQ(Chart(8, "11").level, "2");
  EXPECT_EQ(Chart(8, "11").title.substr(0, 24), kParentTitle);
  EXPECT_EQ(Chart(8, "1").haber[2], -61);
  EXPECT_EQ(Chart(8, "11").haber[2], -61);
  EXPECT_EQ(AllChart(8).size(), 3u);
  EXPECT_EQ(Header().abonos, 0);  // no header total for cost centres
}

// Each in-place update changes the eight bytes the record decoder reads as that total,
// and no byte of any other field.
TEST_F(BalancesTest, InPlaceUpdateTouchesExactlyItsField) {
  // The records before and after the target are there to catch a write that lands outside record
  // 2.
  AddAccount(1, "43000", "ANTES", "0", "0", "AUXILIAR");
  AddAccount(1, "43001", "OBJETIVO", "0", "0", "AUXILIAR");
  AddAccount(1, "43002", "DESPUES", "0", "0", "AUXILIAR");
  OpenCompanyFiles(Process().Company);
  const FileTable& t = Process().Company.Files[1];
  const int first = t.FieldByCode[12];
  // Each of the thirty fields gets a different non-zero amount, from 0.25 to 29.25, so a write to
  // the wrong field shows up. Quarters are exact in binary, which allows the plain equality check
  // below.
  for (int k = 0; k < 30; ++k) AddToTotal(1, 2, first + k, k + 0.25);
  std::array<std::string, 3> records;
  for (int32_t r = 1; r <= 3; ++r) {
    ReadRecord(Process().Company, 1, r);
    for (int k = 0; k < 30; ++k) {
      EXPECT_EQ(ParseNumberText(t.FieldValue[first + k]), r == 2 ? k + 0.25 : 0)
          << "record " << r << " total " << k;
    }
    EXPECT_EQ(t.FieldValue[5].substr(0, 8), "AUXILIAR") << r;
  }
  // The loop left record 3 in the row, so record 2 has to be read again before its title is
  // checked.
  ReadRecord(Process().Company, 1, 2);
  EXPECT_EQ(t.FieldValue[2].substr(0, 8), "OBJETIVO");
  CloseCompanyFiles(Process().Company, false);
}

}  // namespace
}  // namespace qv
