// qvole57 check: a clean company checks clean; each kind of disagreement between an
// index and its records is reported with its line and exit status 1; a disagreement
// that mends itself between two checks is not reported; usage errors exit 2; and
// two processes inserting into one file at once leave a company that checks clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "tools/check.h"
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

class CheckTest : public testing::ToolCompanyTest {
 protected:
  // Five accounts 1..5, the fifth then annulled through the server: a sound chart.
  void SetUp() override {
    ToolCompanyTest::SetUp();
    if (HasFatalFailure()) return;
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(InsertAccount(Code(i), Title(i)), i);
    DeleteThrough(1, 5);
  }

  bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(CheckTest, SoundCompanyChecksClean) {
  ToolRun run = RunTool({"check", header_});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::vector<std::string> lines = Lines(run.out);
  EXPECT_TRUE(Has(lines, "PLANC01: 5 records, 1 annulled, 2 indexes, next record number 6: clean"))
      << run.out;
  EXPECT_TRUE(Has(lines, "EXTRA01: 0 records, 0 annulled, 4 indexes, next record number 1: clean"))
      << run.out;
  EXPECT_TRUE(Has(lines, "totals: 4 accounts, 0 cost centres, 0 journal lines, 0 analytic lines: clean"))
      << run.out;
  EXPECT_EQ(lines.back(), header_ + ": clean");
  EXPECT_EQ(lines.size(), 11u) << run.out;  // nine files, the totals and the company
}

TEST_F(CheckTest, ByBareNameFromTheDataDirectory) {
  std::string name = std::filesystem::path(header_).stem().string();
  ToolRun run = RunTool({"check", name});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Lines(run.out).back(), header_ + ": clean");
}

// Each case damages the sound chart one way and names the lines the check must print
// (lines that carry a path are named by their beginning).
struct Damage;

class CheckDamageTest : public CheckTest, public ::testing::WithParamInterface<Damage> {
 public:
  // Removes record r's key from index 1 only.
  void RemoveFirstKey(int32_t r, const std::string& key) {
    auto store = Store("PLANC");
    ASSERT_TRUE(store);
    bool missing = true;
    ASSERT_EQ(store->RemoveKeys(static_cast<uint32_t>(r), {key}, &missing), 0);
    ASSERT_FALSE(missing);
  }
  std::string Data() { return DataPath("PLANC"); }
};

struct Damage {
  const char* name;
  void (*apply)(CheckDamageTest&);
  std::vector<std::string> lines;  // the problem lines, in any order
  int files = 1;                    // the files the summary counts
};

