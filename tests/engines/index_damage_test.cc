// Damaged index environments: whatever was written over the pages of a company's
// environment, the engine never faults on it; it answers an open status that sends the
// server to "/C/" (or works on when the damage is in pages nothing reaches), and "/C/"
// rebuilds it from the records. Each case works on a copy of a sound company (the stub
// and the environment) in a folder of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engines/engine_support.h"
#include "engines/indexengine/env_registry.h"
#include "engines/indexengine/index_engine.h"
#include "engines/indexengine/index_env.h"
#include "engines/indexengine/index_verify.h"
#include "platform/change_watch.h"

namespace qv {
namespace {

using test::Answer;
using test::CreateCommand;
using test::Exec;
using test::FakeKeySource;
using test::OpenCommand;
using test::TempDir;

constexpr int kRecords = 400;
constexpr size_t kPage = 4096;

std::string Key1(int r) {
  char b[16];
  std::snprintf(b, sizeof b, "K%07d", (r * 7919) % 100000);
  return b;
}
std::string Key2(int r) {
  char b[16];
  std::snprintf(b, sizeof b, "G%05d", r % 37);  // many duplicates
  return b;
}

// The records in the order of index 2: by key, duplicates in record order.
std::vector<int> Key2Order() {
  std::vector<int> order;
  for (int r = 1; r <= kRecords; ++r) order.push_back(r);
  std::stable_sort(order.begin(), order.end(), [](int a, int b) { return Key2(a) < Key2(b); });
  return order;
}

class IndexDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_.widths = {8, 6};
    for (int r = 1; r <= kRecords; ++r) source_.records.push_back({r, {Key1(r), Key2(r)}});
    source_.records_in_file = kRecords;
    engine_ = NewLmdbIndexEngine(&source_);
    pristine_ = dir_.File("PRISTINE.QVC");
    ASSERT_EQ(Exec(*engine_, CreateCommand(pristine_, 8, 2, 1)).status, 0);
    Exec(*engine_, "K");
    struct stat st;
    ASSERT_EQ(::stat(IndexEnvPathFor(pristine_).c_str(), &st), 0);
    pages_ = static_cast<size_t>(st.st_size) / kPage;
    ASSERT_GE(pages_, 6u);
  }
  void TearDown() override { Exec(*engine_, "K"); }

  // A copy of the pristine company in the folder name: its index file's path there.
  std::string CompanyCopy(const std::string& name) {
    const std::string folder = dir_.File(name);
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/PRISTINE.QVC";
    std::filesystem::copy_file(pristine_, path);
    std::filesystem::copy_file(IndexEnvPathFor(pristine_), IndexEnvPathFor(path));
    return path;
  }

  // A copy of the pristine company with pages [first, last) of its environment replaced
  // by random bytes.
  std::string DamagedCopy(const std::string& name, size_t first, size_t last, unsigned seed) {
    std::string path = CompanyCopy(name);
    std::mt19937 random(seed);
    std::string garbage((last - first) * kPage, '\0');
    for (char& c : garbage) c = static_cast<char>(random());
    int fd = ::open(IndexEnvPathFor(path).c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, garbage.data(), garbage.size(), static_cast<off_t>(first * kPage)),
              static_cast<ssize_t>(garbage.size()));
    ::close(fd);
    return path;
  }

  // What the server does with a file: open it, use it when that works, else create it.
  // Either way the file must end up answering for every record, and allocating after
  // them.
  // Returns the open status.
  int16_t OpenUseAndRepair(const std::string& path) {
    Answer opened = Exec(*engine_, OpenCommand(path, 3));
    EXPECT_NE(opened.status, kIndexProtection);
    if (opened.status == kIndexOk) {
      // Damage only where nothing reaches: every command gives the answer of the sound
      // file or reports damage.
      auto sound_or_damaged = [&](const std::string& command, Answer sound) {
        Answer got = Exec(*engine_, command);
        if (got.status == kIndexDamaged) return false;
        if (sound.status == kIndexOk) {
          EXPECT_EQ(got, sound) << command;
        } else {
          EXPECT_EQ(got.status, sound.status) << command;  // no record goes with it
        }
        return got.status == kIndexOk;
      };
      sound_or_damaged("S\\1\\3\\" + Key1(17), Answer{0, 17});
      const std::vector<int> order = Key2Order();
      if (sound_or_damaged("F\\2\\3", Answer{0, order[0]})) {
        size_t at = 1;
        while (at < order.size() && sound_or_damaged("N\\3", Answer{0, order[at]})) ++at;
        if (at == order.size()) sound_or_damaged("N\\3", Answer{kIndexNoKey, -1});
      }
      sound_or_damaged("I\\3\\ZZZZZZZZ\\ZZZZZZ", Answer{0, kRecords + 1});
      Exec(*engine_, "K");
    }
    EXPECT_EQ(Exec(*engine_, CreateCommand(path, 8, 2, 3)).status, kIndexOk);
    for (int r : {1, 17, 250, kRecords}) {
      EXPECT_EQ(Exec(*engine_, "S\\1\\3\\" + Key1(r)), (Answer{0, r})) << "record " << r;
    }
    EXPECT_EQ(Exec(*engine_, "S\\2\\3\\" + Key2(5)), (Answer{0, 5}));
    Answer inserted = Exec(*engine_, "I\\3\\AAAAAAAA\\AAAAAA");
    EXPECT_EQ(inserted.status, kIndexOk);
    EXPECT_GT(inserted.record, kRecords);
    Exec(*engine_, "K");
    return opened.status;
  }

  TempDir dir_;
  FakeKeySource source_;
  std::unique_ptr<IndexEngine> engine_;
  std::string pristine_;
  size_t pages_ = 0;
};

