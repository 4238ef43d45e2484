#include "engines/indexengine/index_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engines/engine_support.h"
#include "engines/indexengine/env_registry.h"
#include "engines/indexengine/index_env.h"

namespace qv {
namespace {

using test::Answer;
using test::CreateCommand;
using test::FakeKeySource;
using test::OpenCommand;
using test::Exec;
using test::TempDir;

class IndexEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_ = NewLmdbIndexEngine(&source_); }
  void TearDown() override {
    if (engine_) Exec(*engine_, "K");
  }

  // A file with two indexes (widths 4 and 3) and four records:
  //   1 BBBB x01   2 DDDD x02   3 BBBB x03   4 FFFF x04
  void MakeSample(int f = 1) {
    path_ = dir_.File("PLANC01.QVC");
    source_.widths = {4, 3};
    ASSERT_EQ(Exec(*engine_, CreateCommand(path_, 4, 2, f)).status, 0);
    for (const char* keys : {"\\BBBB\\x01", "\\DDDD\\x02", "\\BBBB\\x03", "\\FFFF\\x04"}) {
      ASSERT_EQ(Exec(*engine_, "I\\" + std::to_string(f) + keys).status, 0);
    }
  }

  Answer Do(const std::string& command) { return Exec(*engine_, command); }

  TempDir dir_;
  FakeKeySource source_;
  std::unique_ptr<IndexEngine> engine_;
  std::string path_;
};

