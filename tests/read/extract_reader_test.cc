// The ledger extract readers through the object host: LeerExtracto with Extracto and
// ContadorExtracto, and the text of LeerExtractoEx.
#include "read/extract_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "read/read_fixture_support.h"
#include "automation/automation_error.h"

namespace qv {
namespace {

using nlohmann::json;
using testing::LineRow;

// The literal is above the int32_t range, so the cast turns it into the negative number that
// CallError compares. It is expected when a date text is refused.
constexpr int32_t kDateNumber = static_cast<int32_t>(0x8004C353);
constexpr int32_t kGuardNumber = static_cast<int32_t>(0x8004C356);
const json kNothing = {{"$object", nullptr}};

// Widths count bytes, not characters. In UTF-8 "º" takes two bytes, so a 40-byte field holding one
// "º" reaches the client as 41 bytes. A longer text would be cut.
std::string Pad(const std::string& text, size_t width) {
  std::string out = text;
  out.resize(width, ' ');
  return out;
}

class ExtractReaderTest : public testing::ReadFixture {
 protected:
  // The base constructor has already opened the company, so records can go in here. Account 430
  // sums in date order to 1 + 100 - 30 + .33 - 50 + 20 = 41.33, and 431 adds 7 and -2. Account 439
  // gets no lines, which leaves it free for tests that insert their own. A changed amount or
  // insertion order shifts the expected balances and record numbers.
  ExtractReaderTest() {
    InsertAccounts(1, {{"4", "Acreedores y deudores", "1"},
                       {"43", "Clientes (grupo)", "2"},
                       {"430", "Clientes", "3"},
                       {"431", "Efectos", "3"},
                       {"439", "Provisiones", "3"},
                       {"572", "Bancos", "3"}});
    LineRow first;
    first.date = "10/01/24";
    first.account = "430";
    first.description = "Factura n\xBA 1";  // Windows-1252 "º"
    first.importe = "100";
    first.reference = "F-1";
    first.moneda = "1";
    first.cambio_moneda = "166.386";
    first.valor_moneda = "16638.6";
    first.fecha_grabacion = "10/01/24";
    // Record numbers follow the insertion order: 1 to 9.
    InsertLines(2, {
                       first,
                       Line("10/01/24", "572", "000001", "Cobro", "2", "-100"),
                       Line("20/01/24", "430", "000002", "Abono", "2", "-30", "A-2", "1"),
                       Line("05/02/24", "430", "000003", "Redondeo", "1", ".333"),
                       Line("15/03/24", "430", "000004", "Pago", "2", "-50"),
                       Line("10/04/24", "430", "000005", "Cargo", "1", "20"),
                       Line("15/01/24", "431", "000006", "Efecto", "1", "7"),
                       Line("15/02/24", "431", "000007", "Efecto devuelto", "2", "-2"),
                       Line("31/12/99", "430", "000099", "Saldo 1999", "1", "1"),
                   });
  }

  // The sign is part of importe and is not derived from tipo, so a credit is passed as "2" with a
  // negative amount. Fields without a parameter keep the defaults of LineRow.
  static LineRow Line(const std::string& date, const std::string& account, const std::string& asiento,
                      const std::string& description, const std::string& tipo,
                      const std::string& importe, const std::string& reference = "",
                      const std::string& punteo = "0") {
    LineRow l;
    l.date = date;
    l.account = account;
    l.asiento = asiento;
    l.description = description;
    l.tipo = tipo;
    l.importe = importe;
    l.reference = reference;
    l.punteo = punteo;
    return l;
  }

  // The properties of every line of colExtracto.
  std::vector<json> Lines() {
    std::vector<json> out;
    // The list stays in the server between calls, so it is read back one member call at a time;
    // Extracto counts from 1.
    const int count = Call("ContadorExtracto").get<int>();
    for (int i = 1; i <= count; ++i) out.push_back(Props(Call("Extracto", {i})));
    return out;
  }
  std::vector<json> LeerExtracto(json args) {
    Call("LeerExtracto", std::move(args));
    return Lines();
  }
  static std::vector<double> Saldos(const std::vector<json>& lines) {
    std::vector<double> out;
    for (const json& l : lines) out.push_back(l["Saldo"].get<double>());
    return out;
  }
  static std::vector<std::string> Fechas(const std::vector<json>& lines) {
    std::vector<std::string> out;
    for (const json& l : lines) out.push_back(l["Fecha"].get<std::string>());
    return out;
  }
  // The lines of a LeerExtractoEx text, each split at its tabs (the carriage return
  // removed).
  static std::vector<std::vector<std::string>> Rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\r', start);
      EXPECT_NE(end, std::string::npos) << "line without its carriage return";
      // npos + 1 wraps to 0, so without this break a text lacking its last carriage return would
      // be split from the start again for ever.
      if (end == std::string::npos) break;
      std::vector<std::string> values;
      const std::string line = text.substr(start, end - start);
      size_t from = 0;
      // Empty values are kept: n tabs give n + 1 values, so a column keeps its position.
      for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', from)) {
        values.push_back(line.substr(from, tab - from));
        from = tab + 1;
      }
      values.push_back(line.substr(from));
      rows.push_back(values);
      start = end + 1;
    }
    return rows;
  }
};

