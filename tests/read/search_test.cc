// Searches of the journal: by reference through its index, by description and by amount
// through the byte scan; the scan itself over blocks, field bounds, halves, case and the
// end of the file.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index/keys.h"
#include "index/records.h"
#include "index/schema.h"
#include "read/read_fixture_support.h"
#include "read/search.h"
#include "automation/automation_error.h"
#include "server/frame.h"
#include "state/process_state.h"

namespace qv {
namespace {

using nlohmann::json;
using testing::LineRow;
using testing::ReadFixture;

class SearchTest : public ReadFixture {
 protected:
  // The lines of colExtracto (their properties).
  std::vector<json> Lines() {
    std::vector<json> out;
    const int count = Call("ContadorExtracto").get<int>();
    for (int i = 1; i <= count; ++i) out.push_back(Props(Call("Extracto", {i})));
    return out;
  }
  std::vector<int> Records() {
    std::vector<int> out;
    for (const json& l : Lines()) out.push_back(l["Registro"].get<int>());
    return out;
  }
  static LineRow Line(std::string account, std::string description, std::string importe,
                      std::string reference = "", std::string asiento = "000001") {
    LineRow l;
    l.date = "15/01/24";
    l.account = std::move(account);
    l.description = std::move(description);
    l.tipo = importe[0] == '-' ? "2" : "1";
    l.importe = std::move(importe);
    l.reference = std::move(reference);
    l.asiento = std::move(asiento);
    return l;
  }
};

TEST_F(SearchTest, BuscarImporteFindsDebitAndCreditLinesOfExactlyThatAmount) {
  InsertLines(kJournal, {Line("430", "VENTA", "100"), Line("700", "OTRA", "50"),
                         Line("572", "COBRO", "-100"), Line("431", "CASI", "100.00000000000001")});
  const json r = Invoke("BuscarImporte", {100});
  EXPECT_EQ(r["result"]["value"], true);
  EXPECT_EQ(r["result"]["byref"]["Importe"], 100.0);
  const std::vector<json> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["Registro"], 1);
  EXPECT_EQ(lines[0]["Debe"], 100.0);
  EXPECT_EQ(lines[0]["Saldo"], 100.0);
  EXPECT_EQ(lines[1]["Registro"], 3);
  EXPECT_EQ(lines[1]["Importe"], -100.0);
  EXPECT_EQ(lines[1]["Haber"], 100.0);
  EXPECT_EQ(lines[1]["Saldo"], 0.0);

