// The frame of the members that only read: files opened at their first use, what is kept
// between calls, and the system calls a call makes (counted by tracing a child, so the
// frame's cost cannot creep back unnoticed).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "index/company_files.h"
#include "transaction/write_transaction.h"
#include "read/read_fixture_support.h"
#include "read/syscall_counter_support.h"
#include "state/process_state.h"

namespace qv {
namespace {

using nlohmann::json;
using testing::LineRow;

// Kept stamps are trusted only once the file times are two seconds old.
void WaitUntilTimesSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

class ReadFrameTest : public testing::ReadFixture {
 protected:
  ReadFrameTest() {
    InsertAccounts(1, {{"430", "Clientes", "3"}, {"572", "Bancos", "3"}});
    // Account 430: 30 lines in January, 10 in March; 572: 5 lines.
    std::vector<LineRow> lines;
    for (int k = 0; k < 30; ++k) lines.push_back(Line("10/01/24", "430", "1"));
    for (int k = 0; k < 10; ++k) lines.push_back(Line("10/03/24", "430", "2"));
    for (int k = 0; k < 5; ++k) lines.push_back(Line("10/02/24", "572", "-3"));
    InsertLines(2, lines);
  }

  static LineRow Line(const std::string& date, const std::string& account,
                      const std::string& importe) {
    LineRow l;
    l.date = date;
    l.account = account;
    l.description = "Linea";
    l.tipo = importe[0] == '-' ? "2" : "1";
    l.importe = importe;
    return l;
  }

