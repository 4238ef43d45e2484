#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/test_env.h"

namespace qv {
namespace {

using testing::ReadText;
using testing::TempEnv;
using testing::WriteText;

std::unique_ptr<File> OpenOrDie(const std::string& path,
                                OpenMode mode = OpenMode::kReadWriteCreate) {
  auto file = PosixFileSystem()->Open(path, mode);
  EXPECT_TRUE(file.ok()) << file.status().ToString();
  return file.ok() ? std::move(*file) : nullptr;
}

TEST(PosixFileTest, ReadsAndWritesAtOffsets) {
  TempEnv env;
  const std::string path = env.root() + "/data.QVd";
  auto file = OpenOrDie(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(*file->Size(), 0u);
  // Writing past the end extends the file with zeros.
  ASSERT_TRUE(file->WriteAt(4, "abc", 3).ok());
  EXPECT_EQ(*file->Size(), 7u);
  EXPECT_EQ(ReadText(path), std::string("\0\0\0\0abc", 7));

  char buf[8] = {};
  auto got = file->ReadAt(3, buf, sizeof buf);  // short at the end of the file
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 4u);
  EXPECT_EQ(std::string(buf, 4), std::string("\0abc", 4));
  got = file->ReadAt(100, buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 0u);
  EXPECT_TRUE(file->Sync().ok());
  EXPECT_EQ(file->path(), path);
}

// Reserve allocates what the writes of a range need and changes nothing a reader sees: a
// hole inside the range is filled, growth past the end is allocated ahead with the size
// kept, and a range that is data already costs no space.
TEST(PosixFileTest, ReserveAllocatesWithoutChangingSizeOrBytes) {
  TempEnv env;
  const std::string path = env.root() + "/data.QVd";
  auto file = OpenOrDie(path);
  ASSERT_TRUE(file);
  constexpr uint64_t kHoleEnd = uint64_t{1} << 20;
  ASSERT_TRUE(file->WriteAt(0, "head", 4).ok());
  ASSERT_TRUE(file->WriteAt(kHoleEnd, "tail", 4).ok());
  const std::string before = ReadText(path);
  const auto stat_of = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st;
  };
  const auto blocks = [&] { return static_cast<uint64_t>(stat_of().st_blocks) * 512; };
  const uint64_t sparse = blocks();
  const bool holes = sparse < kHoleEnd;  // a file system that keeps none has none to fill

  ASSERT_TRUE(file->Reserve(0, 4).ok());  // data already
  EXPECT_EQ(blocks(), sparse);
  ASSERT_TRUE(file->Reserve(2, kHoleEnd).ok());  // the hole inside
  EXPECT_GE(blocks(), kHoleEnd);
  if (holes) {
    EXPECT_GT(blocks(), sparse);
  }
  const uint64_t filled = blocks();
  ASSERT_TRUE(file->Reserve(kHoleEnd, 64 * 1024).ok());  // growth past the end
  EXPECT_GE(blocks(), kHoleEnd + 64 * 1024);
  EXPECT_GT(blocks(), filled);
  EXPECT_EQ(static_cast<uint64_t>(stat_of().st_size), kHoleEnd + 4);
  EXPECT_EQ(ReadText(path), before);
  EXPECT_TRUE(file->Reserve(0, 0).ok());
}

TEST(PosixFileTest, OpenModes) {
  TempEnv env;
  const std::string missing = env.root() + "/missing";
  for (OpenMode mode : {OpenMode::kReadWrite, OpenMode::kReadOnly}) {
    auto file = PosixFileSystem()->Open(missing, mode);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.status().error_number(), ENOENT);
    EXPECT_NE(file.status().ToString().find(missing), std::string::npos);
  }
  EXPECT_FALSE(PosixFileSystem()->Exists(missing));
  EXPECT_FALSE(PosixFileSystem()->Open(env.root(), OpenMode::kReadWriteCreate).ok());

  WriteText(missing, "x");
  // A NUL byte would cut the path short at the kernel: such a path names no file.
  const std::string cut = missing + std::string("\0.other", 7);
  EXPECT_EQ(PosixFileSystem()->Open(cut, OpenMode::kReadWriteCreate).status().error_number(),
            EINVAL);
  EXPECT_FALSE(PosixFileSystem()->Exists(cut));
  EXPECT_EQ(PosixFileSystem()->FileSize(cut), -1);
  EXPECT_FALSE(PosixFileSystem()->Remove(cut).ok());
  EXPECT_TRUE(PosixFileSystem()->Exists(missing));
  auto reader = OpenOrDie(missing, OpenMode::kReadOnly);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->WriteAt(0, "y", 1).ok());
  EXPECT_EQ(ReadText(missing), "x");
}

