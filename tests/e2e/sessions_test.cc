// Sessions of `qvole57 serve`: each connection is served by a worker process of its own,
// with a company, currency and object IDs of its own; a long call or a crash of one
// session leaves the others alone; the listener reaps its workers and keeps nothing of
// them; --shared serves every connection in one process sharing one company.
#include <dirent.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/served_fixture.h"
#include "engines/redolog/redo_log.h"
#include "host/socket_server.h"
#include "transaction/write_transaction.h"
#include "platform/file.h"
#include "qvole57/client.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qvole57::Dispatch;

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// VmRSS of pid in KiB.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One invoice of customer: 121 = 100 sales + 21 VAT. Its entry number.
std::string PostInvoice(Dispatch& enlace, const std::string& customer, const std::string& invoice) {
  enlace.let("Fecha", "15/03/24");
  enlace.let("Número", "");
  const std::string number = enlace.get("Número").as_string();
  enlace.call("AñadirApunte", customer, "Factura " + invoice, 1, 121.0, "1");
  enlace.call("AñadirApunte", "70000000", "Factura " + invoice, 2, 100.0, "1");
  enlace.call("AñadirApunte", "47700000", "IVA " + invoice, 2, 21.0, "1");
  EXPECT_EQ(enlace.call("GrabarAsiento").as_long(), 0);
  return number;
}

long AccountsMatching(Dispatch& enlace, const std::string& pattern) {
  enlace.call("LeerPlan", pattern);
  return enlace.get("ContadorPlan").as_long();
}

std::string Line(int id, const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() +
         "\n";
}

// An Enlace on a raw Unix connection; every answer is awaited at most 10 seconds.
struct RawSession {
  explicit RawSession(const std::string& socket) : conn(RawConn::Unix(socket)) {
    if (!conn || !conn->Send(Line(next_id++, "create", {{"progid", "QVOLE57.Enlace"}}))) return;
    const json created = json::parse(conn->ReadLine().value_or("null"), nullptr, false);
    if (created.contains("result")) object = created["result"]["$object"].get<int64_t>();
  }
  bool Send(const std::string& member, const json& args, const std::string& kind = "method") {
    return conn && conn->Send(Line(next_id++, "invoke", {{"object", object},
                                                         {"member", member},
                                                         {"kind", kind},
                                                         {"args", args}}));
  }
  json Call(const std::string& member, const json& args, const std::string& kind = "method") {
    if (!Send(member, args, kind)) return json("not sent");
    return json::parse(conn->ReadLine().value_or("null"), nullptr, false);
  }
  std::unique_ptr<RawConn> conn;
  int64_t object = 0;
  int next_id = 1;
};

class SessionsTest : public ServedTest {
 protected:
  void SetUp() override {
    ServedTest::SetUp();
    if (HasFatalFailure()) return;
    qvole57::Client client(socket_);
    Dispatch enlace = client.create();
    aaa_ = enlace.call("CrearEmpresa", "AAA").as_string();  // company 01
    enlace.call("CrearEmpresa", "BBB");                      // company 02
  }

  // No worker ended badly (a crash, or a sanitizer's report in a session).
  void TearDown() override {
    ServedTest::TearDown();  // the server stopped, every worker has ended
    const std::string text = log();
    EXPECT_EQ(text.find("exited with status"), std::string::npos) << text;
    EXPECT_EQ(text.find("ended by signal"), std::string::npos) << text;
  }

  void Restart(const std::vector<std::string>& args) {
    server_->Signal(SIGTERM);
    ASSERT_EQ(server_->Wait(), 0) << log();
    server_ = StartServer(socket_, log_, args);
    ASSERT_TRUE(server_->WaitReady(socket_)) << log();
  }

  std::string aaa_;
};

