// The current entry through the object host: Fecha and Número with the entry counter,
// LeerAsiento over the three tables, and the walk of the journal from entry to entry.
#include "read/entry_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/automation_error.h"
#include "platform/platform.h"
#include "read/read_fixture_support.h"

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
  EXPECT_EQ(r["error"]["data"]["number"], kErrEntryNumberLocked);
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
            "Fecha=10/01/24 and Asiento=000001");
  EXPECT_EQ(EntryFilter("Fecha", "Asiento", "", "000001"), "Asiento=000001");
  EXPECT_EQ(EntryFilter("FECHA CONTABLE", "ASIENTO (DOC) CONTABLE", "991231", "7"),
            "FECHA CONTABLE=31/12/99 and ASIENTO (DOC) CONTABLE=7");
  EXPECT_EQ(EntryFilter("FECHA CONTABLE", "ASIENTO CONTABLE", "A51231", ""),
            "FECHA CONTABLE=31/12/05 and ASIENTO CONTABLE=");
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

  Call("LeerPrimerAsiento");
  EXPECT_EQ(Current(), order.front());
  for (size_t i = 1; i < order.size(); ++i) {
    Call("LeerProximoAsiento");
    EXPECT_EQ(Current(), order[i]) << "forward " << i;
  }
  // Past the last entry: nothing to move to; the current entry stays.
  Call("LeerProximoAsiento");
  EXPECT_EQ(Current(), order.back());

  Call("LeerUltimoAsiento");
  EXPECT_EQ(Current(), order.back());
  for (size_t i = order.size() - 1; i-- > 0;) {
    Call("LeerAnteriorAsiento");
    EXPECT_EQ(Current(), order[i]) << "backward " << i;
  }
  Call("LeerAnteriorAsiento");
  EXPECT_EQ(Current(), order.front());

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

}  // namespace
}  // namespace qv
