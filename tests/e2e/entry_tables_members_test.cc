// The entry and side-table members through `qvole57 serve`, as a client meets them: the
// entry builder, Fecha and Número, LeerAsiento and the journal walk, the portfolio,
// budgets and document links. Rows the server reads are written beside it by this test
// process through the table engine, as another program sharing the data directory does.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/served_fixture.h"
#include "tableengine/table_engine.h"
#include "qvole57/client.hpp"
#include "state/process_state.h"
#include "tables/table_path.h"

namespace qv::testing {
namespace {

using qvole57::Value;

// ErrorOf(...).number() is compared with these. The first two are 0x80040000 plus 50006 and plus
// 50003; the rest are small positive numbers.
constexpr int32_t kNoCompanyOpen = -2147171498;  // 0x8004C356
constexpr int32_t kDateFormat = -2147171501;     // 0x8004C353
constexpr int32_t kTypeMismatch = 13;
constexpr int32_t kOverflow = 6;
constexpr int64_t kPresupuestos = 6;

// Text fields come back at their full width, so an expected "700" must be filled to 12 characters
// before comparing. A text longer than width would be cut.
std::string Pad(std::string text, size_t width) {
  text.resize(width, ' ');
  return text;
}

// Holds one client and one object per test. Tests that need stored rows call OpenCompany first,
// then write with AddRows, then read through enlace_.
class EntryTablesMembersTest : public ServedTest {
 protected:
  void SetUp() override {
    ServedTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check a
    // client would be made with no server ready.
    if (HasFatalFailure()) return;
    client_ = std::make_unique<qvole57::Client>(socket_);
    enlace_ = client_->create();
  }

  void TearDown() override {
    // The object is let go before the client that created it, and the process-wide state is
    // cleared so that no company setting reaches the next test.
    enlace_ = qvole57::Dispatch();
    client_.reset();
    ResetProcessState();
    ServedTest::TearDown();
  }

  // Creates and opens a company; a framed call makes the server create its data files.
  // This process then knows where its tables are.
  void OpenCompany() {
    const std::string path = enlace_.call("CrearEmpresa", "EMP").as_string();
    enlace_.call("AbrirEmpresa", path);
    enlace_.call("LeerPlan", "4*");
    // Clears what an earlier call left before the fields that AddRows depends on are filled in.
    ResetProcessState();
    // Keeps the final slash: "/d/EMP.QVT" gives "/d/".
    Process().Company.DataDirectory = path.substr(0, path.rfind('/') + 1);
    Process().Company.CompanyNumber = "01";
    Process().CurrentDirectory = Setting("DIRECTORY");
    // The empty test comes first because back() on an empty string is undefined; a missing setting
    // thus stays empty and does not turn into "/".
    if (!Process().CurrentDirectory.empty() && Process().CurrentDirectory.back() != '/') {
      Process().CurrentDirectory += '/';
    }
  }

  std::string Setting(const std::string& name) {
    const std::string text = SlurpFile(env_.user_ini());
    // The leading newline ties the name to the start of a line, so a longer name that ends the
    // same way does not match. A setting on the very first line would not be found.
    const std::string key = "\n" + name + "=";
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    // On a last line without a line break the search gives npos, and the oversized length makes
    // substr take the rest of the text.
    return text.substr(at, text.find_first_of("\r\n", at) - at);
  }

  struct Cell {
    int column;
    TableValue value;
  };
  // Adds rows to one of the company's tables.
  static void AddRows(const char* base, const std::vector<std::vector<Cell>>& rows) {
    // The path comes from Process().Company, so OpenCompany must have run before.
    TableEngine t(Process().Company);
    t.Open(CompanyTablePath(Process().Company, base));
    for (const auto& row : rows) {
      t.AddNew();
      for (const Cell& c : row) t.SetValue(c.column, 0, c.value);
      t.Update();
    }
    t.Close();
  }
  static Cell Text(int column, std::string text) { return {column, TableValue::Text(std::move(text))}; }
  static Cell Number(int column, double n) { return {column, TableValue::Number(n)}; }

