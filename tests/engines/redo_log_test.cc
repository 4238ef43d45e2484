#include "engines/redolog/redo_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engines/engine_support.h"
#include "platform/fault_file_system.h"
#include "platform/platform.h"

namespace qv {
namespace {

using test::TempDir;

constexpr char kBootA[] = "0b7c6f1e-1111-4a2b-9c3d-aaaaaaaaaaaa";
constexpr char kBootB[] = "5e2d9a40-2222-4f6e-8a1b-bbbbbbbbbbbb";

RedoChange FileWrite(std::string path, uint64_t offset, std::string bytes) {
  RedoChange c;
  c.kind = RedoChange::kFileWrite;
  c.path = std::move(path);
  c.offset = offset;
  c.bytes = std::move(bytes);
  return c;
}

RedoChange IndexChange(RedoChange::Kind kind, std::string path, uint32_t index, std::string key,
                       uint32_t record) {
  RedoChange c;
  c.kind = kind;
  c.path = std::move(path);
  c.index = index;
  c.key = std::move(key);
  c.record = record;
  return c;
}

RedoRecord Sample(int n) {
  RedoRecord r;
  const auto u = static_cast<uint32_t>(n);
  r.changes.push_back(
      FileWrite("/d/EXTRA01.QVd", 300u * u, std::string("line\0with NUL ", 14) + std::to_string(n)));
  r.changes.push_back(
      IndexChange(RedoChange::kIndexInsert, "/d/EXTRA01.QVC", 2, "K" + std::to_string(n), u));
  r.changes.push_back(IndexChange(RedoChange::kIndexRemove, "/d/EXTRA01.QVC", 1, "", 7));
  r.changes.push_back(IndexChange(RedoChange::kIndexFloor, "/d/EXTRA01.QVC", 0, "", u + 1));
  r.changes.push_back(FileWrite("/d/PLANC01.QVd", 8, std::string(200 * u, 'x')));
  return r;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class RedoLogTest : public ::testing::Test {
 protected:
  std::unique_ptr<RedoLog> OpenLocked(const char* boot) {
    auto log = RedoLog::Open(*PosixFileSystem(), path_, boot);
    EXPECT_TRUE(log.ok()) << log.status().ToString();
    if (!log.ok()) return nullptr;
    EXPECT_TRUE((*log)->TryLockWriter().ok());
    Status s = (*log)->Refresh();
    EXPECT_TRUE(s.ok()) << s.ToString();
    return std::move(*log);
  }
  // Appends records 1..n (synced), returning them with their sequences.
  std::vector<RedoRecord> AppendSamples(RedoLog& log, int n) {
    std::vector<RedoRecord> out;
    for (int i = 1; i <= n; ++i) {
      RedoRecord r = Sample(i);
      Status s = log.Append(&r, true);
      EXPECT_TRUE(s.ok()) << s.ToString();
      out.push_back(r);
    }
    return out;
  }

  TempDir dir_;
  std::string path_ = dir_.path() + "/QVLOG01.QVL";
};

TEST_F(RedoLogTest, RecordsComeBackInOrderUntilAppliedAndAcrossResets) {
  auto log = OpenLocked(kBootA);
  ASSERT_TRUE(log);
  EXPECT_FALSE(log->HasPending());
  const std::vector<RedoRecord> written = AppendSamples(*log, 3);
  EXPECT_EQ(written[0].sequence, 1u);
  EXPECT_EQ(written[2].sequence, 3u);
  EXPECT_EQ(log->records_since_reset(), 3u);

  // Another process sees them through its own descriptor, once it holds the lock.
  auto other = RedoLog::Open(*PosixFileSystem(), path_, kBootA);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->TryLockWriter().error_number(), EAGAIN);
  ASSERT_TRUE(log->UnlockWriter().ok());
  ASSERT_TRUE((*other)->TryLockWriter().ok());
  Status refreshed = (*other)->Refresh();
  ASSERT_TRUE(refreshed.ok()) << refreshed.ToString();
  EXPECT_TRUE((*other)->HasPending());
  auto pending = (*other)->ReadPending();
  ASSERT_TRUE(pending.ok()) << pending.status().ToString();
  EXPECT_EQ(*pending, written);

  ASSERT_TRUE((*other)->MarkApplied(2).ok());
  ASSERT_TRUE((*other)->Refresh().ok());
  pending = (*other)->ReadPending();
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0], written[2]);
  ASSERT_TRUE((*other)->MarkApplied(3).ok());
  EXPECT_FALSE((*other)->HasPending());
  auto all = (*other)->ReadSinceReset();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, written);

  // A reset empties the log; sequences go on, and the shorter record written over the
  // old epoch's bytes is not mistaken for damage.
  ASSERT_TRUE((*other)->Reset().ok());
  EXPECT_EQ((*other)->records_since_reset(), 0u);
  RedoRecord small;
  small.changes.push_back(IndexChange(RedoChange::kIndexFloor, "/d/X.QVC", 0, "", 9));
  ASSERT_TRUE((*other)->Append(&small, true).ok());
  EXPECT_EQ(small.sequence, 4u);
  all = (*other)->ReadSinceReset();
  ASSERT_TRUE(all.ok()) << all.status().ToString();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0], small);
}

