// The current entry through the object host: Fecha and Número with the entry counter,
// LeerAsiento over the three tables, and the walk of the journal from entry to entry.
#include "read/entry_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/automation_error.h"
#include "platform/platform.h"
#include "entry/entry_builder.h"
#include "read/read_fixture_support.h"
#include "state/enlace_state.h"

namespace qv {
namespace {

using nlohmann::json;
using testing::LineRow;

constexpr int32_t kDateNumber = static_cast<int32_t>(0x8004C353);
constexpr int32_t kGuardNumber = static_cast<int32_t>(0x8004C356);
constexpr uint64_t kCounterOffset = 126;

class EntryReaderTest : public testing::ReadFixture {
 protected:
  json Let(const std::string& member, json value) {
    return Request("invoke", {{"object", enlace()}, {"member", member}, {"kind", "let"},
                              {"args", json::array({std::move(value)})}});
  }
  std::string Get(const std::string& member) {
    const json r = Request("invoke", {{"object", enlace()}, {"member", member}, {"kind", "get"}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.contains("result") ? r["result"]["value"].get<std::string>() : "";
  }
  // The current entry as Fecha (get) and Número (get) give it.
  std::pair<std::string, std::string> Current() { return {Get("Fecha"), Get("Número")}; }
  void SetCurrent(const std::string& fecha, const std::string& numero) {
    EXPECT_TRUE(Let("Fecha", fecha).contains("result"));
    EXPECT_TRUE(Let("Número", numero).contains("result"));
  }

  std::string HeaderCounter() {
    auto file = Platform().files->Open(CompanyPath(), OpenMode::kReadOnly);
    EXPECT_TRUE(file.ok());
    std::string bytes(6, '\0');
    EXPECT_TRUE((*file)->ReadAt(kCounterOffset, bytes.data(), bytes.size()).ok());
    return bytes;
  }
  void SetHeaderCounter(const std::string& six) {
    auto file = Platform().files->Open(CompanyPath(), OpenMode::kReadWrite);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->WriteAt(kCounterOffset, six.data(), six.size()).ok());
  }

  static LineRow Line(const std::string& date, const std::string& asiento,
                      const std::string& account, const std::string& tipo,
                      const std::string& importe) {
    LineRow l;
    l.date = date;
    l.asiento = asiento;
    l.account = account;
    l.description = "Asiento " + asiento;
    l.tipo = tipo;
    l.importe = importe;
    return l;
  }
};

TEST_F(EntryReaderTest, FechaTakesClientDatesAndGivesTheDigitForm) {
  struct Case {
    const char* value;
    const char* read_back;  // nullptr: refused with the date error, Fecha unchanged
  };
  const Case cases[] = {
      {"31/12/05", "051231"},    {"31/12/99", "991231"},   {"31/12/2005", "051231"},
      {"A51231", "051231"},      {"051231", "051231"},     {"15/06/24", "240615"},
      {"31/04/05", nullptr},     {"00/01/05", nullptr},    {"01/13/05", nullptr},
      {"aa/01/05", nullptr},
      // Texts the parser passes over without a date are refused too, never ignored.
      {"1/12/05", nullptr},      {"1/1/05", nullptr},      {" ", nullptr},
      {"2005-12-31T00", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(Let("Fecha", "10/01/24").contains("result"));
    const json r = Let("Fecha", c.value);
    if (c.read_back) {
      EXPECT_TRUE(r.contains("result")) << r.dump();
      EXPECT_EQ(Get("Fecha"), c.read_back);
    } else {
      ASSERT_TRUE(r.contains("error")) << r.dump();
      EXPECT_EQ(r["error"]["data"]["number"], kDateNumber);
      EXPECT_EQ(r["error"]["message"], std::string("Formato Fecha no válido: ") + c.value +
                                           "\nFormatos aceptados son: 31/12/99 o 991231");
      EXPECT_EQ(Get("Fecha"), "240110");
    }
  }
  // The empty text clears Fecha.
  EXPECT_TRUE(Let("Fecha", "").contains("result"));
  EXPECT_EQ(Get("Fecha"), "");
  // A number is taken by its text.
  EXPECT_TRUE(Let("Fecha", 991231).contains("result"));
  EXPECT_EQ(Get("Fecha"), "991231");
}

TEST_F(EntryReaderTest, NumeroStoresATextAndReservesFromTheHeaderCounter) {
  EXPECT_TRUE(Let("Número", "123").contains("result"));
  EXPECT_EQ(Get("Número"), "123");
  EXPECT_EQ(HeaderCounter(), "000001");  // a text given reserves nothing

  SetHeaderCounter("000041");
  EXPECT_TRUE(Let("Número", "").contains("result"));
  EXPECT_EQ(Get("Número"), "000042");
  EXPECT_EQ(HeaderCounter(), "000042");
  EXPECT_TRUE(Let("Número", "").contains("result"));
  EXPECT_EQ(Get("Número"), "000043");
  EXPECT_EQ(HeaderCounter(), "000043");

  // A counter left blank counts from 0; the count wraps within its six digits.
  SetHeaderCounter("      ");
  Let("Número", "");
  EXPECT_EQ(Get("Número"), "000001");
  SetHeaderCounter("999999");
  Let("Número", "");
  EXPECT_EQ(Get("Número"), "000000");
}

TEST_F(EntryReaderTest, NumeroNeverReservesWithoutTheHeaderLock) {
  SetHeaderCounter("000041");
  EXPECT_TRUE(Let("Número", "000007").contains("result"));
  // Another process holds the header's first byte for longer than the retry rule waits.
  auto holder = Platform().files->Open(CompanyPath(), OpenMode::kReadWrite);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE((*holder)->Lock(0, 1).ok());

  const json r = Let("Número", "");
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["error"]["data"]["number"], kErrPermissionDenied);
  EXPECT_EQ(r["error"]["data"]["source"], "Veltrano OLE Server");
  EXPECT_EQ(Get("Número"), "");  // no number the client could post under
  EXPECT_EQ(HeaderCounter(), "000041");

  // Once the lock is released the next reservation goes on from the counter.
  ASSERT_TRUE((*holder)->Unlock(0, 1).ok());
  EXPECT_TRUE(Let("Número", "").contains("result"));
  EXPECT_EQ(Get("Número"), "000042");
}

TEST_F(EntryReaderTest, SettersNeedAnOpenCompany) {
  Call("CerrarEmpresa");
  for (const char* member : {"Fecha", "Número"}) {
    SCOPED_TRACE(member);
    const json r = Let(member, "");
    ASSERT_TRUE(r.contains("error"));
    EXPECT_EQ(r["error"]["data"]["number"], kGuardNumber);
  }
  for (const char* member :
       {"LeerPrimerAsiento", "LeerUltimoAsiento", "LeerProximoAsiento", "LeerAnteriorAsiento"}) {
    SCOPED_TRACE(member);
    CallError(member, json::array(), kGuardNumber);
  }
  // The getters need none.
  EXPECT_EQ(Current(), std::make_pair(std::string(), std::string()));
}

TEST_F(EntryReaderTest, FilterTextForms) {
  EXPECT_EQ(EntryFilter("Fecha", "Asiento", "C40110", "000001"),
            "Fecha=10/01/24 AND Asiento=000001");
  EXPECT_EQ(EntryFilter("Fecha", "Asiento", "", "000001"), "Asiento=000001");
  EXPECT_EQ(EntryFilter("FECHA CONTABLE", "ASIENTO (DOC) CONTABLE", "991231", "7"),
            "FECHA CONTABLE=31/12/99 AND ASIENTO (DOC) CONTABLE=7");
  EXPECT_EQ(EntryFilter("FECHA CONTABLE", "ASIENTO CONTABLE", "A51231", ""),
            "FECHA CONTABLE=31/12/05 AND ASIENTO CONTABLE=");
  // A number the grammar would read as an operator or a joiner stays a literal, or
  // names nothing.
  EXPECT_EQ(EntryFilter("Fecha", "Asiento", "", ">0"), "Asiento= >0");
  EXPECT_EQ(EntryFilter("Fecha", "Asiento", "", "1 and Fecha=>01/01/00"), std::nullopt);
}

TEST_F(EntryReaderTest, NavigationOnAnEmptyJournalChangesNothing) {
  SetCurrent("10/01/24", "000005");
  for (const char* member :
       {"LeerPrimerAsiento", "LeerUltimoAsiento", "LeerProximoAsiento", "LeerAnteriorAsiento"}) {
    SCOPED_TRACE(member);
    Call(member);
    EXPECT_EQ(Current(), std::make_pair(std::string("240110"), std::string("000005")));
    EXPECT_EQ(Call("ContadorApuntes"), 0);
  }
}

TEST_F(EntryReaderTest, NavigationWalksEntryByEntry) {
  // Index 1 orders by date, then number: (10/01 000001) two lines, (10/01 000002),
  // (15/01 000001) the same number on a later date, (20/01 000003) three lines.
  InsertLines(2, {
                     Line("15/01/24", "000001", "430", "1", "5"),
                     Line("10/01/24", "000001", "430", "1", "100"),
                     Line("10/01/24", "000001", "572", "2", "-100"),
                     Line("10/01/24", "000002", "600", "1", "20"),
                     Line("15/01/24", "000001", "572", "2", "-5"),
                     Line("20/01/24", "000003", "430", "1", "1"),
                     Line("20/01/24", "000003", "431", "1", "1"),
                     Line("20/01/24", "000003", "572", "2", "-2"),
                 });
  using Entry = std::pair<std::string, std::string>;
  const std::vector<Entry> order = {
      {"240110", "000001"}, {"240110", "000002"}, {"240115", "000001"}, {"240120", "000003"}};

  const std::vector<int> lines = {2, 1, 2, 3};  // each entry is read whole

  Call("LeerPrimerAsiento");
  EXPECT_EQ(Current(), order.front());
  EXPECT_EQ(Call("ContadorApuntes"), lines.front());
  for (size_t i = 1; i < order.size(); ++i) {
    Call("LeerProximoAsiento");
    EXPECT_EQ(Current(), order[i]) << "forward " << i;
    EXPECT_EQ(Call("ContadorApuntes"), lines[i]) << "forward " << i;
  }
  // Past the last entry: nothing to move to; the lists are emptied, the entry stays.
  Call("LeerProximoAsiento");
  EXPECT_EQ(Current(), order.back());
  EXPECT_EQ(Call("ContadorApuntes"), 0);

  Call("LeerUltimoAsiento");
  EXPECT_EQ(Current(), order.back());
  EXPECT_EQ(Call("ContadorApuntes"), lines.back());
  for (size_t i = order.size() - 1; i-- > 0;) {
    Call("LeerAnteriorAsiento");
    EXPECT_EQ(Current(), order[i]) << "backward " << i;
    EXPECT_EQ(Call("ContadorApuntes"), lines[i]) << "backward " << i;
  }
  Call("LeerAnteriorAsiento");
  EXPECT_EQ(Current(), order.front());
  EXPECT_EQ(Call("ContadorApuntes"), 0);

  // From an entry the journal does not hold, the walk goes on from where it would stand.
  SetCurrent("12/01/24", "000009");
  Call("LeerProximoAsiento");
  EXPECT_EQ(Current(), order[2]);
  SetCurrent("12/01/24", "000009");
  Call("LeerAnteriorAsiento");
  EXPECT_EQ(Current(), order[1]);
  // With no current entry the key is all blanks: forward finds the first entry.
  SetCurrent("", " ");
  Call("LeerProximoAsiento");
  EXPECT_EQ(Current(), order.front());
}

void AñadirAnaliticaForTest(EnlaceState& e) {
  AnaliticaArgs a;
  a.CuentaContable = "600";
  AñadirAnalitica(e, a);
}

class LeerAsientoTest : public EntryReaderTest {
 protected:
  LeerAsientoTest() {
    LineRow debit = Line("10/01/24", "000001", "430", "1", "121");
    debit.punteo = "3";
    debit.diario = "2";
    debit.canal = "005";
    debit.reference = "F-1";
    InsertLines(2, {
                       debit,
                       Line("10/01/24", "000001", "700", "2", "-100"),
                       Line("10/01/24", "000002", "600", "1", "7"),
                       Line("10/01/24", "000001", "477", "2", "-21"),
                       Line("15/01/24", "000001", "572", "1", "9"),
                   });
    Insert(4, {VatRow("000001", "10/01/24", "F-1"), VatRow("000001", "15/01/24", "F-9"),
               VatRow("000002", "10/01/24", "F-2")});
    Insert(5, {DueRow("000001", "10/01/24", "10/02/24"), DueRow("000001", "10/01/24", "10/03/24"),
               DueRow("000003", "10/01/24", "10/04/24")});
  }
  static testing::Row VatRow(const std::string& asiento, const std::string& fecha,
                             const std::string& factura) {
    testing::Row r;
    r.Code(1, "430").Code(2, "Cliente SA").Code(3, "B12345678").Code(5, factura)
        .Code(6, "100").Code(7, "21").Code(8, asiento).Code(9, "477").Code(10, "A")
        .Code(11, testing::FileDate("05/01/24")).Code(12, "0000000007").Code(15, "121")
        .Code(16, "50").Code(21, testing::FileDate(fecha));
    return r;
  }
  static testing::Row DueRow(const std::string& asiento, const std::string& fecha,
                             const std::string& due) {
    testing::Row r;
    r.Code(1, testing::FileDate(due)).Code(2, "430").Code(3, "Cliente SA").Code(4, "Recibo")
        .Code(5, "BANCO").Code(6, "60.5").Code(8, testing::FileDate(fecha)).Code(9, asiento);
    return r;
  }
  static std::string Pad(std::string text, size_t width) {
    text.resize(width, ' ');
    return text;
  }
  int Count(const char* counter) { return Call(counter).get<int>(); }
};

TEST_F(LeerAsientoTest, ReadsTheEntryNamedByFechaAndNumero) {
  SetCurrent("10/01/24", "000001");
  Call("LeerAsiento");
  ASSERT_EQ(Count("ContadorApuntes"), 3);
  ASSERT_EQ(Count("ContadorIva"), 1);
  ASSERT_EQ(Count("ContadorCartera"), 2);

  const json first = Props(Call("Apunte", {1}));
  EXPECT_EQ(first["Cuenta"], Pad("430", 12));
  EXPECT_EQ(first["Descripción"], Pad("Asiento 000001", 40));
  EXPECT_EQ(first["Tipo"], 1);
  EXPECT_EQ(first["Importe"], 121);
  EXPECT_EQ(first["Diario"], "2");
  EXPECT_EQ(first["Punteo"], 3);
  EXPECT_EQ(first["Canal"], "005");
  EXPECT_EQ(first["Referencia"], Pad("F-1", 12));
  EXPECT_EQ(first["Registro"], 0);
  EXPECT_EQ(first["Notas"], "");
  EXPECT_EQ(first["ArchivoImagen"], "");
  // A credit line comes back as stored: side 2 with its negative amount.
  const json second = Props(Call("Apunte", {2}));
  EXPECT_EQ(second["Tipo"], 2);
  EXPECT_EQ(second["Importe"], -100);

  const json vat = Props(Call("IVA", {1}));
  EXPECT_EQ(vat["CuentaClienteProveedor"], Pad("430", 12));
  EXPECT_EQ(vat["CuentaIVA"], Pad("477", 12));
  EXPECT_EQ(vat["Factura"], Pad("F-1", 15));
  EXPECT_EQ(vat["FechaFactura"], "05/01/24");
  EXPECT_EQ(vat["TipoIva"], "21");
  EXPECT_EQ(vat["SRTC"], "A");
  EXPECT_EQ(vat["Base"], 100);
  EXPECT_EQ(vat["Total"], 121);
  EXPECT_EQ(vat["Prorata"], 50);
  EXPECT_EQ(vat["Titulo"], Pad("Cliente SA", 40));
  EXPECT_EQ(vat["NIF"], Pad("B12345678", 15));
  EXPECT_EQ(vat["NumeroOrden"], "0000000007");

  const json due = Props(Call("Cartera", {2}));
  EXPECT_EQ(due["FechaVencimiento"], "10/03/24");
  EXPECT_EQ(due["Cuenta"], Pad("430", 12));
  EXPECT_EQ(due["Cartera"], Pad("BANCO", 12));
  EXPECT_EQ(due["Notas"], Pad("Recibo", 40));
  EXPECT_EQ(due["Importe"], 60.5);
  EXPECT_EQ(due["Marca"].get<std::string>() + due["Fecha"].get<std::string>() +
                due["Asiento"].get<std::string>(),
            "");

  // Outside the lists: no object, never an error.
  const json kNothing = {{"$object", nullptr}};
  for (const json& index : {json(0), json(4), json(-1), json(1e300), json("7")}) {
    SCOPED_TRACE(index.dump());
    EXPECT_EQ(Call("Apunte", {index}), kNothing);
  }
  EXPECT_EQ(Call("IVA", {2}), kNothing);
  EXPECT_EQ(Call("Cartera", {0}), kNothing);
  // A position is rounded as an automation Long is before it is compared with the list.
  EXPECT_EQ(Props(Call("Cartera", {2.4}))["FechaVencimiento"], "10/03/24");
  EXPECT_EQ(Props(Call("Cartera", {1.5}))["FechaVencimiento"], "10/03/24");
  EXPECT_EQ(Props(Call("Cartera", {2.5}))["FechaVencimiento"], "10/03/24");  // half to even
  EXPECT_EQ(Call("Cartera", {2.6}), kNothing);
  EXPECT_EQ(Call("Cartera", {0.4}), kNothing);
}

TEST_F(LeerAsientoTest, WhatIsReadAndWhatComesAfter) {
  // Only a number: every line with that number, whatever its date.
  SetCurrent("", "000001");
  Call("LeerAsiento");
  EXPECT_EQ(Count("ContadorApuntes"), 4);
  EXPECT_EQ(Count("ContadorIva"), 2);
  EXPECT_EQ(Count("ContadorCartera"), 2);

  // The lines read make an entry that is not being built: the next journal line starts
  // a new one and the lines read are gone.
  Call("AñadirApunte", {"430", "Nueva", 1, 5, "1"});
  EXPECT_EQ(Count("ContadorApuntes"), 1);
  EXPECT_EQ(Count("ContadorIva"), 0);
  EXPECT_EQ(Count("ContadorCartera"), 0);

  // An entry that does not exist, a number no column can hold, a number that would add a
  // condition or an operator of its own to the filter, and no entry at all: empty lists,
  // no error.
  for (const auto& [fecha, numero] : std::vector<std::pair<std::string, std::string>>{
           {"10/01/24", "000009"}, {"", "1234567"}, {"", "000001 AND Fecha=15/01/24"},
           {"", "000001\tand\tFecha=15/01/24"}, {"", ">0"}, {"", "=<999999"},
           {"10/01/24", ">000000"}, {"", ""}}) {
    SCOPED_TRACE(fecha + "/" + numero);
    Call("AñadirApunte", {"430", "Nueva", 1, 5, "1"});
    ASSERT_TRUE(Let("Fecha", fecha).contains("result"));
    if (!numero.empty()) {
      ASSERT_TRUE(Let("Número", numero).contains("result"));
    } else {
      // Número cannot be emptied through its setter (that reserves a number): a fresh
      // object has none.
      const json created = Request("create", {{"progid", "QVOLE57.Enlace"}});
      enlace_ = created["result"]["$object"].get<uint64_t>();
      Call("AñadirApunte", {"430", "Nueva", 1, 5, "1"});
    }
    Call("LeerAsiento");
    EXPECT_EQ(Count("ContadorApuntes") + Count("ContadorIva") + Count("ContadorCartera"), 0);
  }
}

TEST_F(LeerAsientoTest, LinesReadAreMarkedAsStoredAndTheEntryIsIdle) {
  EnlaceState e;
  e.Fecha = testing::FileDate("10/01/24");
  e.Numero = "000001";
  AñadirAnaliticaForTest(e);
  LeerAsiento(e);
  EXPECT_FALSE(e.EntryInProgress);
  EXPECT_TRUE(e.colAnalitica.empty());  // analytic lines are not read
  ASSERT_EQ(e.colApuntes.size(), 3u);
  for (const auto& line : e.colApuntes) EXPECT_TRUE(line->posted_as_stored);
}

TEST_F(LeerAsientoTest, NeedsAnOpenCompany) {
  Call("CerrarEmpresa");
  CallError("LeerAsiento", json::array(), kGuardNumber);
}

}  // namespace
}  // namespace qv
