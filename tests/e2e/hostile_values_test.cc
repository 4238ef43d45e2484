// Values a client may send that must neither widen what a member acts on nor damage the
// books, through `qvole57 serve`: portfolio criteria that look like filter operators or
// joiners, texts holding a NUL, amounts whose totals would not be finite, and codes or
// entry numbers longer than their fields. After each refusal every row and total is where
// it was and `qvole57 check` finds the company clean.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/served_fixture.h"
#include "qvole57/client.hpp"
#include "tools/tools_test_support.h"

namespace qv::testing {
namespace {

using qvole57::Value;

constexpr const char* kDate = "15/03/24";
constexpr int32_t kInvalidArgument = 5;

class HostileValuesTest : public ServedTest {
 protected:
  void SetUp() override {
    ServedTest::SetUp();
    if (HasFatalFailure()) return;
    client_ = std::make_unique<qvole57::Client>(socket_);
    enlace_ = client_->create();
    header_ = enlace_.call("CrearEmpresa", "EMP").as_string();
    enlace_.call("AbrirEmpresa", "EMP");
  }

  void TearDown() override {
    enlace_ = qvole57::Dispatch();
    client_.reset();
    ServedTest::TearDown();
  }

  // Posts an invoice of 121 to `cuenta` with one portfolio item; returns its number.
  std::string PostInvoice(const std::string& cuenta) {
    enlace_.let("Fecha", kDate);
    enlace_.let("Número", "");
    enlace_.call("AñadirApunte", cuenta, "FACTURA", 1, 121.0, "1");
    enlace_.call("AñadirApunte", "70000000", "FACTURA", 2, 121.0, "1");
    enlace_.call("AñadirCartera", "15/04/24", cuenta, "BANCO", "VTO", 121.0);
    EXPECT_EQ(enlace_.call("GrabarAsiento").as_long(), 0);
    return enlace_.get("Número").as_string();
  }

  // The portfolio as "account|mark" texts, in the table's order.
  std::vector<std::string> Portfolio() {
    const Value items = enlace_.call("LeerCartera");
    std::vector<std::string> out;
    for (size_t i = 1; i <= items.count(); ++i) {
      const Value item = items.item(static_cast<int64_t>(i));
      std::string cuenta = item.prop("Cuenta").as_string();
      cuenta.erase(cuenta.find_last_not_of(' ') + 1);
      out.push_back(cuenta + "|" + item.prop("Marca").as_string());
    }
    return out;
  }

  // Every account with its debit and credit totals of March, and the journal's lines.
  std::string Books() {
    std::string out;
    enlace_.call("LeerPlan", "*");
    for (int64_t i = 1; i <= enlace_.get("ContadorPlan").as_long(); ++i) {
      const Value p = enlace_.call("Plan", i);
      out += p.prop("Cuenta").as_string() + "|" + p.prop("Titulo").as_string() + "|" +
             p.prop("DebeMarzo").as_string() + "|" + p.prop("HaberMarzo").as_string() + "\n";
    }
    for (const char* cuenta : {"43000001", "70000000"}) {
      enlace_.call("LeerExtracto", cuenta);
      out += std::string("lines ") + cuenta + " " +
             std::to_string(enlace_.get("ContadorExtracto").as_long()) + "\n";
    }
    return out;
  }

  void ExpectClean() {
    const ToolRun run = RunTool({"check", header_});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
  }