TEST_F(IndexEngineTest, CommandTable) {
  MakeSample();
  struct Case {
    std::string command;
    Answer expected;
  };
  const std::vector<Case> cases = {
      // Exact search: found; 12 on the greatest key below (its last record); 13 when
      // nothing is below, on the smallest key above (its first record).
      {"S\\1\\1\\BBBB", {0, 1}},
      {"S\\1\\1\\DDDD", {0, 2}},
      {"S\\1\\1\\CCCC", {12, 3}},
      {"S\\1\\1\\ZZZZ", {12, 4}},
      {"S\\1\\1\\AAAA", {13, 1}},
      {"S\\1\\1\\BBB", {13, 1}},
      {"S\\2\\1\\x03", {0, 3}},
      // Leading part: 0 when a key begins with it, else as the exact search.
      {"G\\1\\1\\DD", {0, 2}},
      {"G\\1\\1\\B", {0, 1}},
      {"G\\1\\1\\", {0, 1}},
      {"G\\1\\1\\C", {12, 3}},
      {"G\\1\\1\\A", {13, 1}},
      {"G\\1\\1\\BBBBB", {12, 3}},
      // First and last, a trailing "\" accepted.
      {"F\\1\\1", {0, 1}},
      {"F\\1\\1\\", {0, 1}},
      {"L\\1\\1", {0, 4}},
      {"F\\2\\1", {0, 1}},
      {"L\\2\\1", {0, 4}},
      // Neighbours of a key in index 1.
      {"A\\1\\999999\\1\\BBBB", {0, 2}},
      {"A\\1\\999999\\1\\C", {0, 2}},
      {"A\\1\\999999\\1\\FFFF", {kIndexNoKey, 0}},
      {"E\\1\\0\\1\\DDDD", {0, 3}},
      {"E\\1\\0\\1\\ZZZZ", {0, 4}},
      {"E\\1\\0\\1\\BBBB", {kIndexNoKey, 0}},
      // Index numbers outside the file, handles not open, texts that do not parse.
      {"S\\3\\1\\BBBB", {kIndexBadIndex, 0}},
      {"S\\0\\1\\BBBB", {kIndexBadIndex, 0}},
      {"F\\3\\1", {kIndexBadIndex, 0}},
      {"S\\1\\7\\BBBB", {kIndexNotOpen, 0}},
      {"N\\7", {kIndexNotOpen, 0}},
      {"S\\x\\1\\BBBB", {kIndexBadCommand, 0}},
      {"Q\\1", {kIndexBadCommand, 0}},
      {"", {kIndexBadCommand, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Do(c.command), c.expected) << c.command;
  }
}

TEST_F(IndexEngineTest, WalksInKeyThenRecordOrderAndStopsAtTheEnds) {
  MakeSample();
  std::vector<int32_t> forward;
  for (Answer a = Do("F\\1\\1"); a.status == 0; a = Do("N\\1")) forward.push_back(a.record);
  EXPECT_EQ(forward, (std::vector<int32_t>{1, 3, 2, 4}));
  // Past the end: non-zero, the position stays on the last key.
  EXPECT_EQ(Do("N\\1"), (Answer{kIndexNoKey, 0}));
  EXPECT_EQ(Do("P\\1"), (Answer{0, 2}));

  std::vector<int32_t> backward;
  for (Answer a = Do("L\\1\\1"); a.status == 0; a = Do("P\\1")) backward.push_back(a.record);
  EXPECT_EQ(backward, (std::vector<int32_t>{4, 2, 3, 1}));
  EXPECT_EQ(Do("P\\1"), (Answer{kIndexNoKey, 0}));
  EXPECT_EQ(Do("N\\1"), (Answer{0, 3}));

  // A walk that takes 12 as found steps N once to the first key above.
  EXPECT_EQ(Do("S\\1\\1\\CCCC"), (Answer{12, 3}));
  EXPECT_EQ(Do("N\\1"), (Answer{0, 2}));
  EXPECT_EQ(Do("S\\1\\1\\AAAA"), (Answer{13, 1}));
  EXPECT_EQ(Do("N\\1"), (Answer{0, 3}));
  EXPECT_EQ(Do("P\\1"), (Answer{0, 1}));
}

TEST_F(IndexEngineTest, EmptyIndexAnswersNoneOfTheFoundStatuses) {
  path_ = dir_.File("EXTRA01.QVC");
  ASSERT_EQ(Do(CreateCommand(path_, 10, 1, 2)).status, 0);
  for (const char* command : {"S\\1\\2\\KEY", "G\\1\\2\\K", "G\\1\\2\\", "S\\1\\2\\",
                              "F\\1\\2", "L\\1\\2", "A\\1\\999999\\2\\K", "E\\1\\0\\2\\K",
                              "N\\2", "P\\2"}) {
    Answer a = Do(command);
    EXPECT_NE(a.status, 0) << command;
    EXPECT_NE(a.status, 12) << command;
    EXPECT_NE(a.status, 13) << command;
    EXPECT_NE(a.status, 15) << command;
    EXPECT_EQ(a.record, 0) << command;
  }
  EXPECT_EQ(Do("M\\2").status, 0);
  ASSERT_EQ(Do("I\\2\\KEY").status, 0);
  EXPECT_EQ(Do("M\\2").status, kIndexNotEmpty);
}

TEST_F(IndexEngineTest, DuplicatesComeInRecordOrder) {
  path_ = dir_.File("EXTRA01.QVC");
  ASSERT_EQ(Do(CreateCommand(path_, 3, 1, 2)).status, 0);
  // Interleave two keys so record order differs from insertion order per key.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Do(i % 2 ? "I\\2\\BBB" : "I\\2\\AAA").status, 0);
  std::vector<int32_t> seen;
  for (Answer a = Do("S\\1\\2\\BBB"); a.status == 0; a = Do("N\\2")) seen.push_back(a.record);
  EXPECT_EQ(seen, (std::vector<int32_t>{2, 4, 6}));
  seen.clear();
  for (Answer a = Do("L\\1\\2"); a.status == 0; a = Do("P\\2")) seen.push_back(a.record);
  EXPECT_EQ(seen, (std::vector<int32_t>{6, 4, 2, 5, 3, 1}));
}

TEST_F(IndexEngineTest, ReplaceMovesTheKeyOfOneRecord) {
  MakeSample();
  EXPECT_EQ(Do("R\\1\\3\\1\\BBBB\\EEEE").status, 0);
  EXPECT_EQ(Do("S\\1\\1\\BBBB"), (Answer{0, 1}));
  EXPECT_EQ(Do("N\\1"), (Answer{0, 2}));
  EXPECT_EQ(Do("S\\1\\1\\EEEE"), (Answer{0, 3}));
  EXPECT_EQ(Do("S\\2\\1\\x03"), (Answer{0, 3}));  // other indexes untouched
  // Same key: nothing to do. Old key not held by the record: reported, new key stored.
  EXPECT_EQ(Do("R\\1\\3\\1\\EEEE\\EEEE").status, 0);
  EXPECT_EQ(Do("R\\2\\2\\1\\zzz\\y02").status, kIndexKeyMissing);
  EXPECT_EQ(Do("S\\2\\1\\y02"), (Answer{0, 2}));
  EXPECT_EQ(Do("R\\3\\2\\1\\x02\\y02").status, kIndexBadIndex);
  EXPECT_EQ(Do("R\\1\\2\\1\\DDDD\\EE\\EE").status, kIndexBadCommand);
}

TEST_F(IndexEngineTest, DeleteRemovesEveryKeyOfTheRecord) {
  MakeSample();
  EXPECT_EQ(Do("D\\3\\Y\\ 1\\BBBB\\x03").status, 0);
  EXPECT_EQ(Do("S\\1\\1\\BBBB"), (Answer{0, 1}));
  EXPECT_EQ(Do("N\\1"), (Answer{0, 2}));
  EXPECT_EQ(Do("S\\2\\1\\x03").status, 12);
  EXPECT_EQ(Do("D\\3\\Y\\ 1\\BBBB\\x03").status, kIndexKeyMissing);
  EXPECT_EQ(Do("D\\1\\Y\\ 1\\BBBB").status, kIndexBadCommand);  // one key for two indexes
  // Numbers are never handed out again.
  EXPECT_EQ(Do("I\\1\\GGGG\\x05"), (Answer{0, 5}));
}

TEST_F(IndexEngineTest, KeysMayHoldBackslashes) {
  path_ = dir_.File("DATOS01.QVC");
  source_.widths = {5, 3};
  ASSERT_EQ(Do(CreateCommand(path_, 5, 2, 3)).status, 0);
  ASSERT_EQ(Do("I\\3\\A\\B\\C\\\\\\\\"), (Answer{0, 1}));  // keys "A\B\C" and "\\\"
  ASSERT_EQ(Do("I\\3\\A\\B\\D\\x\\y"), (Answer{0, 2}));  // keys "A\B\D" and "x\y"
  EXPECT_EQ(Do("S\\1\\3\\A\\B\\C"), (Answer{0, 1}));
  EXPECT_EQ(Do("S\\2\\3\\\\\\\\"), (Answer{0, 1}));
  EXPECT_EQ(Do("S\\2\\3\\x\\y"), (Answer{0, 2}));
  EXPECT_EQ(Do("R\\1\\2\\3\\A\\B\\D\\Z\\\\\\Z").status, 0);  // "A\B\D" -> "Z\\\Z"
  EXPECT_EQ(Do("S\\1\\3\\Z\\\\\\Z"), (Answer{0, 2}));
  EXPECT_EQ(Do("D\\1\\Y\\ 3\\A\\B\\C\\\\\\\\").status, 0);
  EXPECT_EQ(Do("S\\1\\3\\A\\B\\C").status, 13);

  // Without widths a single index still takes the whole key.
  FakeKeySource none;
  auto bare = NewLmdbIndexEngine(&none);
  std::string other = dir_.File("IVA0101.QVC");
  ASSERT_EQ(Exec(*bare, CreateCommand(other, 5, 1, 4)).status, 0);
  EXPECT_EQ(Exec(*bare, "I\\4\\a\\b\\c"), (Answer{0, 1}));
  EXPECT_EQ(Exec(*bare, "S\\1\\4\\a\\b\\c"), (Answer{0, 1}));
  EXPECT_EQ(Exec(*bare, "R\\1\\1\\4\\a\\b\\c\\d\\e\\f").status, 0);
  EXPECT_EQ(Exec(*bare, "S\\1\\4\\d\\e\\f"), (Answer{0, 1}));
  Exec(*bare, "K");
}

TEST_F(IndexEngineTest, EmptyAndLongKeysKeepTheirOrder) {
  path_ = dir_.File("EFECT01.QVC");
  ASSERT_EQ(Do(CreateCommand(path_, 600, 1, 5)).status, 0);
  std::string p510(510, 'm');
  std::vector<std::string> keys = {
      "",
      std::string(600, 'a'),
      p510,                       // exactly the stored prefix of the next ones
      p510 + "b",
      p510 + std::string(90, 'c'),
      p510 + std::string(89, 'c'),
      p510 + "c" + std::string(400, '\0'),
      std::string(1, '\0'),
      std::string(600, 'z'),
  };
  for (const std::string& k : keys) ASSERT_EQ(Do("I\\5\\" + k).status, 0) << k.size();
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());

  // A walk meets the keys in byte order; each is found exactly.
  std::vector<int32_t> walk;
  for (Answer a = Do("F\\1\\5"); a.status == 0; a = Do("N\\5")) walk.push_back(a.record);
  ASSERT_EQ(walk.size(), keys.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    int32_t record = static_cast<int32_t>(
        std::find(keys.begin(), keys.end(), sorted[i]) - keys.begin() + 1);
    EXPECT_EQ(walk[i], record) << i;
    EXPECT_EQ(Do("S\\1\\5\\" + sorted[i]), (Answer{0, record})) << i;
  }
  // Between two long keys that share their stored prefix.
  EXPECT_EQ(Do("S\\1\\5\\" + p510 + "bb"), (Answer{12, 4}));
  EXPECT_EQ(Do("N\\5"), (Answer{0, 7}));
  EXPECT_EQ(Do("G\\1\\5\\" + p510 + "cc"), (Answer{0, 6}));
  EXPECT_EQ(Do("S\\1\\5\\"), (Answer{0, 1}));

  // Longer than can be stored: refused, nothing written.
  std::string huge(2000, 'q');
  EXPECT_EQ(Do("I\\5\\" + huge), (Answer{kIndexKeyTooLong, 0}));
  EXPECT_EQ(Do("S\\1\\5\\" + huge), (Answer{kIndexKeyTooLong, 0}));

  // A walk standing on a long key carries on after a write in between.
  EXPECT_EQ(Do("S\\1\\5\\" + p510), (Answer{0, 3}));
  EXPECT_EQ(Do("N\\5"), (Answer{0, 4}));
  EXPECT_EQ(Do("N\\5"), (Answer{0, 7}));
  EXPECT_EQ(Do("I\\5\\" + p510 + "c"), (Answer{0, static_cast<int32_t>(keys.size()) + 1}));
  EXPECT_EQ(Do("N\\5"), (Answer{0, 6}));
  EXPECT_EQ(Do("P\\5"), (Answer{0, 7}));
  EXPECT_EQ(Do("P\\5"), (Answer{0, 10}));
}