const Damage kDamages[] = {
    {"DeletedKey", [](CheckDamageTest& t) { t.RemoveFirstKey(3, Code(3)); },
     {"PLANC01 index 1: record 3 has no key \"430003      \""}},
    {"KeyToAnnulledRecord",
     [](CheckDamageTest& t) { CheckTest::Poke(t.Data(), 1 * kRecordLength, "ANULADO"); },
     {"PLANC01 index 1: key \"430002      \" points at annulled record 2",
      "PLANC01 index 2: key \"" + Title(2) + "\" points at annulled record 2"}},
    {"TruncatedLastRecord",
     [](CheckDamageTest& t) { std::filesystem::resize_file(t.Data(), 5 * kRecordLength - 10); },
     {"PLANC01: the data file ends in a partial record 5 (296 of 306 bytes)"}},
    {"TruncatedLiveRecord",
     [](CheckDamageTest& t) { std::filesystem::resize_file(t.Data(), 4 * kRecordLength - 10); },
     {"PLANC01: the data file ends in a partial record 4 (296 of 306 bytes)",
      "PLANC01 index 1: key \"430004      \" points at record 4, past the last record (3)",
      "PLANC01 index 2: key \"" + Title(4) + "\" points at record 4, past the last record (3)",
      "PLANC01: record 5 was handed out but never written"}},
    {"AllocationBehind", [](CheckDamageTest& t) { t.SetNextRecord("PLANC", 4); },
     {"PLANC01: next record number 4 is not after the last record (5)"}},
    {"FieldChangedWithoutItsKey",
     [](CheckDamageTest& t) { CheckTest::Poke(t.Data(), 0, "439999"); },
     {"PLANC01 index 1: record 1 has no key \"439999      \"",
      "PLANC01 index 1: key \"430001      \" does not match record 1"}},
    {"InsertionThatNeverWroteItsRecord",
     [](CheckDamageTest& t) {
       ASSERT_EQ(t.InsertKeysOnly(Code(6), Title(6)), 6);
       ASSERT_EQ(t.InsertAccount(Code(7), Title(7)), 7);  // writes past number 6
     },
     {"PLANC01: record 6 was never written (all its bytes are zero)",
      "PLANC01 index 1: key \"430006      \" points at record 6, which was never written",
      "PLANC01 index 2: key \"" + Title(6) + "\" points at record 6, which was never written"}},
    {"InsertionThatEndedBeforeItsRecord",
     [](CheckDamageTest& t) { ASSERT_EQ(t.InsertKeysOnly(Code(6), Title(6)), 6); },
     {"PLANC01: record 6 was handed out but never written",
      "PLANC01 index 1: key \"430006      \" points at record 6, past the last record (5)",
      "PLANC01 index 2: key \"" + Title(6) + "\" points at record 6, past the last record (5)"}},
    {"IndexFileMissing",
     [](CheckDamageTest& t) { std::filesystem::remove(t.IndexPath("PLANC")); },
     {"PLANC01: no index file "}},
    {"IndexFileForeign",
     [](CheckDamageTest& t) {
       std::string path = t.IndexPath("PLANC");
       std::filesystem::remove(path);
       std::filesystem::remove(path + "-lock");
       testing::WriteText(path, std::string(8192, 'x'));
     },
     {"PLANC01: index file "}},
    {"NulBytesInTextFields",
     [](CheckDamageTest& t) {
       CheckTest::Poke(t.Data(), 2 * kRecordLength + 60, std::string(3, '\0'));  // field 5
       CheckTest::Poke(t.Data(), 2 * kRecordLength + 52, std::string(1, '\0'));  // field 3
     },
     {"PLANC01: record 3: text fields 3, 5 hold NUL bytes where blanks belong"}},
    {"IndexTreesWrittenOver",
     [](CheckDamageTest& t) {
       testing::GarbleIndexTrees(IndexEnvPathFor(t.IndexPath("PLANC")), 3);
     },
     {"PLANC01: index file "},
     9},  // the company's one environment holds the indexes of all its 9 files
};

TEST_P(CheckDamageTest, ReportsTheLinesAndExitsOne) {
  const Damage& d = GetParam();
  d.apply(*this);
  ToolRun run = RunTool({"check", header_});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  std::vector<std::string> lines = Lines(run.out);
  for (const std::string& expected : d.lines) {
    bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(expected, 0) == 0;  // the path-bearing lines are matched by prefix
    });
    EXPECT_TRUE(found) << "missing: " << expected << "\n" << run.out;
  }
  size_t problem_lines = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("PLANC01", 0) == 0 && l.find(": clean") == std::string::npos &&
           l.find(" problem") == std::string::npos;
  });
  EXPECT_EQ(problem_lines, d.lines.size()) << run.out;
  EXPECT_NE(lines.back().find(header_ + ": "), std::string::npos);
  EXPECT_NE(lines.back().find(" in " + std::to_string(d.files) + " file"), std::string::npos)
      << lines.back();
}

