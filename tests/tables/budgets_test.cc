/*
 * Runs the calls that create a budget line and set one month of it against a company data file,
 * then reads the stored row back through the table engine. SetUp has to come first, because its
 * insert of no records is what brings the company's files into being. Each test then writes
 * through CrearPresupuesto or ModificarPresupuesto and looks at the result with Read and Rows,
 * which open the table anew on each call. The last test reads a month back through the chart calls
 * instead, so writer and chart reader must agree on where a month is kept.
 */
#include "tables/budgets.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "tableengine/table_engine.h"
#include "read/read_fixture_support.h"
#include "state/process_state.h"
#include "tables/table_path.h"
#include "tools/check.h"

namespace qv {
namespace {

using testing::ReadFixture;

class BudgetsTest : public ReadFixture {
 protected:
  // The company's data files exist once any framed call has run (a new company has
  // none, and a missing table is an engine failure).
  void SetUp() override { Insert(6, {}); }
  struct Line {
    int32_t row = 0;
    std::string title, level, analytic;
    std::array<double, 12> months{};
  };
  // An account that is not found comes back as a line whose row is below 1 and whose other fields
  // keep their defaults, so callers check row before trusting the rest.
  static Line Read(const std::string& account) {
    TableEngine t(Process().Company);
    t.Open(CompanyTablePath(Process().Company, "PRESU"));
    t.Seek(account);
    Line l;
    l.row = t.CurrentRow();
    if (l.row < 1) return l;
    l.title = t.GetValue(2).text;
    l.level = t.GetValue(4).text;
    l.analytic = t.GetValue(5).text;
    // The twelve months are elements of column 3, counted from 0: month 1 is element 0 and month
    // 12 is element 11.
    for (int k = 0; k < 12; ++k) l.months[static_cast<size_t>(k)] = t.GetValue(3, k).number;
    return l;
  }
  static int32_t Rows() {
    TableEngine t(Process().Company);
    t.Open(CompanyTablePath(Process().Company, "PRESU"));
    return t.RowCount();
  }
};

TEST_F(BudgetsTest, CrearPresupuestoAddsOrResetsTheLine) {
  std::array<double, 12> months{};
  months.fill(75);
  // The line starts with 75 in each month, so the zeros expected after the second call can only
  // come from a reset.
  Insert(6, {testing::BudgetRecord("572", "Bancos", "3", months)});

  EXPECT_TRUE(CrearPresupuesto(Process().Company, "430", "Clientes"));
  Line added = Read("430");
  EXPECT_GE(added.row, 1);
  EXPECT_EQ(added.title.substr(0, 9), "Clientes ");
  EXPECT_EQ(added.level, "0");
  EXPECT_EQ(added.analytic, "0");
  EXPECT_EQ(added.months, (std::array<double, 12>{}));

  EXPECT_TRUE(CrearPresupuesto(Process().Company, "572", "Bancos nuevos", "2", "1"));
  Line reset = Read("572");
  // Account 572 keeps row 1 and the table ends with two rows, so an existing line is overwritten
  // in place and not appended again.
  EXPECT_EQ(reset.row, 1);
  EXPECT_EQ(reset.title.substr(0, 14), "Bancos nuevos ");
  EXPECT_EQ(reset.level, "2");
  EXPECT_EQ(reset.analytic, "1");
  EXPECT_EQ(reset.months, (std::array<double, 12>{}));
  EXPECT_EQ(Rows(), 2);
  EXPECT_TRUE(CheckDataFile(6, "Presu").clean());
}

// A failing step gives false; a row that could not be filled as asked is not stored.
TEST_F(BudgetsTest, CrearPresupuestoFailsWithoutStoringAHalfMadeLine) {
  ASSERT_TRUE(CrearPresupuesto(Process().Company, "430", "Clientes"));
  EXPECT_FALSE(CrearPresupuesto(Process().Company, std::string(13, '4'), "Demasiado largo"));
  EXPECT_FALSE(CrearPresupuesto(Process().Company, "431", std::string(10000, 'x')));
  EXPECT_FALSE(
      CrearPresupuesto(Process().Company, "430", "Otro", "12"));  // a level of two characters
  // The last refused call named the existing account 430 with a valid title, so the old title also
  // shows that a refusal leaves a stored line untouched.
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(Read("430").title.substr(0, 9), "Clientes ");
}

TEST_F(BudgetsTest, WithoutTheTableBothFail) {
  // Removing a path that does not exist raises no error here; a wrong path would show up as the
  // calls below succeeding.
  std::filesystem::remove(Process().Company.DataDirectory + "Presu" +
                          Process().Company.CompanyNumber + ".QVd");
  EXPECT_FALSE(CrearPresupuesto(Process().Company, "430", "Clientes"));
  EXPECT_FALSE(ModificarPresupuesto(Process().Company, "430", 1, 5));
}

TEST_F(BudgetsTest, ModificarPresupuestoChangesOneMonth) {
  ASSERT_TRUE(CrearPresupuesto(Process().Company, "430", "Clientes"));
  for (int32_t mes : {0, 13, -1, 1000})
    EXPECT_FALSE(ModificarPresupuesto(Process().Company, "430", mes, 5)) << mes;
  EXPECT_FALSE(ModificarPresupuesto(Process().Company, "999", 1, 5));
  EXPECT_EQ(Rows(), 1);

  EXPECT_TRUE(ModificarPresupuesto(Process().Company, "430", 1, 12.5));
  std::array<double, 12> want{};
  want[0] = 12.5;
  EXPECT_EQ(Read("430").months, want);
  // Trailing blanks in the account do not matter. The expected array still holds 12.5 for month 1,
  // so writing month 12 must leave the earlier value alone.
  EXPECT_TRUE(ModificarPresupuesto(Process().Company, "430   ", 12, -3));
  want[11] = -3;
  EXPECT_EQ(Read("430").months, want);
}

// The chart reader sees the month a budget member stored.
TEST_F(BudgetsTest, LeerPlanExSeesTheBudgetAfterModificarPresupuesto) {
  ASSERT_TRUE(CrearPresupuesto(Process().Company, "430", "Clientes"));
  ASSERT_TRUE(ModificarPresupuesto(Process().Company, "430", 3, 250));
  Call("LeerPlanEx", {6, "430"});
  ASSERT_EQ(Call("ContadorPlan"), 1);
  EXPECT_EQ(Call("PlanDebe", {1, 3}), 250);
  EXPECT_EQ(Call("PlanDebe", {1, 2}), 0);
}

}  // namespace
}  // namespace qv
