// The table engine over a real company: the journal, budget and links tables of the
// installation `init` lays out, records inserted by the server's own key code.
#include "tableengine/table_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tableengine/guid_links.h"
#include "index/dictionary.h"
#include "index/dictionary_writer.h"
#include "index/index_gateway.h"
#include "index/keys.h"
#include "index/records.h"
#include "read/read_fixture_support.h"
#include "automation/automation_error.h"
#include "server/frame.h"
#include "state/process_state.h"
#include "tools/check.h"

namespace qv {
namespace {

using testing::LineRow;
using testing::ReadFixture;

std::string TablePath(const std::string& base) {
  return Process().Company.DataDirectory + base + Process().Company.CompanyNumber + ".QVD";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs f and returns the table engine error it raises (number 0 when none).
template <typename F>
AutomationError Raised(F&& f) {
  try {
    f();
  } catch (const AutomationError& e) {
    return e;
  }
  return AutomationError(0, "", "");
}

LineRow Line(std::string date, std::string account, std::string asiento, std::string importe,
             std::string reference = "") {
  LineRow l;
  l.date = std::move(date);
  l.account = std::move(account);
  l.asiento = std::move(asiento);
  l.importe = std::move(importe);
  l.reference = std::move(reference);
  return l;
}

// The record numbers of the filtered rows, walked as the members walk them.
std::vector<int32_t> Walk(TableEngine& t) {
  std::vector<int32_t> rows;
  t.MoveFirst();
  while (!t.IsEnd()) {
    rows.push_back(t.CurrentRow());
    t.MoveNext();
  }
  return rows;
}

class TableEngineTest : public ReadFixture {
 protected:
  // Seven journal lines, records 1..7 in this order.
  void InsertJournal() {
    InsertLines(2, {Line("15/01/24", "430", "000001", "100", "R1"),
                    Line("15/01/24", "700", "000001", "-100"),
                    Line("20/02/24", "430", "000002", "50"),
                    Line("20/02/24", "572", "000002", "-50"),
                    Line("31/12/99", "430", "000003", "10"),
                    Line("01/01/00", "600", "000004", "20"),
                    Line("31/03/24", "430", "000005", "7.5")});
  }
  // The server's own view of the journal: every index key in step with the records.
  void ExpectJournalConsistent() {
    FileCheck check = CheckDataFile(2, "EXTRA");
    EXPECT_TRUE(check.clean()) << check.problems.size() << " problems, first: "
                               << (check.problems.empty() ? "" : check.problems[0].key);
  }
};

// Every filter form the members write, served by an index or by a scan, gives the rows
// whose fields match, in record order.
TEST_F(TableEngineTest, FiltersSelectTheMatchingRows) {
  InsertJournal();
  struct Case {
    std::string filter;
    std::vector<int32_t> rows;
  } cases[] = {
      {"", {1, 2, 3, 4, 5, 6, 7}},
      {"Cuenta=430", {1, 3, 5, 7}},                         // index 2, leading field
      {"CUENTA = 430", {1, 3, 5, 7}},
      {"cuenta=430   ", {1, 3, 5, 7}},                      // trailing blanks never matter
      {"Fecha=15/01/24", {1, 2}},                          // index 1, leading field
      {"Fecha=15/01/24 AND Asiento=000001", {1, 2}},       // index 1, whole key
      {"fecha=15/01/24 and ASIENTO=000001 And cuenta=700", {2}},
      {"Fecha=>01/01/00", {1, 2, 3, 4, 6, 7}},             // date order across 2000
      {"Fecha =< 31/12/99", {5}},
      {"FECHA=>15/01/24 AND FECHA=<20/02/24", {1, 2, 3, 4}},  // closed range on index 1
      {"Cuenta=430 AND Fecha=>01/02/24", {3, 7}},          // index 2, equality then range
      {"Cuenta=>430 AND Cuenta=<572", {1, 3, 4, 5, 7}},
      {"Asiento=000002", {3, 4}},                          // index 1, date by date
      {"Asiento=000003", {5}},
      {"Asiento=000009", {}},
      {"Descripcion=", {1, 2, 3, 4, 5, 6, 7}},             // no index: scan
      {"Importe=>50", {1, 3}},
      {"Importe=-100", {2}},
      {"Importe=7.5", {7}},
      {"Referencia=", {2, 3, 4, 5, 6, 7}},                 // blank value: blank field
      {"Referencia=  ", {2, 3, 4, 5, 6, 7}},
      {"Referencia=R1", {1}},
      {"Descripcion=nada", {}},
      {"Fecha=01/01/30", {}},
  };
  TableEngine t(Process().Company);
  t.Open(TablePath("EXTRA"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    t.SetFilter(c.filter);
    EXPECT_EQ(Walk(t), c.rows);
    EXPECT_EQ(t.RowCount(), static_cast<int32_t>(c.rows.size()));
  }
}

// A filter an index serves reads only the records its keys name: a record written
// behind the index's back is found by a scan and never by the index.
TEST_F(TableEngineTest, AnIndexServedFilterDoesNotReadEveryRecord) {
  InsertJournal();
  // Record 8: a copy of record 1 (account 430) written without keys.
  const std::string path =
      Process().Company.DataDirectory + "EXTRA" + Process().Company.CompanyNumber + ".QVd";
  std::string data = ReadFile(path);
  const size_t length = data.size() / 7;
  std::string copy = data.substr(0, length);
  copy.replace(24, 7, "UNKEYED");  // the description
  std::ofstream(path, std::ios::binary | std::ios::app) << copy;

  TableEngine t(Process().Company);
  t.Open(TablePath("EXTRA"));
  t.SetFilter("Cuenta=430");
  EXPECT_EQ(Walk(t), (std::vector<int32_t>{1, 3, 5, 7}));
  t.SetFilter("Fecha=15/01/24 AND Asiento=000001");
  EXPECT_EQ(Walk(t), (std::vector<int32_t>{1, 2}));
  // The entry number alone is served by index 1 (date + entry), one date at a time.
  t.SetFilter("Asiento=000001");
  EXPECT_EQ(Walk(t), (std::vector<int32_t>{1, 2}));
  t.SetFilter("Descripcion=UNKEYED");  // scanned
  EXPECT_EQ(Walk(t), (std::vector<int32_t>{8}));
}

TEST_F(TableEngineTest, BadFiltersRaiseAndKeepThePreviousFilter) {
  InsertJournal();
  struct Case {
    std::string filter;
    int32_t number;
  } cases[] = {
      {"NOPE=1", kErrTableColumn},
      {"Cuenta 430", kErrTableFilter},
      {"Cuenta>=430", kErrTableFilter},
      {"=430", kErrTableFilter},
      {"Cuenta=430 AND", kErrTableFilter},
      {"Fecha=>", kErrTableFilter},
      {"Fecha=  AND Cuenta=430", kErrTableFilter + 0 * 0},
      {"Fecha=32/01/24", kErrTableFilter},
      {"Fecha=mañana", kErrTableFilter},
      {"Importe=abc", kErrTableFilter},
      {"Importe=", kErrTableFilter},
      {"Cuenta=" + std::string(10000, '9'), kErrTableFilter},
      {"Cuenta=1234567890123", kErrTableFilter},
  };
  TableEngine t(Process().Company);
  t.Open(TablePath("EXTRA"));
  t.SetFilter("Cuenta=430");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.substr(0, 40));
    AutomationError e = Raised([&] { t.SetFilter(c.filter); });
    if (c.filter == "Fecha=  AND Cuenta=430") {
      // A blank date is a value: the rows whose date is empty (none here).
      EXPECT_EQ(e.number(), 0);
      EXPECT_EQ(t.RowCount(), 0);
      t.SetFilter("Cuenta=430");
      continue;
    }
    EXPECT_EQ(e.number(), c.number) << e.description();
    EXPECT_EQ(e.source(), kTableEngineSource);
    EXPECT_FALSE(e.description().empty());
    EXPECT_EQ(Walk(t), (std::vector<int32_t>{1, 3, 5, 7}));
  }
}

// A blank stored date (blanks or zero bytes) is selected by the blank value and by the
// client forms of the empty date that ConvertDate writes for it, so a filter built from
// a stored entry's blank date finds that entry and no other.
TEST_F(TableEngineTest, BlankDatesAreSelectedByTheClientFormsOfTheEmptyDate) {
  InsertJournal();
  // Records 8 and 9: entry 000006 without a date, one line of blanks, one of zero bytes;
  // record 10: entry 000006 of another date.
  Insert(2, {LineRecord(Line("", "430", "000006", "1")).Code(1, "      "),
             LineRecord(Line("", "572", "000006", "-1")).Code(1, std::string(6, '\0'))});
  InsertLines(2, {Line("31/03/24", "600", "000006", "2")});
  struct Case {
    std::string filter;
    std::vector<int32_t> rows;  // empty with number: refused
    int32_t number = 0;
  } cases[] = {
      {"Fecha=", {8, 9}},
      {"Fecha=  /  /  ", {8, 9}},
      {"Fecha = 00/00/00", {8, 9}},
      {"FECHA=  /  /   AND Asiento=000006", {8, 9}},
      {"Fecha=  /  /   and Cuenta=572", {9}},
      {"Asiento=000006", {8, 9, 10}},
      {"Fecha=>  /  /  ", {}, kErrTableFilter},  // no date is at least the empty one
      {"Fecha=  /01/24", {}, kErrTableFilter},
      {"Fecha=00/01/24", {}, kErrTableFilter},
  };
  TableEngine t(Process().Company);
  t.Open(TablePath("EXTRA"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    t.SetFilter("Cuenta=700");
    const AutomationError e = Raised([&] { t.SetFilter(c.filter); });
    EXPECT_EQ(e.number(), c.number) << e.description();
    EXPECT_EQ(Walk(t), c.number == 0 ? c.rows : std::vector<int32_t>{2});
  }
}

TEST_F(TableEngineTest, ValuesByColumnNumberAndArrayElement) {
  InsertJournal();
  std::array<double, 12> months{};
  for (int k = 0; k < 12; ++k) months[static_cast<size_t>(k)] = 10.0 * (k + 1);
  Insert(6, {testing::BudgetRecord("430", "Clientes", "2", months)});

  TableEngine j(Process().Company);
  j.Open(TablePath("EXTRA"));
  j.GoToRecord(5);
  EXPECT_EQ(j.CurrentRow(), 5);
  EXPECT_EQ(j.GetValue(1).text, "31/12/99");  // a date as DD/MM/YY
  EXPECT_EQ(j.GetValue(2).text, "430         ");  // a text as stored
  EXPECT_TRUE(j.GetValue(6).is_number);
  EXPECT_EQ(j.GetValue(6).number, 10);
  EXPECT_EQ(j.GetValue(20).text, "");  // an empty date

  TableEngine b(Process().Company);
  b.Open(TablePath("PRESU"));  // the budget file "Presu", named in capitals
  b.MoveFirst();
  for (int k = 0; k < 12; ++k) EXPECT_EQ(b.GetValue(3, k).number, 10.0 * (k + 1));
  EXPECT_EQ(b.GetValue(4).text, "2");
  EXPECT_EQ(Raised([&] { b.GetValue(3, 12); }).number(), kErrTableColumn);
  EXPECT_EQ(Raised([&] { b.GetValue(2, 1); }).number(), kErrTableColumn);
  EXPECT_EQ(Raised([&] { b.GetValue(30); }).number(), kErrTableColumn);
  EXPECT_EQ(Raised([&] { b.GetValue(-1); }).number(), kErrTableColumn);
}

TEST_F(TableEngineTest, SortBySumColumnAndRowCount) {
  InsertJournal();
  TableEngine t(Process().Company);
  t.Open(TablePath("EXTRA"));
  t.SortBy("fecha");
  EXPECT_EQ(Walk(t), (std::vector<int32_t>{5, 6, 1, 2, 3, 4, 7}));
  t.SortBy("IMPORTE");
  EXPECT_EQ(Walk(t), (std::vector<int32_t>{2, 4, 7, 5, 6, 3, 1}));
  t.SetFilter("Cuenta=430");
  t.SortBy("Fecha");
  EXPECT_EQ(Walk(t), (std::vector<int32_t>{5, 1, 3, 7}));
  EXPECT_EQ(t.RowCount(), 4);
  EXPECT_DOUBLE_EQ(t.SumColumn("Importe"), 167.5);
  t.SetFilter("Cuenta=999");
  EXPECT_EQ(t.RowCount(), 0);
  EXPECT_TRUE(t.IsEnd());
  EXPECT_EQ(t.SumColumn("Importe"), 0);
  EXPECT_EQ(Raised([&] { t.SumColumn("Fecha"); }).number(), kErrTableColumn);
  EXPECT_EQ(Raised([&] { t.SortBy("NOPE"); }).number(), kErrTableColumn);
}

// Rows the server annulled do not exist for the engine.
TEST_F(TableEngineTest, AnnulledRowsAreAbsent) {
  InsertJournal();
  RunFramed([] { DeleteRecord(Process().Company, 2, 3); });
  TableEngine t(Process().Company);
  t.Open(TablePath("EXTRA"));
  EXPECT_EQ(Walk(t), (std::vector<int32_t>{1, 2, 4, 5, 6, 7}));
  t.SetFilter("Cuenta=430");
  EXPECT_EQ(Walk(t), (std::vector<int32_t>{1, 5, 7}));
  t.GoToRecord(3);
  EXPECT_EQ(t.CurrentRow(), 0);
  EXPECT_TRUE(t.IsEnd());
  t.GoToRecord(99);
  EXPECT_EQ(t.CurrentRow(), 0);
  EXPECT_EQ(Raised([&] { t.Delete(3); }).number(), kErrTableNoRow);
}

// After Delete of the current row there is no current row, and MoveNext goes to the row
// that followed it; the indexes stay in step with the records throughout.
TEST_F(TableEngineTest, DeleteKeepsIndexesInStepAndMoveNextGoesOn) {
  InsertJournal();
  TableEngine t(Process().Company);
  t.Open(TablePath("EXTRA"));
  t.SetFilter("Cuenta=430");
  t.MoveFirst();
  t.MoveNext();
  ASSERT_EQ(t.CurrentRow(), 3);
  t.Delete(t.CurrentRow());
  EXPECT_EQ(t.CurrentRow(), 0);
  EXPECT_EQ(Raised([&] { t.GetValue(2); }).number(), kErrTableNoRow);
  t.MoveNext();
  EXPECT_EQ(t.CurrentRow(), 5);
  EXPECT_EQ(t.RowCount(), 3);

  // A row found by Seek: MoveNext after its Delete goes to the row after it.
  t.SetFilter("");
  t.SetIndex(2);
  t.Seek(FitText("430", 12) + testing::FileDate("31/12/99"));
  ASSERT_EQ(t.CurrentRow(), 5);
  t.Delete(5);
  EXPECT_EQ(t.CurrentRow(), 0);
  t.MoveNext();
  EXPECT_EQ(t.CurrentRow(), 6);

  // Deleting every row in a walk visits each one.
  t.SetFilter("Fecha=15/01/24");
  std::vector<int32_t> deleted;
  t.MoveFirst();
  while (!t.IsEnd()) {
    deleted.push_back(t.CurrentRow());
    t.Delete(t.CurrentRow());
    t.MoveNext();
  }
  EXPECT_EQ(deleted, (std::vector<int32_t>{1, 2}));
  t.Close();

  const std::string data = ReadFile(Process().Company.DataDirectory + "EXTRA" +
                                    Process().Company.CompanyNumber + ".QVd");
  const size_t length = data.size() / 7;
  for (size_t r : {1, 2, 3, 5}) EXPECT_EQ(data.substr((r - 1) * length, 7), "ANULADO") << r;
  ExpectJournalConsistent();

  // The server's own search no longer finds the deleted rows.
  RunFramed([] {
    EXPECT_NE(
        IndexSearch(Process().Company, 2, 2, FitText("430", 12) + testing::FileDate("20/02/24"))
            .status,
        0);
    EXPECT_EQ(
        IndexSearch(Process().Company, 2, 2, FitText("430", 12) + testing::FileDate("31/03/24")),
        (IndexAnswer{0, 7}));
  });

  // Delete(-1) removes every filtered row and no other.
  t.Open(TablePath("EXTRA"));
  t.SetFilter("Cuenta=430");
  t.Delete(-1);
  EXPECT_TRUE(t.IsEnd());
  t.SetFilter("");
  EXPECT_EQ(Walk(t), (std::vector<int32_t>{4, 6}));  // 430: 7 here, 1, 3, 5 before
  t.Close();
  ExpectJournalConsistent();
}

// AddNew and Edit + Update store keys the server finds its records by.
TEST_F(TableEngineTest, UpdateInsertsAndReplacesKeys) {
  InsertJournal();
  TableEngine t(Process().Company);
  t.Open(TablePath("EXTRA"));
  t.AddNew();
  t.SetValue(1, 0, "10/10/24");
  t.SetValue(2, 0, "999");
  t.SetValue(3, 0, "000050");
  t.SetValue(6, 0, 12.25);
  t.SetValue(16, 0, "una nota");
  t.Update();
  EXPECT_EQ(t.CurrentRow(), 8);
  EXPECT_EQ(t.GetValue(1).text, "10/10/24");
  EXPECT_EQ(t.GetValue(6).number, 12.25);

  t.GoToRecord(1);
  t.Edit();
  t.SetValue(2, 0, "431");
  t.SetValue(16, 0, "otra");
  EXPECT_EQ(t.GetValue(2).text, "431         ");  // the row being edited
  t.Update();
  t.SetFilter("Cuenta=431");
  EXPECT_EQ(Walk(t), (std::vector<int32_t>{1}));
  t.MoveFirst();
  EXPECT_EQ(t.GetValue(16).text.substr(0, 5), "otra ");
  t.SetFilter("Cuenta=430");
  EXPECT_EQ(Walk(t), (std::vector<int32_t>{3, 5, 7}));
  t.Close();
  ExpectJournalConsistent();

  RunFramed([] {
    EXPECT_EQ(IndexSearch(Process().Company, 2, 1, testing::FileDate("10/10/24") + "000050"),
              (IndexAnswer{0, 8}));
    EXPECT_EQ(
        IndexSearch(Process().Company, 2, 2, FitText("431", 12) + testing::FileDate("15/01/24"))
            .record,
        1);
  });
}

// Inside a framed call, with the server's files and index handles open (the notes of a
// posted line): the table finds the record the server just inserted, and the server's
// walk goes on undisturbed afterwards.
TEST_F(TableEngineTest, WorksInsideAFrameBesideTheServersHandles) {
  InsertJournal();
  RunFramed([] {
    ASSERT_EQ(IndexFirst(Process().Company, 2, 1).record, 5);  // 31/12/99 comes first
    TableEngine t(Process().Company);
    t.Open(TablePath("EXTRA"));
    t.GoToRecord(7);
    ASSERT_EQ(t.CurrentRow(), 7);
    t.Edit();
    t.SetValue(16, 0, "nota del apunte");
    t.Update();
    t.Close();
    EXPECT_EQ(IndexNext(Process().Company, 2), (IndexAnswer{0, 6}));
    ReadRecord(Process().Company, 2, 7);
    EXPECT_EQ(Process().Company.Files[2].FieldValue[16].substr(0, 16), "nota del apunte ");
  });
  ExpectJournalConsistent();
}

// Refused values change nothing; SetValue and Update need AddNew or Edit.
TEST_F(TableEngineTest, RefusedValuesAndStatesRaise) {
  InsertJournal();
  TableEngine t(Process().Company);
  t.Open(TablePath("EXTRA"));
  EXPECT_EQ(Raised([&] { t.SetValue(2, 0, "430"); }).number(), kErrTableState);
  EXPECT_EQ(Raised([&] { t.Update(); }).number(), kErrTableState);
  t.GoToRecord(1);
  t.Edit();
  struct Case {
    int column;
    TableValue value;
  } cases[] = {
      {2, TableValue::Text(std::string(13, '4'))},       // longer than the 12 of the field
      {2, TableValue::Text(std::string(10000, 'x'))},
      {1, TableValue::Text("31/02/24")},                // no date
      {1, TableValue::Number(5)},
      {6, TableValue::Text("doce")},                    // no number
      {6, TableValue::Text("")},
  };
  for (const Case& c : cases) {
    AutomationError e = Raised([&] { t.SetValue(c.column, 0, c.value); });
    EXPECT_EQ(e.number(), kErrTableValue) << c.column << " " << c.value.text.substr(0, 20);
    EXPECT_EQ(e.source(), kTableEngineSource);
  }
  t.SetValue(2, 0, "430         ");  // trailing blanks beyond the text are not counted
  t.Update();
  EXPECT_EQ(t.GetValue(2).text, "430         ");
  EXPECT_EQ(t.GetValue(1).text, "15/01/24");
  EXPECT_EQ(Raised([&] { t.SetIndex(0); }).number(), kErrTableIndex);
  EXPECT_EQ(Raised([&] { t.SetIndex(5); }).number(), kErrTableIndex);
  t.Close();
  EXPECT_EQ(Raised([&] { t.MoveFirst(); }).number(), kErrTableNotOpen);
  ExpectJournalConsistent();
}

// Seek pads the key to the index's width; trailing blanks never matter.
TEST_F(TableEngineTest, SeekPadsTheKey) {
  Insert(6, {testing::BudgetRecord("430", "Clientes", "0", {}),
             testing::BudgetRecord("4300", "Otros", "0", {})});
  TableEngine t(Process().Company);
  t.Open(TablePath("PRESU"));
  t.SetIndex(1);
  struct Case {
    std::string key;
    int32_t row;
  } cases[] = {
      {"430", 1}, {"430      ", 1}, {"430" + std::string(20, ' '), 1}, {"4300", 2}, {"43", 0},
      {"", 0},    {std::string(13, '4'), 0}, {std::string(10000, 'x'), 0},
  };
  for (const Case& c : cases) {
    t.Seek(c.key);
    EXPECT_EQ(t.CurrentRow(), c.row) << "[" << c.key.substr(0, 20) << "]";
    EXPECT_EQ(t.IsEnd(), c.row == 0);
  }
  // MoveNext goes on from the row Seek found.
  t.Seek("430");
  t.MoveNext();
  EXPECT_EQ(t.CurrentRow(), 2);
}

TEST_F(TableEngineTest, MissingTablesRaise) {
  TableEngine t(Process().Company);
  for (const std::string& path : {TablePath("NOPE1"), TablePath("EXTRA") + "X", std::string("")}) {
    AutomationError e = Raised([&] { t.Open(path); });
    EXPECT_EQ(e.number(), kErrTableOpen) << path;
    EXPECT_FALSE(t.IsOpen());
  }
  const std::string data =
      Process().Company.DataDirectory + "EFECT" + Process().Company.CompanyNumber + ".QVd";
  std::filesystem::remove(data);
  EXPECT_EQ(Raised([&] { t.Open(TablePath("EFECT")); }).number(), kErrTableOpen);
  EXPECT_FALSE(std::filesystem::exists(data));
}

// The links table, and its dictionary when the installation lacks it, are created on
// first use.
TEST_F(TableEngineTest, LinksTableIsCreatedOnFirstUse) {
  const std::string dictionary = InstallDir() + "GUID1.QVa";
  std::filesystem::remove(dictionary);
  ClearDictionaryCache();
  {
    TableEngine t(Process().Company);
    t.Open(TablePath("GUID1"));
    EXPECT_EQ(t.RowCount(), 0);
    t.AddNew();
    t.SetValue(1, 0, "000123");
    t.SetValue(2, 0, "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
    t.Update();
  }
  EXPECT_EQ(ReadFile(dictionary), EncodeDictionary(GuidLinksDictionary()));
  EXPECT_TRUE(std::filesystem::exists(Process().Company.DataDirectory + "GUID1" +
                                      Process().Company.CompanyNumber + ".QVd"));
  EXPECT_TRUE(std::filesystem::exists(Process().Company.DataDirectory + "GUID1" +
                                      Process().Company.CompanyNumber + ".QVC"));
  TableEngine t(Process().Company);
  t.Open(TablePath("guid1"));
  t.SetIndex(1);
  t.Seek("000123");
  ASSERT_EQ(t.CurrentRow(), 1);
  EXPECT_EQ(t.GetValue(2).text, FitText("{6F9619FF-8B86-D011-B42D-00C04FC964FF}", 40));
  t.SetFilter("GUID={6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  EXPECT_EQ(Walk(t), (std::vector<int32_t>{1}));
}

}  // namespace
}  // namespace qv
