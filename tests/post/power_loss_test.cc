// Power lost under a posting, and a disk that fails one call of a posting.
//
// Children forked from the test's process post invoices through the server's own members
// (Enlace; each writing member in its write transaction over the company's redo log) on a
// file system that remembers what reached the disk (platform/fault_file_system.h).
//
// Power loss. Two invoices, A then B, in one process; the power goes just before the n-th
// change (write or sync) the process makes, and every write no sync covered is dropped.
// What our file system leaves can only differ between two cuts that a sync separates (or
// a removal, copy or new directory, durable at once), and LMDB's commits, which it does
// not see, fall between our changes: so the power goes at the first and at the last
// change between two syncs, and at the end (after B answered). The test's process, which
// does not touch the company's files meanwhile, then recovers as a restarted machine
// does: the boot id has changed, so `qvole57 recover` replays every record of the log's
// epoch. Then an acknowledged invoice is whole, one in flight is whole or absent,
// `qvole57 check` is clean (no reindex), and the data files are byte for byte those of
// one of the outcomes.
//
// What the model cannot show: LMDB writes the index files itself, outside our file system,
// and does not sync at commit (the log's checkpoint syncs them). Their state after a power
// loss is taken at both ends of what LMDB can leave: every commit kept, and every commit
// since the last sync lost (the index files as they were before the child ran; no
// checkpoint runs in two postings). Torn index pages are not modelled: a damaged index is
// rebuilt from its records when opened (tests/e2e/damaged_index_test.cc). A directory entry
// counts as durable from its file's first sync.
//
// Failing disk. In one process, iteration n posts an invoice whose n-th call that can fail
// (open, read, write, size, lock, unlock, sync) fails with EIO, then another invoice on a
// sound disk, n = 1, 2, ... until a posting runs without meeting its failing call. Each
// time the first posting either reports an error and none of it is in the books, or it
// answers and it is whole; the second one is whole (it replays whatever the first left
// pending, as any next writer does); the company checks clean. A failure the server
// cannot go on from (a dictionary it cannot read) ends the process, as the system says: the
// posting never answered, and once a new process has replayed the log as `qvole57 recover`
// does, it is whole or absent; the iterations go on in that process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "automation/automation_error.h"
#include "engines/indexengine/env_registry.h"
#include "engines/redolog/redo_log.h"
#include "index/company_files.h"
#include "index/records.h"
#include "transaction/write_transaction.h"
#include "platform/fault_file_system.h"
#include "platform/messages.h"
#include "platform/platform.h"
#include "platform/settings_store.h"
#include "post/posting_fixture_support.h"
#include "server/enlace.h"
#include "state/process_state.h"
#include "support/child_status.h"
#include "tools/check.h"
#include "tools/commands.h"
#include "tools/tools_test_support.h"
#include "tools/totals_check.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::FaultFileSystem;

// Invoice k: entry number k, reference "F" and k (six digits), and a customer account of
// its own that the posting creates, "43" and k (seven digits).
struct Invoice {
  std::string number, ref, customer;
};
Invoice InvoiceNo(int k) {
  char number[8], ref[8], customer[10];
  std::snprintf(number, sizeof number, "%06d", k);
  std::snprintf(ref, sizeof ref, "F%06d", k);
  std::snprintf(customer, sizeof customer, "43%07d", k);
  return {number, ref, customer};
}