// The 1999 line was inserted last, as record 9, but comes first because the order is by date. Its
// amount opens the balance: 1 + 100 = 101, 101 - 30 = 71, and .333 counts as .33, giving 71.33.
TEST_F(ExtractReaderTest, WithoutDatesEveryLineOldestFirstEndingOnTheBalance) {
  const std::vector<json> lines = LeerExtracto({"430"});
  EXPECT_EQ(Fechas(lines),
            std::vector<std::string>({"31/12/99", "10/01/24", "20/01/24", "05/02/24", "15/03/24", "10/04/24"}));
  const std::vector<double> saldos = Saldos(lines);
  const std::vector<double> expected = {1, 101, 71, 71.33, 21.33, 41.33};
  ASSERT_EQ(saldos.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(saldos[i], expected[i]) << i;

  // Every property of the first 2024 line.
  const json& l = lines[1];
  EXPECT_EQ(l["Cuenta"], "430         ");
  EXPECT_EQ(l["Fecha"], "10/01/24");
  EXPECT_EQ(l["Asiento"], "000001");
  EXPECT_EQ(l["Descripción"], Pad("Factura nº 1", 41));  // "º" is one byte in the field
  EXPECT_EQ(l["Tipo"], 1);
  EXPECT_EQ(l["Importe"], 100);
  EXPECT_EQ(l["Diario"], "1");
  EXPECT_EQ(l["Punteo"], 0);
  EXPECT_EQ(l["Canal"], "000");
  EXPECT_EQ(l["Referencia"], Pad("F-1", 12));
  EXPECT_EQ(l["Moneda"], "1");
  EXPECT_DOUBLE_EQ(l["CambioMoneda"].get<double>(), 166.386);
  EXPECT_DOUBLE_EQ(l["ValorEnMoneda"].get<double>(), 16638.6);
  EXPECT_EQ(l["Usuario"], "99 ");
  // The recording date comes out in its file form, unlike Fecha, which is given as DD/MM/YY.
  EXPECT_EQ(l["FechaGrabacion"], "C40110");
  EXPECT_EQ(l["Registro"], 1);
  EXPECT_EQ(l["Debe"], 100);
  EXPECT_EQ(l["Haber"], 0);
  EXPECT_EQ(l["Saldo"], 101);
}

// Lines before the lower bound are not listed but still count in Saldo. LeerExtractoEx starts at 0
// instead, so the same two lines show .33 and .33 - 50 = -49.67 where Saldo has 71.33 and 21.33.
TEST_F(ExtractReaderTest, BalanceBeforeTheRangeAndInsideIt) {
  const std::vector<json> lines = LeerExtracto({"430", "01/02/24", "31/03/24"});
  ASSERT_EQ(Fechas(lines), std::vector<std::string>({"05/02/24", "15/03/24"}));
  // 1 + 100 - 30 before the range, then .333 rounded to the currency's two decimals.
  EXPECT_DOUBLE_EQ(lines[0]["Saldo"].get<double>(), 71.33);
  EXPECT_DOUBLE_EQ(lines[1]["Saldo"].get<double>(), 21.33);
  EXPECT_EQ(lines[0]["Registro"], 4);

  // The text form starts its balance at the lower bound.
  const std::string text = Call("LeerExtractoEx", {"430", "01/02/24", "31/03/24"}).get<std::string>();
  const std::string blanks12(12, ' ');
  // The debit column keeps the stored .333 while the balance is rounded. A positive balance has a
  // leading blank where a negative one has its minus sign; the debit and credit columns have no
  // such blank.
  EXPECT_EQ(text,
            " 4\t430         \tC40205\t000003\t" + Pad("Redondeo", 40) + "\t.333\t0\t .33\t0  \t1\t000\t" +
                blanks12 + "\r" + " 5\t430         \tC40315\t000004\t" + Pad("Pago", 40) +
                "\t0\t-50\t-49.67\t0  \t1\t000\t" + blanks12 + "\r");
}

// Haber is the stored amount with its sign turned, -30 giving 30, while the credit column of the
// text keeps the minus. The two readers therefore differ on the same line.
TEST_F(ExtractReaderTest, CreditLines) {
  const std::vector<json> lines = LeerExtracto({"430", "20/01/24", "20/01/24"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["Importe"], -30);
  EXPECT_EQ(lines[0]["Debe"], 0);
  EXPECT_EQ(lines[0]["Haber"], 30);
  EXPECT_EQ(lines[0]["Tipo"], 2);
  EXPECT_EQ(lines[0]["Punteo"], 1);
  EXPECT_EQ(lines[0]["Referencia"], Pad("A-2", 12));

  const auto rows = Rows(Call("LeerExtractoEx", {"430", "20/01/24", "20/01/24"}).get<std::string>());
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 12u);
  EXPECT_EQ(rows[0][5], "0");    // debit
  EXPECT_EQ(rows[0][6], "-30");  // credit: the stored signed amount
  EXPECT_EQ(rows[0][7], "-30");  // balance from the lower bound
}

// The balance is not reset at a new account: 430 ends on 41.33 and 431 goes on with 41.33 + 7 =
// 48.33 and 48.33 - 2 = 46.33. Dates are ordered within each account only, so 431's January line
// follows 430's April line.
TEST_F(ExtractReaderTest, PatternsRunTheBalanceOnFromAccountToAccount) {
  // 43* takes 43 and 439 (no lines), 430 and 431, in code order.
  std::vector<json> lines = LeerExtracto({"43*"});
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[5]["Cuenta"], "430         ");
  EXPECT_EQ(lines[6]["Cuenta"], "431         ");
  EXPECT_DOUBLE_EQ(lines[5]["Saldo"].get<double>(), 41.33);
  EXPECT_DOUBLE_EQ(lines[6]["Saldo"].get<double>(), 48.33);
  EXPECT_DOUBLE_EQ(lines[7]["Saldo"].get<double>(), 46.33);

  // From February: 431's January line goes into the balance, not the list.
  lines = LeerExtracto({"43*", "01/02/24"});
  // The 7 from 431's January line joins the balance only when the reader reaches 431: the first
  // value is 71 + .33, and the last is 41.33 + 7 - 2.
  EXPECT_EQ(Saldos(lines), std::vector<double>({71.33, 21.33, 41.33, 46.33}));

  // A pattern that does not end in "*" meets the trailing blanks of the stored codes.
  EXPECT_TRUE(LeerExtracto({"43?"}).empty());
  EXPECT_EQ(LeerExtracto({"43[01]*"}).size(), 8u);

  const auto rows = Rows(Call("LeerExtractoEx", {"43*"}).get<std::string>());
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[7][7], " 46.33");
  EXPECT_EQ(rows[6][1], "431         ");
}

