// qvole57 reindex: each kind of disagreement between an index and its records is
// repaired (the company checks clean afterwards and every record is found by its keys),
// record numbers are never handed out twice after a rebuild, and a rebuild while another
// process inserts loses no record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "platform/test_children.h"
#include "tools/check.h"
#include "tools/reindex.h"
#include "tools/tools_test_support.h"
#include "engines/indexengine/index_env.h"

namespace qv {
namespace {

using testing::Lines;
using testing::RunTool;
using testing::ToolRun;

constexpr int kRecordLength = 306;  // PLANC

std::string Code(int i) { return FitText("43000" + std::to_string(i), 12); }
std::string Title(int i) { return FitText("CLIENTE " + std::to_string(i), 40); }

struct Repair;

class ReindexTest : public testing::ToolCompanyTest,
                    public ::testing::WithParamInterface<Repair> {
 protected:
  // Five accounts 1..5, the fifth then annulled through the server.
  void SetUp() override {
    ToolCompanyTest::SetUp();
    if (HasFatalFailure()) return;
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(InsertAccount(Code(i), Title(i)), i);
    DeleteThrough(1, 5);
  }

 public:
  std::string Data() { return DataPath("PLANC"); }
  // Records 1..last are found by both their keys.
  void ExpectFound(int last, int skip = 0) {
    for (int i = 1; i <= last; ++i) {
      if (i == skip) continue;
      EXPECT_EQ(Search(1, 1, Code(i)), std::make_pair(int16_t{0}, i)) << i;
      EXPECT_EQ(Search(1, 2, Title(i)), std::make_pair(int16_t{0}, i)) << i;
    }
  }
};

// A damage, and what must hold once reindex has repaired it (besides a clean check).
struct Repair {
  const char* name;
  void (*damage)(ReindexTest&);
  void (*after)(ReindexTest&);
  int32_t next_insert;  // the record number the next insertion receives
};

const Repair kRepairs[] = {
    {"DeletedKey",
     [](ReindexTest& t) {
       bool missing = true;
       ASSERT_EQ(t.Store("PLANC")->RemoveKeys(3, {Code(3)}, &missing), 0);
     },
     [](ReindexTest& t) { t.ExpectFound(4); }, 6},
    {"KeyToAnnulledRecord",
     [](ReindexTest& t) { ReindexTest::Poke(t.Data(), 1 * kRecordLength, "ANULADO"); },
     [](ReindexTest& t) {
       EXPECT_NE(t.Search(1, 1, Code(2)).first, 0);
       t.ExpectFound(4, /*skip=*/2);
     },
     6},
    // Record 4 loses its last ten bytes and record 5 goes: record 4 is completed with what
    // it always read as, and number 5 is not handed out again.
    {"TruncatedRecord",
     [](ReindexTest& t) { std::filesystem::resize_file(t.Data(), 4 * kRecordLength - 10); },
     [](ReindexTest& t) {
       std::string bytes = testing::ReadText(t.Data());
       ASSERT_EQ(bytes.size(), 5u * kRecordLength);
       EXPECT_EQ(bytes.substr(4 * kRecordLength - 10, 10), std::string(10, '\0'));  // a double
       EXPECT_EQ(bytes.substr(3 * kRecordLength, 12), Code(4));
       EXPECT_EQ(bytes.substr(4 * kRecordLength, 7), "ANULADO");  // number 5, handed out before
       t.ExpectFound(4);
     },
     6},
    {"AllocationBehind", [](ReindexTest& t) { t.SetNextRecord("PLANC", 3); },
     [](ReindexTest& t) { t.ExpectFound(4); }, 6},
    {"FieldChangedWithoutItsKey", [](ReindexTest& t) { ReindexTest::Poke(t.Data(), 0, "439999"); },
     [](ReindexTest& t) {
       EXPECT_EQ(t.Search(1, 1, FitText("439999", 12)), std::make_pair(int16_t{0}, 1));
       EXPECT_NE(t.Search(1, 1, Code(1)).first, 0);
     },
     6},
    // Number 6 was handed out, its keys stored, and its record never written; number 7
    // was written past it.
    {"InsertionThatNeverWroteItsRecord",
     [](ReindexTest& t) {
       ASSERT_EQ(t.InsertKeysOnly(Code(6), Title(6)), 6);
       ASSERT_EQ(t.InsertAccount(Code(7), Title(7)), 7);
     },
     [](ReindexTest& t) {
       EXPECT_EQ(testing::ReadText(t.Data()).substr(5 * kRecordLength, 7), "ANULADO");
       EXPECT_NE(t.Search(1, 1, Code(6)).first, 0);
       EXPECT_EQ(t.Search(1, 1, Code(7)), std::make_pair(int16_t{0}, 7));
       t.ExpectFound(4);
     },
     8},
    {"InsertionThatEndedBeforeItsRecord",
     [](ReindexTest& t) { ASSERT_EQ(t.InsertKeysOnly(Code(6), Title(6)), 6); },
     [](ReindexTest& t) {
       EXPECT_EQ(testing::ReadText(t.Data()).substr(5 * kRecordLength, 7), "ANULADO");
       EXPECT_NE(t.Search(1, 1, Code(6)).first, 0);
       t.ExpectFound(4);
     },
     7},
    {"IndexFileMissing", [](ReindexTest& t) { std::filesystem::remove(t.IndexPath("PLANC")); },
     [](ReindexTest& t) { t.ExpectFound(4); }, 6},
    {"IndexFileForeign",
     [](ReindexTest& t) {
       std::string path = t.IndexPath("PLANC");
       std::filesystem::remove(path);
       std::filesystem::remove(path + "-lock");
       testing::WriteText(path, std::string(8192, 'x'));
     },
     [](ReindexTest& t) { t.ExpectFound(4); }, 6},
    {"IndexTreesWrittenOver",
     [](ReindexTest& t) {
       testing::GarbleIndexTrees(IndexEnvPathFor(t.IndexPath("PLANC")), 3);
     },
     [](ReindexTest& t) { t.ExpectFound(4); }, 6},
};

TEST_P(ReindexTest, RepairsAndChecksClean) {
  const Repair& r = GetParam();
  r.damage(*this);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(RunTool({"check", header_}).status, 1);

  ToolRun reindex = RunTool({"reindex", header_});
  EXPECT_EQ(reindex.status, 0) << reindex.out << reindex.err;
  std::vector<std::string> lines = Lines(reindex.out);
  EXPECT_EQ(lines.back(), header_ + ": indexes rebuilt");
  ToolRun check = RunTool({"check", header_});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  r.after(*this);
  EXPECT_EQ(InsertAccount(Code(9), Title(9)), r.next_insert);
  EXPECT_EQ(RunTool({"check", header_}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Repairs, ReindexTest, ::testing::ValuesIn(kRepairs),
                         [](const auto& info) { return std::string(info.param.name); });

class ReindexOutputTest : public ReindexTest {};

TEST_F(ReindexOutputTest, SaysWhatItDidPerFile) {
  std::filesystem::resize_file(Data(), 5 * kRecordLength - 10);
  ToolRun run = RunTool({"reindex", header_});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::vector<std::string> lines = Lines(run.out);
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("PLANC01: completed the partial record 5 (296 bytes were there) with the "
                  "blanks and zeros it has always read as"))
      << run.out;
  EXPECT_TRUE(has("PLANC01: rebuilt from 5 records (1 annulled), next record number 6")) << run.out;
  EXPECT_TRUE(has("EXTRA01: rebuilt from 0 records (0 annulled), next record number 1")) << run.out;
}

TEST_F(ReindexOutputTest, UnusedFilesAreLeftAlone) {
  for (const char* base : {"DATOS", "Presu"}) {
    std::filesystem::remove(DataPath(base));
    std::filesystem::remove(IndexPath(base));
  }
  ToolRun run = RunTool({"reindex", header_});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::vector<std::string> lines = Lines(run.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DATOS01: not used yet (no data or index file)"),
            lines.end())
      << run.out;
  EXPECT_FALSE(std::filesystem::exists(DataPath("DATOS")));
  EXPECT_FALSE(std::filesystem::exists(IndexPath("Presu")));
}

TEST_F(ReindexOutputTest, MissingDictionaryFailsThatFileOnly) {
  std::filesystem::remove(install_ + "Costo.QVa");
  ToolRun run = RunTool({"reindex", header_});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  std::vector<std::string> lines = Lines(run.out);
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.rfind("Costo01: not rebuilt: dictionary ", 0) == 0;
                         }),
            lines.end())
      << run.out;
  EXPECT_NE(run.out.find("PLANC01: rebuilt from 5 records"), std::string::npos) << run.out;
  EXPECT_EQ(lines.back(), header_ + ": 1 file was not rebuilt cleanly");
}

