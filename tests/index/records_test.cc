#include "index/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "automation/automation_error.h"
#include "automation/error_numbers.h"
#include "index/dictionary.h"
#include "index/index_support.h"
#include "platform/settings_store.h"
#include "platform/test_children.h"
#include "state/process_state.h"

namespace qv {
namespace {

using test::IndexTest;

// Offsets of the sample dictionary's fields.
constexpr int kLevelOffset = 22, kCountOffset = 24, kAmountOffset = 32, kRecord = 74;

class RecordsTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    Dictionary("PLANC", test::SampleDictionary());
    OpenPlain(1, "PLANC");
  }
  FileTable& t() { return Process().Company.Files[1]; }
};

TEST_F(RecordsTest, RoundTripOfEveryStorageType) {
  struct Case {
    int field;
    std::string written;
    std::string read;
  } cases[] = {
      {1, "ABC", "ABC         "},
      {1, "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKL"},  // cut to the width
      {2, "T\xCD" "TULO", "T\xCD" "TULO    "},
      {3, "-123", "-123"},
      {3, "2.5", "2"},  // ties go to the even neighbour
      {3, "3.5", "4"},
      {3, "", "0"},
      {3, "70000", "32767"},  // clamped, never wrapped
      {4, "-2147483648", "-2147483648"},
      {4, "1 234", "1234"},  // blanks between digits are skipped
      {5, "0.5", ".5"},
      {5, "1.1", "1.1"},  // 7 significant digits of the single
      {5, "-0.25", "-.25"},
      {5, "1E39", "3.402823E+38"},  // beyond the single range: the largest single, never Inf
      {6, ".5", ".5"},
      {6, "-2.25", "-2.25"},
      {6, "100", "100"},
      {6, "0.00001", "1E-05"},
      {6, "1D3", "1000"},
      {6, "12345678.9", "12345678.9"},
      {6, "abc", "0"},
      {7, "250131", "250131"},
      {7, "1", "1     "},
      {8, "-1.5", "-1.5"},
      {9, "3.14159265358979", "3.14159265358979"},
      {10, "1E+20", "1E+20"},
      {11, "-0.001", "-.001"},
  };
  for (const Case& c : cases) {
    t().FieldValue[c.field] = c.written;
    WriteRecord(Process().Company, 1, 2);
    t().FieldValue[c.field] = "?";
    ReadRecord(Process().Company, 1, 2);
    EXPECT_EQ(t().FieldValue[c.field], c.read) << "field " << c.field << " from " << c.written;
  }
  EXPECT_EQ(test::ReadBytes(DataPath("PLANC")).size(), 2u * kRecord);
}

TEST_F(RecordsTest, NumbersAreStoredLittleEndian) {
  t().FieldValue[3] = "-2";
  t().FieldValue[4] = "258";
  t().FieldValue[6] = "1";
  WriteRecord(Process().Company, 1, 1);
  std::string bytes = test::ReadBytes(DataPath("PLANC"));
  ASSERT_EQ(bytes.size(), static_cast<size_t>(kRecord));
  EXPECT_EQ(bytes.substr(kLevelOffset, 2), std::string("\xFE\xFF", 2));
  EXPECT_EQ(bytes.substr(kCountOffset, 4), std::string("\x02\x01\x00\x00", 4));
  double one = 1;
  EXPECT_EQ(0, std::memcmp(bytes.data() + kAmountOffset, &one, 8));
  EXPECT_EQ(bytes.substr(0, 12), std::string(12, ' '));  // blank text fields stay blanks
}

TEST_F(RecordsTest, RecordZeroLeavesTheRowUnchanged) {
  t().FieldValue[1] = "KEEP";
  WriteRecord(Process().Company, 1, 0);
  ReadRecord(Process().Company, 1, 0);
  ReadKeyFields(Process().Company, 1, -1);
  EXPECT_EQ(t().FieldValue[1], "KEEP");
  EXPECT_EQ(test::ReadBytes(DataPath("PLANC")), "");
}