TEST_F(IndexEngineTest, HandlesKeepTheirPositionsWhateverOthersDo) {
  MakeSample(1);
  ASSERT_EQ(Do(OpenCommand(path_, 9)).status, 0);  // a second handle on the same file
  EXPECT_EQ(Do("F\\1\\1"), (Answer{0, 1}));
  EXPECT_EQ(Do("N\\1"), (Answer{0, 3}));
  EXPECT_EQ(Do("L\\2\\9"), (Answer{0, 4}));
  EXPECT_EQ(Do("I\\9\\CCCC\\x05"), (Answer{0, 5}));  // written between two N of handle 1
  EXPECT_EQ(Do("N\\1"), (Answer{0, 5}));
  EXPECT_EQ(Do("D\\2\\Y\\ 9\\DDDD\\x02").status, 0);
  EXPECT_EQ(Do("N\\1"), (Answer{0, 4}));
  EXPECT_EQ(Do("P\\9"), (Answer{0, 3}));  // handle 9 walks index 2 down from x04
  EXPECT_EQ(Do("P\\1"), (Answer{0, 5}));
}

TEST_F(IndexEngineTest, CreateBuildsFromTheRecordsAndAllocatesAfterThem) {
  path_ = dir_.File("PLANC01.QVC");
  source_.widths = {4, 2};
  source_.records = {{1, {"AAAA", "k1"}}, {3, {"CCCC", "k3"}}, {4, {"BBBB", "k4"}}};
  source_.records_in_file = 5;  // records 2 and 5 are annulled
  ASSERT_EQ(Do(CreateCommand(path_, 4, 2, 1)).status, 0);
  EXPECT_EQ(Do("S\\1\\1\\CCCC"), (Answer{0, 3}));
  EXPECT_EQ(Do("S\\2\\1\\k4"), (Answer{0, 4}));
  EXPECT_EQ(Do("I\\1\\DDDD\\k6"), (Answer{0, 6}));
  EXPECT_EQ(Do("I\\1\\EEEE\\k7"), (Answer{0, 7}));

  // Rebuilt again while the data file lags behind (7 was allocated, not yet written):
  // the counter never goes back.
  ASSERT_EQ(Do(CreateCommand(path_, 4, 2, 1)).status, 0);
  EXPECT_EQ(Do("S\\1\\1\\DDDD"), (Answer{12, 3}));  // not in the records: gone
  EXPECT_EQ(Do("I\\1\\FFFF\\k8"), (Answer{0, 8}));

  // A source that cannot be read fails the creation and leaves the index as it was.
  source_.fail_reading = true;
  EXPECT_EQ(Do(CreateCommand(path_, 4, 2, 1)).status, kIndexStorageError);
  source_.fail_reading = false;
  ASSERT_EQ(Do(OpenCommand(path_, 1)).status, 0);
  EXPECT_EQ(Do("S\\1\\1\\FFFF"), (Answer{0, 8}));
}

