// Annulment and accounts through `qvole57 serve`, as a client meets them: entries posted
// (one in a foreign currency), annulled, read, annulled and posted again; lines removed by
// record and by reference; accounts created under a prefix and removed. After every step
// every total is where it was and `qvole57 check` (indexes, and every total against its
// lines) finds the company clean.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/served_fixture.h"
#include "qvole57/client.hpp"
#include "tools/tools_test_support.h"

namespace qv::testing {
namespace {

using qvole57::named;
using qvole57::Value;

constexpr const char* kDate = "15/03/24";

// Every account's thirty totals by name, by code (trailing blanks dropped).
using Totals = std::map<std::string, std::map<std::string, double>>;

struct Line {
  std::string cuenta;
  int tipo;
  double importe;
  std::string referencia;
};

class AnnulMembersTest : public ServedTest {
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

  // Posts one entry on `fecha` (kDate unless given; empty: no date) under the next
  // number; returns the number.
  std::string Post(const std::vector<Line>& lines, bool invoice = false, bool analytic = false,
                   const std::string& fecha = kDate) {
    enlace_.let("Fecha", fecha);
    enlace_.let("Número", "");
    for (const Line& l : lines) {
      enlace_.call("AñadirApunte", l.cuenta, "LINEA " + l.cuenta, l.tipo, l.importe, "1",
                   named("Referencia", l.referencia));
    }
    if (invoice) {
      enlace_.call("AñadirIVA", "43000001", "47700000", "F-77", kDate, "1", "A", 100.0, 121.0);
      enlace_.call("AñadirCartera", "15/04/24", "43000001", "CARTERA", "VTO 1", 121.0);
    }
    if (analytic) enlace_.call("AñadirAnalitica", "62900000", "1105", "REPARTO", 1, 50.0, "1");
    EXPECT_EQ(enlace_.call("GrabarAsiento").as_long(), 0);
    return enlace_.get("Número").as_string();
  }

  Totals ReadTotals() {
    enlace_.call("LeerPlan", "*");
    Totals t;
    const int64_t count = enlace_.get("ContadorPlan").as_long();
    for (int64_t i = 1; i <= count; ++i) {
      const Value p = enlace_.call("Plan", i);
      std::string code = p.prop("Cuenta").as_string();
      code.erase(code.find_last_not_of(' ') + 1);
      std::map<std::string, double>& v = t[code];
      for (const std::string& name : p.prop_names()) {
        if (name.rfind("Debe", 0) == 0 || name.rfind("Haber", 0) == 0) {
          v[name] = p.prop(name).as_double();
        }
      }
    }
    return t;
  }

  // Accounts missing from one side count as all zero (parents stay, emptied).
  void ExpectTotals(const Totals& want, const Totals& got) {
    Totals all = want;
    for (const auto& [code, v] : got) all[code];
    for (const auto& [code, unused] : all) {
      std::map<std::string, double> w = want.count(code) ? want.at(code) : std::map<std::string, double>{};
      std::map<std::string, double> g = got.count(code) ? got.at(code) : std::map<std::string, double>{};
      for (const auto& [name, value] : w) g.emplace(name, 0.0);
      for (const auto& [name, value] : g) {
        EXPECT_NEAR(value, w.count(name) ? w.at(name) : 0.0, 1e-9) << code << " " << name;
      }
    }
  }

  void ExpectClean() {
    const ToolRun run = RunTool({"check", header_});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
  }

  // The current entry as LeerAsiento gives it: one text per line, VAT and portfolio item.
  std::vector<std::string> ReadEntry(const std::string& number, const std::string& fecha = kDate) {
    enlace_.let("Fecha", fecha);
    enlace_.let("Número", number);
    enlace_.call("LeerAsiento");
    std::vector<std::string> out;
    for (int64_t i = 1; i <= enlace_.get("ContadorApuntes").as_long(); ++i) {
      const Value a = enlace_.call("Apunte", i);
      out.push_back(a.prop("Cuenta").as_string() + "|" + a.prop("Tipo").as_string() + "|" +
                    a.prop("Importe").as_string() + "|" + a.prop("Referencia").as_string());
    }
    for (int64_t i = 1; i <= enlace_.get("ContadorIva").as_long(); ++i) {
      const Value v = enlace_.call("IVA", i);
      out.push_back("IVA " + v.prop("Factura").as_string() + "|" + v.prop("Base").as_string() +
                    "|" + v.prop("Total").as_string());
    }
    for (int64_t i = 1; i <= enlace_.get("ContadorCartera").as_long(); ++i) {
      out.push_back("CARTERA " + enlace_.call("Cartera", i).prop("Importe").as_string());
    }
    return out;
  }