// An append whose record write, progress write or sync fails leaves nothing that anyone,
// in this boot or after a restart, would replay: its writer reports the member as failed.
// The next append takes the record's place.
TEST_F(RedoLogTest, AFailedAppendIsNeverReplayed) {
  const struct {
    const char* call;
    uint64_t n;  // the append's n-th call fails
  } kCases[] = {{"record write", 1}, {"progress write", 2}, {"sync", 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.call);
    std::filesystem::remove(path_);
    testing::FaultFileSystem files;
    auto opened = RedoLog::Open(files, path_, kBootA);
    ASSERT_TRUE(opened.ok());
    RedoLog& log = **opened;
    ASSERT_TRUE(log.TryLockWriter().ok());
    ASSERT_TRUE(log.Refresh().ok());
    const RedoRecord first = AppendSamples(log, 1)[0];
    ASSERT_TRUE(log.MarkApplied(first.sequence).ok());

    RedoRecord failed = Sample(2);
    files.FailCall(c.n);
    EXPECT_FALSE(log.Append(&failed, true).ok());
    ASSERT_TRUE(files.fired());
    files.FailCall(0);
    // The sequences of the records replay would apply, in this boot or another.
    const auto pending = [&](const char* boot) {
      auto records = PendingRedoRecords(ReadBytes(path_), path_, boot);
      EXPECT_TRUE(records.ok()) << records.status().ToString();
      std::vector<uint64_t> sequences;
      for (const RedoRecord& r : records.ok() ? *records : std::vector<RedoRecord>{}) {
        sequences.push_back(r.sequence);
      }
      return sequences;
    };
    EXPECT_EQ(pending(kBootA), std::vector<uint64_t>{});
    EXPECT_EQ(pending(kBootB), std::vector<uint64_t>{first.sequence});

    RedoRecord next = Sample(3);
    ASSERT_TRUE(log.Append(&next, true).ok());
    EXPECT_EQ(next.sequence, first.sequence + 1);
    auto replayed = PendingRedoRecords(ReadBytes(path_), path_, kBootA);
    ASSERT_TRUE(replayed.ok());
    EXPECT_EQ(*replayed, std::vector<RedoRecord>{next});
  }
}

TEST_F(RedoLogTest, GrowsInWholeStepsForLargeRecords) {
  auto log = OpenLocked(kBootA);
  ASSERT_TRUE(log);
  RedoRecord big;
  big.changes.push_back(FileWrite("/d/A", 0, std::string(1536 * 1024, 'b')));
  ASSERT_TRUE(log->Append(&big, true).ok());
  EXPECT_EQ(std::filesystem::file_size(path_) % kRedoPreallocStep, 0u);
  EXPECT_GE(std::filesystem::file_size(path_), 2 * kRedoPreallocStep);
  auto all = log->ReadSinceReset();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0], big);
}

// A writer killed while appending leaves any prefix of its record's bytes, the rest of
// the record area as it was (zeros, or nothing when the file ends there). Cut at every
// offset of the last record, the log reads as the records before it, without error.
TEST_F(RedoLogTest, TornLastRecordIsDroppedAtEveryCut) {
  std::vector<RedoRecord> written;
  {
    auto log = OpenLocked(kBootA);
    ASSERT_TRUE(log);
    written = AppendSamples(*log, 3);
  }
  const std::string whole = ReadBytes(path_);
  auto before = ParseRedoLog(whole, path_);
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(before->records.size(), 3u);
  const uint64_t end = before->end;
  // Where the third record starts.
  Result<std::string> third = EncodeRedoRecord(before->header.epoch, written[2]);
  ASSERT_TRUE(third.ok());
  const uint64_t start = end - third->size();
  // The record's own bytes end before its zero padding (its last change writes 'x's).
  const uint64_t content_end = start + third->find_last_not_of('\0') + 1;
  for (uint64_t cut = start; cut < content_end; ++cut) {
    for (bool truncate : {false, true}) {
      std::string torn = truncate ? whole.substr(0, cut) : whole;
      if (!truncate) std::fill(torn.begin() + cut, torn.begin() + end, '\0');
      auto parsed = ParseRedoLog(torn, path_);
      ASSERT_TRUE(parsed.ok()) << "cut " << cut << ": " << parsed.status().ToString();
      ASSERT_EQ(parsed->records.size(), 2u) << "cut " << cut;
      EXPECT_EQ(parsed->end, start);
    }
  }
}