TEST_F(IndexEngineTest, OpenTellsWhatMustBeCreated) {
  path_ = dir_.File("Costo01.QVC");
  Answer missing = Do(OpenCommand(path_, 8));
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.status, kIndexProtection);

  source_.widths = {6};
  source_.records = {{1, {"C00001"}}, {2, {"C00002"}}};
  source_.records_in_file = 2;
  const std::vector<std::pair<std::string, std::string>> bad_files = {
      {"empty", ""},
      {"text", "this is not an index file at all"},
      {"garbage", std::string(20000, '\x5a')},
  };
  for (const auto& [what, content] : bad_files) {
    SCOPED_TRACE(what);
    Exec(*engine_, "K");
    std::remove((path_ + "-lock").c_str());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    Answer opened = Do(OpenCommand(path_, 8));
    EXPECT_NE(opened.status, 0);
    EXPECT_NE(opened.status, kIndexProtection);
    ASSERT_EQ(Do(CreateCommand(path_, 6, 1, 8)).status, 0);
    EXPECT_EQ(Do("S\\1\\8\\C00002"), (Answer{0, 2}));
    EXPECT_EQ(Do("I\\8\\C00003"), (Answer{0, 3}));
    ASSERT_EQ(Do(OpenCommand(path_, 8)).status, 0);
  }

  // Definitions changed since the file was built: it must be built again.
  source_.widths = {7};
  EXPECT_EQ(Do(OpenCommand(path_, 8)).status, kIndexForeign);
}