// Posts the invoice: three lines, a VAT line and a due item, through a new Enlace (a
// posting that fails leaves its entry built in its object). 0, or the number of the
// automation error it raised.
int32_t Post(const Invoice& inv) {
  const auto S = [](const std::string& s) { return Variant::String(s); };
  const auto D = [](double d) { return Variant::Double(d); };
  const auto B = [](uint8_t b) { return Variant::Byte(b); };
  auto e = Enlace::Create();
  try {
    e->Invoke("Fecha", InvokeKind::kLet, {S("15/06/24")});
    // Member names are Windows-1252: "\372" is u with an acute accent, "\361" n with a tilde.
    e->Invoke("N\372mero", InvokeKind::kLet, {S(inv.number)});
    e->Invoke("A\361adirApunte", InvokeKind::kMethod,
              {S(inv.customer), S(inv.ref), B(1), D(121), S("1")});
    e->Invoke("A\361adirApunte", InvokeKind::kMethod,
              {S("700000001"), S(inv.ref), B(2), D(100), S("1")});
    e->Invoke("A\361adirApunte", InvokeKind::kMethod,
              {S("477000001"), S(inv.ref), B(2), D(21), S("1")});
    e->Invoke("A\361adirIVA", InvokeKind::kMethod,
              {S(inv.customer), S("477000001"), S(inv.ref), S("15/06/24"), S("1"), S("1"), D(100),
               D(121)});
    e->Invoke("A\361adirCartera", InvokeKind::kMethod,
              {S("15/07/24"), S(inv.customer), S("1"), S(inv.ref), D(121)});
    e->Invoke("GrabarAsiento", InvokeKind::kMethod, {});
    return 0;
  } catch (const AutomationError& err) {
    return err.number() == 0 ? -1 : err.number();
  }
}

// A child's report to the test: text on the pipe it was given.
void Say(int fd, const std::string& line) { (void)!::write(fd, line.data(), line.size()); }

// Replays the log as `qvole57 recover` does, then checks the company as `qvole57 check`
// does, in this process: their output on standard output and error; 0 when the log was
// replayed and the company checks clean, 1x when the replay failed (x its status).
int RecoverAndCheck(const std::string& header) {
  std::string name = header;
  char recover[] = "recover", check[] = "check";
  char* recover_argv[] = {recover, name.data(), nullptr};
  const int recovered = RunRecover(2, recover_argv);
  char* check_argv[] = {check, name.data(), nullptr};
  const int checked = recovered == 0 ? RunCheck(2, check_argv) : 0;
  std::fflush(stdout);
  std::fflush(stderr);
  return recovered != 0 ? 10 + recovered : checked;
}

class PowerLossTest : public testing::PostFixture {
 protected:
  PowerLossTest() {
    // Every data file and index exists before the children run (a first frame creates
    // them): these tests are about postings into a company's files, not their creation.
    OpenCompanyFiles(Process().Company);
    CloseCompanyFiles(Process().Company, false);
    data_ = Process().Company.DataDirectory;
    // The recovering tools run with Durable = 0: their syncs are not what is tested (the
    // power never goes while they run), and they would cost a real disk's time.
    tool_settings_ = env_.root() + "/tools.ini";
    fs::copy_file(env_.user_ini(), tool_settings_);
    IniWriter ini(tool_settings_);
    EXPECT_TRUE(ini.Load().ok());
    ini.Set("SOFTWARE\\Quorvel\\Veltrano\\Settings", "Durable", "0");
    EXPECT_TRUE(ini.Save().ok());
  }

  std::string DataFile(const char* base) const {
    return data_ + base + Process().Company.CompanyNumber + ".QVd";
  }