  EXPECT_EQ(Call("BuscarImporte", {7}), false);
  EXPECT_EQ(Call("ContadorExtracto"), 0);
}

TEST_F(SearchTest, BuscarDescripcionLooksOnlyInsideTheDescription) {
  InsertLines(kJournal, {Line("430", "PAGO CAJA", "10", "X1"),
                         Line("431", "cobro caja", "20"),
                         Line("432", "OTRO", "30", "CAJA"),
                         // Ends with "CA" at the end of the field; the side "1" follows it.
                         Line("433", std::string(38, '-') + "CA", "40")});
  const struct {
    const char* text;
    bool ignore_case;
    std::vector<int> records;
  } cases[] = {
      {"CAJA", false, {1}},
      {"CAJA", true, {1, 2}},
      {"caja", false, {2}},
      {"X1", false, {}},   // only in the reference
      {"CA1", false, {}},  // would run past the end of the field
      {"--CA", false, {4}},
  };
  for (const auto& c : cases) {
    const json found = Call("BuscarDescripcion", {c.text, c.ignore_case});
    EXPECT_EQ(found, !c.records.empty()) << c.text;
    EXPECT_EQ(Records(), c.records) << c.text << " " << c.ignore_case;
  }
  // The default compares exactly.
  Call("BuscarDescripcion", {"Cobro"});
  EXPECT_TRUE(Records().empty());
  // Balances run over the lines found, in the order found, from 0.
  Call("BuscarDescripcion", {"A", true});
  std::vector<double> saldos;
  for (const json& l : Lines()) saldos.push_back(l["Saldo"].get<double>());
  EXPECT_EQ(saldos, (std::vector<double>{10, 30, 70}));
}

TEST_F(SearchTest, AnnulledLinesAreNeverFound) {
  InsertLines(kJournal, {Line("430", "BORRADA", "5"), Line("431", "CERO", "0")});
  RunFramed([] { DeleteRecord(Process().Company, kJournal, 1); });
  Call("BuscarImporte", {0});
  EXPECT_EQ(Records(), std::vector<int>{2});
  EXPECT_EQ(Call("BuscarDescripcion", {"BORRADA"}), false);
  EXPECT_EQ(Call("BuscarDescripcion", {"", false}), true);
  EXPECT_EQ(Records(), std::vector<int>{2});
}

TEST_F(SearchTest, BuscarReferenciaWalksTheReferenceIndex) {
  InsertLines(kJournal, {Line("430", "A", "10", "FRA-1", "000010"),
                         Line("431", "B", "20", "FRA-10", "000011"),
                         Line("432", "C", "-5", "FRA-1", "000012"),
                         Line("433", "D", "1", "ABCDEFGHIJKL", "000013")});
  EXPECT_EQ(Call("BuscarReferencia", {"FRA-1"}), true);
  const std::vector<json> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["Registro"], 1);
  EXPECT_EQ(lines[1]["Registro"], 3);
  EXPECT_EQ(lines[1]["Saldo"], 5.0);
  EXPECT_EQ(Call("ExisteReferencia", {"FRA-1"}), 10);
  EXPECT_EQ(Call("ExisteReferencia", {"FRA-10"}), 11);

  // A reference longer than the field is cut to its width.
  EXPECT_EQ(Call("BuscarReferencia", {"ABCDEFGHIJKLMNO"}), true);
  EXPECT_EQ(Records(), std::vector<int>{4});
  EXPECT_EQ(Call("ExisteReferencia", {"ABCDEFGHIJKLMNO"}), 13);

  EXPECT_EQ(Call("BuscarReferencia", {"FRA-2"}), false);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(Call("ExisteReferencia", {"FRA-2"}), 0);
}

TEST_F(SearchTest, LeerReferenciaReadsNothing) {
  for (const json& arg : {json("FRA-1"), json(5), json({{"$null", true}})}) {
    EXPECT_EQ(Call("LeerReferencia", {arg}), false) << arg;
  }
}

TEST_F(SearchTest, SearchesNeedAnOpenCompany) {
  Call("CerrarEmpresa");
  CallError("BuscarReferencia", {"X"}, kErrNoCompanyOpen);
  CallError("BuscarDescripcion", {"X"}, kErrNoCompanyOpen);
  CallError("BuscarImporte", {1}, kErrNoCompanyOpen);
  CallError("ExisteReferencia", {"X"}, kErrNoCompanyOpen);
  EXPECT_EQ(FieldScan(kJournal, 4, "X", false, false).Next(), 0);
}

// The byte scan over a journal written record by record, larger than two blocks.
class FieldScanTest : public ReadFixture {
 protected:
  // Writes `count` blank journal records, then the given descriptions and references,
  // then `tail` stray bytes; runs check() with the files open.
  template <typename Check>
  void WithJournal(int count, const std::vector<std::pair<int, std::string>>& descriptions,
                   const std::vector<std::pair<int, std::string>>& references,
                   const std::string& tail, Check check) {
    RunFramed([&] {
      const FileTable& t = Process().Company.Files[kJournal];
      const size_t length = static_cast<size_t>(t.RecordLength);
      const std::string blank = EmptyRecordImage(t);
      std::string bytes;
      for (int r = 0; r < count; ++r) bytes += blank;
      auto put = [&](int r, int field, const std::string& text) {
        std::memcpy(&bytes[(r - 1) * length + t.FieldOffset[field]], text.data(), text.size());
      };
      for (const auto& [r, text] : descriptions) put(r, t.FieldByCode[4], text);
      for (const auto& [r, text] : references) put(r, t.FieldByCode[22], text);
      bytes += tail;
      ASSERT_TRUE(t.data->WriteAt(0, bytes.data(), bytes.size()).ok());
      check(t);
    });
  }
  static std::vector<int32_t> All(FieldScan& scan) {
    std::vector<int32_t> out;
    for (int32_t r = scan.Next(); r != 0; r = scan.Next()) out.push_back(r);
    EXPECT_EQ(scan.Next(), 0);
    return out;
  }
};

