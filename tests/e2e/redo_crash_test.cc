// Servers killed while they post, with the company redo log on: after a restart every
// acknowledged entry is whole, none is half there, and `check` is clean without a reindex.
// Kills come from the fault hook (between the file writes of one entry's commit) and from
// SIGKILL at random moments; a second server posting meanwhile goes on and replays the dead
// one's record.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/live_journal_support.h"
#include "e2e/served_fixture.h"
#include "qvole57/client.hpp"
#include "tools/tools_test_support.h"

namespace qv::testing {
namespace {

using qvole57::Dispatch;

// One invoice of three lines, a VAT line and a due item. Returns false when the server
// went away before it answered (the entry is not acknowledged).
bool PostInvoice(Dispatch& enlace, int k) {
  try {
    const std::string invoice = "F" + std::to_string(k);
    const std::string customer = "4300" + std::to_string(1000 + k % 5);
    enlace.let("Fecha", "15/03/24");
    enlace.let("Número", "");
    enlace.call("AñadirApunte", customer, "Factura " + invoice, 1, 121.0, "1");
    enlace.call("AñadirApunte", "70000000", "Factura " + invoice, 2, 100.0, "1");
    enlace.call("AñadirApunte", "47700000", "IVA " + invoice, 2, 21.0, "1");
    enlace.call("AñadirIVA", customer, "47700000", invoice, "15/03/24", "1", "1", 100.0, 121.0);
    enlace.call("AñadirCartera", "15/04/24", customer, "1", "Vencimiento " + invoice, 121.0);
    return enlace.call("GrabarAsiento").as_long() == 0;
  } catch (const std::exception&) {
    return false;
  }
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

  std::unique_ptr<ServerProcess> Start(const std::string& name, std::vector<std::string> env) {
    const std::string socket = env_.root() + "/" + name + ".sock";
    auto server = StartServer(socket, env_.root() + "/" + name + ".log", {}, env);
    EXPECT_TRUE(server->WaitReady(socket));
    return server;
  }
  std::string SocketOf(const std::string& name) { return env_.root() + "/" + name + ".sock"; }

  // Every entry whole; at least `acknowledged` of them, at most `attempted`.
  void ExpectWholeEntries(int acknowledged, int attempted) {
    const auto lines = ReadLiveJournal(company_).lines_per_entry;
    EXPECT_GE(static_cast<int>(lines.size()), acknowledged);
    EXPECT_LE(static_cast<int>(lines.size()), attempted);
    for (const auto& [number, n] : lines) EXPECT_EQ(n, 3) << "entry " << number;
  }

  void ExpectCheckClean() {
    ToolRun run = RunTool({"check", company_});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
  }

  std::string company_;
};

// The fault hook kills the server right after the n-th file write its commits apply: in
// the middle of one entry's writes. The record is pending: check says so; recover replays
// it; the entry is then whole and check is clean.
TEST_F(RedoCrashTest, KilledBetweenTheWritesOfOneEntryIsReplayedWhole) {
  for (int kill_after : {1, 9, 40}) {
    SCOPED_TRACE(kill_after);
    auto server = Start("fault" + std::to_string(kill_after),
                        {"QVOLE57_FAULT_KILL_AFTER_WRITES=" + std::to_string(kill_after)});
    int acknowledged = 0, attempted = 0;
    {
      qvole57::Client client(SocketOf("fault" + std::to_string(kill_after)));
      Dispatch enlace = client.create();
      enlace.call("AbrirEmpresa", "EMP");
      for (int k = 0; k < 20; ++k) {
        ++attempted;
        if (!PostInvoice(enlace, k)) break;
        ++acknowledged;
      }
    }
    EXPECT_FALSE(server->Wait().has_value());  // killed, no exit status
    ASSERT_LT(acknowledged, attempted) << "the hook never fired";

    ToolRun check = RunTool({"check", company_});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("wait to be replayed"), std::string::npos) << check.out;
    ToolRun recover = RunTool({"recover", company_});
    EXPECT_EQ(recover.status, 0) << recover.out << recover.err;
    EXPECT_NE(recover.out.find("replayed 1 record"), std::string::npos) << recover.out;
    ExpectCheckClean();
    // The entry in flight was appended before the kill: it is there, whole.
    const auto lines = ReadLiveJournal(company_).lines_per_entry;
    for (const auto& [number, n] : lines) EXPECT_EQ(n, 3) << "entry " << number;
  }
}

// SIGKILL at random moments while a server posts; a new server's first writing call
// replays what was pending. Fast: a few kills of well under a second each.
TEST_F(RedoCrashTest, RandomKillsWhilePostingLeaveNoHalfEntry) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_ms(50, 400);
  int acknowledged = 0, attempted = 0;
  for (int round = 0; round < 8; ++round) {
    auto server = Start("kill" + std::to_string(round), {});
    std::atomic<bool> stop{false};
    std::thread poster([&] {
      try {
        qvole57::Client client(SocketOf("kill" + std::to_string(round)));
        Dispatch enlace = client.create();
        enlace.call("AbrirEmpresa", "EMP");
        while (!stop.load()) {
          ++attempted;
          if (!PostInvoice(enlace, attempted)) break;
          ++acknowledged;
        }
      } catch (const std::exception&) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    server->Signal(SIGKILL);
    stop.store(true);
    poster.join();
    server->Wait();
  }
  // A server that posts once more replays whatever the last kill left pending.
  auto server = Start("final", {});
  {
    qvole57::Client client(SocketOf("final"));
    Dispatch enlace = client.create();
    enlace.call("AbrirEmpresa", "EMP");
    ++attempted;
    ASSERT_TRUE(PostInvoice(enlace, attempted));
    ++acknowledged;
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  ExpectWholeEntries(acknowledged, attempted);
  ExpectCheckClean();
}

// Two servers post to one company; one is killed by the fault hook in the middle of an
// entry. The other goes on (its next call replays the dead one's record) and every entry
// of both is whole.
TEST_F(RedoCrashTest, TheSurvivorGoesOnAndReplaysTheDeadOnesRecord) {
  auto doomed = Start("doomed", {"QVOLE57_FAULT_KILL_AFTER_WRITES=60"});
  auto survivor = Start("survivor", {});
  std::atomic<int> acknowledged{0}, attempted{0};
  std::atomic<int> survivor_failures{0};
  std::atomic<bool> doomed_gone{false};
  std::thread a([&] {
    qvole57::Client client(SocketOf("doomed"));
    Dispatch enlace = client.create();
    enlace.call("AbrirEmpresa", "EMP");
    for (int k = 0; k < 40; ++k) {
      ++attempted;
      if (!PostInvoice(enlace, 1000 + k)) break;
      ++acknowledged;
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
      ++attempted;
      if (!PostInvoice(enlace, 2000 + k)) {
        ++survivor_failures;
        break;
      }
      ++acknowledged;
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(survivor_failures.load(), 0);
  EXPECT_FALSE(doomed->Wait().has_value());
  survivor->Signal(SIGTERM);
  EXPECT_EQ(survivor->Wait(), 0);
  ExpectWholeEntries(acknowledged.load(), attempted.load());
  ExpectCheckClean();
}

}  // namespace
}  // namespace qv::testing