TEST(PosixFileTest, OfdLocksConflictBetweenDescriptorsOfOneProcess) {
  TempEnv env;
  const std::string path = env.root() + "/locked.QVd";
  auto a = OpenOrDie(path);
  auto b = OpenOrDie(path);
  ASSERT_TRUE(a && b);

  ASSERT_TRUE(a->Lock(10, 10).ok());  // [10, 20)
  struct Case {
    uint64_t offset, length;
    bool free;
  } cases[] = {
      {0, 10, true},    // ends where the held range starts
      {20, 5, true},    // starts where it ends
      {19, 1, false},   // last byte
      {5, 6, false},    // overlaps the first byte
      {0, 100, false},  // covers it
      {1000, 0, true},  // an empty range locks nothing
  };
  for (const Case& c : cases) {
    Status s = b->Lock(c.offset, c.length);
    EXPECT_EQ(s.ok(), c.free) << c.offset << "+" << c.length;
    if (s.ok()) {
      ASSERT_TRUE(b->Unlock(c.offset, c.length).ok());
    } else {
      EXPECT_EQ(s.error_number(), EAGAIN);
    }
  }

  // Closing another descriptor of the same file keeps the lock (unlike POSIX record locks).
  OpenOrDie(path).reset();
  EXPECT_FALSE(b->Lock(12, 1).ok());
  // Locking again through the holder succeeds.
  EXPECT_TRUE(a->Lock(10, 10).ok());

  ASSERT_TRUE(a->Unlock(10, 10).ok());
  EXPECT_TRUE(b->Lock(10, 10).ok());
  EXPECT_FALSE(a->Lock(15, 1).ok());

  // Closing the holder releases its locks.
  b.reset();
  EXPECT_TRUE(a->Lock(15, 1).ok());
}

TEST(PosixFileTest, LocksConflictWithOtherProcesses) {
  TempEnv env;
  const std::string path = env.root() + "/shared.QVd";
  auto a = OpenOrDie(path);
  ASSERT_TRUE(a && a->Lock(0, 8).ok());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto file = PosixFileSystem()->Open(path, OpenMode::kReadWrite);
    if (!file.ok()) ::_exit(10);
    Status held = (*file)->Lock(4, 1);
    Status free = (*file)->Lock(8, 1);
    ::_exit(!held.ok() && held.error_number() == EAGAIN && free.ok() ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PosixFileSystemTest, WholeFileOperations) {
  TempEnv env;
  FileSystem* fs = PosixFileSystem();
  const std::string dir = env.root() + "/d";
  ASSERT_TRUE(fs->CreateDirectory(dir).ok());
  EXPECT_TRUE(fs->CreateDirectory(dir).ok());  // an existing directory counts as made
  EXPECT_FALSE(fs->CreateDirectory(env.root() + "/no/such/parent").ok());
  EXPECT_TRUE(fs->IsDirectory(dir));
  EXPECT_EQ(fs->FileSize(dir), -1);
  EXPECT_EQ(fs->FileSize(dir + "/none"), -1);

  const std::string from = dir + "/from";
  WriteText(from, "0123456789");
  EXPECT_EQ(fs->FileSize(from), 10);
  EXPECT_FALSE(fs->IsDirectory(from));
  auto all = fs->ReadAll(from);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "0123456789");
  auto head = fs->ReadAll(from, 4);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(*head, "0123");
  EXPECT_FALSE(fs->ReadAll(dir + "/none").ok());

  const std::string to = dir + "/to";
  WriteText(to, "old content that is longer");
  ASSERT_TRUE(fs->CopyFile(from, to).ok());
  EXPECT_EQ(ReadText(to), "0123456789");
  EXPECT_FALSE(fs->CopyFile(dir + "/none", to).ok());
  EXPECT_EQ(ReadText(to), "0123456789");  // a failed copy leaves the target alone
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            2);  // no temporary left behind

  // A copy onto the file itself leaves it as it is (same inode, same bytes).
  ASSERT_TRUE(fs->CopyFile(to, dir + "/./to").ok());
  EXPECT_EQ(ReadText(to), "0123456789");
  // A FIFO is no file to copy: refused at once, without waiting for a writer.
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(fs->CopyFile(fifo, dir + "/from-fifo").ok());
  EXPECT_FALSE(fs->Exists(dir + "/from-fifo"));
  ASSERT_TRUE(fs->Remove(fifo).ok());

  ASSERT_TRUE(fs->Remove(to).ok());
  EXPECT_FALSE(fs->Exists(to));
  EXPECT_EQ(fs->Remove(to).error_number(), ENOENT);
}

}  // namespace
}  // namespace qv
