#include "platform/capture_file_system.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/forwarding_file_system.h"
#include "platform/test_env.h"

namespace qv {
namespace {

std::string Read(File& f, uint64_t offset, size_t n) {
  std::string buf(n, '?');
  auto got = f.ReadAt(offset, buf.data(), n);
  EXPECT_TRUE(got.ok());
  buf.resize(got.ok() ? *got : 0);
  return buf;
}

std::string Contents(const std::string& path) {
  auto all = PosixFileSystem()->ReadAll(path);
  return all.ok() ? *all : "<missing>";
}

// Counts the calls that reach the files.
struct CountingFiles : testing::ForwardingFileSystem {
  int reads = 0;
  int writes = 0;
  struct Counting : testing::ForwardingFile {
    Counting(std::unique_ptr<File> f, CountingFiles* fs) : ForwardingFile(std::move(f)), fs(fs) {}
    Result<size_t> ReadAt(uint64_t o, void* b, size_t len) override {
      ++fs->reads;
      return ForwardingFile::ReadAt(o, b, len);
    }
    Status WriteAt(uint64_t o, const void* b, size_t len) override {
      ++fs->writes;
      return ForwardingFile::WriteAt(o, b, len);
    }
    CountingFiles* fs;
  };
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    auto f = ForwardingFileSystem::Open(path, mode);
    if (!f.ok()) return f;
    return std::unique_ptr<File>(new Counting(std::move(*f), this));
  }
};

class CaptureFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = env_.root() + "/data.bin";
    auto f = PosixFileSystem()->Open(path_, OpenMode::kReadWriteCreate);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->WriteAt(0, "abcdef", 6).ok());
  }
  testing::TempEnv env_;
  std::string path_;
};

// Reads through any File of the path see the writes in order, laid over the file's
// bytes, with zeros in a gap past the old end; the file itself is unchanged until the
// writes are applied, and then holds exactly what the overlay showed.
TEST_F(CaptureFileSystemTest, OverlayReadsAcrossAppendedAndOverlappingWrites) {
  CaptureFileSystem fs(PosixFileSystem());
  auto a = fs.Open(path_, OpenMode::kReadWrite);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE((*a)->WriteAt(4, "XYZ", 3).ok());   // overlaps the end, appends one byte
  ASSERT_TRUE((*a)->WriteAt(10, "QR", 2).ok());   // past the end: a gap of zeros
  ASSERT_TRUE((*a)->WriteAt(5, "m", 1).ok());     // a later write wins
  auto b = fs.Open(path_, OpenMode::kReadOnly);   // another File, same path
  ASSERT_TRUE(b.ok());
  const std::string want = std::string("abcdXmZ") + std::string(3, '\0') + "QR";
  struct Case {
    uint64_t offset;
    size_t n;
    std::string expect;
  } cases[] = {
      {0, 64, want}, {3, 3, "dXm"}, {6, 5, std::string("Z\0\0\0Q", 5)}, {11, 8, "R"}, {20, 4, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(**b, c.offset, c.n), c.expect) << c.offset;
  }
  EXPECT_EQ(*(*b)->Size(), 12u);
  EXPECT_EQ(fs.FileSize(path_), 12);
  EXPECT_EQ(*fs.ReadAll(path_), want);
  EXPECT_EQ(Contents(path_), "abcdef");
  EXPECT_EQ(fs.writes().size(), 3u);

  ASSERT_TRUE(fs.ApplyWrites().ok());
  fs.Release();
  EXPECT_EQ(Contents(path_), want);
}

// Writes in every relation to the extents already held (inside one, over several, touching
// either end, in a gap, past the end): after each write every read through the capture
// shows what replaying the writes in order on the file's bytes gives, and the commit
// leaves those bytes in the file with one call per run of touching writes.
TEST_F(CaptureFileSystemTest, OverlappingAndTouchingWritesMergeIntoRunsWithTheBytesOfTheList) {
  CountingFiles counting;
  struct Write {
    uint64_t offset;
    std::string bytes;
  } writes[] = {
      {20, "KLMN"},   // past the end: a gap of zeros before it
      {30, "ST"},     // a second extent
      {24, "OP"},     // touches the first extent's end
      {18, "IJ"},     // touches its start
      {21, "x"},      // inside it
      {26, "QRstu"},  // touches the first, overlaps the second: one extent of 18..31
      {2, "c"},       // over the file's own bytes
      {40, "Z"},      // apart
      {17, "HIJKLMNOPQRSTUVWX"},  // over the whole run 18..31 and past both its ends
  };
  std::string model = "abcdef";
  std::vector<bool> written(model.size(), false);
  CaptureFileSystem fs(&counting);
  auto f = fs.Open(path_, OpenMode::kReadWrite);
  ASSERT_TRUE(f.ok());
  for (const Write& w : writes) {
    ASSERT_TRUE((*f)->WriteAt(w.offset, w.bytes.data(), w.bytes.size()).ok());
    const size_t end = static_cast<size_t>(w.offset) + w.bytes.size();
    if (model.size() < end) {
      model.resize(end, '\0');
      written.resize(end, false);
    }
    model.replace(static_cast<size_t>(w.offset), w.bytes.size(), w.bytes);
    for (size_t i = static_cast<size_t>(w.offset); i < end; ++i) written[i] = true;
    for (uint64_t from = 0; from < model.size(); from += 3) {
      EXPECT_EQ(Read(**f, from, 7), model.substr(static_cast<size_t>(from), 7))
          << "after the write at " << w.offset << ", a read at " << from;
    }
  }
  // Inside one extent the file is not read; across its edge it is.
  const int reads = counting.reads;
  EXPECT_EQ(Read(**f, 18, 10), model.substr(18, 10));
  EXPECT_EQ(counting.reads, reads);
  EXPECT_EQ(Read(**f, 1, 3), model.substr(1, 3));
  EXPECT_EQ(counting.reads, reads + 1);
  int runs = 0;
  for (size_t i = 0; i < written.size(); ++i) runs += written[i] && (i == 0 || !written[i - 1]);
  ASSERT_TRUE(fs.ApplyWrites().ok());
  fs.Release();
  EXPECT_EQ(Contents(path_), model);
  EXPECT_EQ(counting.writes, runs);
  EXPECT_EQ(runs, 3);  // byte 2, bytes 17..33, byte 40
}

