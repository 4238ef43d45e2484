// The chart reader through the object host: LeerPlan, LeerPlanEx and the accessors that
// read colPlan (Plan, PlanDebe, PlanHaber, ContadorPlan).
#include "read/chart_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read/read_fixture_support.h"
#include "automation/automation_error.h"

namespace qv {
namespace {

using nlohmann::json;
using testing::AccountRow;

constexpr int32_t kGuardNumber = static_cast<int32_t>(0x8004C356);
const json kMissing = {{"$missing", true}};

std::array<double, 15> Periods(double base) {
  std::array<double, 15> out{};
  for (size_t k = 0; k < out.size(); ++k) out[k] = base + static_cast<double>(k);
  return out;
}

class ChartReaderTest : public testing::ReadFixture {
 protected:
  ChartReaderTest() {
    InsertAccounts(1, {
                          {"4", "Acreedores y deudores", "1", Periods(100), Periods(200)},
                          {"43", "Activos de clientes", "2", Periods(300), Periods(400)},
                          {"430", "Clientes", "3", Periods(500), Periods(600)},
                          {"4300000001", "Alfa S.A.", "0", Periods(700), Periods(800)},
                          {"431", "Anticipos", "3", Periods(900), Periods(1000)},
                          {"439", "Provisiones", "3", Periods(1100), Periods(1200)},
                          {"44", "Acreedores varios", "2", {}, {}},
                          {"5", "Cuentas financieras", "1", {}, {}},
                          {"572", "Bancos", "3", {}, {}},
                      });
  }