TEST_F(RedoLogTest, DamageBeforeTheLastRecordStopsReadingAndNamesTheFile) {
  {
    auto log = OpenLocked(kBootA);
    ASSERT_TRUE(log);
    (void)AppendSamples(*log, 3);
  }
  const std::string whole = ReadBytes(path_);
  auto parsed = ParseRedoLog(whole, path_);
  ASSERT_TRUE(parsed.ok());
  // One byte changed inside the second record (its payload), in the first record's
  // checksum, and in the second record's sequence number.
  Result<std::string> first = EncodeRedoRecord(parsed->header.epoch, parsed->records[0]);
  ASSERT_TRUE(first.ok());
  const uint64_t second = kRedoHeaderSize + first->size();
  for (uint64_t at : {second + 40, uint64_t{kRedoHeaderSize + 4}, second + 16}) {
    std::string damaged = whole;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
    WriteBytes(path_, damaged);
    auto log = OpenLocked(kBootA);
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->HasPending());  // the header alone cannot tell
    auto pending = log->ReadPending();
    ASSERT_FALSE(pending.ok()) << "byte " << at;
    EXPECT_EQ(pending.status().error_number(), EBADMSG);
    EXPECT_NE(pending.status().context().find(path_), std::string::npos);
  }
}

TEST_F(RedoLogTest, HeaderThatIsNotALogIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string bad_crc;
  {
    auto log = OpenLocked(kBootA);
    ASSERT_TRUE(log);
    bad_crc = ReadBytes(path_);
  }
  bad_crc[20] ^= 1;  // the epoch, under the header's checksum
  const Case cases[] = {{"foreign", std::string(600, 'z')}, {"bad checksum", bad_crc}};
  for (const Case& c : cases) {
    WriteBytes(path_, c.bytes);
    auto log = RedoLog::Open(*PosixFileSystem(), path_, kBootA);
    ASSERT_TRUE(log.ok());
    ASSERT_TRUE((*log)->TryLockWriter().ok());
    Status s = (*log)->Refresh();
    EXPECT_EQ(s.error_number(), EBADMSG) << c.name;
    EXPECT_NE(s.context().find(path_), std::string::npos) << c.name;
    EXPECT_EQ(ReadBytes(path_), c.bytes) << c.name;
  }
  // Zeros where the header goes: a creator that died first; the log starts afresh.
  WriteBytes(path_, std::string(4096, '\0'));
  auto log = OpenLocked(kBootA);
  ASSERT_TRUE(log);
  EXPECT_FALSE(log->HasPending());
  EXPECT_EQ(AppendSamples(*log, 1)[0].sequence, 1u);
}

// After a reboot the files may have lost applied but unsynced writes: every record of
// the epoch is pending again, and nothing new is appended before they are replayed.
TEST_F(RedoLogTest, AnotherBootReplaysTheWholeEpoch) {
  std::vector<RedoRecord> written;
  {
    auto log = OpenLocked(kBootA);
    ASSERT_TRUE(log);
    written = AppendSamples(*log, 2);
    ASSERT_TRUE(log->MarkApplied(2).ok());
    EXPECT_FALSE(log->HasPending());
  }
  auto log = OpenLocked(kBootB);
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->HasPending());
  auto pending = log->ReadPending();
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(*pending, written);
  RedoRecord r = Sample(3);
  EXPECT_EQ(log->Append(&r, true).error_number(), EAGAIN);
  ASSERT_TRUE(log->Reset().ok());
  EXPECT_FALSE(log->HasPending());
  ASSERT_TRUE(log->Append(&r, true).ok());
  EXPECT_EQ(r.sequence, 3u);
}