INSTANTIATE_TEST_SUITE_P(Damages, CheckDamageTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// A data file cut in the middle of its last record, then an insertion: the cut record is
// completed as it always read (blanks, not NULs), and the files check clean.
TEST_F(CheckTest, AnInsertionAfterAPartialRecordCompletesIt) {
  const std::string data = DataPath("PLANC");
  const std::string before = testing::ReadText(data).substr(4 * kRecordLength);
  std::filesystem::resize_file(data, 5 * kRecordLength - 250);  // record 5 keeps 56 bytes
  EXPECT_EQ(RunTool({"check", header_}).status, 1);
  EXPECT_EQ(InsertAccount(Code(6), Title(6)), 6);
  const std::string after = testing::ReadText(data);
  ASSERT_EQ(after.size(), 6u * kRecordLength);
  // Record 5 reads as before the cut: its first 56 bytes, then the empty record's tail,
  // which is what a read of the cut record gave.
  OpenCompanyFiles(Process().Company);
  const std::string empty = EmptyRecordImage(Process().Company.Files[1]);
  CloseCompanyFiles(Process().Company, false);
  EXPECT_EQ(after.substr(4 * kRecordLength, 56), before.substr(0, 56));
  EXPECT_EQ(after.substr(4 * kRecordLength + 56, kRecordLength - 56), empty.substr(56));
  ToolRun run = RunTool({"check", header_});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST_F(CheckTest, KeysAreQuotedAsUtf8WithControlBytesEscaped) {
  EXPECT_EQ(QuoteKey("A\\B\"C"), "\"A\\\\B\\\"C\"");
  EXPECT_EQ(QuoteKey(std::string("N\xD1\x01 ", 4)), "\"N\xC3\x91\\x01 \"");
  EXPECT_EQ(QuoteKey(""), "\"\"");
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Two checks of a live file taken apart in time: only what was wrong both times is
// reported, and the file is described as the second check saw it.
TEST_F(CheckTest, OnlyProblemsSeenByBothChecksAreReported) {
  // A partial record that a writer completes between the two checks is no problem.
  const std::string data = DataPath("PLANC");
  const std::string whole = testing::ReadText(data);
  std::filesystem::resize_file(data, whole.size() - 10);
  FileCheck before = CheckDataFile(1, "PLANC");
  ASSERT_FALSE(before.clean());
  EXPECT_EQ(before.records, 4);
  Poke(data, whole.size() - 10, whole.substr(whole.size() - 10));
  FileCheck mended = KeepProblemsSeenTwice(before, CheckDataFile(1, "PLANC"));
  EXPECT_TRUE(mended.clean()) << ReportLines(mended).front();
  EXPECT_EQ(mended.records, 5);
  EXPECT_EQ(mended.next_record, 6);

  // Problems that differ in any member are different problems.
  using Kind = IndexProblem::Kind;
  const IndexProblem partial{Kind::kPartialRecord, 0, 5, "", "296"};
  const IndexProblem no_key{Kind::kRecordWithoutKey, 1, 3, "430003      ", ""};
  const IndexProblem past_end{Kind::kKeyPastEnd, 1, 6, "430006      ", "5"};
  auto changed = [](IndexProblem p, auto change) {
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<IndexProblem> first, second, kept;
  };
  const Case cases[] = {
      {"seen twice", {partial, no_key}, {no_key, partial}, {no_key, partial}},
      {"mended", {partial, no_key}, {no_key}, {no_key}},
      {"new in the second", {no_key}, {no_key, past_end}, {no_key}},
      {"grew", {partial}, {changed(partial, [](IndexProblem& p) { p.detail = "300"; })}, {}},
      {"other record", {no_key}, {changed(no_key, [](IndexProblem& p) { p.record = 4; })}, {}},
      {"other index", {no_key}, {changed(no_key, [](IndexProblem& p) { p.index = 2; })}, {}},
      {"other key", {past_end}, {changed(past_end, [](IndexProblem& p) { p.key[5] = '7'; })}, {}},
      {"other kind", {past_end},
       {changed(past_end, [](IndexProblem& p) { p.kind = Kind::kKeyToUnwritten; })}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileCheck first = before, second = before;
    first.problems = c.first;
    second.problems = c.second;
    second.records = 7;
    second.next_record = 8;
    FileCheck kept = KeepProblemsSeenTwice(first, second);
    FileCheck want = second;
    want.problems = c.kept;
    EXPECT_TRUE(kept.problems == c.kept)
        << Joined(ReportLines(kept)) << "instead of\n" << Joined(ReportLines(want));
    EXPECT_EQ(kept.records, 7);
    EXPECT_EQ(kept.next_record, 8);
  }
}

TEST_F(CheckTest, UsageErrorsAndUnknownCompaniesExitTwo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check"}, {"check", header_, header_}, {"check", "--bogus"},
        {"check", env_.root() + "/nowhere/NADA.QVT"}, {"check", install_ + "PLANC.QVa"}}) {
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.status, 2) << args.back() << "\n" << run.out << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_FALSE(run.err.empty());
  }
}

// --- Two processes inserting into one file at once ---------------------------------------

using testing::ChildCode;
using testing::kInserterHeader;
using testing::kInserterId;
using testing::kPerProcess;

// The child's part: runs only when started by StartInserters.
TEST(TwoProcessInsertChild, Run) {
  const char* header = std::getenv(kInserterHeader);
  const char* id = std::getenv(kInserterId);
  if (header == nullptr || id == nullptr) return;  // not started by StartInserters: nothing to do
  ResetProcessState();
  RunStartUp(Process().Start);
  std::string password;
  ASSERT_EQ(OpenCompany(Process().Company, Process().CurrentDirectory, header, password),
            OpenOutcome::kOpened);
  std::string go = Process().Company.DataDirectory + "go";
  while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int k = 0; k < kPerProcess; ++k) {
    OpenCompanyFiles(
        Process().Company);  // one framed call per insertion, as a client's call would be
    FileTable& t = Process().Company.Files[1];
    t.FieldValue[1] = ChildCode(std::atoi(id), k);
    t.FieldValue[2] = FitText("TITULO " + std::to_string(k % 37), 40);
    InsertRecord(Process().Company, 1);
    CloseCompanyFiles(Process().Company, false);
  }
}