  static bool NoFileOpen() {
    for (const FileTable& t : Process().Company.Files) {
      if (t.data.Opened() || t.data.pending()) return false;
    }
    return true;
  }
};

TEST_F(ReadFrameTest, ResultsAndNothingLeftOpen) {
  json count;
  Call("LeerExtracto", {"430", "01/03/24", "31/03/24"});
  EXPECT_EQ(Call("ContadorExtracto"), 10);
  const json last = Call("Extracto", {10});
  EXPECT_EQ(Props(last)["Saldo"], 50);
  EXPECT_TRUE(NoFileOpen());
  Call("LeerPlan", {"572"});
  EXPECT_EQ(Call("ContadorPlan"), 1);
  EXPECT_TRUE(NoFileOpen());
  // A member that reads nothing of a file never opens it: a reader that meets an error
  // closes what it opened just the same.
  CallError("LeerExtracto", {"430", "99/99/99", ""}, static_cast<int32_t>(0x8004C353));
  EXPECT_TRUE(NoFileOpen());
}

TEST_F(ReadFrameTest, MissingFilesAreCreatedAtTheFrameStartAndChangesAreSeen) {
  Call("LeerPlan", {"430"});
  WaitUntilTimesSettle();
  Call("LeerPlan", {"430"});  // the directory and the currency file are kept from here

  // Another program removes a data file and an index the call never touches.
  const std::string costs = CompanyFilePath(Process().Company, "Costo", ".QVd");
  const std::string budgets_index = CompanyFilePath(Process().Company, "Presu", ".QVC");
  ASSERT_TRUE(std::filesystem::remove(costs));
  ASSERT_TRUE(std::filesystem::remove(budgets_index));
  // ... and changes the currency table in place (same size).
  const std::string currency = Process().Company.CurrencyFilePath;
  const int16_t decimals = Process().Company.CurrencyDecimals[0];
  {
    std::fstream f(currency, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(63);
    f.put(static_cast<char>('0' + (decimals + 1) % 10));
  }
  Call("LeerPlan", {"430"});
  EXPECT_TRUE(std::filesystem::exists(costs));
  EXPECT_TRUE(std::filesystem::exists(budgets_index));
  EXPECT_EQ(Process().Company.CurrencyDecimals[0], (decimals + 1) % 10);
  EXPECT_TRUE(NoFileOpen());
}

// A record kept by the record cache and then changed by another program reads as
// changed at the next call.
TEST_F(ReadFrameTest, ARecordChangedByAnotherProgramIsSeenAtTheNextCall) {
  WaitUntilTimesSettle();
  Call("LeerExtracto", {"430", "01/03/24", "31/03/24"});
  Call("LeerExtracto", {"430", "01/03/24", "31/03/24"});  // served from the cache
  EXPECT_EQ(Props(Call("Extracto", {1}))["Descripción"].get<std::string>().substr(0, 5), "Linea");
  const FileTable& t = Process().Company.Files[2];
  const int description = t.FieldByCode[4];
  ASSERT_GT(description, 0);
  const int32_t record = Props(Call("Extracto", {1}))["Registro"].get<int32_t>();
  {
    std::fstream f(CompanyFilePath(Process().Company, "EXTRA", ".QVd"),
                   std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(record - 1) * t.RecordLength + t.FieldOffset[description]);
    f.write("Otra", 4);
  }
  Call("LeerExtracto", {"430", "01/03/24", "31/03/24"});
  EXPECT_EQ(Props(Call("Extracto", {1}))["Descripción"].get<std::string>().substr(0, 5), "Otraa");
}

// Files written moments ago are read through (nothing of them is kept): each record the
// extract walks is read once, in one read. The frame reads the same (fresh, so not kept)
// dictionaries for both members, and LeerPlan reads one record: the difference is the
// extract's own reading.
TEST_F(ReadFrameTest, FreshFilesAreReadOneReadPerRecord) {
  const testing::SyscallCount count = testing::CountSyscalls([&](const auto& mark) {
    Call("LeerPlan", {"430"});
    Call("LeerExtracto", {"430", "01/03/24", "31/03/24"});
    mark();
    Call("LeerPlan", {"430"});
    mark();
    Call("LeerExtracto", {"430", "01/03/24", "31/03/24"});
    mark();
  });
  if (!count.supported) GTEST_SKIP() << "tracing is not allowed here";
  ASSERT_TRUE(count.ok);
  ASSERT_EQ(count.segments.size(), 4u);
  const testing::SyscallSegment& plan = count.segments[1];
  const testing::SyscallSegment& extract = count.segments[2];
  SCOPED_TRACE("LeerPlan: " + plan.ToString() + "; LeerExtracto: " + extract.ToString());
  // The 30 lines before the range, the 10 inside it and the one after it that ends the
  // walk.
  EXPECT_EQ(extract.Of("pread64") - (plan.Of("pread64") - 1), 41);
  EXPECT_EQ(extract.Of("openat"), plan.Of("openat"));
}

// Upper bounds of the system calls of one call, once the kept state is in place: the
// frame reads the change watches once (dictionaries, data directory, currency file,
// settings file and index files unchanged cost nothing more); it opens only the file the
// member touches (an opening: the data file's stamp for the record cache, and the index's
// stat the first time its directory's watch is trusted for it); records already read come
// from the record cache.
//
// Under AddressSanitizer its runtime makes calls of its own (it probes memory through a
// pipe: pipe2, write, close; its allocator maps memory): those are left out of the bounds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerProbes = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerProbes = true;
#else
constexpr bool kSanitizerProbes = false;
#endif
#else
constexpr bool kSanitizerProbes = false;
#endif

TEST_F(ReadFrameTest, SystemCallsPerMember) {
  WaitUntilTimesSettle();
  const testing::SyscallCount count = testing::CountSyscalls([&](const auto& mark) {
    Call("LeerPlan", {"430"});
    Call("LeerExtracto", {"430", "01/03/24", "31/03/24"});
    Call("LeerExtractoEx", {"430", "01/03/24", "31/03/24"});
    mark();
    Call("LeerPlan", {"430"});
    mark();
    Call("LeerExtracto", {"430", "01/03/24", "31/03/24"});
    mark();
    Call("LeerExtractoEx", {"430", "01/03/24", "31/03/24"});
    mark();
  });
  if (!count.supported) GTEST_SKIP() << "tracing is not allowed here";
  ASSERT_TRUE(count.ok);
  ASSERT_EQ(count.segments.size(), 5u);
  const struct {
    const char* member;
    const testing::SyscallSegment& s;
  } cases[] = {{"LeerPlan", count.segments[1]},
               {"LeerExtracto", count.segments[2]},
               {"LeerExtractoEx", count.segments[3]}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + ": " + c.s.ToString());
    const int probes = kSanitizerProbes
                           ? c.s.Of("pipe2") + c.s.Of("syscall_293") + c.s.Of("write") +
                                 c.s.Of("mmap") + c.s.Of("munmap") + c.s.Of("madvise")
                           : 0;
    EXPECT_EQ(c.s.Of("openat"), 1);
    if (!kSanitizerProbes) {
      EXPECT_EQ(c.s.Of("close"), 1);
    }
    EXPECT_EQ(c.s.Of("pread64"), 0);
    EXPECT_LE(c.s.Of("newfstatat") + c.s.Of("fstat") + c.s.Of("statx"), 2);
    EXPECT_LE(c.s.Of("read"), 1);
    // One more for the allocator growing the heap (brk) now and then.
    EXPECT_LE(c.s.total - probes - (kSanitizerProbes ? c.s.Of("close") - 1 : 0), 6);
  }
}

// A posting's system calls once the kept state is in place: each total is locked once
// and read once, each line's account record is read once, the locks end with the close
// of their file (no unlock call per range), and the settings are checked once for the
// call; an invoice's VAT line reads its type's rates from the kept VAT types file.
TEST_F(ReadFrameTest, SystemCallsOfAPosting) {
  const auto let = [&](const std::string& member, const json& value) {
    const json r = Request("invoke", {{"object", enlace()}, {"member", member}, {"kind", "let"},
                                      {"args", json::array({value})}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
  };
  // An entry of two lines; with_vat adds an invoice's VAT line (type "01") and the
  // line of its VAT account. Ready to post: GrabarAsiento is the caller's.
  const auto prepare = [&](int n, bool with_vat) {
    let("Fecha", "15/06/24");
    let("N\u00famero", "");
    const std::string text = "Factura " + std::to_string(n);
    Call("A\u00f1adirApunte", {"430", text, 1, 121, "1"});
    Call("A\u00f1adirApunte", {"572", text, 2, with_vat ? 100 : 121, "1"});
    if (with_vat) {
      Call("A\u00f1adirApunte", {"477", text, 2, 21, "1"});
      Call("A\u00f1adirIVA", {"430", "477", "F" + std::to_string(n), "15/06/24", "01", "A", 100, 121});
    }
  };
  prepare(1, false);
  Call("GrabarAsiento");
  prepare(2, true);
  Call("GrabarAsiento");
  WaitUntilTimesSettle();
  const testing::SyscallCount count = testing::CountSyscalls([&](const auto& mark) {
    prepare(3, false);
    Call("GrabarAsiento");
    prepare(4, true);
    Call("GrabarAsiento");
    prepare(5, false);
    mark();
    Call("GrabarAsiento");
    mark();
    prepare(6, true);
    mark();
    Call("GrabarAsiento");
    mark();
  });
  if (!count.supported) GTEST_SKIP() << "tracing is not allowed here";
  ASSERT_TRUE(count.ok);
  ASSERT_EQ(count.segments.size(), 5u);
  const testing::SyscallSegment& s = count.segments[1];
  const testing::SyscallSegment& vat = count.segments[3];
  SCOPED_TRACE("GrabarAsiento: " + s.ToString() + "; with a VAT line: " + vat.ToString());
  // Two accounts of levels 3 with their parents (1 and 2 digits): six totals, locked
  // once each; the header's lock once; the redo log's writer lock and its innermost
  // gate (the queue of writers) taken and released.
  EXPECT_LE(s.Of("fcntl"), 6 + 1 + 2 + 2);
  EXPECT_LE(s.Of("pread64"), 11);
  // The change watches are polled once, at the posting's start, and the currency table
  // and the VAT types file come from their kept copies: the VAT line opens the VAT
  // register and the customer data files and nothing else (the types file is neither
  // resolved nor opened).
  EXPECT_LE(s.Of("read"), 1);
  EXPECT_LE(vat.Of("read"), 1);
  EXPECT_LE(vat.Of("openat"), s.Of("openat") + 2);
  if (!kSanitizerProbes) {
    EXPECT_LE(s.Of("newfstatat") + s.Of("fstat") + s.Of("statx"), 12);
    EXPECT_LE(vat.Of("close"), s.Of("close") + 2);
    // The posting's own and those of the two files the VAT line opens; none of the VAT
    // types file or of the folder it lies in.
    EXPECT_LE(vat.Of("newfstatat") + vat.Of("fstat") + vat.Of("statx"), 18);
  }
}

// Once a writer has used the redo log, a reader still pays nothing for the look at it
// that protects it from a dead writer's half entry: while the data directory's watch shows
// nothing changed since the last look, the header is not read again.
TEST_F(ReadFrameTest, TheLookAtTheRedoLogCostsAReaderNothingWhileNothingChanged) {
  const auto let = [&](const std::string& member, const json& value) {
    const json r = Request("invoke", {{"object", enlace()}, {"member", member}, {"kind", "let"},
                                      {"args", json::array({value})}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
  };
  let("Fecha", "15/06/24");
  let("N\u00famero", "");
  Call("A\u00f1adirApunte", {"430", "Cobro", 1, 121, "1"});
  Call("A\u00f1adirApunte", {"572", "Cobro", 2, 121, "1"});
  Call("GrabarAsiento");
  ASSERT_TRUE(std::filesystem::exists(RedoLogPath(Process().Company)));
  WaitUntilTimesSettle();
  const testing::SyscallCount count = testing::CountSyscalls([&](const auto& mark) {
    Call("LeerPlan", {"430"});  // the first look after the posting reads the header
    mark();
    Call("LeerPlan", {"430"});
    mark();
  });
  if (!count.supported) GTEST_SKIP() << "tracing is not allowed here";
  ASSERT_TRUE(count.ok);
  ASSERT_EQ(count.segments.size(), 3u);
  const testing::SyscallSegment& s = count.segments[1];
  SCOPED_TRACE("LeerPlan: " + s.ToString());
  EXPECT_EQ(s.Of("pread64"), 0);
  EXPECT_EQ(s.Of("openat"), 1);
}

}  // namespace
}  // namespace qv