// An unlock inside the transaction is held back: another descriptor still meets the
// lock until the transaction is released. Two Files of the transaction share one
// descriptor, so locking the same range twice never conflicts with itself.
TEST_F(CaptureFileSystemTest, DeferredUnlockKeepsTheLockUntilRelease) {
  auto other = PosixFileSystem()->Open(path_, OpenMode::kReadWrite);
  ASSERT_TRUE(other.ok());
  CaptureFileSystem fs(PosixFileSystem());
  {
    auto a = fs.Open(path_, OpenMode::kReadWrite);
    auto b = fs.Open(path_, OpenMode::kReadWrite);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE((*a)->Lock(0, 4).ok());
    EXPECT_TRUE((*b)->Lock(2, 4).ok());
    ASSERT_TRUE((*a)->Unlock(0, 4).ok());
    ASSERT_TRUE((*b)->Unlock(2, 4).ok());
  }  // both Files closed: the descriptor and its lock stay
  EXPECT_FALSE((*other)->Lock(0, 1).ok());
  fs.Release();
  EXPECT_TRUE((*other)->Lock(0, 6).ok());
}

// A file system whose Files count the lock calls reaching them and promise nothing about
// their close, so the capture must unlock explicitly.
class CountingFileSystem final : public testing::ForwardingFileSystem {
 public:
  int locks = 0, unlocks = 0;
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    auto f = PosixFileSystem()->Open(path, mode);
    if (!f.ok()) return f.status();
    return std::unique_ptr<File>(std::make_unique<Counted>(std::move(*f), this));
  }

 private:
  class Counted final : public testing::ForwardingFile {
   public:
    Counted(std::unique_ptr<File> f, CountingFileSystem* fs)
        : ForwardingFile(std::move(f)), fs_(fs) {}
    Status Lock(uint64_t o, uint64_t n) override {
      ++fs_->locks;
      return ForwardingFile::Lock(o, n);
    }
    Status Unlock(uint64_t o, uint64_t n) override {
      ++fs_->unlocks;
      return ForwardingFile::Unlock(o, n);
    }

   private:
    CountingFileSystem* fs_;
  };
};

// A range locked again while the transaction holds it costs no lock call; at the release
// every range unlocked inside the transaction is unlocked, whether or not a File of the
// transaction is still open (then the descriptor stays open and must not keep the lock).
TEST_F(CaptureFileSystemTest, HeldRangesAreNotLockedAgainAndAreUnlockedAtRelease) {
  auto other = PosixFileSystem()->Open(path_, OpenMode::kReadWrite);
  ASSERT_TRUE(other.ok());
  for (const bool keep_file_open : {false, true}) {
    SCOPED_TRACE(keep_file_open ? "a File still open" : "every File closed");
    CountingFileSystem counting;
    CaptureFileSystem fs(&counting);
    auto a = fs.Open(path_, OpenMode::kReadWrite);
    ASSERT_TRUE(a.ok());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE((*a)->Lock(0, 4).ok());
      ASSERT_TRUE((*a)->Unlock(0, 4).ok());
    }
    EXPECT_EQ(counting.locks, 1);
    EXPECT_EQ(counting.unlocks, 0);
    if (!keep_file_open) a->reset();
    fs.Release();
    EXPECT_GE(counting.unlocks, 1);
    EXPECT_TRUE((*other)->Lock(0, 4).ok());
    ASSERT_TRUE((*other)->Unlock(0, 4).ok());
  }
}

// Releasing without applying (an abort) writes nothing, not even the appended bytes.
TEST_F(CaptureFileSystemTest, AbortWritesNothing) {
  {
    CaptureFileSystem fs(PosixFileSystem());
    auto a = fs.Open(path_, OpenMode::kReadWrite);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE((*a)->WriteAt(0, "zz", 2).ok());
    ASSERT_TRUE((*a)->WriteAt(6, "tail", 4).ok());
    fs.Release();
    // After the release the File goes straight to the file.
    EXPECT_EQ(Read(**a, 0, 16), "abcdef");
  }
  EXPECT_EQ(Contents(path_), "abcdef");
}

}  // namespace
}  // namespace qv