  // Columns 2 and 3 take account then entry number, the reverse of the parameters. The amount is
  // stored as given, so the caller passes a credit (tipo "2") as negative.
  static std::vector<Cell> JournalLine(const char* fecha, const char* asiento, const char* cuenta,
                                       const char* tipo, double importe) {
    return {Text(1, fecha),   Text(2, cuenta), Text(3, asiento), Text(4, "Linea"),
            Text(5, tipo),    Number(6, importe), Text(7, "0"), Text(8, "1"),
            Text(14, "000")};
  }
  // Two dates are stored: the due date in column 1 and the entry's own date in column 8. The
  // amount is fixed at 50, which the Portfolio test expects.
  static std::vector<Cell> DueItem(const char* due, const char* cuenta, const char* cartera,
                                   const char* fecha, const char* asiento) {
    return {Text(1, due),   Text(2, cuenta), Text(4, "Recibo"), Text(5, cartera),
            Number(6, 50),  Text(8, fecha),  Text(9, asiento)};
  }

  std::pair<std::string, std::string> Current() {
    return {enlace_.get("Fecha").as_string(), enlace_.get("Número").as_string()};
  }
  int64_t Count(const char* counter) { return enlace_.get(counter).as_long(); }

  std::unique_ptr<qvole57::Client> client_;
  qvole57::Dispatch enlace_;
};

TEST_F(EntryTablesMembersTest, EveryMemberOnACompanyNeedsItOpen) {
  struct Case {
    const char* member;
    std::vector<Value> args;
    bool let;
  };
  const std::vector<Case> cases = {
      {"LeerAsiento", {}, false},          {"LeerPrimerAsiento", {}, false},
      {"LeerProximoAsiento", {}, false},   {"Fecha", {"10/01/24"}, true},
      {"Número", {""}, true},               {"LeerCartera", {}, false},
      {"MarcarCartera", {"X"}, false},     {"AnularCartera", {}, false},
      {"CrearPresupuesto", {"430", "Clientes"}, false},
      {"ModificarPresupuesto", {"430", 1, 5.0}, false},
      {"GetFechas", {"000001"}, false},    {"GetAsientos", {"{G}"}, false},
      {"GUID", {"000001", "{G}"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    // Property writes and method calls are different kinds of invocation, even under one member
    // name.
    const auto kind = c.let ? qvole57::Dispatch::Kind::kLet : qvole57::Dispatch::Kind::kMethod;
    EXPECT_EQ(ErrorOf([&] { enlace_.invoke(c.member, kind, c.args); }).number(), kNoCompanyOpen);
  }
  // The entry builder needs no company.
  enlace_.call("AñadirApunte", "430", "Linea", 1, 100.0, "1");
  EXPECT_EQ(Count("ContadorApuntes"), 1);
}

TEST_F(EntryTablesMembersTest, BuildingReadingAndWalkingEntries) {
  OpenCompany();
  // Entry 000001 has two lines that add up to zero, and 000002 has a single line on a later date,
  // so the walk has two stops with different line counts.
  AddRows("EXTRA", {JournalLine("10/01/24", "000001", "430", "1", 121),
                    JournalLine("10/01/24", "000001", "700", "2", -121),
                    JournalLine("15/01/24", "000002", "572", "1", 5)});

  // The builder: the object handed out is the line in the list.
  qvole57::Dispatch line =
      enlace_.call("AñadirApunte", "430", "Factura", 1, 100.0, "1", 12.5).dispatch();
  // Halves round to the even neighbour: 12.5 becomes 12 here, and "13.5" becomes 14 below.
  EXPECT_EQ(line.get("Punteo").as_long(), 12);
  line.let("Importe", 250.0);
  EXPECT_EQ(enlace_.call("Apunte", 1).prop("Importe").as_double(), 250);
  enlace_.call("AñadirIVA", "430", "477", "F-1", "10/01/24", "21", "", 100.0, 121.0, "13.5");
  EXPECT_EQ(enlace_.call("IVA", 1).prop("Prorata").as_long(), 14);
  // Text that is no number is a type mismatch, while "300" below converts but does not fit its
  // field, which is an overflow.
  EXPECT_EQ(ErrorOf([&] {
              enlace_.call("AñadirApunte", "430", "x", 1, 1.0, "1", "abc");
            }).number(),
            kTypeMismatch);
  EXPECT_EQ(ErrorOf([&] {
              enlace_.call("AñadirIVA", "430", "477", "F", "", "21", "", 1.0, 1.0, "300");
            }).number(),
            kOverflow);
  EXPECT_TRUE(enlace_.call("Apunte", 9).is_nothing());

  // Fecha and Número.
  enlace_.let("Fecha", "31/12/05");
  // Set as day/month/year, read back as yymmdd, a form whose text order is date order within a
  // century.
  EXPECT_EQ(enlace_.get("Fecha").as_string(), "051231");
  // The day needs two digits; a refused date leaves the earlier one in place.
  EXPECT_EQ(ErrorOf([&] { enlace_.let("Fecha", "1/12/05"); }).number(), kDateFormat);
  EXPECT_EQ(enlace_.get("Fecha").as_string(), "051231");
  enlace_.let("Número", "");
  EXPECT_EQ(enlace_.get("Número").as_string(), "000002");  // a new company's counter is 000001

  // LeerAsiento with the date and number of a stored entry, then the walk.
  enlace_.let("Fecha", "10/01/24");
  enlace_.let("Número", "000001");
  enlace_.call("LeerAsiento");
  // Reading replaces the lists: the line and the IVA row built above are gone, otherwise the
  // counts would be at least 3 and 1.
  ASSERT_EQ(Count("ContadorApuntes"), 2);
  EXPECT_EQ(Count("ContadorIva"), 0);
  Value credit = enlace_.call("Apunte", 2);
  EXPECT_EQ(credit.prop("Cuenta").as_string(), Pad("700", 12));
  EXPECT_EQ(credit.prop("Tipo").as_long(), 2);
  EXPECT_EQ(credit.prop("Importe").as_double(), -121);

  enlace_.call("LeerProximoAsiento");
  EXPECT_EQ(Current(), std::make_pair(std::string("240115"), std::string("000002")));
  EXPECT_EQ(Count("ContadorApuntes"), 1);
  enlace_.call("LeerProximoAsiento");  // past the last: lists emptied, entry kept
  EXPECT_EQ(Current(), std::make_pair(std::string("240115"), std::string("000002")));
  EXPECT_EQ(Count("ContadorApuntes"), 0);
  enlace_.call("LeerPrimerAsiento");
  EXPECT_EQ(Current(), std::make_pair(std::string("240110"), std::string("000001")));
  enlace_.call("LeerUltimoAsiento");
  enlace_.call("LeerAnteriorAsiento");
  EXPECT_EQ(Current(), std::make_pair(std::string("240110"), std::string("000001")));
  EXPECT_EQ(Count("ContadorApuntes"), 2);

  // The dates of an entry number, from the journal table.
  Value fechas = enlace_.call("GetFechas", "000001");
  // Both lines of the entry carry the same date, which is returned once.
  ASSERT_EQ(fechas.count(), 1u);
  EXPECT_EQ(fechas.item(1).as_string(), "10/01/24");
}

TEST_F(EntryTablesMembersTest, Portfolio) {
  OpenCompany();
  AddRows("EFECT", {DueItem("10/02/24", "430", "BANCO", "10/01/24", "000001"),
                    DueItem("10/03/24", "430", "CAJA", "10/01/24", "000001"),
                    DueItem("10/04/24", "431", "BANCO", "15/01/24", "000002")});

  EXPECT_EQ(enlace_.call("LeerCartera").count(), 3u);
  EXPECT_EQ(enlace_.call("LeerCartera", "BANCO").count(), 2u);
  // The range applies to due dates: 10/02/24 falls outside and two items remain. Entry dates, all
  // in January, would have given none.
  EXPECT_EQ(enlace_.call("LeerCartera", Value::Missing(), "01/03/24", "30/04/24").count(), 2u);
  // An empty text leaves a criterion open, just as a missing argument does.
  Value by_account = enlace_.call("LeerCartera", "", "", "", "431");
  ASSERT_EQ(by_account.count(), 1u);
  EXPECT_EQ(by_account.item(1).prop("FechaVencimiento").as_string(), "10/04/24");
  EXPECT_EQ(by_account.item(1).prop("Importe").as_double(), 50);

  // The mark comes first, then the same criteria as LeerCartera. Items 1 and 3 are in BANCO; the
  // CAJA item between them keeps its blank mark.
  enlace_.call("MarcarCartera", "X", "BANCO");
  Value all = enlace_.call("LeerCartera");
  ASSERT_EQ(all.count(), 3u);
  EXPECT_EQ(all.item(1).prop("Marca").as_string(), "X");
  EXPECT_EQ(all.item(2).prop("Marca").as_string(), " ");
  EXPECT_EQ(all.item(3).prop("Marca").as_string(), "X");

  enlace_.call("AnularCartera", "", "", "", "", "000002");
  EXPECT_EQ(enlace_.call("LeerCartera").count(), 2u);
  // With no criteria, every remaining item is removed.
  enlace_.call("AnularCartera");
  Value none = enlace_.call("LeerCartera");
  EXPECT_TRUE(none.is_collection());  // an empty collection, never nothing
  EXPECT_EQ(none.count(), 0u);
}

TEST_F(EntryTablesMembersTest, BudgetsAndDocumentLinks) {
  OpenCompany();
  EXPECT_TRUE(enlace_.call("CrearPresupuesto", "430", "Clientes").as_bool());
  EXPECT_TRUE(enlace_.call("ModificarPresupuesto", "430", 3, 150.5).as_bool());
  // Months run from 1 to 12. Values outside return false and raise no error, as does an account
  // without a budget.
  for (int mes : {0, 13, -1}) {
    SCOPED_TRACE(mes);
    EXPECT_FALSE(enlace_.call("ModificarPresupuesto", "430", mes, 1.0).as_bool());
  }
  EXPECT_FALSE(enlace_.call("ModificarPresupuesto", "999", 1, 1.0).as_bool());
  enlace_.call("LeerPlanEx", kPresupuestos, "430");
  ASSERT_EQ(Count("ContadorPlan"), 1);
  EXPECT_EQ(enlace_.call("PlanDebe", 1, 3).as_double(), 150.5);
  // The amount went to month 3 alone; an untouched month reads as zero.
  EXPECT_EQ(enlace_.call("PlanDebe", 1, 1).as_double(), 0);

  EXPECT_EQ(enlace_.get("GUID", "000001").as_string(), "");
  enlace_.let("GUID", "000001", "{0A1B}");
  // Several entries may share one document, so GetAsientos returns a collection.
  enlace_.let("GUID", "000002", "{0A1B}");
  EXPECT_EQ(enlace_.get("GUID", "000001").as_string(), "{0A1B}");
  Value asientos = enlace_.call("GetAsientos", "{0A1B}");
  ASSERT_EQ(asientos.count(), 2u);
  EXPECT_EQ(asientos.item(1).as_string(), Pad("000001", 12));
  // Writing an empty text removes the link of this entry only: the document goes from two entries
  // to one.
  enlace_.let("GUID", "000001", "");
  EXPECT_EQ(enlace_.get("GUID", "000001").as_string(), "");
  EXPECT_EQ(enlace_.call("GetAsientos", "{0A1B}").count(), 1u);
  // A link that cannot be stored is reported, never stored half-made.
  EXPECT_EQ(ErrorOf([&] { enlace_.let("GUID", std::string(13, '9'), "{X}"); }).number(), 50200);
  EXPECT_EQ(enlace_.call("GetAsientos", "{X}").count(), 0u);
}

}  // namespace
}  // namespace qv::testing
