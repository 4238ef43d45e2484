// The engine's typed calls, and the command texts as an adapter over them.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engines/engine_support.h"
#include "engines/indexengine/command_adapter.h"
#include "engines/indexengine/index_engine.h"

namespace qv {

// Runs an LMDB-backed index engine on files in a temporary directory, through typed calls that
// return a status and a record number, and through command texts that an adapter parses into those
// calls. The fixture's engine and its four sample records give most tests a known starting order,
// so the expected record numbers come from that sample. The engine keeps a current position
// between calls, so steps, and tables of calls run in sequence, depend on what ran before them. A
// wrapper engine turns typed calls into texts and back, which lets the two routes be compared
// answer by answer. The operator here makes a failed comparison print both halves of an answer.
std::ostream& operator<<(std::ostream& os, const IndexAnswer& a) {
  return os << "{status " << a.status << ", record " << a.record << "}";
}

namespace {

using test::Exec;
using test::FakeKeySource;
using test::TempDir;

using Keys = std::vector<std::string_view>;

class TypedIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_ = NewLmdbIndexEngine(&source_); }
  void TearDown() override { (void)engine_->CloseAll(); }

  // Handle 1, two indexes of widths 4 and 3, records
  //   1 BBBB x01   2 DDDD x02   3 BBBB x03   4 FFFF x04
  void MakeSample() {
    // The engine received a pointer to this source in SetUp, while the widths were still empty;
    // they must be filled in before Create.
    source_.widths = {4, 3};
    ASSERT_TRUE(engine_->Create(1, dir_.File("PLANC01.QVC"), 4, 2).ok());
    int32_t expected = 1;
    for (Keys keys : {Keys{"BBBB", "x01"}, Keys{"DDDD", "x02"}, Keys{"BBBB", "x03"},
                      Keys{"FFFF", "x04"}}) {
      // Each insertion passes one key per index, in index order, and the engine picks the record
      // number: 1, 2, 3, 4 on a new file.
      ASSERT_EQ(engine_->Insert(1, keys), (IndexAnswer{kIndexOk, expected++}));
    }
  }

  // The records ScanIndex visits on index x from `from`.
  std::vector<int32_t> Scan(int32_t x, std::string_view from) {
    std::vector<int32_t> seen;
    // Returning true from the visitor keeps the walk going. Running out of keys is the normal end
    // and answers kIndexOk, even when nothing was visited, unlike Next or Seek, which answer
    // kIndexNoKey.
    IndexAnswer end = ScanIndex(*engine_, 1, x, from, [&](int32_t r) {
      seen.push_back(r);
      return true;
    });
    EXPECT_EQ(end.status, kIndexOk);
    return seen;
  }

  // Members are destroyed in reverse order, so the engine goes before the key source it was given
  // and before the directory holding its files.
  TempDir dir_;
  FakeKeySource source_;
  std::unique_ptr<IndexEngine> engine_;
};