  // Runs body in a forked child, whose standard output and error go to child.out in the
  // test's directory, on a FaultFileSystem (syncs recorded, not made: the machine itself
  // never loses power) in place of the platform's. body reports on the descriptor it is
  // given (a failed expectation in a child would not reach the test). The child's exit
  // status (-1 when a signal ended it, or it was killed after two minutes) and report.
  struct Child {
    int exit = -1;
    std::string report;
  };
  template <typename Body>
  Child RunChild(Body&& body) {
    int pipe[2];
    EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe[0]);
      const int out =
          ::open((env_.root() + "/child.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      FaultFileSystem files(FaultFileSystem::Syncs::kRecorded);
      PlatformServices services = Platform();
      services.files = &files;
      ScopedPlatform scoped(services);
      body(files, pipe[1]);
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(0);  // no exit handler: nothing checkpoints on the way out
    }
    ::close(pipe[1]);
    Child child;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{pipe[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
        ::kill(pid, SIGKILL);
        ADD_FAILURE() << "a child did not end";
        break;
      }
      char buf[4096];
      const ssize_t got = ::read(pipe[0], buf, sizeof buf);
      if (got <= 0) break;  // the child has ended
      child.report.append(buf, static_cast<size_t>(got));
    }
    ::close(pipe[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    testing::CheckChildEnd(status, "a posting child");
    if (WIFEXITED(status)) child.exit = WEXITSTATUS(status);
    return child;
  }

  std::string data_;
  std::string tool_settings_;
};

// --- Power loss ------------------------------------------------------------------------

// The company's files by name (data files and header), without the index files, their
// lock files and the redo log. An empty data file and a missing one hold the same books
// (the next call that needs it creates it): empty ones are left out.
using Files = std::map<std::string, std::string>;

// "" when the files are those of one of the outcomes; otherwise, per outcome, the files
// that differ from it.
using Outcomes = std::vector<std::pair<std::string, const Files*>>;
std::string Mismatch(const Files& now, const Outcomes& outcomes) {
  std::string text;
  for (const auto& [name, files] : outcomes) {
    if (now == *files) return "";
    text += "\n  not " + name + ":";
    std::set<std::string> names;
    for (const auto& f : now) names.insert(f.first);
    for (const auto& f : *files) names.insert(f.first);
    for (const std::string& file : names) {
      if (!now.count(file) || !files->count(file) || now.at(file) != files->at(file))
        text += " " + file;
    }
  }
  return text;
}

// What the machine shows after a restart: the log's epoch began in another boot.
void BootAgain(const std::string& log) {
  const int fd = ::open(log.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  char h[kRedoHeaderSize];
  if (::pread(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) &&
      ParseRedoHeader(std::string_view(h, sizeof h), log).ok()) {
    std::memset(h + 32, 0, 40);
    std::memcpy(h + 32, "boot-before-the-power-loss", 26);
    const uint32_t crc = Crc32c(0, h + 16, 112);
    for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>(crc >> (8 * i));
    EXPECT_EQ(::pwrite(fd, h, 128, 0), 128);
  }
  ::close(fd);
}

// An index's files: its stub (".QVC"), the company's environment (".QVX") and LMDB's lock
// files.
bool IsIndexFile(const std::string& name) {
  return name.ends_with(".QVC") || name.ends_with(".QVX") || name.ends_with("-lock");
}

class PowerLossOfTwoPostingsTest : public PowerLossTest {
 protected:
  PowerLossOfTwoPostingsTest() {
    saved_ = env_.root() + "/before/";
    fs::create_directories(saved_);
    for (const auto& entry : fs::directory_iterator(data_)) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with("-lock")) fs::copy_file(entry.path(), saved_ + name);
    }
  }

  // Puts back the company's data directory as it was before any child ran; with
  // indexes_only, just its index files (LMDB's lock files go: no process has them open).
  void Restore(bool indexes_only = false) {
    const auto chosen = [&](const std::string& name) {
      return !indexes_only || IsIndexFile(name);
    };
    for (const auto& entry : fs::directory_iterator(data_)) {
      if (chosen(entry.path().filename().string())) fs::remove(entry.path());
    }
    for (const auto& entry : fs::directory_iterator(saved_)) {
      const std::string name = entry.path().filename().string();
      if (chosen(name)) fs::copy_file(entry.path(), data_ + name);
    }
  }

  Files DataFiles() const {
    Files files;
    for (const auto& entry : fs::directory_iterator(data_)) {
      const std::string name = entry.path().filename().string();
      if (IsIndexFile(name) || name.ends_with(".QVL") || fs::file_size(entry.path()) == 0) {
        continue;
      }
      files[name] = testing::ReadText(entry.path().string());
    }
    return files;
  }

  // Posts A and B with the power going at change `cut` (0: after B answered). The report:
  // per invoice "<name> <result> <changes so far>", then "S" and the changes that made
  // something durable.
  struct Run {
    int exit = -1;
    std::map<char, int32_t> posted;
    std::map<char, uint64_t> changes_after;
    std::vector<uint64_t> durable;
    bool cut() const { return exit == FaultFileSystem::kPowerLossExit; }
    bool Acknowledged(char name) const { return posted.count(name) && posted.at(name) == 0; }
  };
  Run PostTwo(uint64_t cut) {
    Child child = RunChild([&](FaultFileSystem& files, int report) {
      files.CutPowerAt(cut);
      for (const auto& [name, inv] : {std::pair{'A', a_}, std::pair{'B', b_}}) {
        const int32_t r = Post(inv);
        Say(report, std::string(1, name) + " " + std::to_string(r) + " " +
                        std::to_string(files.changes()) + "\n");
      }
      std::string syncs = "S";
      for (uint64_t s : files.durable_changes()) syncs += " " + std::to_string(s);
      Say(report, syncs + "\n");
      files.PowerLoss();  // after the last answer too: what was acknowledged must survive
    });
    Run run;
    run.exit = child.exit;
    std::istringstream in(child.report);
    for (std::string word; in >> word;) {
      if (word == "S") {
        for (uint64_t s; in >> s;) run.durable.push_back(s);
      } else {
        in >> run.posted[word[0]] >> run.changes_after[word[0]];
      }
    }
    return run;
  }

  // The data files an uninterrupted run leaves after A, and after A and B.
  Files Outcome(bool with_b) {
    Restore();
    Child child = RunChild([&](FaultFileSystem&, int report) {
      std::string results = std::to_string(Post(a_));
      if (with_b) results += " " + std::to_string(Post(b_));
      Say(report, results);
    });
    EXPECT_EQ(child.exit, 0);
    EXPECT_EQ(child.report, with_b ? "0 0" : "0") << "the postings' results";
    Files files = DataFiles();
    Restore();
    return files;
  }

  // Recovers as a restarted machine does, in a process of its own forked from this one,
  // which never opened the company's files since it restored them.
  void Recover(const std::string& trace) {
    BootAgain(RedoLogPath(Process().Company));
    const std::string out = env_.root() + "/tools.out";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::setenv("QVOLE57_USER_SETTINGS", tool_settings_.c_str(), 1);
      ResetProcessState();
      ::_exit(RecoverAndCheck(company_path_));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    testing::CheckChildEnd(status, "the recovering child");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << trace << "\nrecover (exit 1x) and check (exit 1-2) said, status " << status << ":\n"
        << testing::ReadText(out);
  }

  const Invoice a_ = InvoiceNo(1);
  const Invoice b_ = InvoiceNo(2);
  std::string saved_;
};

TEST_F(PowerLossOfTwoPostingsTest, AcknowledgedEntriesSurviveAndNoneIsHalfThere) {
  const Files before = DataFiles();
  const Files after_a = Outcome(false);
  const Files after_ab = Outcome(true);
  ASSERT_NE(after_a, before);
  ASSERT_NE(after_ab, after_a);

  // Where the power goes (see the top of the file); 0 is the end. With the index commits
  // lost, the last change before a sync leaves what the first one after the previous sync
  // does.
  Restore();
  const Run counted = PostTwo(0);
  ASSERT_TRUE(counted.Acknowledged('A') && counted.Acknowledged('B'));
  const uint64_t total = counted.changes_after.at('B');
  ASSERT_GT(counted.durable.size(), 2u);
  std::set<uint64_t> firsts = {1, 0}, firsts_and_lasts = {1, 0};
  for (uint64_t d : counted.durable) {
    firsts.insert(d + 1 > total ? 0 : d + 1);
    firsts_and_lasts.insert(d + 1 > total ? 0 : d + 1);
    firsts_and_lasts.insert(d);
  }

  for (const bool keep_indexes : {true, false}) {
    for (const uint64_t cut : keep_indexes ? firsts_and_lasts : firsts) {
      Restore();
      const Run run = PostTwo(cut);
      const std::string trace =
          "power lost " + (cut == 0 ? std::string("after B") : "at change " + std::to_string(cut)) +
          (keep_indexes ? ", index commits kept" : ", index commits lost") + "; A " +
          (run.posted.count('A') ? std::to_string(run.posted.at('A')) : "-") + ", B " +
          (run.posted.count('B') ? std::to_string(run.posted.at('B')) : "-");
      ASSERT_EQ(run.exit, cut == 0 ? 0 : FaultFileSystem::kPowerLossExit) << trace;
      for (const auto& [name, r] : run.posted) EXPECT_EQ(r, 0) << trace;
      if (!keep_indexes) Restore(/*indexes_only=*/true);
      Recover(trace);
      const Outcomes allowed = run.Acknowledged('B') ? Outcomes{{"A and B", &after_ab}}
                               : run.Acknowledged('A')
                                   ? Outcomes{{"A", &after_a}, {"A and B", &after_ab}}
                                   : Outcomes{{"nothing", &before}, {"A", &after_a}};
      EXPECT_EQ(Mismatch(DataFiles(), allowed), "") << trace;
      if (HasFailure()) return;
    }
  }
}

// --- Failing disk ----------------------------------------------------------------------

// How much of an invoice the books hold: its journal lines, VAT lines and due items (by
// its reference) and its customer's account.
struct Held {
  int lines = 0, vat = 0, items = 0, accounts = 0;
  bool operator==(const Held&) const = default;
  std::string Text() const {
    return std::to_string(lines) + " lines, " + std::to_string(vat) + " VAT, " +
           std::to_string(items) + " items, " + std::to_string(accounts) + " accounts";
  }
};
constexpr Held kWhole{3, 1, 1, 1};
constexpr Held kAbsent{0, 0, 0, 0};

int Occurrences(const std::string& bytes, const std::string& what) {
  int n = 0;
  for (size_t at = bytes.find(what); at != std::string::npos; at = bytes.find(what, at + 1)) ++n;
  return n;
}

class FailingDiskTest : public PowerLossTest {
 protected:
  Held HeldOf(const Invoice& inv) const {
    return {Occurrences(testing::ReadText(DataFile("EXTRA")), inv.ref),
            Occurrences(testing::ReadText(DataFile("IVA01")), inv.ref),
            Occurrences(testing::ReadText(DataFile("EFECT")), inv.ref),
            Occurrences(testing::ReadText(DataFile("PLANC")), FitText(inv.customer, 12))};
  }