TEST_F(IndexDamageTest, RandomGarbageOverTheTreePagesIsRepaired) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string path = DamagedCopy("TREES" + std::to_string(seed), 2, pages_, seed);
    EXPECT_NE(OpenUseAndRepair(path), kIndexOk);
  }
}

// Each page of the environment in turn, then the two pages past its end (garbage appended,
// which nothing reaches: the index opens and answers as the sound one).
TEST_F(IndexDamageTest, GarbageOverAnyOnePageIsSurvivedAndRepaired) {
  for (size_t page = 0; page < pages_ + 2; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    const std::string name = "PAGE" + std::to_string(page);
    const int16_t opened =
        OpenUseAndRepair(DamagedCopy(name, page, page + 1, static_cast<unsigned>(1000 + page)));
    if (page >= pages_) {
      EXPECT_EQ(opened, kIndexOk);
    }
  }
}

// An environment written over in place while the process keeps it open: the change is
// noticed at the next open (no commit explains it) and it is verified again; also when every
// open runs inside a watched span of its own (a framed call's), where the directory's
// watch stands for the stat of a file seen unchanged since.
TEST_F(IndexDamageTest, AFileWrittenOverWhileCachedIsVerifiedAgain) {
  for (bool span : {false, true}) {
    SCOPED_TRACE(span ? "inside watched spans" : "outside watched spans");
    auto open = [&](const std::string& path) {
      std::optional<WatchedSpan> watched;
      if (span) watched.emplace();
      return Exec(*engine_, OpenCommand(path, 3)).status;
    };
    std::string path = CompanyCopy(span ? "CACHED1" : "CACHED0");
    ASSERT_EQ(open(path), kIndexOk);
    EXPECT_EQ(Exec(*engine_, "S\\1\\3\\" + Key1(9)), (Answer{0, 9}));
    EXPECT_EQ(Exec(*engine_, "I\\3\\BBBBBBBB\\BBBBBB").status, kIndexOk);
    Exec(*engine_, "K");
    // Opened again unchanged since its last check (inside a span: trusted from now on).
    ASSERT_EQ(open(path), kIndexOk);
    ASSERT_EQ(open(path), kIndexOk);
    Exec(*engine_, "K");
    // File times tick in steps of the kernel's clock: the write below must fall in a
    // later step than the commit above for any program to tell them apart.
    ::usleep(50 * 1000);
    std::mt19937 random(7);
    std::string garbage((pages_ - 2) * kPage, '\0');
    for (char& c : garbage) c = static_cast<char>(random());
    int fd = ::open(IndexEnvPathFor(path).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), 2 * kPage),
              static_cast<ssize_t>(garbage.size()));
    ::close(fd);
    EXPECT_EQ(open(path), kIndexDamaged);
    OpenUseAndRepair(path);
  }
}

}  // namespace
}  // namespace qv
