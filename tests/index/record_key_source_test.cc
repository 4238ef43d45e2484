#include "index/record_key_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "index/company_files.h"
#include "index/dictionary.h"
#include "index/index_gateway.h"
#include "index/index_support.h"
#include "index/keys.h"
#include "index/records.h"
#include "state/process_state.h"

namespace qv {
namespace {

using test::IndexTest;

TEST(SplitIndexPathTest, Cases) {
  struct Case {
    std::string path, dir, base, number;
    bool ok;
  } cases[] = {
      {"/d/EXTRA01.QVC", "/d/", "EXTRA", "01", true},
      {"/d/x/Presu12.qvc", "/d/x/", "Presu", "12", true},
      {"GUID101.QVC", "", "GUID1", "01", true},
      {"/d/A01.QVC", "/d/", "A", "01", true},
      {"/d/01.QVC", "", "", "", false},
      {"/d/EXTRA01.QVD", "", "", "", false},
      {"/d/EXTRA01", "", "", "", false},
  };
  for (const Case& c : cases) {
    auto parts = SplitIndexPath(c.path);
    ASSERT_EQ(parts.ok(), c.ok) << c.path;
    if (!c.ok) continue;
    EXPECT_EQ(parts->dir, c.dir);
    EXPECT_EQ(parts->base, c.base);
    EXPECT_EQ(parts->number, c.number);
  }
}

// Index 1: code (8) + date (6); index 2: name characters 3..12 of a 10-character field
// (runs past the end: 8 characters); index 3: a numeric field.
DictionaryDef JournalDictionary(bool numeric_index) {
  DictionaryDef def;
  def.title = "DIARIO";
  def.fields = {{"CODIGO", 0, 8, 1}, {"FECHA", 5, 6, 2}, {"NOMBRE", 0, 10, 3},
                {"IMPORTE", 3, 8, 4}};
  def.segments = {{1, 1, 1, 8}, {1, 2, 1, 6}, {2, 3, 3, 10}};
  if (numeric_index) def.segments.push_back({3, 4, 1, 8});
  return def;
}

class KeySourceTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    Dictionary("EXTRA", JournalDictionary(false));
    OpenPlain(2, "EXTRA");
    // Made on the books of the session SetUp put in place (the fixture's construction
    // comes before it).
    source_.emplace(Process().Company);
  }
  void Put(int32_t r, const std::string& code, const std::string& date, const std::string& name) {
    FileTable& t = Process().Company.Files[2];
    t.FieldValue[1] = FitText(code, 8);
    t.FieldValue[2] = FitText(date, 6);
    t.FieldValue[3] = FitText(name, 10);
    t.FieldValue[4] = "12.5";
    WriteRecord(Process().Company, 2, r);
  }
  std::string IndexPath() const { return data_ + "EXTRA01.QVC"; }
  std::optional<DataFileKeySource> source_;
};

TEST_F(KeySourceTest, DescribesFixedWidthKeys) {
  auto keys = source_->DescribeKeys(IndexPath());
  ASSERT_TRUE(keys.ok()) << keys.status().ToString();
  EXPECT_EQ(keys->key_widths, (std::vector<int>{14, 8}));

  Dictionary("EXTRA", JournalDictionary(true));
  std::filesystem::last_write_time(install_ + "EXTRA.QVa",
                                   std::filesystem::file_time_type::clock::now() +
                                       std::chrono::seconds(5));
  keys = source_->DescribeKeys(IndexPath());
  ASSERT_TRUE(keys.ok());
  EXPECT_TRUE(keys->key_widths.empty());  // a number's text has no fixed width

  EXPECT_FALSE(source_->DescribeKeys(data_ + "NADA01.QVC").ok());
}

