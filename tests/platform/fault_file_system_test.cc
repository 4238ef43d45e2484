#include "platform/fault_file_system.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/test_env.h"

namespace qv::testing {
namespace {

std::string Contents(const std::string& path) {
  auto all = PosixFileSystem()->ReadAll(path);
  return all.ok() ? *all : "<missing>";
}

std::unique_ptr<File> OpenOrDie(FileSystem& fs, const std::string& path) {
  auto f = fs.Open(path, OpenMode::kReadWriteCreate);
  EXPECT_TRUE(f.ok()) << f.status().ToString();
  return f.ok() ? std::move(*f) : nullptr;
}

class FaultFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = env_.root() + "/old.bin";
    ASSERT_TRUE(OpenOrDie(*PosixFileSystem(), old_)->WriteAt(0, "abcdef", 6).ok());
  }
  TempEnv env_;
  std::string old_;
};

// A power loss leaves every file as its last sync left it: a file that was there as it
// was, writes and growth since its sync undone whichever File of it synced, a new file
// that was never synced gone.
TEST_F(FaultFileSystemTest, PowerLossKeepsWhatWasSyncedOnly) {
  FaultFileSystem fs;
  auto a = OpenOrDie(fs, old_);
  auto b = OpenOrDie(fs, old_);  // another descriptor of the same file
  ASSERT_TRUE(a->WriteAt(1, "XY", 2).ok());
  ASSERT_TRUE(b->Sync().ok());
  ASSERT_TRUE(a->WriteAt(0, "Z", 1).ok());
  ASSERT_TRUE(a->WriteAt(5, "ghij", 4).ok());
  ASSERT_TRUE(a->WriteAt(2, "Q", 1).ok());  // over a byte the sync covered

  const std::string synced_new = env_.root() + "/synced.bin";
  auto c = OpenOrDie(fs, synced_new);
  ASSERT_TRUE(c->WriteAt(0, "kept", 4).ok());
  ASSERT_TRUE(c->Sync().ok());
  ASSERT_TRUE(c->WriteAt(4, "lost", 4).ok());
  const std::string unsynced_new = env_.root() + "/unsynced.bin";
  ASSERT_TRUE(OpenOrDie(fs, unsynced_new)->WriteAt(0, "gone", 4).ok());
  const std::string untouched = env_.root() + "/untouched.bin";
  ASSERT_TRUE(OpenOrDie(*PosixFileSystem(), untouched)->WriteAt(0, "mine", 4).ok());

  EXPECT_EQ(Contents(old_), "ZXQdeghij");
  fs.PowerLoss();
  EXPECT_EQ(Contents(old_), "aXYdef");
  EXPECT_EQ(Contents(synced_new), "kept");
  EXPECT_EQ(Contents(unsynced_new), "<missing>");
  EXPECT_EQ(Contents(untouched), "mine");  // not written through it: not its business
  EXPECT_EQ(fs.durable_changes(), (std::vector<uint64_t>{2, 7}));
}

// The n-th call that can fail fails with EIO and does nothing; the others go through.
TEST_F(FaultFileSystemTest, TheArmedCallFailsAlone) {
  FaultFileSystem fs;
  auto f = OpenOrDie(fs, old_);
  fs.FailCall(2);
  EXPECT_TRUE(f->WriteAt(0, "1", 1).ok());
  EXPECT_FALSE(fs.fired());
  Status failed = f->WriteAt(1, "2", 1);
  EXPECT_EQ(failed.error_number(), EIO);
  EXPECT_TRUE(fs.fired());
  EXPECT_TRUE(f->WriteAt(2, "3", 1).ok());
  EXPECT_EQ(Contents(old_), "1b3def");
  EXPECT_EQ(fs.calls(), 3u);
}

// Cutting the power drops what was not synced and ends the process before the change.
TEST_F(FaultFileSystemTest, CuttingThePowerEndsTheProcessBeforeTheChange) {
  EXPECT_EXIT(
      {
        FaultFileSystem fs;
        auto f = OpenOrDie(fs, old_);
        fs.CutPowerAt(3);
        (void)f->WriteAt(0, "1", 1);
        (void)f->Sync();
        (void)f->WriteAt(1, "2", 1);  // the third change: never made
      },
      ::testing::ExitedWithCode(FaultFileSystem::kPowerLossExit), "");
  EXPECT_EQ(Contents(old_), "1bcdef");
}

// From the armed call on the disk is full: what needs new space (growth past the size and
// past what Reserve allocated, copies, new directories) fails with ENOSPC and does
// nothing; overwrites and writes into reserved space go through. Calls before the armed
// one are not refused.
TEST_F(FaultFileSystemTest, AFullDiskRefusesOnlyWhatNeedsSpace) {
  FaultFileSystem fs;
  auto f = OpenOrDie(fs, old_);
  fs.DiskFullAt(2);
  EXPECT_TRUE(f->Reserve(6, 4).ok());  // the first call: room still
  EXPECT_FALSE(fs.fired());
  EXPECT_TRUE(f->WriteAt(0, "AB", 2).ok());
  EXPECT_TRUE(f->WriteAt(6, "ghij", 4).ok());  // into the reserved bytes
  EXPECT_EQ(f->WriteAt(9, "XY", 2).error_number(), ENOSPC);
  EXPECT_TRUE(fs.fired());
  EXPECT_EQ(f->Reserve(10, 1).error_number(), ENOSPC);
  EXPECT_EQ(fs.CopyFile(old_, env_.root() + "/copy.bin").error_number(), ENOSPC);
  EXPECT_EQ(fs.CreateDirectory(env_.root() + "/dir").error_number(), ENOSPC);
  EXPECT_EQ(Contents(old_), "ABcdefghij");
  fs.DiskFullAt(0);  // room again
  EXPECT_TRUE(f->WriteAt(10, "k", 1).ok());
}

}  // namespace
}  // namespace qv::testing