  // What `qvole57 check` would find wrong with the company now; "" when it is clean.
  static std::string CheckProblems() {
    std::string text;
    const RedoLogReport log = InspectRedoLog(RedoLogPath(Process().Company));
    if (log.pending || !log.damage.empty()) text += " log: pending or damaged " + log.damage;
    for (const FileCheck& c : CheckCompanyFiles(0)) {
      if (!c.clean()) {
        for (const std::string& line : ReportLines(c)) text += " " + line;
      }
    }
    for (const std::string& line : CheckTotals(0).problems) text += " " + line;
    return text;
  }

  // Iterations first, first + 1, ... in one process (see the top of the file), until a
  // posting meets no failing call. After a process that ended in iteration `first` - 1,
  // that iteration's first invoice is judged (after recovery) before going on. One line
  // per iteration: "<n> <met> <the first posting's result> <problems, if any>", met 0 or
  // 1, or 2 for the iteration whose failing call ended the process.
  void Iterations(uint64_t first, bool after_end, FaultFileSystem& files, int report) {
    if (after_end) {
      size_t replayed = 0;
      std::string problems;
      Status s = RecoverRedoLog(RedoLogPath(Process().Company), &replayed);
      if (!s.ok()) problems += " recovery: " + s.ToString();
      const Held a = HeldOf(InvoiceNo(static_cast<int>(2 * first - 3)));
      if (a != kWhole && a != kAbsent) problems += " the posting holds " + a.Text();
      problems += CheckProblems();
      Say(report, std::to_string(first - 1) + " 2 0" + problems + "\n");
    }
    for (uint64_t n = first;; ++n) {
      const Invoice a = InvoiceNo(static_cast<int>(2 * n - 1));
      const Invoice b = InvoiceNo(static_cast<int>(2 * n));
      files.FailCall(n);
      const int32_t posted = Post(a);
      const bool met = files.fired();
      files.FailCall(0);
      std::string problems;
      const Held held = HeldOf(a);
      if (posted == 0 && held != kWhole) problems += " answered, holds " + held.Text();
      if (posted != 0 && held != kAbsent)
        problems += " error " + std::to_string(posted) + ", holds " + held.Text();
      if (posted != 0 && !met)
        problems += " error " + std::to_string(posted) + " without the failing call";
      // The process goes on: its next posting replays what the first left pending.
      const int32_t next = Post(b);
      if (next != 0) problems += " next posting: error " + std::to_string(next);
      if (HeldOf(a) != held) problems += " the next posting changed it to " + HeldOf(a).Text();
      if (HeldOf(b) != kWhole) problems += " next posting holds " + HeldOf(b).Text();
      problems += CheckProblems();
      Say(report,
          std::to_string(n) + (met ? " 1 " : " 0 ") + std::to_string(posted) + problems + "\n");
      if (!met) return;
    }
  }
};

TEST_F(FailingDiskTest, APostingThatMeetsAFailingCallIsWholeOrReportedAndAbsent) {
  uint64_t first = 1, errors = 0;
  bool after_end = false;
  for (bool done = false; !done && !HasFailure();) {
    Child child = RunChild(
        [&](FaultFileSystem& files, int report) { Iterations(first, after_end, files, report); });
    std::istringstream in(child.report);
    uint64_t last = first - 1;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      int met = 0, posted = 0;
      words >> last >> met >> posted;
      std::string problems;
      std::getline(words, problems);
      EXPECT_EQ(problems, "") << "call " << last << " failed";
      done = met == 0;
      if (met == 1 && posted != 0) ++errors;
    }
    if (child.exit == kFatalExitStatus) {
      // The failing call ended the process in iteration last + 1: the next process judges
      // it after recovery and goes on.
      first = last + 2;
      after_end = true;
      continue;
    }
    ASSERT_EQ(child.exit, 0) << testing::ReadText(env_.root() + "/child.out");
    ASSERT_TRUE(done) << "the child stopped after iteration " << last;
  }
  // Failing calls that the posting reported as an error to its caller.
  EXPECT_GT(errors, 0u);
}