TEST_F(KeySourceTest, VisitsLiveRecordsWithTheirKeys) {
  Put(1, "4300001", "250101", "CLIENTE A");
  Put(2, "4300002", "250102", "CLIENTE B");
  Put(3, "5720001", "250103", "BANCO");
  Put(4, "4000001", "250104", "PROVEEDOR");
  // Annul record 2 as the server does, leave record 5 as a number handed out and never
  // written (zero bytes), then half a record at the end.
  Process().Company.Files[2].FieldValue[1] = "ANULADO";
  WriteField(Process().Company, 2, 2, 1, "ANULADO");
  std::string bytes = test::ReadBytes(DataPath("EXTRA"));
  const size_t length = static_cast<size_t>(Process().Company.Files[2].RecordLength);
  test::WriteBytes(DataPath("EXTRA"), bytes + std::string(length, '\0') + bytes.substr(0, 10));

  FileTable& open = Process().Company.Files[2];
  const File* data = open.data.get();
  open.FieldValue[1] = "ROW";

  std::map<int32_t, std::vector<std::string>> seen;
  auto total = source_->ForEachRecord(IndexPath(), [&](int32_t r, const auto& keys) {
    seen[r] = keys;
  });
  ASSERT_TRUE(total.ok()) << total.status().ToString();
  EXPECT_EQ(*total, 6);  // numbers go on after the unwritten and the partial record
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], (std::vector<std::string>{"4300001 250101", "IENTE A "}));
  EXPECT_EQ(seen[3], (std::vector<std::string>{"5720001 250103", "NCO     "}));
  EXPECT_EQ(seen[4], (std::vector<std::string>{"4000001 250104", "OVEEDOR "}));
  // The open call's tables are not disturbed.
  EXPECT_EQ(open.FieldValue[1], "ROW");
  EXPECT_EQ(open.data.get(), data);
}

TEST_F(KeySourceTest, NoDataFileHoldsNoRecords) {
  int visits = 0;
  Dictionary("EFECT", JournalDictionary(false));
  auto total =
      source_->ForEachRecord(data_ + "EFECT01.QVC", [&](int32_t, const auto&) { ++visits; });
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 0);
  EXPECT_EQ(visits, 0);
  EXPECT_FALSE(source_->ForEachRecord(data_ + "NADA01.QVC", [](int32_t, const auto&) {}).ok());
}

// The whole frame on the real engine: an index lost (deleted, or replaced by a foreign
// file) under a populated data file comes back whole, and new records go after the last.
class IndexRebuildTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    test::WriteCatalogueDictionaries(install_);
    Dictionary("EXTRA", JournalDictionary(false));
    Process().Company.Engine.reset();  // the gateway creates the LMDB engine
  }
  int32_t Insert(const std::string& code, const std::string& date, const std::string& name) {
    FileTable& t = Process().Company.Files[2];
    t.FieldValue[1] = FitText(code, 8);
    t.FieldValue[2] = FitText(date, 6);
    t.FieldValue[3] = FitText(name, 10);
    t.FieldValue[4] = "1";
    return InsertRecord(Process().Company, 2);
  }
  // Record found by the exact key of index 1, or -status when not found.
  int32_t Find(const std::string& code, const std::string& date) {
    const IndexAnswer found = IndexSearch(Process().Company, 2, 1, FitText(code, 8) + date);
    return found.ok() ? found.record : -found.status;
  }
};

TEST_F(IndexRebuildTest, LostIndexComesBackWhole) {
  OpenCompanyFiles(Process().Company);
  int32_t last = 0;
  for (int k = 1; k <= 40; ++k) {
    last = Insert("C" + std::to_string(k), "250101", "XX" + std::to_string(k));
  }
  ASSERT_EQ(last, 40);
  ASSERT_EQ(DeleteRecord(Process().Company, 2, 7), 0);
  CloseCompanyFiles(Process().Company, false);

  for (int round = 0; round < 2; ++round) {
    std::string index = data_ + "EXTRA01.QVC";
    if (round == 0) {
      std::filesystem::remove(index);
    } else {
      test::WriteBytes(index + ".new", std::string(5000, 'x'));
      std::filesystem::rename(index + ".new", index);
    }
    OpenCompanyFiles(Process().Company);
    for (int k = 1; k <= 40; ++k) {
      if (k == 7) continue;
      EXPECT_EQ(Find("C" + std::to_string(k), "250101"), k) << "round " << round;
    }
    EXPECT_LT(Find("C7", "250101"), 0);
    EXPECT_EQ(IndexSearch(Process().Company, 2, 2, FitText("20", 8)), (IndexAnswer{0, 20}));

    // After the last record, never over one.
    EXPECT_EQ(Insert("NEW" + std::to_string(round), "250201", "NUEVO"), 41 + round);
    EXPECT_EQ(ReadField(Process().Company, 2, 40, 1), "C40     ");
    CloseCompanyFiles(Process().Company, false);
  }
  EXPECT_TRUE(Messages().empty());
}

}  // namespace
}  // namespace qv