// "/O/" names the file as the server does; a file of that name in another case is the
// one meant when none has the exact name.
TEST_F(IndexEngineTest, OpenFindsTheFileWhateverTheCaseOfItsName) {
  MakeSample();  // PLANC01.QVC
  Exec(*engine_, "K");
  EXPECT_EQ(Do(OpenCommand(dir_.File("planc01.qvc"), 1)).status, 0);
  EXPECT_EQ(Do("S\\1\\1\\DDDD"), (Answer{0, 2}));
  EXPECT_EQ(Do("I\\1\\HHHH\\x05"), (Answer{0, 5}));
  EXPECT_EQ(Do(OpenCommand(dir_.File("Planc01.QVC"), 2)).status, 0);
  EXPECT_EQ(Do("S\\1\\2\\HHHH"), (Answer{0, 5}));  // one file, one environment
  EXPECT_EQ(Do(OpenCommand(dir_.File("PLANC02.QVC"), 3)).status, kIndexFileMissing);
}

TEST_F(IndexEngineTest, TruncatedOrDamagedFileIsReportedAndRebuilt) {
  source_.widths = {4, 3};
  source_.records = {{1, {"BBBB", "x01"}}, {2, {"DDDD", "x02"}}};
  source_.records_in_file = 2;
  path_ = dir_.File("PLANC01.QVC");
  ASSERT_EQ(Do(CreateCommand(path_, 4, 2, 1)).status, 0);
  for (int i = 0; i < 300; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "%04d", i);
    ASSERT_EQ(Do(std::string("I\\1\\") + key + "\\abc").status, 0);
  }
  Exec(*engine_, "K");

  // The company's environment truncated under the cached one.
  const std::string env = IndexEnvPathFor(path_);
  ASSERT_EQ(::truncate(env.c_str(), 4096), 0);
  Answer opened = Do(OpenCommand(path_, 1));
  EXPECT_EQ(opened.status, kIndexDamaged);
  ASSERT_EQ(Do(CreateCommand(path_, 4, 2, 1)).status, 0);
  EXPECT_EQ(Do("S\\1\\1\\DDDD"), (Answer{0, 2}));
  EXPECT_EQ(Do("I\\1\\EEEE\\x03"), (Answer{0, 3}));

  // Pages overwritten while open: the next insertion reports damage, the next open
  // fails, and creation replaces the file.
  struct stat st;
  ASSERT_EQ(::stat(env.c_str(), &st), 0);
  {
    int fd = ::open(env.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string zeros(static_cast<size_t>(st.st_size) - 8192, '\0');
    ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 8192), static_cast<ssize_t>(zeros.size()));
    ::close(fd);
  }
  EXPECT_EQ(Do("I\\1\\FFFF\\x04"), (Answer{kIndexDamaged, 0}));
  Exec(*engine_, "K");
  EXPECT_EQ(Do(OpenCommand(path_, 1)).status, kIndexDamaged);
  ASSERT_EQ(Do(CreateCommand(path_, 4, 2, 1)).status, 0);
  EXPECT_EQ(Do("S\\1\\1\\BBBB"), (Answer{0, 1}));
  EXPECT_EQ(Do("I\\1\\GGGG\\x05"), (Answer{0, 3}));
}