  // The codes of colPlan, trailing blanks removed, after a reader call.
  std::vector<std::string> Codes() {
    std::vector<std::string> out;
    const int count = Call("ContadorPlan").get<int>();
    for (int i = 1; i <= count; ++i) {
      std::string code = Props(Call("Plan", {i}))["Cuenta"].get<std::string>();
      code.erase(code.find_last_not_of(' ') + 1);
      out.push_back(code);
    }
    return out;
  }
  std::vector<std::string> LeerPlan(json args) {
    Call("LeerPlan", std::move(args));
    return Codes();
  }
  std::vector<std::string> LeerPlanEx(json args) {
    Call("LeerPlanEx", std::move(args));
    return Codes();
  }
  using Codes_ = std::vector<std::string>;
};

TEST_F(ChartReaderTest, ExactCodeGivesEveryPropertyAndIsNotFiltered) {
  EXPECT_EQ(LeerPlan({"430"}), Codes_({"430"}));
  const json plan = Call("Plan", {1});
  EXPECT_EQ(plan["class"], "PlanClass");
  const json& p = Props(plan);
  EXPECT_EQ(p["Cuenta"], "430         ");  // fixed width, trailing blanks kept
  EXPECT_EQ(p["Titulo"].get<std::string>(), "Clientes" + std::string(32, ' '));
  EXPECT_EQ(p["Nivel"], "3");
  const std::vector<double> debe = Amounts(p["coldebe"]);
  const std::vector<double> haber = Amounts(p["colhaber"]);
  ASSERT_EQ(debe.size(), 15u);
  ASSERT_EQ(haber.size(), 15u);
  for (size_t k = 0; k < 15; ++k) {
    EXPECT_EQ(debe[k], 500 + static_cast<double>(k));
    EXPECT_EQ(haber[k], 600 + static_cast<double>(k));
  }
  EXPECT_EQ(p["DebeApertura"], 500);
  EXPECT_EQ(p["DebeEnero"], 501);
  EXPECT_EQ(p["DebeEnero"], Call("PlanDebe", {1, 1}));
  EXPECT_EQ(p["DebeDiciembre"], 512);
  EXPECT_EQ(p["DebeRegularizacion"], 513);
  EXPECT_EQ(p["DebeCierre"], 514);
  EXPECT_EQ(p["HaberApertura"], 600);
  EXPECT_EQ(p["HaberCierre"], 614);
  EXPECT_EQ(Call("PlanHaber", {1, 14}), 614);

  // Neither the level nor the title pattern filters an exact code.
  EXPECT_EQ(LeerPlan({"430", "9", "Z*"}), Codes_({"430"}));
  // A code that is not there.
  EXPECT_EQ(LeerPlan({"4301"}), Codes_{});
}

TEST_F(ChartReaderTest, PatternsLevelsAndTitles) {
  struct Case {
    const char* what;
    json args;
    Codes_ codes;
  };
  const Case cases[] = {
      // Prefix walk: only codes beginning with 43, filtered by level; "?" (the default)
      // matches every one-character level.
      {"43* default level", {"43*"}, {"43", "430", "4300000001", "431", "439"}},
      {"43* level 3", {"43*", "3"}, {"430", "431", "439"}},
      {"43* level [23]", {"43*", "[23]"}, {"43", "430", "431", "439"}},
      // A title pattern walks the title order and takes the group accounts 4 and 43.
      {"43* titles A*", {"43*", "*", "A*"}, {"4", "43", "4300000001", "431"}},
      {"43* titles A*, level 3", {"43*", "3", "A*"}, {"431"}},
      // General walk in code order: codes shorter than the pattern are compared with as
      // many characters of it, so 43? takes 4, 43 and the three-character 43x.
      {"43?", {"43?"}, {"4", "43", "430", "431", "439"}},
      {"4?", {"4?"}, {"4", "43", "44"}},
      {"4[3-4]?", {"4[3-4]?"}, {"4"}},  // "4[" is no whole list: group 43 is not taken
      {"*", {"*"}, {"4", "43", "430", "4300000001", "431", "439", "44", "5", "572"}},
      {"*, level 1", {"*", "1"}, {"4", "5"}},
      // Lists of codes, in the order given; a blank after the comma is part of the code.
      {"430,431", {"430,431"}, {"430", "431"}},
      {"431,430", {"431,430"}, {"431", "430"}},
      {"430, 431", {"430, 431"}, {"430"}},
      {"43*,5", {"43*,5", "3"}, {"430", "431", "439", "5"}},
      // Nothing found.
      {"6*", {"6*"}, {}},
      {"unclosed list", {"43[0-1*"}, {}},
      // A title pattern that needs more characters than the field holds.
      {"long title", {"4*", "*", "A" + std::string(60, '?')}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LeerPlan(c.args), c.codes);
  }
}

TEST_F(ChartReaderTest, AccessorBoundsAndEmptyingTheList) {
  ASSERT_EQ(LeerPlan({"43*", "3"}).size(), 3u);
  EXPECT_EQ(Call("ContadorPlan"), 3);
  for (const json& index : {json(0), json(-1), json(4), json("x4")}) {
    SCOPED_TRACE(index.dump());
    const json r = Invoke("Plan", {index});
    if (index.is_string()) {
      EXPECT_TRUE(r.contains("error"));  // not a number: type mismatch, not a crash
    } else {
      EXPECT_EQ(r["result"]["value"], json({{"$object", nullptr}}));
    }
  }
  EXPECT_NE(Call("Plan", {3}), json({{"$object", nullptr}}));
  for (const json& mes : {json(15), json(-1), json(100)}) {
    SCOPED_TRACE(mes.dump());
    EXPECT_EQ(Call("PlanDebe", {1, mes}), 0);
    EXPECT_EQ(Call("PlanHaber", {1, mes}), 0);
  }
  EXPECT_EQ(Call("PlanDebe", {0, 1}), 0);
  EXPECT_EQ(Call("PlanDebe", {4, 1}), 0);
  EXPECT_EQ(Call("PlanDebe", {1, 0}), 500);

  // A client keeps the object it was handed after the list is replaced.
  const uint64_t kept = Call("Plan", {1})["$object"].get<uint64_t>();
  EXPECT_EQ(LeerPlan({"9*"}), Codes_{});
  EXPECT_EQ(Call("ContadorPlan"), 0);
  const json still = Request("invoke", {{"object", kept}, {"member", "Cuenta"}, {"args", json::array()}});
  EXPECT_EQ(still["result"]["value"], "430         ");
}

TEST_F(ChartReaderTest, LeerPlanExFillsOnlyTheCollections) {
  EXPECT_EQ(LeerPlanEx({1, "430"}), Codes_({"430"}));
  const json plan = Call("Plan", {1});
  const json& p = Props(plan);
  const std::vector<double> debe = Amounts(p["coldebe"]);
  ASSERT_EQ(debe.size(), 15u);
  EXPECT_EQ(debe[1], 501);
  EXPECT_EQ(Amounts(p["colhaber"]).at(14), 614);
  for (const char* named : {"DebeApertura", "DebeEnero", "DebeCierre", "HaberApertura", "HaberCierre"}) {
    EXPECT_EQ(p[named], 0) << named;
  }
  EXPECT_EQ(Call("PlanDebe", {1, 1}), 501);
}

TEST_F(ChartReaderTest, LeerPlanExRangesNeighboursAndPatterns) {
  const std::string padded439 = "439" + std::string(9, ' ');
  struct Case {
    const char* what;
    json args;
    Codes_ codes;
  };
  const Case cases[] = {
      // Range: 439 stored with blanks is greater than "439", so it is not taken, while the
      // bound at the field's full width takes it.
      {"range 430-439", {1, "430", kMissing, kMissing, "439"}, {"430", "4300000001", "431"}},
      {"range 430-439 padded", {1, "430", kMissing, kMissing, padded439}, {"430", "4300000001", "431", "439"}},
      {"range level 3", {1, "430", "3", kMissing, padded439}, {"430", "431", "439"}},
      {"range from a missing code", {1, "4305", kMissing, kMissing, "44"}, {"431", "439"}},
      {"range before the first code", {1, "0", kMissing, kMissing, "43"}, {"4"}},
      {"range beyond the last code", {1, "6", kMissing, kMissing, "9"}, {}},
      {"range with title (ignored)", {1, "430", kMissing, "Z*", "431"}, {"430", "4300000001"}},
      // Neighbours in code order.
      {"after 430", {1, "430", kMissing, kMissing, kMissing, 1}, {"4300000001"}},
      {"before 430", {1, "430", kMissing, kMissing, kMissing, 2}, {"43"}},
      {"after 430 as text", {1, "430", kMissing, kMissing, kMissing, "1"}, {"4300000001"}},
      {"after a missing code", {1, "4305", kMissing, kMissing, kMissing, 1}, {"431"}},
      {"after the last", {1, "572", kMissing, kMissing, kMissing, 1}, {}},
      {"before the first", {1, "4", kMissing, kMissing, kMissing, 2}, {}},
      {"neighbour 3 is ignored", {1, "430", kMissing, kMissing, kMissing, 3}, {"430"}},
      {"neighbour then range", {1, "430", kMissing, kMissing, "439", 1}, {"4300000001", "431"}},
      // Patterns against the stored code: "*" absorbs the trailing blanks, "?" does not.
      {"43*", {1, "43*"}, {"43", "430", "4300000001", "431", "439"}},
      {"43?", {1, "43?"}, {}},
      {"43########?? (full width)", {1, "43########??"}, {"4300000001"}},
      {"43* level 3", {1, "43*", "3"}, {"430", "431", "439"}},
      {"4* title A* (title order)", {1, "4*", kMissing, "A*"}, {"44", "4", "43", "4300000001", "431"}},
      {"4* empty title given", {1, "4*", kMissing, ""}, {}},
      {"unclosed list", {1, "4[3*"}, {}},
      // Only the four chart files.
      {"file 2", {2, "430"}, {}},
      {"file 7", {7, "430"}, {}},
      {"file 0", {0, "*"}, {}},
      {"file 11", {11, "*"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LeerPlanEx(c.args), c.codes);
  }
  // After an empty neighbour step the next call works normally.
  EXPECT_EQ(LeerPlanEx({1, "572", kMissing, kMissing, kMissing, 1}), Codes_{});
  EXPECT_EQ(LeerPlanEx({1, "5"}), Codes_({"5"}));
}

TEST_F(ChartReaderTest, LeerPlanExOnBudgetsCostCentresAndTheAlternativeChart) {
  std::array<double, 12> months{};
  for (size_t k = 0; k < 12; ++k) months[k] = 10 * static_cast<double>(k + 1);
  Insert(6, {testing::BudgetRecord("430", "Presupuesto clientes", "3", months),
             testing::BudgetRecord("600", "Compras", "3", {})});
  InsertAccounts(8, {{"CC1", "Centro uno", "1", Periods(1), Periods(2)},
                     {"CC2", "Centro dos", "1", {}, {}}});
  InsertAccounts(9, {{"A100", "Alterna", "1", Periods(3), Periods(4)}});

  EXPECT_EQ(LeerPlanEx({6, "430"}), Codes_({"430"}));
  const json budget = Call("Plan", {1});
  const json& b = Props(budget);
  EXPECT_EQ(Amounts(b["coldebe"]),
            std::vector<double>({0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 0, 0}));
  EXPECT_EQ(Amounts(b["colhaber"]), std::vector<double>{});
  for (int mes = 0; mes <= 14; ++mes) EXPECT_EQ(Call("PlanHaber", {1, mes}), 0) << mes;
  EXPECT_EQ(Call("PlanDebe", {1, 12}), 120);
  // Budgets are not filtered by level in a range.
  EXPECT_EQ(LeerPlanEx({6, "0", "9", kMissing, "9"}), Codes_({"430", "600"}));

  EXPECT_EQ(LeerPlanEx({8, "CC*"}), Codes_({"CC1", "CC2"}));
  EXPECT_EQ(Amounts(Props(Call("Plan", {1}))["colhaber"]).at(0), 2);
  EXPECT_EQ(LeerPlanEx({9, "A100"}), Codes_({"A100"}));
  EXPECT_EQ(Call("PlanDebe", {1, 14}), 17);
}

TEST_F(ChartReaderTest, WithoutACompanyTheGuardRaisesAndTheListStays) {
  ASSERT_EQ(LeerPlan({"430"}).size(), 1u);
  Call("CerrarEmpresa");
  CallError("LeerPlan", {"4*"}, kGuardNumber);
  CallError("LeerPlanEx", {1, "4*"}, kGuardNumber);
  EXPECT_EQ(Call("ContadorPlan"), 1);
  EXPECT_EQ(Props(Call("Plan", {1}))["Cuenta"], "430         ");
}

TEST_F(ChartReaderTest, ByRefArgumentsComeBackUnchanged) {
  const json r = Invoke("LeerPlanEx", {1, "430", "3", "C*", "439", 1});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["byref"]["FI"], 1);
  EXPECT_EQ(r["result"]["byref"]["Cuenta"], "430");
}

}  // namespace
}  // namespace qv