// File 10 is read by cost centre: Cuenta gives the CC code and not the 430 or 431 stored as the
// line's account. CC1 runs 40, then 40 - 10 = 30, and with CC* the balance goes on into CC2, 30 +
// 60 = 90.
TEST_F(ExtractReaderTest, AnalyticExtract) {
  InsertAccounts(8, {{"CC1", "Centro uno", "1"}, {"CC2", "Centro dos", "1"}, {"DD1", "Otro", "1"}});
  LineRow a = Line("10/01/24", "430", "000001", "Reparto", "1", "40");
  a.cost_centre = "CC1";
  LineRow b = Line("11/01/24", "430", "000001", "Reparto", "1", "60");
  b.cost_centre = "CC2";
  LineRow c = Line("12/02/24", "431", "000008", "Ajuste", "2", "-10");
  c.cost_centre = "CC1";
  InsertLines(10, {a, b, c});

  std::vector<json> lines = LeerExtracto({"CC1", "", "", 10});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["Cuenta"], "CC1         ");
  EXPECT_EQ(lines[1]["Fecha"], "12/02/24");
  EXPECT_EQ(Saldos(lines), std::vector<double>({40, 30}));
  EXPECT_EQ(lines[1]["Registro"], 3);

  lines = LeerExtracto({"CC*", "", "", 10});
  EXPECT_EQ(Saldos(lines), std::vector<double>({40, 30, 90}));
  EXPECT_EQ(lines[2]["Cuenta"], "CC2         ");

  // The journal has no line for a cost centre, the analytic journal none for 572.
  EXPECT_TRUE(LeerExtracto({"CC1"}).empty());
  EXPECT_TRUE(LeerExtracto({"572", "", "", 10}).empty());
}