TEST_F(IndexEngineTest, CreateAnswers23WhereNoFileCanBeMade) {
  EXPECT_EQ(Do(CreateCommand(dir_.File("missing/PLANC01.QVC"), 4, 1, 1)).status,
            kIndexCannotCreate);
  std::ofstream(dir_.File("afile")) << "x";
  EXPECT_EQ(Do(CreateCommand(dir_.File("afile/PLANC01.QVC"), 4, 1, 1)).status,
            kIndexCannotCreate);
}

TEST_F(IndexEngineTest, AFileReplacedByAnotherProgramIsOpenedAnew) {
  MakeSample();
  Exec(*engine_, "K");
  // Another process deletes the file and builds a new one in its place.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::remove(path_.c_str());
    std::remove((path_ + "-lock").c_str());
    FakeKeySource other;
    other.widths = {4, 3};
    other.records = {{1, {"QQQQ", "q01"}}};
    other.records_in_file = 1;
    auto engine = NewLmdbIndexEngine(&other);
    int16_t status = Exec(*engine, CreateCommand(path_, 4, 2, 1)).status;
    Exec(*engine, "K");
    ::_exit(status);
  }
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  ASSERT_EQ(WEXITSTATUS(wstatus), 0);

  ASSERT_EQ(Do(OpenCommand(path_, 1)).status, 0);
  EXPECT_EQ(Do("S\\1\\1\\QQQQ"), (Answer{0, 1}));
  EXPECT_EQ(Do("S\\1\\1\\DDDD"), (Answer{13, 1}));
  EXPECT_EQ(Do("I\\1\\RRRR\\r02"), (Answer{0, 2}));
}