  std::unique_ptr<qvole57::Client> client_;
  qvole57::Dispatch enlace_;
  std::string header_;
};

// Criteria are literals of their columns: none of these names a row, so no row is
// marked or removed.
TEST_F(HostileValuesTest, PortfolioCriteriaNeverWidenTheSelection) {
  PostInvoice("43000001");
  PostInvoice("43000002");
  const std::vector<std::string> before = Portfolio();
  ASSERT_EQ(before.size(), 2u);
  struct Case {
    std::string cartera, cuenta, asiento;
  } cases[] = {
      {"", ">0", ""},       {"", ">000000", ""}, {"", ">A", ""},
      {"", "<ZZZ", ""},     {"", "=>0", ""},     {"", "=<99999999", ""},
      {">A", "", ""},       {"<ZZZ", "", ""},    {"", "", ">0"},
      {"", "", "=<9"},      {"\"BANCO\"", "", ""}, {"'BANCO'", "", ""},
      {"", "43000001 and CUENTA=>0", ""},        {"BANCO AND CARTERA/BANCO=>A", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cartera + "|" + c.cuenta + "|" + c.asiento);
    EXPECT_EQ(enlace_.call("LeerCartera", c.cartera, "", "", c.cuenta, c.asiento).count(), 0u);
    enlace_.call("MarcarCartera", "X", c.cartera, "", "", c.cuenta, c.asiento);
    enlace_.call("AnularCartera", c.cartera, "", "", c.cuenta, c.asiento);
    EXPECT_EQ(Portfolio(), before);
  }
  // A plain criterion still selects its rows.
  enlace_.call("AnularCartera", "", "", "", "43000001");
  EXPECT_EQ(Portfolio(), std::vector<std::string>{before[1]});
  ExpectClean();
}

// Each write is refused with error 5 and leaves the books as they were.
TEST_F(HostileValuesTest, ValuesThatWouldDamageTheBooksAreRefused) {
  const std::string number = PostInvoice("43000001");
  const std::string nul("A\0B", 3);
  const std::string books = Books();
  const std::vector<std::string> portfolio = Portfolio();
  struct Case {
    const char* what;
    std::function<void()> act;
  } cases[] = {
      {"NUL in a line's description",
       [&] {
         enlace_.let("Fecha", kDate);
         enlace_.let("Número", "");
         enlace_.call("AñadirApunte", "43000001", "DESC" + nul, 1, 10.0, "1");
         enlace_.call("GrabarAsiento");
       }},
      {"NUL in an invoice number",
       [&] {
         enlace_.let("Fecha", kDate);
         enlace_.let("Número", "");
         enlace_.call("AñadirApunte", "43000001", "FACTURA", 1, 121.0, "1");
         enlace_.call("AñadirIVA", "43000001", "47700000", "F" + nul, kDate, "1", "A", 100.0, 121.0);
         enlace_.call("GrabarAsiento");
       }},
      {"two huge lines to one account",
       [&] {
         enlace_.let("Fecha", kDate);
         enlace_.let("Número", "");
         enlace_.call("AñadirApunte", "43000001", "UNO", 1, 1.7e308, "1");
         enlace_.call("AñadirApunte", "43000001", "DOS", 1, 1.7e308, "1");
         enlace_.call("GrabarAsiento");
       }},
      {"NUL in an account title",
       [&] {
         Value level = -1;
         enlace_.call("CrearCuenta", "43000001", "CLIENTE" + nul, qvole57::ref(level));
       }},
      {"NUL in a new account's code",
       [&] {
         Value level = 0;
         enlace_.call("CrearCuenta", "4300" + nul, "NUEVA", qvole57::ref(level));
       }},
      {"entry number longer than its field",
       [&] { enlace_.call("AnularAsiento", kDate, number + "1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh object: a refused entry stays in its object's lists.
    enlace_ = client_->create();
    enlace_.call("AbrirEmpresa", "EMP");
    EXPECT_EQ(ErrorOf(c.act).number(), kInvalidArgument);
    EXPECT_EQ(Books(), books);
    EXPECT_EQ(Portfolio(), portfolio);
  }
  ExpectClean();
}

// Budgets, document links, customer data and cost-centre totals are guarded the same way:
// each write is refused with error 5 and changes nothing.
TEST_F(HostileValuesTest, BudgetsLinksCustomerDataAndCostCentresAreGuardedToo) {
  Value level = -6;  // an analytic account
  ASSERT_TRUE(
      enlace_.call("CrearCuenta", "62900000", "OTROS GASTOS", qvole57::ref(level)).as_bool());
  ASSERT_TRUE(enlace_.call("CrearPresupuesto", "43000001", "CLIENTES").as_bool());
  const std::string number = PostInvoice("43000001");
  // An expense whose analytic line takes its cost centre's totals to the largest doubles.
  const auto post_expense = [&] {
    enlace_.let("Fecha", kDate);
    enlace_.let("Número", "");
    enlace_.call("AñadirApunte", "62900000", "GASTO", 1, 10.0, "1");
    enlace_.call("AñadirApunte", "57200000", "GASTO", 2, 10.0, "1");
    enlace_.call("AñadirAnalitica", "62900000", "1105", "REPARTO", 1, 1.7e308, "1");
    return enlace_.call("GrabarAsiento").as_long();
  };
  ASSERT_EQ(post_expense(), 0);
  const std::string nul("A\0B", 3);
  const std::string books = Books();
  struct Case {
    const char* what;
    std::function<void()> act;
  } cases[] = {
      {"NUL in a budget's title", [&] { enlace_.call("CrearPresupuesto", "43000001", "C" + nul); }},
      {"NUL in a budget's account",
       [&] { enlace_.call("ModificarPresupuesto", "4300" + nul, 1, 5.0); }},
      {"NUL in a document link", [&] { enlace_.let("GUID", number, "{" + nul + "}"); }},
      {"NUL in a linked entry", [&] { enlace_.let("GUID", number + nul, "{0A1B}"); }},
      {"NUL in customer data",
       [&] {
         enlace_.call("CrearDatos", "43000001", "CLIENTE", "B" + nul, "", "", "", "", "", 0.0,
                      "", "", 0.0, "", "");
       }},
      {"a cost centre's total made infinite", [&] { post_expense(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    enlace_ = client_->create();
    enlace_.call("AbrirEmpresa", "EMP");
    EXPECT_EQ(ErrorOf(c.act).number(), kInvalidArgument);
    EXPECT_EQ(Books(), books);
  }
  EXPECT_EQ(enlace_.get("GUID", number).as_string(), "");
  enlace_.call("LeerDatos", "43000001");
  EXPECT_EQ(enlace_.get("ContadorDatos").as_long(), 0);
  ExpectClean();
}

}  // namespace
}  // namespace qv::testing