TEST_F(SessionsTest, EachClientsPostingsLandInTheCompanyItOpened) {
  qvole57::Client a(socket_), b(socket_);
  Dispatch ea = a.create(), eb = b.create();
  ea.call("AbrirEmpresa", "AAA");
  eb.call("AbrirEmpresa", "BBB");
  PostInvoice(ea, "43000001", "A-1");
  PostInvoice(eb, "43000002", "B-1");
  PostInvoice(ea, "43000001", "A-2");
  EXPECT_NE(a.info()["session_pid"], b.info()["session_pid"]);
  EXPECT_EQ(a.info()["pid"], server_->pid());

  // Read back by new sessions, one per company.
  for (const auto& [company, own, other] :
       {std::tuple{"AAA", "43000001", "43000002"}, std::tuple{"BBB", "43000002", "43000001"}}) {
    qvole57::Client reader(socket_);
    Dispatch e = reader.create();
    e.call("AbrirEmpresa", company);
    EXPECT_EQ(AccountsMatching(e, own), 1) << company;
    EXPECT_EQ(AccountsMatching(e, other), 0) << company;
  }
  qvole57::Client reader(socket_);
  Dispatch e = reader.create();
  e.call("AbrirEmpresa", "AAA");
  e.call("LeerPlan", "43000001");
  EXPECT_EQ(e.call("Plan", 1).dispatch().get("DebeMarzo").as_double(), 242);
}

TEST_F(SessionsTest, AFailedOpeningInOneSessionLeavesTheOthersCompanyOpen) {
  qvole57::Client a(socket_), b(socket_);
  Dispatch ea = a.create(), eb = b.create();
  ea.call("AbrirEmpresa", "AAA");
  EXPECT_NE(ErrorOf([&] { eb.call("AbrirEmpresa", "NOPE"); }).number(), 0);
  EXPECT_NO_THROW(ea.call("LeerPlan", "4*"));
  PostInvoice(ea, "43000001", "A-1");
  EXPECT_EQ(AccountsMatching(ea, "43000001"), 1);
}

// A's posting waits for the company log's writer lock, which the test holds: while it
// cannot answer, B's readings are answered.
TEST_F(SessionsTest, ALongCallOfOneSessionDoesNotHoldUpAnother) {
  {
    qvole57::Client setup(socket_);
    Dispatch e = setup.create();
    e.call("AbrirEmpresa", "AAA");
    PostInvoice(e, "43000001", "A-0");
  }
  // Its worker has ended its session (the log checkpointed, the lock let go).
  ASSERT_TRUE(Eventually([&] { return SessionsOf(server_->pid()).empty(); }));
  const std::string log_path = RedoLogPathFor(aaa_.substr(0, aaa_.rfind('/') + 1), "01");
  auto held = RedoLog::Open(*PosixFileSystem(), log_path, CurrentBootId());
  ASSERT_TRUE(held.ok()) << held.status().ToString();
  ASSERT_TRUE((*held)->TryLockWriter().ok());
  // The ended session checkpointed the log: no record since its reset.
  ASSERT_TRUE((*held)->Refresh().ok());
  auto since_reset = (*held)->ReadSinceReset();
  ASSERT_TRUE(since_reset.ok()) << since_reset.status().ToString();
  EXPECT_TRUE(since_reset->empty());

  // Both sessions on raw connections, whose reads end after a timeout: a server that
  // held B up behind A would fail the test rather than hang it.
  RawSession a(socket_), b(socket_);
  ASSERT_TRUE(a.Call("AbrirEmpresa", {"AAA"}).contains("result"));
  ASSERT_TRUE(a.Call("Fecha", {"15/03/24"}, "let").contains("result"));
  ASSERT_TRUE(a.Call("Número", {""}, "let").contains("result"));
  ASSERT_TRUE(a.Call("AñadirApunte", {"57200000", "Uno", 1, 10.0, "1"}).contains("result"));
  ASSERT_TRUE(a.Call("AñadirApunte", {"57000000", "Dos", 2, 10.0, "1"}).contains("result"));
  ASSERT_TRUE(a.Send("GrabarAsiento", json::array()));

  ASSERT_TRUE(b.Call("AbrirEmpresa", {"BBB"}).contains("result"));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(b.Call("LeerPlan", {"*"}).contains("result")) << i;
  // A has had its request all along and has not answered: it waits for the lock.
  EXPECT_FALSE(a.conn->ReadLine(0ms).has_value());

  ASSERT_TRUE((*held)->UnlockWriter().ok());
  const json posted = json::parse(a.conn->ReadLine(30s).value_or("null"), nullptr, false);
  EXPECT_TRUE(posted.contains("result")) << posted;
}