// --- Full disk ---------------------------------------------------------------------------

// Iteration n posts an invoice on a disk that fills at the n-th call that may need space
// (a write or a reservation: platform/fault_file_system.h), n = 1, 2, ... until a posting
// runs without meeting the full disk. While the disk is still full, the books hold the
// invoice whole when it answered and nothing of it when it reported an error; then space
// returns, a client that got an error posts it again, and the books hold it exactly once:
// a refused posting never applies later. The company checks clean each time.
class DiskFullTest : public FailingDiskTest {};

TEST_F(DiskFullTest, ARefusedPostingLeavesNothingAndARetryPostsItOnce) {
  Child child = RunChild([&](FaultFileSystem& files, int report) {
    for (uint64_t n = 1;; ++n) {
      const Invoice inv = InvoiceNo(static_cast<int>(n));
      files.DiskFullAt(n);
      const int32_t posted = Post(inv);
      const bool met = files.fired();
      const Held held = HeldOf(inv);
      files.DiskFullAt(0);
      std::string problems;
      if (posted == 0 && held != kWhole) problems += " answered, holds " + held.Text();
      if (posted != 0 && held != kAbsent) {
        problems += " error " + std::to_string(posted) + ", holds " + held.Text();
      }
      if (posted != 0 && !met) problems += " error " + std::to_string(posted) + " with room";
      if (posted != 0) {
        const int32_t retried = Post(inv);
        if (retried != 0) problems += " retry: error " + std::to_string(retried);
      }
      if (HeldOf(inv) != kWhole) problems += " in the end holds " + HeldOf(inv).Text();
      problems += CheckProblems();
      Say(report, std::to_string(n) + (met ? " 1 " : " 0 ") + std::to_string(posted) + problems +
                      "\n");
      if (!met) return;
    }
  });
  ASSERT_EQ(child.exit, 0) << testing::ReadText(env_.root() + "/child.out");
  std::istringstream in(child.report);
  uint64_t refused = 0;
  bool done = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    uint64_t n = 0;
    int met = 0, posted = 0;
    words >> n >> met >> posted;
    std::string problems;
    std::getline(words, problems);
    EXPECT_EQ(problems, "") << "disk full from call " << n;
    if (met == 1 && posted != 0) ++refused;
    done = met == 0;
  }
  EXPECT_TRUE(done) << child.report;
  EXPECT_GT(refused, 0u);
}