// A file whose length is not a multiple of the record length: the part that is there
// is read, the rest reads as an empty record; a record past the end reads empty.
TEST_F(RecordsTest, ShortReadAtTheEnd) {
  t().FieldValue[1] = "FIRST";
  t().FieldValue[3] = "7";
  t().FieldValue[6] = "2.5";
  WriteRecord(Process().Company, 1, 1);
  std::string bytes = test::ReadBytes(DataPath("PLANC"));
  test::WriteBytes(DataPath("PLANC"), bytes + bytes.substr(0, kLevelOffset + 1));

  ReadRecord(Process().Company, 1, 2);
  EXPECT_EQ(t().FieldValue[1], "FIRST       ");
  EXPECT_EQ(t().FieldValue[3], "7");  // one byte read (7), the other zero
  EXPECT_EQ(t().FieldValue[6], "0");
  EXPECT_EQ(t().FieldValue[7], "      ");

  ReadRecord(Process().Company, 1, 9);
  EXPECT_EQ(t().FieldValue[1], std::string(12, ' '));
  EXPECT_EQ(t().FieldValue[3], "0");
  EXPECT_EQ(ReadField(Process().Company, 1, 9, 2), std::string(10, ' '));
  EXPECT_EQ(ReadDoubleField(Process().Company, 1, 9, 6), 0);
}

TEST_F(RecordsTest, WriteFieldTouchesOnlyItsBytes) {
  for (int i = 1; i <= 11; ++i) t().FieldValue[i] = "9";
  t().FieldValue[1] = "XXXXXXXXXXXX";
  t().FieldValue[2] = "YYYYYYYYYY";
  WriteRecord(Process().Company, 1, 1);
  t().FieldValue[2] = "longer than the text field";  // the row may hold anything
  WriteField(Process().Company, 1, 1, 2, "AB");
  EXPECT_EQ(t().FieldValue[2], "AB        ");
  WriteField(Process().Company, 1, 1, 1, "a much longer text than twelve");
  EXPECT_EQ(t().FieldValue[1], "a much longe");
  WriteField(Process().Company, 1, 1, 6, "-7.5");
  WriteField(Process().Company, 1, 1, 99, "ignored");
  WriteField(Process().Company, 1, 0, 2, "ignored");

  ReadRecord(Process().Company, 1, 1);
  EXPECT_EQ(t().FieldValue[1], "a much longe");
  EXPECT_EQ(t().FieldValue[2], "AB        ");
  EXPECT_EQ(t().FieldValue[3], "9");
  EXPECT_EQ(t().FieldValue[6], "-7.5");
  EXPECT_EQ(t().FieldValue[7], "9     ");
  EXPECT_EQ(test::ReadBytes(DataPath("PLANC")).size(), static_cast<size_t>(kRecord));
}

TEST_F(RecordsTest, NarrowReaders) {
  t().FieldValue[1] = "430000001";
  t().FieldValue[2] = "CLIENTES";
  t().FieldValue[3] = "3";
  t().FieldValue[4] = "44";
  t().FieldValue[6] = "-1234.5";
  t().FieldValue[8] = "0.5";
  WriteRecord(Process().Company, 1, 4);
  for (int i = 1; i <= 11; ++i) t().FieldValue[i] = "row";

  EXPECT_EQ(ReadField(Process().Company, 1, 4, 2), "CLIENTES  ");
  EXPECT_EQ(ReadField(Process().Company, 1, 4, 6), "-1234.5");
  EXPECT_EQ(ReadField(Process().Company, 1, 4, 0), "");
  EXPECT_EQ(t().FieldValue[2], "row");  // ReadField leaves the row alone
  EXPECT_EQ(ReadDoubleField(Process().Company, 1, 4, 6), -1234.5);
  EXPECT_EQ(ReadDoubleField(Process().Company, 1, 4, 4), 44);   // not a double: its number
  EXPECT_EQ(ReadDoubleField(Process().Company, 1, 4, 8), 0.5);

  ReadKeyFields(Process().Company, 1, 4);
  EXPECT_EQ(t().FieldValue[1], "430000001   ");
  EXPECT_EQ(t().FieldValue[2], "CLIENTES  ");
  EXPECT_EQ(t().FieldValue[3], "3");
  EXPECT_EQ(t().FieldValue[4], "row");
  EXPECT_EQ(t().FieldValue[6], "row");
}

class LockTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    DictionaryDef def;
    def.title = "T";
    def.fields = {{"A", 0, 40, 1}, {"B", 0, 60, 2}};  // 100-byte records
    Dictionary("EXTRA", def);
    OpenPlain(2, "EXTRA");
    // Opened separately from the table's own file, since a lock conflicts only when tried through
    // another descriptor.
    auto other = PosixFileSystem()->Open(DataPath("EXTRA"), OpenMode::kReadWrite);
    ASSERT_TRUE(other.ok());
    other_ = std::move(*other);
  }
  // Whether a second descriptor can lock byte b (0-based).
  bool Free(uint64_t b) {
    // A successful probe is undone at once, or it would itself block the next lock under test.
    if (!other_->Lock(b, 1).ok()) return false;
    EXPECT_TRUE(other_->Unlock(b, 1).ok());
    return true;
  }
  std::unique_ptr<File> other_;
};