// The fault server kills every worker of the second server at the second file write of a
// commit: A's worker dies in the middle of its posting, B's session goes on, the log
// names A's client, and the next writer to the company replays A's whole entry.
TEST_F(SessionsTest, AWorkerKilledInAPostingEndsOnlyItsSession) {
  auto faulty = std::make_unique<ServerProcess>(
      std::vector<std::string>{QVOLE57_FAULT_SERVER, "--kill-after-writes", "2", "serve",
                               "--socket", env_.root() + "/faulty.sock"},
      std::vector<std::string>{}, env_.root() + "/faulty.log");
  ASSERT_TRUE(faulty->WaitReady(env_.root() + "/faulty.sock"));
  qvole57::Client a(env_.root() + "/faulty.sock"), b(env_.root() + "/faulty.sock");
  Dispatch ea = a.create(), eb = b.create();
  ea.call("AbrirEmpresa", "AAA");
  eb.call("AbrirEmpresa", "BBB");
  const int64_t a_worker = a.info()["session_pid"].get<int64_t>();

  ea.let("Fecha", "15/03/24");
  ea.let("Número", "");
  const std::string number = ea.get("Número").as_string();
  ea.call("AñadirApunte", "43000001", "Factura K", 1, 121.0, "1");
  ea.call("AñadirApunte", "70000000", "Factura K", 2, 121.0, "1");
  EXPECT_THROW(ea.call("GrabarAsiento"), qvole57::ConnectionError);

  EXPECT_NO_THROW(eb.call("LeerPlan", "*"));
  const std::string named = "session of local pid " + std::to_string(::getpid()) + " uid " +
                            std::to_string(::getuid()) + " (worker pid " +
                            std::to_string(a_worker) + ") ended by signal 9";
  EXPECT_TRUE(Eventually([&] {
    return SlurpFile(env_.root() + "/faulty.log").find(named) != std::string::npos;
  })) << SlurpFile(env_.root() + "/faulty.log");
  EXPECT_TRUE(faulty->running());
  EXPECT_NO_THROW(eb.call("LeerPlan", "*"));
  faulty->Signal(SIGTERM);
  EXPECT_EQ(faulty->Wait(), 0) << SlurpFile(env_.root() + "/faulty.log");

  // The next writer (on the unarmed server) replays the entry whole before its own.
  qvole57::Client c(socket_);
  Dispatch ec = c.create();
  ec.call("AbrirEmpresa", "AAA");
  PostInvoice(ec, "43000002", "C-1");
  ec.let("Fecha", "15/03/24");
  ec.let("Número", number);
  ec.call("LeerAsiento");
  EXPECT_EQ(ec.get("ContadorApuntes").as_long(), 2);
}

TEST_F(SessionsTest, TheListenerKeepsNothingOfItsSessionsAndRefusesBeyondItsLimit) {
  Restart({"--max-sessions", "64"});
  const pid_t listener = server_->pid();
  // At rest: no session, and the spares forked ahead are all there (each holds one
  // descriptor of the listener's).
  auto at_rest = [&] {
    return SessionsOf(listener).empty() &&
           ChildrenOf(listener, "qvole57-spare").size() == kSpareWorkers;
  };
  { qvole57::Client warm(socket_); warm.info(); }
  ASSERT_TRUE(Eventually(at_rest));
  const size_t fds = OpenDescriptors(listener);
  const long rss = ResidentKiB(listener);

  std::vector<std::unique_ptr<qvole57::Client>> clients;
  std::vector<int64_t> workers;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<qvole57::Client>(socket_));
    workers.push_back(clients.back()->info()["session_pid"].get<int64_t>());
  }
  std::sort(workers.begin(), workers.end());
  EXPECT_EQ(std::unique(workers.begin(), workers.end()), workers.end());
  EXPECT_EQ(SessionsOf(listener).size(), 64u);
  const qvole57::Error refused = ErrorOf([&] {
    qvole57::Client over(socket_);
    over.info();
  });
  EXPECT_NE(std::string(refused.what()).find("Too many sessions"), std::string::npos)
      << refused.what();
  clients.clear();
  ASSERT_TRUE(Eventually([&] { return SessionsOf(listener).empty(); }));

  for (int i = 0; i < 500; ++i) {
    qvole57::Client passing(socket_);
    ASSERT_NO_THROW(passing.info()) << i;
  }
  EXPECT_TRUE(Eventually(at_rest));
  // Besides the spares forked ahead, no process is left.
  EXPECT_EQ(ChildrenOf(listener).size(), kSpareWorkers);
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(listener) == fds; }))
      << OpenDescriptors(listener) << " descriptors, " << fds << " before";
  // Room for the allocator's own growth; a leak per session (its buffers, its objects)
  // passes it many times over 564 sessions.
  EXPECT_LT(ResidentKiB(listener), rss + 4096) << "RSS " << rss << " KiB before";
}