  // The record numbers of an account's journal lines.
  std::vector<int32_t> Records(const std::string& cuenta) {
    enlace_.call("LeerExtracto", cuenta);
    std::vector<int32_t> out;
    for (int64_t i = 1; i <= enlace_.get("ContadorExtracto").as_long(); ++i) {
      out.push_back(static_cast<int32_t>(enlace_.call("Extracto", i).prop("Registro").as_long()));
    }
    return out;
  }

  std::unique_ptr<qvole57::Client> client_;
  qvole57::Dispatch enlace_;
  std::string header_;
};

const std::vector<Line> kInvoice = {
    {"43000001", 1, 121, "F-77"}, {"70000000", 2, 100, "F-77"}, {"47700000", 2, 21, "F-77"}};

TEST_F(AnnulMembersTest, AnnulReadAndRewriteEntriesKeepEveryTotal) {
  Value level = -6;
  EXPECT_TRUE(enlace_.call("CrearCuenta", "62900000", "OTROS GASTOS", qvole57::ref(level)).as_bool());
  EXPECT_EQ(level.as_string(), "0");
  const std::string expense =
      Post({{"62900000", 1, 50, "G-1"}, {"57200000", 2, 50, "G-1"}}, false, true);
  const Totals base = ReadTotals();
  ExpectClean();

  // An invoice in a foreign currency: its totals are company-currency amounts.
  enlace_.let("Moneda", "USD");
  enlace_.let("CambioMoneda", 0.93);
  const std::string invoice = Post(kInvoice, true);
  enlace_.let("Moneda", "");
  const Totals with_invoice = ReadTotals();
  ASSERT_TRUE(with_invoice.count("43000001"));
  EXPECT_NEAR(with_invoice.at("43000001").at("DebeMarzo"), 112.53, 1e-9);  // 121 * 0.93
  const std::vector<std::string> stored = ReadEntry(invoice);
  ASSERT_EQ(stored.size(), 5u);

  // Bad input changes nothing: no such entry, the number without its leading zeros.
  EXPECT_EQ(enlace_.call("AnularAsiento", kDate, "999999").as_long(), 0);
  EXPECT_EQ(enlace_.call("AnularAsiento", kDate, std::to_string(std::stoi(invoice))).as_long(), 0);
  ExpectTotals(with_invoice, ReadTotals());

  // Read, annul, post again: the same entry, the same totals.
  ReadEntry(invoice);
  EXPECT_EQ(enlace_.call("AnularAsiento", kDate, invoice).as_long(), 0);
  ExpectTotals(base, ReadTotals());
  ExpectClean();
  EXPECT_EQ(enlace_.call("GrabarAsiento").as_long(), 0);
  ExpectTotals(with_invoice, ReadTotals());
  EXPECT_EQ(ReadEntry(invoice), stored);
  ExpectClean();

  // Annul both entries: every total is back where the company started.
  EXPECT_EQ(enlace_.call("AnularAsiento", kDate, invoice).as_long(), 0);
  EXPECT_EQ(enlace_.call("AnularAsiento", kDate, expense).as_long(), 0);
  ExpectTotals({}, ReadTotals());
  EXPECT_TRUE(ReadEntry(invoice).empty());
  ExpectClean();
}

TEST_F(AnnulMembersTest, LinesByRecordAndByReference) {
  const Totals before = ReadTotals();
  Post({{"43000001", 1, 80, "PAR"}, {"70000000", 2, 80, "PAR"}, {"43000002", 1, 30, "SOLO"},
        {"70000000", 2, 30, "OTRA"}});
  EXPECT_TRUE(enlace_.call("AnularApuntePorReferencia", "PAR").as_bool());
  EXPECT_FALSE(enlace_.call("AnularApuntePorReferencia", "SOLO").as_bool());
  EXPECT_FALSE(enlace_.call("AnularApuntePorReferencia", "   ").as_bool());
  ExpectClean();

  const std::vector<int32_t> records = Records("70000000");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(enlace_.call("AnularApuntePorRegistro", 999999).as_bool());
  EXPECT_FALSE(enlace_.call("AnularApuntePorRegistro", 1).as_bool());  // annulled already
  EXPECT_FALSE(enlace_.call("AnularApuntePorRegistro", 0).as_bool());
  EXPECT_TRUE(enlace_.call("AnularApuntePorRegistro", records[0], true).as_bool());
  EXPECT_TRUE(Records("70000000").empty());
  ExpectTotals(before, ReadTotals());
  ExpectClean();
}

// An entry posted without a date (the opening period) is annulled by its reference with
// its VAT and portfolio rows, with or without the VAT step; the dated invoice beside it,
// of the same invoice number, keeps every row and total.
TEST_F(AnnulMembersTest, AnUndatedEntryIsAnnulledByReferenceAndNothingElse) {
  const std::string dated = Post(kInvoice, true);
  const Totals with_dated = ReadTotals();
  const std::vector<std::string> dated_entry = ReadEntry(dated);
  ASSERT_EQ(dated_entry.size(), 5u);

  for (const bool incluir_iva : {true, false}) {
    SCOPED_TRACE(incluir_iva ? "IncluirIva" : "without IncluirIva");
    const std::string undated = Post({{"43000002", 1, 121, "SIN-FECHA"},
                                      {"70000000", 2, 100, "SIN-FECHA"},
                                      {"47700000", 2, 21, "SIN-FECHA"}},
                                     true, false, "");
    enlace_.call("LeerPlan", "43000002");
    ASSERT_EQ(enlace_.get("ContadorPlan").as_long(), 1);
    EXPECT_EQ(enlace_.call("Plan", 1).prop("DebeApertura").as_double(), 121);
    ASSERT_EQ(ReadEntry(undated, "").size(), 5u);

    EXPECT_TRUE(
        enlace_.call("AnularApuntePorReferencia", "SIN-FECHA", incluir_iva).as_bool());
    // Without the VAT step the VAT row stays, as for a dated entry.
    const std::vector<std::string> left = ReadEntry(undated, "");
    if (incluir_iva) {
      EXPECT_TRUE(left.empty()) << left.size() << " rows left, first: " << left.front();
    } else {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].rfind("IVA F-77 ", 0), 0u) << left[0];
    }
    ExpectTotals(with_dated, ReadTotals());
    EXPECT_EQ(ReadEntry(dated), dated_entry);
    ExpectClean();
  }
}