TEST_F(LockTest, Ranges) {
  const FileTable& t = Process().Company.Files[2];
  struct Case {
    int first, last;
    uint64_t offset, length;
  } cases[] = {
      {0, 0, 200, 101},  // bytes 201..301 counted from 1: one byte into record 4
      {1, 0, 200, 40},   {2, 0, 240, 61}, {1, 2, 200, 101}, {1, 1, 200, 40},
      {2, 9, 240, 61},   {3, 0, 0, 0},    {2, 1, 0, 0},
  };
  for (const Case& c : cases) {
    ByteRange r = LockRange(t, 3, c.first, c.last);
    EXPECT_EQ(r.offset, c.offset) << c.first << "-" << c.last;
    EXPECT_EQ(r.length, c.length) << c.first << "-" << c.last;
  }
}

TEST_F(LockTest, WholeRecordIsHeldAgainstOtherDescriptors) {
  LockFields(Process().Company, 2, 3);
  EXPECT_TRUE(Free(199));
  EXPECT_FALSE(Free(200));
  EXPECT_FALSE(Free(300));
  EXPECT_TRUE(Free(301));
  UnlockFields(Process().Company, 2, 3);
  EXPECT_TRUE(Free(200));
  EXPECT_TRUE(Free(300));

  LockFields(Process().Company, 2, 3, 2);
  EXPECT_TRUE(Free(239));
  EXPECT_FALSE(Free(240));
  UnlockFields(Process().Company, 2, 3, 2);
  EXPECT_TRUE(Free(240));
}

// The retry rule: failures are retried, the first 500 at once, later ones after pauses;
// a wait that ends in success logs nothing; one that outlasts the wait bound (the setting
// FileWaitMs, made short here) ends with error 70 and one log line.
class RetryTest : public IndexTest {
 protected:
  static constexpr int kBoundMs = 150;
  void SetUp() override {
    IndexTest::SetUp();
    IniWriter ini(tmp_.path() + "user.ini");
    ASSERT_TRUE(ini.Load().ok());
    ini.Set("SOFTWARE\\Quorvel\\Veltrano\\Settings", "FileWaitMs", std::to_string(kBoundMs));
    ASSERT_TRUE(ini.Save().ok());
    PlatformServices services = Platform();
    services.files = &files_;
    faulty_ = std::make_unique<ScopedPlatform>(services);
    Dictionary("PLANC", test::SampleDictionary());
    OpenPlain(1, "PLANC");
  }
  void TearDown() override {
    Process().Company.Files[1].data.reset();
    faulty_.reset();
    IndexTest::TearDown();
  }
  int FileInUseMessages() const {
    int n = 0;
    for (const auto& line : sink_.lines) {
      if (line.text.starts_with("Archivo en uso por otro proceso")) {
        EXPECT_EQ(line.level, MessageLevel::kExclamation);
        ++n;
      }
    }
    return n;
  }
  // Runs step, which must end with error 70 "Archivo en uso por otro proceso" after the
  // bound and before the faults (or the lock's holder) would have let it succeed.
  void ExpectGivenUp(const std::function<void()>& step, const std::string& what) {
    sink_.lines.clear();
    const auto start = std::chrono::steady_clock::now();
    try {
      step();
      ADD_FAILURE() << what << ": no error";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), kErrPermissionDenied) << what;
      EXPECT_TRUE(e.description().starts_with("Archivo en uso por otro proceso: ")) << what;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBoundMs))
        << what;
    EXPECT_EQ(FileInUseMessages(), 1) << what;
  }
  test::Faults faults_;
  test::FaultyFileSystem files_{&faults_};
  std::unique_ptr<ScopedPlatform> faulty_;
};

TEST_F(RetryTest, FailuresUpTo500AreSilent) {
  Process().Company.Files[1].FieldValue[1] = "WRITTEN";
  faults_.fail_writes = 500;
  WriteRecord(Process().Company, 1, 1);
  EXPECT_EQ(faults_.write_calls, 501);
  EXPECT_EQ(FileInUseMessages(), 0);
  EXPECT_EQ(ReadField(Process().Company, 1, 1, 1), "WRITTEN     ");
}

TEST_F(RetryTest, AWaitThatEndsInSuccessLogsNothing) {
  faults_.read_calls = 0;
  faults_.fail_reads = 503;
  ReadRecord(Process().Company, 1, 1);
  EXPECT_EQ(faults_.read_calls, 504);
  faults_.fail_locks = 501;
  LockFields(Process().Company, 1, 1);
  UnlockFields(Process().Company, 1, 1);
  faults_.fail_reads = 502;  // the count starts again with every call
  ReadKeyFields(Process().Company, 1, 1);
  EXPECT_EQ(FileInUseMessages(), 0);
}