class TwoProcessInsertTest : public testing::ToolCompanyTest {};

TEST_F(TwoProcessInsertTest, DistinctNumbersEveryRecordFoundAndCheckClean) {
  std::vector<pid_t> children = testing::StartInserters(header_, 2);
  testing::WriteText(Process().Company.DataDirectory + "go", "");
  testing::WaitFor(children);

  OpenCompanyFiles(Process().Company);
  const FileTable& t = Process().Company.Files[1];
  ASSERT_EQ(t.data->Size().value(), uint64_t{2 * kPerProcess} * kRecordLength);
  std::set<std::string> codes;
  for (int32_t r = 1; r <= 2 * kPerProcess; ++r) {
    ReadRecord(Process().Company, 1, r);
    std::string code = t.FieldValue[1];
    std::string title = t.FieldValue[2];
    codes.insert(code);
    ASSERT_EQ(IndexSearch(Process().Company, 1, 1, code), (IndexAnswer{0, r})) << code;
    // Titles repeat: the record is among the duplicates, which come in record order.
    const IndexAnswer first = IndexSearch(Process().Company, 1, 2, title);
    ASSERT_EQ(first.status, 0) << title;
    int32_t found = first.record;
    for (IndexAnswer at; found < r && (at = IndexNext(Process().Company, 1)).ok();) {
      ReadRecord(Process().Company, 1, at.record);
      if (t.FieldValue[2] != title) break;
      found = at.record;
    }
    ASSERT_EQ(found, r) << title;
  }
  CloseCompanyFiles(Process().Company, false);
  // Every record number was handed out once: 4,000 records, 4,000 distinct codes.
  EXPECT_EQ(codes.size(), static_cast<size_t>(2 * kPerProcess));
  for (int id = 1; id <= 2; ++id) {
    for (int k = 0; k < kPerProcess; k += 97) EXPECT_EQ(codes.count(ChildCode(id, k)), 1u);
  }

  ToolRun run = RunTool({"check", header_});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("PLANC01: 4000 records, 0 annulled, 2 indexes, next record number 4001: clean"),
            std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace qv
