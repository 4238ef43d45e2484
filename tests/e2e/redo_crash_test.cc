// Servers killed while they post, with the company redo log on: after a restart every
// acknowledged entry is there and whole, none is half there, and `check` is clean without
// a reindex. Kills come from the fault server's file system (between the file writes of
// one entry's commit, or at each write of one posting in turn), from SIGKILL at random
// moments and from SIGKILL at a moment the log shows a
// commit in flight; a second server posting meanwhile goes on and replays the dead one's
// record.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/live_journal_support.h"
#include "e2e/served_fixture.h"
#include "engines/redolog/redo_log.h"
#include "platform/file_names.h"
#include "qvole57/client.hpp"
#include "tools/tools_test_support.h"

namespace qv::testing {
namespace {

using qvole57::Dispatch;

// One invoice of three lines, a VAT line and a due item. Its entry number once the
// server acknowledged it; nullopt when the server went away before it answered.
// *reserved: the number the server handed out for it, when it did.
std::optional<std::string> PostInvoice(Dispatch& enlace, int k, std::string* reserved = nullptr) {
  try {
    const std::string invoice = "F" + std::to_string(k);
    const std::string customer = "4300" + std::to_string(1000 + k % 5);
    enlace.let("Fecha", "15/03/24");
    enlace.let("Número", "");
    const std::string number = enlace.get("Número").as_string();
    if (reserved != nullptr) *reserved = number;
    enlace.call("AñadirApunte", customer, "Factura " + invoice, 1, 121.0, "1");
    enlace.call("AñadirApunte", "70000000", "Factura " + invoice, 2, 100.0, "1");
    enlace.call("AñadirApunte", "47700000", "IVA " + invoice, 2, 21.0, "1");
    enlace.call("AñadirIVA", customer, "47700000", invoice, "15/03/24", "1", "1", 100.0, 121.0);
    enlace.call("AñadirCartera", "15/04/24", customer, "1", "Vencimiento " + invoice, 121.0);
    if (enlace.call("GrabarAsiento").as_long() != 0) return std::nullopt;
    return number;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The signal that ended pid, a child of this process, read without reaping it (its
// ServerProcess does that); 0 when it exited by itself or did not end within 30 seconds.
int SignalThatEnded(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return 0;
    if (info.si_pid == pid) {
      return info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED ? info.si_status : 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// Whether the log at path shows a record appended and not yet applied: a commit in flight.
bool CommitInFlight(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char bytes[kRedoHeaderSize];
  const bool read = ::pread(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes);
  ::close(fd);
  if (!read) return false;
  auto header = ParseRedoHeader(std::string_view(bytes, sizeof bytes), path);
  return header.ok() && header->appended > header->applied;
}

// Kills the server at a moment its log shows a commit in flight: it is stopped when one
// is seen, and killed if the log still shows it once the server stands still (else it
// goes on). False, with the server still running, when none was caught before deadline.
bool KillInsideACommit(ServerProcess& server, const std::string& log,
                       std::chrono::steady_clock::time_point deadline) {
  const pid_t pid = server.pid();
  while (std::chrono::steady_clock::now() < deadline) {
    if (!CommitInFlight(log)) continue;
    ::kill(pid, SIGSTOP);
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 ||
        info.si_code != CLD_STOPPED) {
      return false;  // it ended meanwhile
    }
    if (CommitInFlight(log)) {
      ::kill(pid, SIGKILL);
      return true;
    }
    ::kill(pid, SIGCONT);
  }
  return false;
}

class RedoCrashTest : public ServedTest {
 protected:
  void SetUp() override {
    ServedTest::SetUp();
    if (HasFatalFailure()) return;
    qvole57::Client client(socket_);
    Dispatch enlace = client.create();
    company_ = enlace.call("CrearEmpresa", "EMP").as_string();
  }

  // A server on a socket of its own. kill: the fault server's options that arm a kill
  // (e2e/fault_server_main.cc); none: the production executable.
  std::unique_ptr<ServerProcess> Start(const std::string& name,
                                       const std::vector<std::string>& kill = {}) {
    const std::string socket = SocketOf(name);
    const std::string log = env_.root() + "/" + name + ".log";
    std::unique_ptr<ServerProcess> server;
    if (kill.empty()) {
      // One process serving every connection: the kills end the server itself.
      server = StartServer(socket, log, {"--shared"});
    } else {
      std::vector<std::string> args = {QVOLE57_FAULT_SERVER};
      args.insert(args.end(), kill.begin(), kill.end());
      args.insert(args.end(), {"serve", "--shared", "--socket", socket});
      server = std::make_unique<ServerProcess>(args, std::vector<std::string>{}, log);
    }
    EXPECT_TRUE(server->WaitReady(socket)) << SlurpFile(log);
    return server;
  }
  std::string SocketOf(const std::string& name) { return env_.root() + "/" + name + ".sock"; }

  // Every acknowledged entry is there; every entry there is whole; no more entries than
  // were attempted.
  void ExpectWholeEntries(const std::set<std::string>& acknowledged, int attempted) {
    const auto lines = ReadLiveJournal(company_).lines_per_entry;
    for (const std::string& number : acknowledged) {
      EXPECT_EQ(lines.count(number), 1u) << "acknowledged entry " << number << " is missing";
    }
    EXPECT_LE(static_cast<int>(lines.size()), attempted);
    for (const auto& [number, n] : lines) EXPECT_EQ(n, 3) << "entry " << number;
  }

  void ExpectCheckClean() {
    ToolRun run = RunTool({"check", company_});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
  }

  // Whether `check` reports records of the log waiting to be replayed.
  bool CheckSeesPendingRecords() {
    ToolRun run = RunTool({"check", company_});
    return run.out.find("wait to be replayed") != std::string::npos;
  }

  std::string LogPath() const { return DirectoryOf(company_) + "QVLOG01.QVL"; }

  std::string company_;
};

// The fault server kills itself right after the n-th file write its commits apply: in
// the middle of one entry's writes. The record is pending: check says so; recover replays
// it; every acknowledged entry is then there and whole, and check is clean.
TEST_F(RedoCrashTest, KilledBetweenTheWritesOfOneEntryIsReplayedWhole) {
  std::set<std::string> acknowledged;
  int attempted = 0;
  for (int kill_after : {1, 9, 40}) {
    SCOPED_TRACE(kill_after);
    auto server = Start("fault" + std::to_string(kill_after),
                        {"--kill-after-writes", std::to_string(kill_after)});
    int answered = 0, tried = 0;
    {
      qvole57::Client client(SocketOf("fault" + std::to_string(kill_after)));
      Dispatch enlace = client.create();
      enlace.call("AbrirEmpresa", "EMP");
      for (int k = 0; k < 20; ++k) {
        ++tried;
        auto number = PostInvoice(enlace, 100 * kill_after + k);
        if (!number) break;
        acknowledged.insert(*number);
        ++answered;
      }
    }
    attempted += tried;
    // The armed kill ended it, and before it answered every invoice.
    EXPECT_EQ(SignalThatEnded(server->pid()), SIGKILL);
    server->Wait();
    ASSERT_LT(answered, tried) << "the kill never came";

    ToolRun check = RunTool({"check", company_});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("wait to be replayed"), std::string::npos) << check.out;
    ToolRun recover = RunTool({"recover", company_});
    EXPECT_EQ(recover.status, 0) << recover.out << recover.err;
    EXPECT_NE(recover.out.find("replayed 1 record"), std::string::npos) << recover.out;
    ExpectCheckClean();
    ExpectWholeEntries(acknowledged, attempted);
  }
}

// The sum of the credit totals (every "Haber" field) of the sales account 70000000, as
// LeerPlan shows them.
double SalesCredits(Dispatch& enlace) {
  enlace.call("LeerPlan", "70000000");
  if (enlace.get("ContadorPlan").as_long() < 1) return 0;
  const qvole57::Value account = enlace.call("Plan", 1);
  double sum = 0;
  for (const std::string& name : account.prop_names()) {
    if (name.rfind("Haber", 0) == 0) sum += account.prop(name).as_double();
  }
  return sum;
}

// reindex replays a dead writer's pending record before it looks at the files: the
// indexes are rebuilt over the whole entry, and the log is left empty.
TEST_F(RedoCrashTest, ReindexReplaysThePendingRecordFirst) {
  std::set<std::string> acknowledged;
  int tried = 0;
  {
    auto server = Start("doomed", {"--kill-after-writes", "9"});
    qvole57::Client client(SocketOf("doomed"));
    Dispatch enlace = client.create();
    enlace.call("AbrirEmpresa", "EMP");
    for (int k = 0; k < 5; ++k) {
      ++tried;
      auto number = PostInvoice(enlace, k);
      if (!number) break;
      acknowledged.insert(*number);
    }
    EXPECT_EQ(SignalThatEnded(server->pid()), SIGKILL);
    server->Wait();
  }
  ASSERT_TRUE(CheckSeesPendingRecords());
  ToolRun reindex = RunTool({"reindex", company_});
  EXPECT_EQ(reindex.status, 0) << reindex.out << reindex.err;
  EXPECT_NE(reindex.out.find("QVLOG01: replayed 1 record"), std::string::npos) << reindex.out;
  ExpectCheckClean();
  ExpectWholeEntries(acknowledged, tried);
  EXPECT_EQ(ReadLiveJournal(company_).lines_per_entry.size(), acknowledged.size() + 1)
      << "the entry the kill cut short is not whole";
}

// What a reader is shown of the entry of 15/03/24 with this number: its lines, VAT lines
// and due items (LeerAsiento, a member without a frame), and the sales account's credits
// (LeerPlan, a framed reader); plan_first: LeerPlan is the first to read.
struct EntryView {
  int64_t lines = 0, vat = 0, due = 0;
  double credits = 0;
  bool operator==(const EntryView&) const = default;
};
EntryView ReadEntry(Dispatch& enlace, const std::string& number, bool plan_first = false) {
  EntryView view;
  if (plan_first) view.credits = SalesCredits(enlace);
  enlace.let("Fecha", "15/03/24");
  enlace.let("Número", number);
  enlace.call("LeerAsiento");
  view.lines = enlace.get("ContadorApuntes").as_long();
  view.vat = enlace.get("ContadorIva").as_long();
  view.due = enlace.get("ContadorCartera").as_long();
  if (!plan_first) view.credits = SalesCredits(enlace);
  return view;
}

// A kill at each write of one posting in turn, the log's own included (the record, its
// progress words, each file write of the commit, the record marked applied). After each,
// `check` and `recover` agree on whether a record waits, and the first reader sees the
// whole entry or nothing of it (the whole entry when it was acknowledged). Taking turns as
// that reader: a server started afresh (it replays at the company's opening), and a server
// that had the company open all along, whose first call is a member without a frame or a
// framed reader (each replays before it reads).
TEST_F(RedoCrashTest, TheFirstReaderAfterAKillAtAnyWriteSeesTheWholeEntry) {
  qvole57::Client reader_client(socket_);
  Dispatch reader = reader_client.create();
  reader.call("AbrirEmpresa", "EMP");
  // A first entry: every file and the log exist before the kills begin. What one invoice
  // adds to the sales account's credits.
  ASSERT_TRUE(PostInvoice(reader, 0));
  const double per_invoice = SalesCredits(reader);
  ASSERT_NE(per_invoice, 0);
  int kills = 0, pending_seen = 0;
  bool completed = false;
  for (int n = 1; n <= 400 && !completed; ++n) {
    SCOPED_TRACE("killed at write " + std::to_string(n));
    const double credits_before = SalesCredits(reader);
    const EntryView none{0, 0, 0, credits_before}, whole{3, 1, 1, credits_before + per_invoice};
    const std::string name = "any" + std::to_string(n);
    auto server = Start(name, {"--kill-after-any-writes", std::to_string(n)});
    std::string reserved;
    std::optional<std::string> acknowledged;
    try {
      qvole57::Client client(SocketOf(name));
      Dispatch enlace = client.create();
      enlace.call("AbrirEmpresa", "EMP");
      acknowledged = PostInvoice(enlace, n, &reserved);
    } catch (const std::exception&) {
    }
    server->Signal(SIGTERM);
    // Exit 0: SIGTERM ended it, the kill never came; the posting's writes are all done.
    completed = server->Wait() == std::optional<int>(0);
    if (completed) {
      EXPECT_TRUE(acknowledged);
      break;
    }
    ++kills;
    const bool pending = CheckSeesPendingRecords();
    pending_seen += pending ? 1 : 0;
    std::optional<EntryView> seen;
    switch (n % 4) {
      case 0: {
        ToolRun recover = RunTool({"recover", company_});
        EXPECT_EQ(recover.status, 0) << recover.err;
        EXPECT_EQ(recover.out.find("replayed 1 record") != std::string::npos, pending)
            << "check and recover disagree: " << recover.out;
        if (!reserved.empty()) seen = ReadEntry(reader, reserved);
        break;
      }
      case 1: {
        auto fresh = Start("fresh" + std::to_string(n));
        qvole57::Client client(SocketOf("fresh" + std::to_string(n)));
        Dispatch enlace = client.create();
        enlace.call("AbrirEmpresa", "EMP");
        EXPECT_FALSE(CheckSeesPendingRecords()) << "the opening left the record pending";
        if (!reserved.empty()) seen = ReadEntry(enlace, reserved);
        fresh->Signal(SIGTERM);
        EXPECT_EQ(fresh->Wait(), 0);
        break;
      }
      case 2:
        if (!reserved.empty()) seen = ReadEntry(reader, reserved);
        break;
      default:
        if (!reserved.empty()) seen = ReadEntry(reader, reserved, /*plan_first=*/true);
        break;
    }
    if (seen) {
      EXPECT_TRUE(*seen == none || *seen == whole)
          << "entry " << reserved << ": " << seen->lines << " lines, " << seen->vat
          << " VAT lines, " << seen->due << " due items, sales credits " << seen->credits
          << " (before it " << credits_before << ")";
      if (acknowledged) EXPECT_TRUE(*seen == whole);
    }
    EXPECT_FALSE(CheckSeesPendingRecords()) << "the reader left the record pending";
  }
  EXPECT_TRUE(completed) << "the posting never ran to its end";
  EXPECT_GE(kills, 10);
  EXPECT_GE(pending_seen, 1) << "no kill left a record pending";
  ExpectCheckClean();
}

// SIGKILL while a server posts, at random moments and (every other round) at a moment its
// log shows a commit in flight; after each kill `check` says whether a record waits, and a
// new server's first writing call replays it. Fast: a few kills of well under a second.
TEST_F(RedoCrashTest, RandomKillsWhilePostingLeaveNoHalfEntry) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_ms(50, 400);
  std::set<std::string> acknowledged;
  int attempted = 0, caught_in_commit = 0, pending_seen = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto server = Start("kill" + std::to_string(round));
    std::atomic<bool> stop{false};
    std::set<std::string> answered;
    int tried = 0;
    std::thread poster([&] {
      try {
        qvole57::Client client(SocketOf("kill" + std::to_string(round)));
        Dispatch enlace = client.create();
        enlace.call("AbrirEmpresa", "EMP");
        while (!stop.load()) {
          ++tried;
          auto number = PostInvoice(enlace, 1000 * round + tried);
          if (!number) break;
          answered.insert(*number);
        }
      } catch (const std::exception&) {
      }
    });
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms(rng));
    std::this_thread::sleep_until(at);
    bool in_commit = false;
    if (round % 2 == 1) {
      in_commit = KillInsideACommit(*server, LogPath(), at + std::chrono::seconds(5));
      EXPECT_TRUE(in_commit) << "no commit in flight was caught";
    }
    server->Signal(SIGKILL);  // the random kill; a no-op when the server is already gone
    stop.store(true);
    poster.join();
    server->Wait();
    acknowledged.insert(answered.begin(), answered.end());
    attempted += tried;
    const bool pending = CheckSeesPendingRecords();
    // A server killed with a commit in flight leaves its record waiting.
    EXPECT_TRUE(pending || !in_commit) << "check does not see the record in flight";
    caught_in_commit += in_commit ? 1 : 0;
    pending_seen += pending ? 1 : 0;
  }
  EXPECT_GE(caught_in_commit, 1);
  EXPECT_GE(pending_seen, 1) << "no kill landed inside a commit";
  // A server that posts once more replays whatever the last kill left pending.
  auto server = Start("final");
  {
    qvole57::Client client(SocketOf("final"));
    Dispatch enlace = client.create();
    enlace.call("AbrirEmpresa", "EMP");
    ++attempted;
    auto number = PostInvoice(enlace, 9999);
    ASSERT_TRUE(number);
    acknowledged.insert(*number);
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  ExpectWholeEntries(acknowledged, attempted);
  ExpectCheckClean();
}

// Two servers post to one company; one is killed by its file system in the middle of an
// entry. The other goes on (its next call replays the dead one's record) and every entry
// of both is whole.
TEST_F(RedoCrashTest, TheSurvivorGoesOnAndReplaysTheDeadOnesRecord) {
  auto doomed = Start("doomed", {"--kill-after-writes", "60"});
  auto survivor = Start("survivor");
  std::mutex mutex;
  std::set<std::string> acknowledged;
  int doomed_answered = 0, doomed_tried = 0, survivor_tried = 0;
  std::atomic<int> survivor_failures{0};
  std::atomic<bool> doomed_gone{false};
  std::thread a([&] {
    qvole57::Client client(SocketOf("doomed"));
    Dispatch enlace = client.create();
    enlace.call("AbrirEmpresa", "EMP");
    for (int k = 0; k < 40; ++k) {
      ++doomed_tried;
      auto number = PostInvoice(enlace, 1000 + k);
      if (!number) break;
      ++doomed_answered;
      std::lock_guard<std::mutex> hold(mutex);
      acknowledged.insert(*number);
    }
    doomed_gone.store(true);
  });
  std::thread b([&] {
    qvole57::Client client(SocketOf("survivor"));
    Dispatch enlace = client.create();
    enlace.call("AbrirEmpresa", "EMP");
    // Posts alongside the doomed server, and five more entries after it died.
    int after = 0;
    for (int k = 0; k < 200 && after < 5; ++k) {
      if (doomed_gone.load()) ++after;
      ++survivor_tried;
      auto number = PostInvoice(enlace, 2000 + k);
      if (!number) {
        ++survivor_failures;
        break;
      }
      std::lock_guard<std::mutex> hold(mutex);
      acknowledged.insert(*number);
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(survivor_failures.load(), 0);
  // The armed kill ended the doomed server, before it answered every invoice it was sent.
  EXPECT_EQ(SignalThatEnded(doomed->pid()), SIGKILL);
  doomed->Wait();
  EXPECT_LT(doomed_answered, doomed_tried) << "the kill never came";
  survivor->Signal(SIGTERM);
  EXPECT_EQ(survivor->Wait(), 0);
  ExpectWholeEntries(acknowledged, doomed_tried + survivor_tried);
  ExpectCheckClean();
}

}  // namespace
}  // namespace qv::testing