TEST_F(ReindexOutputTest, UsageErrorsExitTwo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"reindex"}, {"reindex", header_, header_},
        {"reindex", env_.root() + "/NADA"}}) {
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

// The other process of the test below: from the barrier's go until the file "stop"
// appears in the company's data directory, it inserts chart records with the codes
// ChildCode(1, 0), ChildCode(1, 1), ..., one framed call each, as a server would; then it
// writes how many it inserted to the file "inserted" there.
constexpr const char* kReindexChildHeader = "QVOLE57_TEST_REINDEX_HEADER";

TEST(ReindexWhileInsertingChild, Run) {
  const char* header = std::getenv(kReindexChildHeader);
  if (header == nullptr) return;  // not started by ReindexWhileInsertingTest: nothing to do
  ResetProcessState();
  RunStartUp(Process().Start);
  std::string password;
  ASSERT_EQ(OpenCompany(Process().Company, Process().CurrentDirectory, header, password),
            OpenOutcome::kOpened);
  const std::string dir = Process().Company.DataDirectory;
  testing::StartBarrier(dir).ArriveAndWait("inserter");
  int inserted = 0;
  for (; !std::filesystem::exists(dir + "stop"); ++inserted) {
    OpenCompanyFiles(Process().Company);
    FileTable& t = Process().Company.Files[1];
    t.FieldValue[1] = testing::ChildCode(1, inserted);
    t.FieldValue[2] = FitText("TITULO " + std::to_string(inserted % 37), 40);
    InsertRecord(Process().Company, 1);
    CloseCompanyFiles(Process().Company, false);
  }
  testing::WriteText(dir + "inserted", std::to_string(inserted));
}

// Another process keeps inserting while reindex runs again and again: no record ends up
// without its keys, no number is handed out twice, and the company checks clean. The
// inserter goes on until reindex has run twice with records arriving during the run.
class ReindexWhileInsertingTest : public testing::ToolCompanyTest {};

TEST_F(ReindexWhileInsertingTest, LosesNoRecord) {
  const std::string dir = Process().Company.DataDirectory;
  const pid_t child = testing::StartChildTest("ReindexWhileInsertingChild.Run",
                                              {std::string(kReindexChildHeader) + "=" + header_});
  ASSERT_GT(child, 0);
  ASSERT_TRUE(testing::StartBarrier(dir).ReleaseWhenAllArrived({child}));
  const auto size = [&] {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(DataPath("PLANC"), ec);
    return ec ? uintmax_t{0} : bytes;
  };
  int overlapping = 0;
  for (int run = 0; run < 20 && overlapping < 2; ++run) {
    const uintmax_t before = size();
    ToolRun reindex = RunTool({"reindex", header_});
    EXPECT_EQ(reindex.status, 0) << reindex.out << reindex.err;
    if (size() > before) ++overlapping;  // records were inserted while it ran
  }
  testing::WriteText(dir + "stop", "");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(overlapping, 2) << "reindex did not run twice while the other process inserted";
  const int inserted = std::stoi(testing::ReadText(dir + "inserted"));

  ToolRun check = RunTool({"check", header_});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  std::set<int32_t> numbers;
  OpenCompanyFiles(Process().Company);
  EXPECT_EQ(Process().Company.Files[1].data->Size().value(), uint64_t(inserted) * kRecordLength);
  for (int k = 0; k < inserted; ++k) {
    const IndexAnswer found = IndexSearch(Process().Company, 1, 1, testing::ChildCode(1, k));
    ASSERT_EQ(found.status, 0) << k;
    numbers.insert(found.record);
  }
  CloseCompanyFiles(Process().Company, false);
  EXPECT_EQ(numbers.size(), static_cast<size_t>(inserted));
  EXPECT_EQ(*numbers.rbegin(), inserted);
}

}  // namespace
}  // namespace qv