// Failures that go on for seconds (far past the bound) under each kind of step.
TEST_F(RetryTest, AStepThatKeepsFailingEndsWithErrorSeventyAndOneLine) {
  constexpr int kSecondsOfFailures = 500 + 40;
  struct Case {
    const char* what;
    int* faults;
    std::function<void()> step;
  } cases[] = {
      {"read", &faults_.fail_reads, [] { ReadRecord(Process().Company, 1, 1); }},
      {"read field", &faults_.fail_reads,
       [] { static_cast<void>(ReadDoubleField(Process().Company, 1, 1, 6)); }},
      {"write", &faults_.fail_writes, [] { WriteRecord(Process().Company, 1, 1); }},
      {"lock", &faults_.fail_locks, [] { LockFields(Process().Company, 1, 1); }},
  };
  Process().Company.Files[1].FieldValue[1] = "GIVEN UP";
  for (const Case& c : cases) {
    *c.faults = kSecondsOfFailures;
    ExpectGivenUp(c.step, c.what);
    *c.faults = 0;
  }
  // Nothing was written by the write given up.
  EXPECT_EQ(ReadField(Process().Company, 1, 1, 1), "            ");
}

// A failure that no wait cures (a descriptor not open, a failing or full disk, a refused
// argument) ends the step at its first try with error 75 and one line, instead of being
// retried until the bound; a lock held elsewhere is still waited for.
TEST_F(RetryTest, AFailureNoWaitCuresEndsAtOnceWithErrorSeventyFive) {
  struct Case {
    const char* what;
    int* faults;
    int* calls;
    std::function<void()> step;
  } steps[] = {
      {"read", &faults_.fail_reads, &faults_.read_calls,
       [] { ReadRecord(Process().Company, 1, 1); }},
      {"write", &faults_.fail_writes, &faults_.write_calls,
       [] { WriteRecord(Process().Company, 1, 1); }},
      {"lock", &faults_.fail_locks, &faults_.lock_calls,
       [] { LockFields(Process().Company, 1, 1); }},
  };
  Process().Company.Files[1].FieldValue[1] = "NOT WRITTEN";
  for (int err : {EBADF, EIO, ENOSPC, EINVAL, EROFS}) {
    faults_.fail_errno = err;
    for (const Case& c : steps) {
      const std::string what = std::string(c.what) + " " + std::strerror(err);
      sink_.lines.clear();
      *c.calls = 0;
      *c.faults = 1000;
      try {
        c.step();
        ADD_FAILURE() << what << ": no error";
      } catch (const AutomationError& e) {
        EXPECT_EQ(e.number(), kErrPathFileAccess) << what;
        EXPECT_TRUE(e.description().starts_with("Error de acceso a la ruta o el archivo: "))
            << what << ": " << e.description();
      }
      EXPECT_EQ(*c.calls, 1) << what;
      EXPECT_EQ(sink_.lines.size(), 1u) << what;
      *c.faults = 0;
    }
  }
  EXPECT_EQ(ReadField(Process().Company, 1, 1, 1), "            ");
}

// A record locked by another process that never lets it go.
TEST_F(RetryTest, ALockHeldByAHungProcessEndsTheWait) {
  const ByteRange range = LockRange(Process().Company.Files[1], 1, 0, 0);
  testing::LockHolder holder(DataPath("PLANC"), range.offset, range.length);
  ASSERT_TRUE(holder.held());
  ExpectGivenUp([] { LockFields(Process().Company, 1, 1); }, "record lock");
  // Other records stay free (record 2's first byte is under record 1's lock).
  LockFields(Process().Company, 1, 3);
  UnlockFields(Process().Company, 1, 3);
}

TEST_F(RecordsTest, ClosedFileReadsNothingAndWritesNothing) {
  t().data.reset();
  t().FieldValue[1] = "KEEP";
  ReadRecord(Process().Company, 1, 1);
  EXPECT_EQ(t().FieldValue[1], "KEEP");
  WriteRecord(Process().Company, 1, 1);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(test::ReadBytes(DataPath("PLANC")), "");
  ReadRecord(Process().Company, 0, 1);
  ReadRecord(Process().Company, 11, 1);
  WriteField(Process().Company, -1, 1, 1, "x");
  EXPECT_EQ(ReadField(Process().Company, 7, 1, 1), "");
}

}  // namespace
}  // namespace qv