TEST_F(FieldScanTest, FindsEveryRecordAcrossBlocksAndNothingOutsideTheField) {
  const int per_block = static_cast<int>(kScanBlockBytes / 226);
  const int count = 2 * per_block + 3;
  // Hits at the edges of the blocks and of the file; decoys in the reference field and
  // across the end of the description.
  const std::vector<std::pair<int, std::string>> descriptions = {
      {1, "AGUJA"},
      {per_block, std::string(35, ' ') + "AGUJA"},
      {per_block + 1, "aguja"},
      {per_block + 7, std::string(37, ' ') + "AGU"},
      {per_block + 9, "  AGOSTO"},
      {per_block + 11, std::string(38, ' ') + "AG"},
      {count, "xx AGUJA"},
  };
  const std::vector<std::pair<int, std::string>> references = {{5, "AGUJA"}};
  WithJournal(count, descriptions, references, "AGUJA", [&](const FileTable& t) {
    const int description = t.FieldByCode[4];
    FieldScan exact(kJournal, description, "AGUJA", false, false);
    EXPECT_EQ(All(exact), (std::vector<int32_t>{1, per_block, count}));
    FieldScan folded(kJournal, description, "AgUjA", true, false);
    EXPECT_EQ(All(folded), (std::vector<int32_t>{1, per_block, per_block + 1, count}));
    // Either half: "AGU" and "UJA" for "AGUJA" cut in two halves of two ("AG", "JA").
    FieldScan halves(kJournal, description, "AGxJA", false, true);
    EXPECT_EQ(All(halves), (std::vector<int32_t>{1, per_block, per_block + 7, per_block + 9,
                                                 per_block + 11, count}));
    // Halves that share their first bytes: "AGU" and "AGO".
    FieldScan shared(kJournal, description, "AGUAGO", false, true);
    EXPECT_EQ(All(shared),
              (std::vector<int32_t>{1, per_block, per_block + 7, per_block + 9, count}));
    FieldScan none(kJournal, description, "PAJAR", false, false);
    EXPECT_EQ(All(none), std::vector<int32_t>{});
    FieldScan bad_field(kJournal, 99, "AGUJA", false, false);
    EXPECT_EQ(All(bad_field), std::vector<int32_t>{});
  });
}

TEST_F(FieldScanTest, ACutLastRecordIsSearchedAsFarAsItGoes) {
  // Three whole records, then 40 bytes of a fourth: a match inside its description is
  // found; the scan never names a record after it.
  WithJournal(3, {{2, "DOS"}}, {}, std::string(24, ' ') + "CUATRO", [](const FileTable& t) {
    FieldScan scan(kJournal, t.FieldByCode[4], "CUATRO", false, false);
    EXPECT_EQ(All(scan), std::vector<int32_t>{4});
    FieldScan empty_text(kJournal, t.FieldByCode[4], "", false, false);
    EXPECT_EQ(All(empty_text), (std::vector<int32_t>{1, 2, 3, 4}));
  });
}

TEST_F(FieldScanTest, AnEmptyFileHoldsNothing) {
  RunFramed([] {
    // Field 1 starts the record: an empty text must not name a record of an empty file.
    for (int field : {1, 4}) {
      FieldScan scan(kJournal, field, "", false, false);
      EXPECT_EQ(scan.Next(), 0) << field;
    }
  });
}

}  // namespace
}  // namespace qv