TEST_F(TypedIndexTest, SearchesSeeksAndNeighbours) {
  MakeSample();
  IndexEngine& e = *engine_;
  // Index 1 is ordered by key, then by record: BBBB 1, BBBB 3, DDDD 2, FFFF 4. An exact search for
  // CCCC therefore falls back to record 3, the last entry below it, while AAAA has nothing below
  // and gets record 1 with kIndexAbove. The calls run in row order while the table is built,
  // before the first comparison.
  struct Case {
    const char* what;
    IndexAnswer got, want;
  } cases[] = {
      {"exact, first of duplicates", e.Search(1, 1, "BBBB"), {0, 1}},
      {"exact, absent: last entry below", e.Search(1, 1, "CCCC"), {kIndexBelow, 3}},
      {"exact, absent, nothing below", e.Search(1, 1, "AAAA"), {kIndexAbove, 1}},
      {"prefix", e.SearchPrefix(1, 1, "DD"), {0, 2}},
      {"second index", e.Search(1, 2, "x04"), {0, 4}},
      {"seek: the key itself", e.Seek(1, 1, "BBBB"), {0, 1}},
      {"seek: first key above", e.Seek(1, 1, "C"), {0, 2}},
      {"seek: from the start", e.Seek(1, 1, ""), {0, 1}},
      {"seek: past the end", e.Seek(1, 1, "G"), {kIndexNoKey, 0}},
      {"after passes every record of the key", e.After(1, 1, "BBBB"), {0, 2}},
      {"before: last record of the key below", e.Before(1, 1, "DDDD"), {0, 3}},
      {"after the last key", e.After(1, 1, "FFFF"), {kIndexNoKey, 0}},
      {"first", e.First(1, 2), {0, 1}},
      {"last", e.Last(1, 1), {0, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // Steps go on from the last call's position, and past an end it stays put.
  ASSERT_EQ(e.Seek(1, 1, "C"), (IndexAnswer{0, 2}));
  EXPECT_EQ(e.Next(1), (IndexAnswer{0, 4}));
  EXPECT_EQ(e.Next(1), (IndexAnswer{kIndexNoKey, 0}));
  // The failed Next left the position on FFFF, so this steps back to DDDD, and the next one
  // reaches the later of the two BBBB records, 3.
  EXPECT_EQ(e.Previous(1), (IndexAnswer{0, 2}));
  EXPECT_EQ(e.Previous(1), (IndexAnswer{0, 3}));
}

TEST_F(TypedIndexTest, ScanVisitsARangeAndMayRemoveWhatItVisits) {
  MakeSample();
  // "C" is no stored key; the walk starts at the first key above it, DDDD.
  EXPECT_EQ(Scan(1, "C"), (std::vector<int32_t>{2, 4}));
  EXPECT_EQ(Scan(1, ""), (std::vector<int32_t>{1, 3, 2, 4}));
  EXPECT_EQ(Scan(2, "x03"), (std::vector<int32_t>{3, 4}));
  EXPECT_TRUE(Scan(1, "G").empty());

  // Stopped by the visitor: the answer names where it stopped.
  IndexAnswer stopped = ScanIndex(*engine_, 1, 1, "", [](int32_t r) { return r != 3; });
  EXPECT_EQ(stopped, (IndexAnswer{kIndexOk, 3}));

  // Removing the entry just visited leaves the walk on course.
  const std::vector<std::vector<std::string>> keys = {
      {}, {"BBBB", "x01"}, {"DDDD", "x02"}, {"BBBB", "x03"}, {"FFFF", "x04"}};
  std::vector<int32_t> removed;
  IndexAnswer end = ScanIndex(*engine_, 1, 1, "BBBB", [&](int32_t r) {
    // Record numbers start at 1, so slot 0 of the table is an empty filler and the record can be
    // used directly as the subscript.
    const auto& k = keys[static_cast<size_t>(r)];
    // Removal takes the record's keys in both indexes, so the walk loses the very entry it stands
    // on and must still find the next one.
    EXPECT_TRUE(engine_->Remove(1, r, Keys{k[0], k[1]}).ok());
    removed.push_back(r);
    return true;
  });
  EXPECT_EQ(end.status, kIndexOk);
  EXPECT_EQ(removed, (std::vector<int32_t>{1, 3, 2, 4}));
  EXPECT_EQ(engine_->First(1, 1).status, kIndexNoKey);

  // A handle that was never opened is reported as such, not as an empty range.
  EXPECT_EQ(ScanIndex(*engine_, 7, 1, "", [](int32_t) { return true; }).status, kIndexNotOpen);
}

TEST_F(TypedIndexTest, InsertRemoveAndReplace) {
  MakeSample();
  IndexEngine& e = *engine_;
  EXPECT_TRUE(e.Remove(1, 3, Keys{"BBBB", "x03"}).ok());
  EXPECT_EQ(e.Remove(1, 3, Keys{"BBBB", "x03"}).status, kIndexKeyMissing);
  EXPECT_EQ(e.Search(1, 2, "x03").status, kIndexBelow);
  // Removing record 3 leaves the other BBBB entry alone: an entry is identified by key and record
  // together.
  EXPECT_EQ(e.Search(1, 1, "BBBB"), (IndexAnswer{0, 1}));

  // Replace touches one index only: here index 1, record 2, old key, new key.
  EXPECT_TRUE(e.Replace(1, 1, 2, "DDDD", "AAAA").ok());
  EXPECT_EQ(e.Search(1, 1, "AAAA"), (IndexAnswer{0, 2}));
  EXPECT_EQ(e.Search(1, 1, "DDDD").status, kIndexBelow);
  // The old key is already gone, which the status reports, yet the new key goes in. Record 2 now
  // stands under both AAAA and EEEE in index 1.
  EXPECT_EQ(e.Replace(1, 1, 2, "DDDD", "EEEE").status, kIndexKeyMissing);
  EXPECT_EQ(e.Search(1, 1, "EEEE"), (IndexAnswer{0, 2}));  // stored all the same

  // Numbers are never handed out twice, removals or not.
  EXPECT_EQ(e.Insert(1, Keys{"CCCC", "x05"}), (IndexAnswer{0, 5}));
}

// Keys carry any bytes: "\" in several indexes of a file whose key widths are unknown
// (the text form cannot tell these two insertions apart), NUL and high bytes, the empty
// key.
TEST_F(TypedIndexTest, KeysHoldAnyBytes) {
  FakeKeySource none;  // describes no widths
  // TearDown closes only the fixture's engine, so this local one is closed at the end of the test.
  auto engine = NewLmdbIndexEngine(&none);
  ASSERT_TRUE(engine->Create(2, dir_.File("EXTRA01.QVC"), 6, 2).ok());
  IndexLayout layout;
  ASSERT_TRUE(engine->Layout(2, &layout));
  EXPECT_EQ(layout.count, 2);
  // The index count comes from Create, but with no widths described the layout has none to offer.
  EXPECT_EQ(layout.widths, nullptr);

  // The explicit length matters: without it the string would end at the NUL and hold just "a".
  const std::string nul("a\0b", 3);
  const std::string high = "\xFF\xFE\\";
  EXPECT_EQ(engine->Insert(2, Keys{"A\\B", "x\\y"}), (IndexAnswer{0, 1}));
  EXPECT_EQ(engine->Insert(2, Keys{"A", "B\\x\\y"}), (IndexAnswer{0, 2}));
  EXPECT_EQ(engine->Insert(2, Keys{nul, ""}), (IndexAnswer{0, 3}));
  EXPECT_EQ(engine->Insert(2, Keys{high, "\\"}), (IndexAnswer{0, 4}));
  struct Case {
    int32_t x;
    std::string key;
    int32_t record;
  } cases[] = {
      {1, "A\\B", 1}, {2, "x\\y", 1}, {1, "A", 2},   {2, "B\\x\\y", 2},
      {1, nul, 3},    {2, "", 3},     {1, high, 4}, {2, "\\", 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine->Search(2, c.x, c.key), (IndexAnswer{0, c.record})) << c.key;
  }
  EXPECT_EQ(engine->First(2, 2), (IndexAnswer{0, 3}));  // the empty key comes first
  EXPECT_TRUE(engine->Remove(2, 1, Keys{"A\\B", "x\\y"}).ok());
  EXPECT_EQ(engine->Search(2, 1, "A\\B"), (IndexAnswer{kIndexBelow, 2}));  // "A" is below
  EXPECT_EQ(engine->Search(2, 2, "x\\y").status, kIndexBelow);

  // The same keys as a text: four pieces for two indexes, refused.
  int32_t record = -1;
  // The record starts at -1, so the 0 checked below shows that the adapter wrote it for a text it
  // refused.
  EXPECT_EQ(RunIndexCommand(*engine, "I\\2\\A\\B\\x\\y", record), kIndexBadCommand);
  EXPECT_EQ(record, 0);
  (void)engine->CloseAll();
}

TEST_F(TypedIndexTest, RefusedCalls) {
  MakeSample();
  IndexEngine& e = *engine_;
  const std::string too_long(2000, 'k');
  // The refused calls all run while this table is built. Each must give its own status and record
  // 0, whatever position or record earlier calls had reached.
  struct Case {
    const char* what;
    IndexAnswer got;
    int16_t status;
  } cases[] = {
      {"search, handle not open", e.Search(9, 1, "BBBB"), kIndexNotOpen},
      {"seek, handle not open", e.Seek(9, 1, ""), kIndexNotOpen},
      {"next, handle not open", e.Next(9), kIndexNotOpen},
      {"insert, handle not open", e.Insert(9, Keys{"a", "b"}), kIndexNotOpen},
      {"remove, handle not open", e.Remove(9, 1, Keys{"a", "b"}), kIndexNotOpen},
      {"replace, handle not open", e.Replace(9, 1, 1, "a", "b"), kIndexNotOpen},
      {"check, handle not open", e.CheckEmpty(9), kIndexNotOpen},
      {"index 0", e.Search(1, 0, "BBBB"), kIndexBadIndex},
      {"index above the count", e.Seek(1, 3, ""), kIndexBadIndex},
      {"replace in index 3", e.Replace(1, 3, 1, "a", "b"), kIndexBadIndex},
      {"too few keys", e.Insert(1, Keys{"GGGG"}), kIndexBadCommand},
      {"too many keys", e.Remove(1, 1, Keys{"BBBB", "x01", "z"}), kIndexBadCommand},
      {"key too long", e.Search(1, 1, too_long), kIndexKeyTooLong},
      {"seek key too long", e.Seek(1, 1, too_long), kIndexKeyTooLong},
      {"inserted key too long", e.Insert(1, Keys{too_long, "x"}), kIndexKeyTooLong},
      {"handle out of range", e.Open(70000, dir_.File("PLANC01.QVC")), kIndexBadCommand},
      {"negative handle", e.Open(-1, dir_.File("PLANC01.QVC")), kIndexBadCommand},
      {"no such file", e.Open(2, dir_.File("NADA01.QVC")), kIndexFileMissing},
      {"more than 60 indexes", e.Create(2, dir_.File("X.QVC"), 4, 61), kIndexBadIndex},
      {"not empty", e.CheckEmpty(1), kIndexNotEmpty},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.status, c.status) << c.what;
    EXPECT_EQ(c.got.record, 0) << c.what;
  }
  // Nothing refused changed the file.
  EXPECT_EQ(Scan(1, ""), (std::vector<int32_t>{1, 3, 2, 4}));
}

// An engine that sends every typed call as its command text to the adapter over another
// engine: both ways give the same answers, so the texts are the calls they stand for.
class TextRoundTrip : public CommandTextEngine {
 public:
  // Keeps only a reference, so the inner engine must outlive this one.
  explicit TextRoundTrip(IndexEngine& inner) : inner_(inner) {}
  int16_t Execute(std::string_view command, int32_t& record_no) override {
    // Stored before the command runs, and as an owned string, so the last text is still there to
    // quote when the answers differ.
    texts.emplace_back(command);
    return RunIndexCommand(inner_, command, record_no);
  }
  std::vector<std::string> texts;

 private:
  IndexEngine& inner_;
};

TEST_F(TypedIndexTest, CommandTextsStandForTheirCalls) {
  FakeKeySource other_source;
  other_source.widths = {4, 3};
  // Each route gets its own engine, key source and file, so that record numbers and positions
  // advance separately and can match step by step.
  auto direct = NewLmdbIndexEngine(&other_source);
  auto inner = NewLmdbIndexEngine(&source_);
  TextRoundTrip text(*inner);
  source_.widths = {4, 3};
  std::vector<std::string> paths = {dir_.File("A01.QVC"), dir_.File("B01.QVC")};
  ASSERT_TRUE(direct->Create(1, paths[0], 4, 2).ok());
  ASSERT_TRUE(text.Create(1, paths[1], 4, 2).ok());
  // The handle, first in the typed call, comes last in the text.
  EXPECT_EQ(text.texts.back(), "/C/" + paths[1] + "/ 4/ 2/A/ 1");

  // Checks only that the two routes agree; the tests above fix what the answers should be. Each
  // call moves both engines along together, so their states stay comparable.
  auto both = [&](const char* what, auto call) {
    EXPECT_EQ(call(*direct), call(text)) << what << " sent as " << text.texts.back();
  };
  for (Keys keys : {Keys{"BBBB", "x01"}, Keys{"DDDD", "x02"}, Keys{"BBBB", "x03"}}) {
    both("insert", [&](IndexEngine& e) { return e.Insert(1, keys); });
  }
  both("search", [](IndexEngine& e) { return e.Search(1, 1, "CCCC"); });
  // Next and Previous start from the position left by the search just above, so these lines must
  // stay in this order.
  both("next", [](IndexEngine& e) { return e.Next(1); });
  both("previous", [](IndexEngine& e) { return e.Previous(1); });
  both("prefix", [](IndexEngine& e) { return e.SearchPrefix(1, 2, "x0"); });
  both("seek below", [](IndexEngine& e) { return e.Seek(1, 1, "C"); });
  both("seek above", [](IndexEngine& e) { return e.Seek(1, 1, "A"); });
  both("seek past", [](IndexEngine& e) { return e.Seek(1, 1, "Z"); });
  both("first", [](IndexEngine& e) { return e.First(1, 2); });
  both("last", [](IndexEngine& e) { return e.Last(1, 1); });
  both("after", [](IndexEngine& e) { return e.After(1, 1, "BBBB"); });
  both("before", [](IndexEngine& e) { return e.Before(1, 1, "DDDD"); });
  both("replace", [](IndexEngine& e) { return e.Replace(1, 2, 2, "x02", "x09"); });
  both("remove", [](IndexEngine& e) { return e.Remove(1, 1, Keys{"BBBB", "x01"}); });
  both("remove again", [](IndexEngine& e) { return e.Remove(1, 1, Keys{"BBBB", "x01"}); });
  both("check", [](IndexEngine& e) { return e.CheckEmpty(1); });
  both("not open", [](IndexEngine& e) { return e.Search(5, 1, "BBBB"); });
  both("close", [](IndexEngine& e) { return e.CloseAll(); });
  both("reopen", [&](IndexEngine& e) {
    // The same lambda runs on both engines; comparing addresses gives each its own file back.
    return e.Open(1, &e == direct.get() ? paths[0] : paths[1]);
  });
  // Finds the key written by the replace above, now read from the reopened file.
  both("after reopening", [](IndexEngine& e) { return e.Search(1, 2, "x09"); });
  (void)direct->CloseAll();
  (void)text.CloseAll();
}

// What the adapter leaves in record_no: the record of a search, walk or insertion; 0 for
// a text that does not parse; untouched for the rest.
TEST_F(TypedIndexTest, AdapterKeepsTheRecordNumberWhereNoRecordIsNamed) {
  MakeSample();
  struct Case {
    std::string command;
    int16_t status;
    int32_t record;  // -1: left as it was
  } cases[] = {
      {"S\\1\\1\\DDDD", 0, 2},
      {"N\\1", 0, 4},
      {"N\\9", kIndexNotOpen, 0},
      {"I\\1\\GGGG\\x05", 0, 5},
      {"I\\9\\GGGG\\x05", kIndexNotOpen, 0},
      {"I\\1\\GGGG", kIndexBadCommand, 0},
      {"M\\1", kIndexNotEmpty, -1},
      {"M\\9", kIndexNotOpen, -1},
      {"R\\1\\5\\1\\GGGG\\HHHH", 0, -1},
      {"R\\3\\5\\1\\GGGG\\HHHH", kIndexBadIndex, -1},
      {"D\\5\\Y\\ 1\\HHHH\\x05", 0, -1},
      {"D\\5\\Y\\ 9\\HHHH\\x05", kIndexNotOpen, -1},
      {"/O/" + dir_.File("PLANC01.QVC") + "/1", 0, -1},
      {"nonsense", kIndexBadCommand, 0},
      {"K", 0, -1},
  };
  for (const Case& c : cases) {
    // Reset to 77 for each row, a number no row expects, so an untouched record can be told from
    // one set to 0.
    int32_t record = 77;
    EXPECT_EQ(RunIndexCommand(*engine_, c.command, record), c.status) << c.command;
    EXPECT_EQ(record, c.record < 0 ? 77 : c.record) << c.command;
  }
}

}  // namespace
}  // namespace qv