// Puts data_ on a tmpfs of its own, in a mount namespace of this process (a user
// namespace too when the process is not root), holding the files it held. False, with
// nothing changed, where the system lets no test mount one.
bool MountSmallDisk(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.ends_with("-lock")) continue;
    files.emplace_back(name, testing::ReadText(entry.path().string()));
    total += files.back().second.size();
  }
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    const auto put = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) ==
                                     static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (!put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string options = "size=" + std::to_string(total / 1024 + (64 << 10)) + "k";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
  for (const auto& [name, bytes] : files) {
    const int fd = ::open((dir + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_TRUE(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) ==
                               static_cast<ssize_t>(bytes.size()));
    if (fd >= 0) ::close(fd);
  }
  return true;
}

// Leaves `room` bytes free on the file system of dir, taking the rest with a file of its
// own (replaced at each call). False when less than that is free.
bool LeaveRoom(const std::string& dir, uint64_t room) {
  const std::string filler = dir + "filler.tmp";
  ::unlink(filler.c_str());
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return false;
  const uint64_t free = uint64_t{st.f_bavail} * st.f_frsize;
  if (free < room) return false;
  if (free == room) return true;
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const bool ok = fd >= 0 && ::fallocate(fd, 0, 0, static_cast<off_t>(free - room)) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// The same on a real file system that runs out of space: a tmpfs of a set size where the
// test may mount one (the test of the fault file system above is the one that runs
// everywhere). Here LMDB's own writes of the index commits meet the full disk too. Each
// try runs in a child of its own on a fresh tmpfs holding a copy of the company (so that
// no space a try reserved is there for the next), with its indexes opened (LMDB's lock
// file takes its pages then) and the log laid out by a first posting before; the room
// left grows a page at a time (where the writes of a commit without reservations would
// meet the full disk), then by half, until the posting fits.
TEST_F(DiskFullTest, OnASmallFileSystemARefusedPostingLeavesNothing) {
  Child first = RunChild([&](FaultFileSystem&, int report) {
    Say(report, std::to_string(Post(InvoiceNo(1))));
  });
  ASSERT_EQ(first.report, "0") << testing::ReadText(env_.root() + "/child.out");
  const Invoice inv = InvoiceNo(2);
  uint64_t refused = 0;
  bool done = false;
  for (uint64_t pages = 0; !done && pages < 16384; pages += pages < 8 ? 1 : pages / 2) {
    Child child = RunChild([&](FaultFileSystem&, int report) {
      if (!MountSmallDisk(data_)) {
        Say(report, "unavailable");
        return;
      }
      for (const auto& entry : fs::directory_iterator(data_)) {
        if (entry.path().extension() != ".QVC") continue;
        auto store = EnvRegistry::Global().Open(entry.path().string());
        MDB_txn* view = nullptr;
        if (store.ok() && (*store)->View(&view) == 0) (*store)->ReleaseView();
      }
      if (!LeaveRoom(data_, pages * 4096)) {
        Say(report, "1 -1 no room to leave");
        return;
      }
      const int32_t posted = Post(inv);
      const Held held = HeldOf(inv);
      ::unlink((data_ + "filler.tmp").c_str());
      std::string problems;
      if (posted == 0 && held != kWhole) problems += " answered, holds " + held.Text();
      if (posted != 0 && held != kAbsent) {
        problems += " error " + std::to_string(posted) + ", holds " + held.Text();
      }
      if (posted != 0 && posted != kErrPathFileAccess) {
        problems += " error " + std::to_string(posted);
      }
      if (posted != 0) {
        const int32_t retried = Post(inv);
        if (retried != 0) problems += " retry: error " + std::to_string(retried);
      }
      if (HeldOf(inv) != kWhole) problems += " in the end holds " + HeldOf(inv).Text();
      problems += CheckProblems();
      Say(report, (posted != 0 ? "1 " : "0 ") + std::to_string(posted) + problems);
    });
    ASSERT_EQ(child.exit, 0) << testing::ReadText(env_.root() + "/child.out");
    if (child.report == "unavailable") {
      std::cout << "[   NOTE   ] no tmpfs can be mounted here: the full disk is the fault file "
                   "system's alone\n";
      return;
    }
    std::istringstream words(child.report);
    int met = 0, posted = 0;
    words >> met >> posted;
    std::string problems;
    std::getline(words, problems);
    EXPECT_EQ(problems, "") << pages << " pages left free";
    if (met == 1 && posted != 0) ++refused;
    done = met == 0;
  }
  EXPECT_TRUE(done);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace qv