TEST_F(SessionsTest, SharedModeServesEveryConnectionOneCompany) {
  Restart({"--shared"});
  qvole57::Client a(socket_), b(socket_);
  Dispatch ea = a.create(), eb = b.create();
  EXPECT_EQ(a.info()["session_pid"], server_->pid());
  EXPECT_EQ(b.info()["session_pid"], server_->pid());
  ea.call("AbrirEmpresa", "AAA");
  PostInvoice(ea, "43000001", "A-1");
  // B never opened a company: it reads the one A opened.
  EXPECT_EQ(AccountsMatching(eb, "43000001"), 1);
}

// Without --shared, a session that opened no company has none open, whatever the others
// opened.
TEST_F(SessionsTest, ASessionSeesNoCompanyItDidNotOpen) {
  qvole57::Client a(socket_), b(socket_);
  Dispatch ea = a.create(), eb = b.create();
  ea.call("AbrirEmpresa", "AAA");
  EXPECT_NE(ErrorOf([&] { eb.call("LeerPlan", "4*"); }).number(), 0);
}

// TCP: the listener keeps a connection until its hello, and only then starts its session;
// a batch that goes on past its hello is answered whole by the session.
TEST_F(SessionsTest, TcpSessionsBeginAfterTheHello) {
  const std::string token_file = env_.root() + "/token";
  WriteText(token_file, "correct horse battery staple\n");
  ::chmod(token_file.c_str(), 0600);
  Restart({"--listen", "127.0.0.1:0", "--token-file", token_file});
  std::smatch m;
  const std::string text = log();
  ASSERT_TRUE(std::regex_search(text, m, std::regex("and tcp 127\\.0\\.0\\.1:([0-9]+)")));
  const int port = std::stoi(m[1]);
  const pid_t listener = server_->pid();
  auto answer = [](RawConn& c) {
    return json::parse(c.ReadLine().value_or("null"), nullptr, false);
  };

  auto silent = RawConn::Tcp(port);
  auto wrong = RawConn::Tcp(port);
  ASSERT_TRUE(silent && wrong);
  ASSERT_TRUE(wrong->Send(Line(1, "hello", {{"token", "wrong"}})));
  EXPECT_TRUE(answer(*wrong).contains("error"));
  EXPECT_TRUE(wrong->AtEnd());
  // Neither the silent peer nor the refused one holds a worker.
  EXPECT_TRUE(Eventually([&] { return SessionsOf(listener).empty(); }));

  auto greeted = RawConn::Tcp(port);
  ASSERT_TRUE(greeted->Send(Line(1, "hello", {{"token", "correct horse battery staple"}})));
  EXPECT_TRUE(answer(*greeted).contains("result"));
  ASSERT_TRUE(greeted->Send(Line(2, "info", json::object())));
  const json info = answer(*greeted);
  EXPECT_NE(info["result"]["session_pid"], listener) << info;
  EXPECT_EQ(SessionsOf(listener).size(), 1u);

  auto batch = RawConn::Tcp(port);
  const json lines = json::array(
      {{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "hello"},
        {"params", {{"token", "correct horse battery staple"}}}},
       {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "create"},
        {"params", {{"progid", "QVOLE57.Enlace"}}}},
       {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "invoke"},
        {"params", {{"object", 1}, {"member", "AbrirEmpresa"}, {"args", {"AAA"}}}}},
       {{"jsonrpc", "2.0"}, {"id", 4}, {"method", "info"}, {"params", json::object()}}});
  ASSERT_TRUE(batch->Send(lines.dump() + "\n"));
  const json answers = answer(*batch);
  ASSERT_TRUE(answers.is_array() && answers.size() == 4) << answers;
  for (const json& one : answers) EXPECT_TRUE(one.contains("result")) << one;
  EXPECT_NE(answers[3]["result"]["session_pid"], listener) << answers;
  EXPECT_EQ(log().find("battery"), std::string::npos) << log();
}

TEST(SessionLimitOptionTest, ACountFromOneTo65536IsTaken) {
  for (const char* bad : {"0", "-1", "x", "65537", "1e3", ""}) {
    const RunResult run =
        RunWithInput({QVOLE57_BINARY, "serve", "--socket", "/nonexistent/s.sock",
                      "--max-sessions", bad}, {}, "");
    EXPECT_EQ(run.status, 2) << "'" << bad << "': " << run.err;
  }
}

}  // namespace
}  // namespace qv::testing