// An empty epoch begun in an earlier boot is taken over by the first append of this
// boot, so the record is not later replayed as if it had lost its writes.
TEST_F(RedoLogTest, AppendInANewBootStartsItsOwnEpoch) {
  {
    auto log = OpenLocked(kBootA);
    ASSERT_TRUE(log);
  }
  auto log = OpenLocked(kBootB);
  ASSERT_TRUE(log);
  EXPECT_FALSE(log->HasPending());
  RedoRecord r = Sample(1);
  ASSERT_TRUE(log->Append(&r, true).ok());
  ASSERT_TRUE(log->MarkApplied(r.sequence).ok());
  ASSERT_TRUE(log->Refresh().ok());
  EXPECT_FALSE(log->HasPending());
  EXPECT_EQ(log->header().boot_id, kBootB);
}

// Tools that only look read the same pending records from the bytes, and find none in a
// log whose header was never written, without writing it.
TEST_F(RedoLogTest, PendingRecordsReadFromTheBytesAlone) {
  std::vector<RedoRecord> written;
  {
    auto log = OpenLocked(kBootA);
    ASSERT_TRUE(log);
    written = AppendSamples(*log, 3);
    ASSERT_TRUE(log->MarkApplied(1).ok());
  }
  auto pending = PendingRedoRecords(ReadBytes(path_), path_, kBootA);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(*pending, std::vector<RedoRecord>(written.begin() + 1, written.end()));
  pending = PendingRedoRecords(ReadBytes(path_), path_, kBootB);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(*pending, written);
  const std::string zeros(4096, '\0');
  pending = PendingRedoRecords(zeros, path_, kBootA);
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->empty());
  EXPECT_EQ(PendingRedoRecords(std::string(600, 'z'), path_, kBootA).status().error_number(),
            EBADMSG);
}

// A writer that died after writing its record and before its progress words (so before
// its sync) left a whole record past the header's appended word. It was never
// acknowledged nor applied: nothing counts it as pending, neither what `check` reads from
// the bytes nor the replay under the lock, in this boot or another, and the next append
// takes its place.
TEST_F(RedoLogTest, ARecordPastTheAppendedWordIsNotPending) {
  std::vector<RedoRecord> written;
  RedoHeader header;
  {
    auto log = OpenLocked(kBootA);
    ASSERT_TRUE(log);
    written = AppendSamples(*log, 2);
    ASSERT_TRUE(log->MarkApplied(1).ok());
    header = log->header();
  }
  RedoRecord orphan = Sample(3);
  orphan.sequence = header.appended + 1;
  auto bytes = EncodeRedoRecord(header.epoch, orphan);
  ASSERT_TRUE(bytes.ok());
  {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(header.end));
    f.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  }
  const struct {
    const char* boot;
    std::vector<RedoRecord> pending;
  } cases[] = {{kBootA, {written[1]}}, {kBootB, written}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.boot);
    auto from_bytes = PendingRedoRecords(ReadBytes(path_), path_, c.boot);
    ASSERT_TRUE(from_bytes.ok()) << from_bytes.status().ToString();
    EXPECT_EQ(*from_bytes, c.pending);
    auto log = OpenLocked(c.boot);
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->HasPending());
    auto replayed = log->ReadPending();
    ASSERT_TRUE(replayed.ok()) << replayed.status().ToString();
    EXPECT_EQ(*replayed, c.pending);
  }
  // With the last acknowledged record applied, nothing waits; the next append writes over
  // the orphan under its sequence.
  auto log = OpenLocked(kBootA);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->MarkApplied(header.appended).ok());
  EXPECT_FALSE(log->HasPending());
  auto none = PendingRedoRecords(ReadBytes(path_), path_, kBootA);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  RedoRecord next = Sample(4);
  ASSERT_TRUE(log->Append(&next, true).ok());
  EXPECT_EQ(next.sequence, orphan.sequence);
  auto pending = log->ReadPending();
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(*pending, std::vector<RedoRecord>{next});
}

TEST(RedoRecordEncoding, RefusesWhatTheFormatCannotHold) {
  RedoRecord r;
  r.changes.push_back(FileWrite(std::string(kRedoMaxPath + 1, 'p'), 0, "x"));
  EXPECT_EQ(EncodeRedoRecord(1, r).status().error_number(), EINVAL);
  RedoRecord k;
  k.changes.push_back(IndexChange(static_cast<RedoChange::Kind>(9), "/p", 0, "", 0));
  EXPECT_EQ(EncodeRedoRecord(1, k).status().error_number(), EINVAL);
}

TEST(Crc32c, MatchesTheStandardCheckValue) {
  EXPECT_EQ(Crc32c(0, "123456789", 9), 0xE3069283u);
  // Continuing over two pieces gives the checksum of the whole.
  EXPECT_EQ(Crc32c(Crc32c(0, "12345", 5), "6789", 4), 0xE3069283u);
}

}  // namespace
}  // namespace qv