TEST_F(IndexEngineTest, MapGrowsWhenFull) {
  EnvRegistry& registry = EnvRegistry::Global();
  size_t saved = registry.initial_map_size();
  registry.set_initial_map_size(size_t{256} << 10);
  path_ = dir_.File("Anali01.QVC");
  ASSERT_EQ(Do(CreateCommand(path_, 120, 1, 10)).status, 0);
  registry.set_initial_map_size(saved);
  const int kKeys = 12000;
  for (int i = 0; i < kKeys; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "%08d", (i * 7919) % kKeys);
    ASSERT_EQ(Do("I\\10\\" + std::string(key) + std::string(112, '.')), (Answer{0, i + 1}));
  }
  int count = 0;
  for (Answer a = Do("F\\1\\10"); a.status == 0; a = Do("N\\10")) ++count;
  EXPECT_EQ(count, kKeys);
  EXPECT_EQ(Do("S\\1\\10\\00000000" + std::string(112, '.')), (Answer{0, 1}));
}

TEST_F(IndexEngineTest, CloseDropsHandlesButKeepsEnvironmentsAndSyncs) {
  MakeSample();
  auto store = EnvRegistry::Global().Open(path_);
  ASSERT_TRUE(store.ok());
  EXPECT_TRUE(store.value()->touched());
  size_t cached = EnvRegistry::Global().size();
  EXPECT_EQ(Do("K").status, 0);
  EXPECT_FALSE(store.value()->touched());
  EXPECT_EQ(EnvRegistry::Global().size(), cached);
  EXPECT_EQ(Do("S\\1\\1\\BBBB"), (Answer{kIndexNotOpen, 0}));

  engine_->SetDurable(false);
  ASSERT_EQ(Do(OpenCommand(path_, 1)).status, 0);
  ASSERT_EQ(Do("I\\1\\HHHH\\x05").status, 0);
  EXPECT_EQ(Do("K").status, 0);
  EXPECT_TRUE(store.value()->touched());
}

TEST_F(IndexEngineTest, ProtectionFailureAnswers26) {
  MakeSample();
  Exec(*engine_, "K");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0), 0);
  std::remove((path_ + "-lock").c_str());
  EXPECT_EXIT(
      {
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
        auto engine = NewLmdbIndexEngine(nullptr);
        ::_exit(Exec(*engine, OpenCommand(path_, 1)).status);
      },
      ::testing::ExitedWithCode(kIndexProtection), "");
}

TEST_F(IndexEngineTest, NoCommandTextCrashesTheEngine) {
  MakeSample();
  std::mt19937 rng(57);
  const std::string alphabet = "\\/0123456789 SGFLNPAEIDRMKYOC";
  const std::vector<std::string> prefixes = {"", "S\\1\\1\\", "I\\1", "R\\1\\1\\1\\",
                                             "D\\1\\Y\\ 1", "A\\1\\", "/O/", "/C/"};
  const std::set<int16_t> kAnswers = {kIndexOk,       kIndexBadCommand, kIndexNotOpen,
                                      kIndexKeyMissing, kIndexNotEmpty,   kIndexBadIndex,
                                      kIndexKeyTooLong, kIndexNoKey,      kIndexBelow,
                                      kIndexAbove};
  for (int i = 0; i < 5000; ++i) {
    std::string text = prefixes[rng() % prefixes.size()];
    size_t n = rng() % 24;
    for (size_t j = 0; j < n; ++j) {
      text += rng() % 8 == 0 ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
    }
    if (text.rfind("/O/", 0) == 0 || text.rfind("/C/", 0) == 0) continue;  // files
    // A command on a sound file answers a status of the engine, never a failure of the
    // file: not a storage error, not damage.
    const int16_t status = Do(text).status;
    EXPECT_TRUE(kAnswers.count(status)) << text << ": " << status;
  }
  EXPECT_EQ(Do("S\\1\\1\\BBBB").status, 0);
}

}  // namespace
}  // namespace qv