TEST_F(ExtractReaderTest, TextOfOneLineAndOfNone) {
  EXPECT_EQ(Call("LeerExtractoEx", {"439"}), "");
  EXPECT_EQ(Call("LeerExtractoEx", {"999"}), "");
  const std::string text = Call("LeerExtractoEx", {"431", "01/02/24"}).get<std::string>();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\t'), 11);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 1);
  EXPECT_EQ(text.back(), '\r');
  const auto rows = Rows(text);
  ASSERT_EQ(rows.size(), 1u);
  // The balance is -2 and not 5, because the January amount of 7 lies before the lower bound and
  // the text form leaves it out.
  EXPECT_EQ(rows[0],
            std::vector<std::string>({" 8", "431         ", "C40215", "000007", Pad("Efecto devuelto", 40), "0",
                                      "-2", "-2", "0  ", "1", "000", std::string(12, ' ')}));
  // Accents travel as the client's text.
  const auto first = Rows(Call("LeerExtractoEx", {"430", "10/01/24", "10/01/24"}).get<std::string>());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0][4], Pad("Factura nº 1", 41));
  EXPECT_EQ(first[0][0], " 1");
  EXPECT_EQ(first[0][5], "100");
  EXPECT_EQ(first[0][7], " 100");
}

// Both readers get the same arguments in each row. Bounds are inclusive, as the one-day row shows,
// and reversed bounds give an empty result without an error. For LeerExtractoEx an omitted upper
// bound is no limit, unlike an empty one: compare "from February" with "empty texts".
TEST_F(ExtractReaderTest, DateBounds) {
  struct Case {
    const char* what;
    json args;
    size_t lines;
    size_t ex_lines;
  };
  const Case cases[] = {
      {"no bounds", {"430"}, 6, 6},
      {"empty texts", {"430", "", ""}, 6, 0},  // LeerExtractoEx: an empty upper bound lists nothing
      {"from February", {"430", "01/02/24"}, 3, 3},
      {"file form", {"430", "C40201"}, 3, 3},
      {"four-digit year", {"430", "01/02/2024"}, 3, 3},
      {"up to January", {"430", "", "31/01/24"}, 3, 3},
      {"one day", {"430", "15/03/24", "15/03/24"}, 1, 1},
      {"upper before lower", {"430", "31/03/24", "01/02/24"}, 0, 0},
      {"1999 only", {"430", "01/01/99", "31/12/99"}, 1, 1},
      // A text of a length the date parser does not take is no date and no error: as a
      // lower bound it lets everything through, as an upper bound nothing.
      {"short lower bound", {"430", "1/2/24"}, 6, 6},
      {"short upper bound", {"430", "", "1/2/24"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LeerExtracto(c.args).size(), c.lines);
    EXPECT_EQ(Rows(Call("LeerExtractoEx", c.args).get<std::string>()).size(), c.ex_lines);
  }
}

TEST_F(ExtractReaderTest, RefusedDatesRaiseAndLeaveAnEmptyList) {
  // The refused texts are a day that April does not have, letters in place of a day, a month 13
  // (the day is read first) and a file form ending in a letter. One of them is an upper bound, so
  // both bounds are covered.
  for (const json& args : {json({"430", "31/04/24"}), json({"430", "", "aa/01/05"}), json({"430", "01/13/24"}),
                           json({"430", "C4020X"})}) {
    SCOPED_TRACE(args.dump());
    // The list is filled first, so the count of 0 below proves that the failed call emptied it.
    ASSERT_EQ(LeerExtracto({"430"}).size(), 6u);
    const json error = CallError("LeerExtracto", args, kDateNumber);
    EXPECT_EQ(error["data"]["source"], "Veltrano OLE Server");
    EXPECT_EQ(Call("ContadorExtracto"), 0);
    EXPECT_EQ(Call("Extracto", {1}), kNothing);
    CallError("LeerExtractoEx", args, kDateNumber);
  }
  const json error = CallError("LeerExtracto", {"430", "31/04/24"}, kDateNumber);
  EXPECT_EQ(error["data"]["description"],
            "Formato Fecha no válido: 31/04/24\nFormatos aceptados son: 31/12/99 o 991231");
}

TEST_F(ExtractReaderTest, AccessorBoundsFilesAndGuard) {
  ASSERT_EQ(LeerExtracto({"431"}).size(), 2u);
  // With two lines in the list, 0 is just below the first index and 3 just past the last; 40000
  // does not fit a signed 16-bit integer. None of them raises an error.
  for (const json& index : {json(0), json(-1), json(3), json(40000)}) {
    EXPECT_EQ(Call("Extracto", {index}), kNothing) << index.dump();
  }
  EXPECT_EQ(Props(Call("Extracto", {2}))["Fecha"], "15/02/24");
  // Only the journal (2) and the analytic journal (10) hold extracts.
  for (int archivo : {0, 1, 3, 7, 11, -2}) {
    // A file number without extracts is no error, but the call still replaces the list read above
    // with an empty one.
    EXPECT_TRUE(LeerExtracto({"430", "", "", archivo}).empty()) << archivo;
  }
  EXPECT_EQ(Call("ContadorExtracto"), 0);
  EXPECT_TRUE(LeerExtracto({"999"}).empty());

  ASSERT_EQ(LeerExtracto({"431"}).size(), 2u);
  Call("CerrarEmpresa");
  CallError("LeerExtracto", {"430"}, kGuardNumber);
  CallError("LeerExtractoEx", {"430"}, kGuardNumber);
  // The guard refuses the call without touching the list, so the two lines read earlier remain; a
  // refused date, in contrast, empties it.
  EXPECT_EQ(Call("ContadorExtracto"), 2);
}

TEST_F(ExtractReaderTest, DamagedSideAndCheckMarkTexts) {
  InsertLines(2, {Line("01/05/24", "439", "000010", "Raro", "X", "5", "", "999"),
                  Line("02/05/24", "439", "000011", "Raro", "1", "5", "", "-4")});
  const std::vector<json> lines = LeerExtracto({"439"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["Tipo"], 0);  // no number: 0, and the line counts as a credit
  EXPECT_EQ(lines[0]["Debe"], 0);
  // Haber turns the sign of whatever is stored, so a positive 5 on the credit side shows as -5.
  EXPECT_EQ(lines[0]["Haber"], -5);
  EXPECT_EQ(lines[0]["Punteo"], 255);  // limited to a byte
  EXPECT_EQ(lines[1]["Punteo"], 0);
}

// The extract builds its lines from the record images it reads, the searches from the
// row each record is read into: both give every line the same values (the running
// balance aside), odd amounts included (rates, thirds, no number at all).
TEST_F(ExtractReaderTest, ExtractAndSearchesGiveTheSameLines) {
  InsertLines(2, {Line("01/05/24", "439", "000010", "Raro", "X", "5", "", "999"),
                  Line("02/05/24", "439", "000011", "Raro", "1", "0.1", "", "-4"),
                  Line("03/05/24", "439", "000012", "Raro", "2", "-1E-7"),
                  Line("04/05/24", "439", "000013", "Raro", "1", "123456789012.345")});
  std::vector<json> extract;
  // These accounts together hold all 13 journal lines: 6 of 430, 2 of 431, 4 of 439 and 1 of 572.
  // Leaving one out would fail the size check below.
  for (const std::string account : {"430", "431", "439", "572"}) {
    for (json& line : LeerExtracto({account})) extract.push_back(std::move(line));
  }
  Call("BuscarDescripcion", {""});
  // The search fills the same list as the extract, so the extract lines have to be collected
  // before it runs.
  std::vector<json> searched = Lines();
  ASSERT_EQ(searched.size(), extract.size());
  // The extract is ordered by account and date. Record numbers are unique within the file, so
  // sorting both lists on them puts the same record at the same index.
  auto by_record = [](const json& a, const json& b) { return a["Registro"] < b["Registro"]; };
  std::sort(extract.begin(), extract.end(), by_record);
  std::sort(searched.begin(), searched.end(), by_record);
  for (size_t i = 0; i < extract.size(); ++i) {
    extract[i].erase("Saldo");
    searched[i].erase("Saldo");
    EXPECT_EQ(extract[i], searched[i]);
  }
}

}  // namespace
}  // namespace qv