TEST_F(AnnulMembersTest, AccountsCreatedUnderAPrefixAndRemoved) {
  Value cuenta = "4300*";
  EXPECT_TRUE(enlace_.call("CrearCuenta", qvole57::ref(cuenta), "PRIMERO").as_bool());
  EXPECT_EQ(cuenta.as_string(), "4300000001");
  EXPECT_TRUE(enlace_.call("CrearCuenta", "4307", "SIETE").as_bool());
  cuenta = "430*";
  EXPECT_TRUE(enlace_.call("CrearCuenta", qvole57::ref(cuenta), "OCHO").as_bool());
  EXPECT_EQ(cuenta.as_string(), "4308");
  EXPECT_FALSE(enlace_.call("CrearCuenta", "4308", "OTRO", "3").as_bool());
  EXPECT_TRUE(enlace_.call("CrearCuenta", "4308", "OCHO BIS", true).as_bool());
  enlace_.call("LeerPlan", "4308");
  std::string title = enlace_.call("Plan", 1).prop("Titulo").as_string();
  EXPECT_EQ(title.substr(0, 8), "OCHO BIS");
  EXPECT_TRUE(enlace_.call("CrearAnalitica", "1105", "TALLER", -6).as_bool());
  EXPECT_TRUE(enlace_.call("CrearAlterna", "7000", "VENTAS").as_bool());

  EXPECT_TRUE(enlace_.call("CrearDatos", "4308", "CLIENTE OCHO S.L.", "B0000000", "", "", "",
                           "", "", 0.0, "", "", 0.0, "", "")
                  .as_bool());
  EXPECT_TRUE(enlace_.call("AnularCuenta", "4308").as_bool());
  EXPECT_TRUE(enlace_.call("AnularCuenta", "4307").as_bool());
  EXPECT_FALSE(enlace_.call("AnularCuenta", "4307").as_bool());
  enlace_.call("LeerDatos", "4308");
  EXPECT_EQ(enlace_.get("ContadorDatos").as_long(), 0);
  enlace_.call("LeerPlan", "4308");
  EXPECT_EQ(enlace_.get("ContadorPlan").as_long(), 0);
  ExpectClean();
}

}  // namespace
}  // namespace qv::testing
