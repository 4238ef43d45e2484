// `qvole57 serve` started by a service manager with a listening socket (LISTEN_FDS and
// LISTEN_PID, descriptors from 3), `serve --verbose`, and `qvole57 --version`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/served_fixture.h"
#include "e2e/transport_support.h"
#include "platform/test_env.h"
#include "qvole57/client.hpp"
#include "support/child_status.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A listening Unix socket bound at path.
int ListenAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    return -1;
  }
  return fd;
}

// A listening TCP socket bound at address (host order) on a free port; *port gets the
// port. -1 when it cannot be made.
int ListenTcp(uint32_t address, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// `qvole57 serve ARGS` with listeners at descriptors 3, 4, ... and the activation
// variables set; listen_pid_is_child: LISTEN_PID names the server (else another process).
class ActivatedServer {
 public:
  ActivatedServer(const std::vector<int>& listeners, const std::vector<std::string>& args,
                  const std::string& log, bool listen_pid_is_child) {
    std::vector<std::string> argv_s = {QVOLE57_BINARY, "serve"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "LISTEN_", 7) != 0) env_s.emplace_back(*e);
    }
    env_s.emplace_back("LISTEN_FDS=" + std::to_string(listeners.size()));
    // The child writes its own pid here before exec (no allocation after fork).
    env_s.emplace_back("LISTEN_PID=" + std::string(20, '\0'));
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* pid_slot = env_s.back().data() + std::strlen("LISTEN_PID=");
    std::vector<int> moved(listeners.size());
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(log_fd, STDERR_FILENO);
      ::dup2(log_fd, STDOUT_FILENO);
      // Out of the way of 3, 4, ... first, then into place (the copies do not close on
      // exec).
      for (size_t i = 0; i < listeners.size(); ++i) {
        moved[i] = ::fcntl(listeners[i], F_DUPFD_CLOEXEC, 100);
      }
      for (size_t i = 0; i < listeners.size(); ++i) ::dup2(moved[i], 3 + static_cast<int>(i));
      char digits[20];
      int n = 0;
      for (pid_t p = listen_pid_is_child ? ::getpid() : 1; p > 0; p /= 10) {
        digits[n++] = static_cast<char>('0' + p % 10);
      }
      for (int i = 0; i < n; ++i) pid_slot[i] = digits[n - 1 - i];
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(log_fd);
  }
  // A server the test neither stopped nor waited for is killed; one that ended on its
  // own meanwhile fails the test.
  ~ActivatedServer() {
    if (pid_ <= 0) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ADD_FAILURE() << "the server ended before the test stopped it, exit status "
                    << ExitStatusOf(status);
      return;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Its exit status once it ends by itself (-1: a signal, which fails the test, as does an
  // exit with the sanitizers' status); nullopt when it still runs after timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    CheckChildEnd(status, "the server");
    return ExitStatusOf(status);
  }
  // Its exit status after SIGTERM (-1: none; a crash or a sanitizer's report fails the test).
  int Stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    if (!reaped) return -1;
    CheckChildEnd(status, "the server", {SIGTERM});
    return ExitStatusOf(status);
  }

 private:
  pid_t pid_ = -1;
};

// The answer to info at path, waiting for the server's start-up.
std::optional<json> InfoAt(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto conn = RawConn::Unix(path)) {
      if (conn->Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"info\"}\n")) {
        if (auto line = conn->ReadLine(30s)) return json::parse(*line, nullptr, false);
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

class ServeOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("QVOLE57_SOCKET", std::nullopt);
    env_.Set("XDG_RUNTIME_DIR", env_.root() + "/run");
    log_ = env_.root() + "/serve.log";
  }
  TempEnv env_;
  std::string log_;
};

TEST_F(ServeOptionsTest, APassedSocketIsServedInsteadOfBindingOne) {
  const std::string passed = env_.root() + "/passed.sock";
  const std::string own = env_.root() + "/own.sock";
  const int listener = ListenAt(passed);
  ASSERT_GE(listener, 0);
  // Each connection a session of its own, then one process for all.
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "--shared" : "sessions");
    std::vector<std::string> args = {"--socket", own};
    if (shared) args.push_back("--shared");
    {
      ActivatedServer server({listener}, args, log_, true);
      const auto info = InfoAt(passed);
      ASSERT_TRUE(info) << SlurpFile(log_);
      EXPECT_EQ((*info)["result"]["name"], "QVOLE57");
      EXPECT_EQ((*info)["result"]["pid"] == (*info)["result"]["session_pid"], shared) << *info;
      EXPECT_FALSE(std::filesystem::exists(own));
      // Clients of the library reach it like any server.
      qvole57::Client client(passed);
      EXPECT_EQ(client.create().get("Usuario").as_string(), "99");
      EXPECT_EQ(server.Stop(), 0) << SlurpFile(log_);
    }
    const std::string log = SlurpFile(log_);
    EXPECT_NE(log.find("listening on " + passed + " (sockets passed by the service manager)"),
              std::string::npos)
        << log;
    // The socket file belongs to the service manager: it stays.
    EXPECT_TRUE(std::filesystem::exists(passed));
  }
  ::close(listener);
}

TEST_F(ServeOptionsTest, ActivationVariablesOfAnotherProcessAreIgnored) {
  const std::string passed = env_.root() + "/passed.sock";
  const std::string own = env_.root() + "/own.sock";
  const int listener = ListenAt(passed);
  ASSERT_GE(listener, 0);
  ActivatedServer server({listener}, {"--socket", own}, log_, false);
  const auto info = InfoAt(own);
  ASSERT_TRUE(info) << SlurpFile(log_);
  EXPECT_EQ((*info)["result"]["name"], "QVOLE57");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(own));
  ::close(listener);
}

// A TCP socket passed beside the Unix one without a token file is refused: the server
// does not start, and nothing ever answers on either socket.
TEST_F(ServeOptionsTest, APassedTcpSocketNeedsAToken) {
  const std::string passed = env_.root() + "/passed.sock";
  const int unix_listener = ListenAt(passed);
  ASSERT_GE(unix_listener, 0);
  int port = 0;
  const int tcp = ListenTcp(INADDR_LOOPBACK, &port);
  ASSERT_GE(tcp, 0);
  ActivatedServer server({unix_listener, tcp}, {}, log_, true);
  // Requests that wait in the backlogs for whoever accepts from the sockets.
  const std::string info = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"info\"}\n";
  auto over_tcp = RawConn::Tcp(port);
  auto local = RawConn::Unix(passed);
  ASSERT_TRUE(over_tcp && local);
  ASSERT_TRUE(over_tcp->Send(info) && local->Send(info));
  EXPECT_EQ(server.WaitExit(30s), 1) << SlurpFile(log_);
  EXPECT_NE(SlurpFile(log_).find("no --token-file"), std::string::npos) << SlurpFile(log_);
  // The test holds the last copies of the sockets: closed, the waiting connections end
  // unanswered and the port refuses.
  ::close(tcp);
  ::close(unix_listener);
  EXPECT_FALSE(over_tcp->ReadLine(5s).has_value());
  EXPECT_FALSE(local->ReadLine(5s).has_value());
  EXPECT_TRUE(RawConn::Tcp(port) == nullptr);
}

// A passed TCP socket follows the rule of --listen: plain TCP on an address other than
// loopback needs --insecure.
TEST_F(ServeOptionsTest, APassedTcpSocketBeyondLoopbackNeedsTlsOrInsecure) {
  const std::string token = env_.root() + "/token";
  {
    std::ofstream out(token);
    out << "a private token\n";
  }
  ::chmod(token.c_str(), 0600);
  for (const bool insecure : {false, true}) {
    SCOPED_TRACE(insecure ? "--insecure" : "plain");
    const std::string passed = env_.root() + "/passed" + (insecure ? "1" : "0") + ".sock";
    const int unix_listener = ListenAt(passed);
    ASSERT_GE(unix_listener, 0);
    int port = 0;
    const int tcp = ListenTcp(INADDR_ANY, &port);
    ASSERT_GE(tcp, 0);
    std::vector<std::string> args = {"--token-file", token};
    if (insecure) args.push_back("--insecure");
    ActivatedServer server({unix_listener, tcp}, args, log_, true);
    if (insecure) {
      auto local = RawConn::Unix(passed);
      ASSERT_TRUE(local);
      ASSERT_TRUE(local->Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"info\"}\n"));
      EXPECT_TRUE(local->ReadLine(30s).has_value()) << SlurpFile(log_);
      EXPECT_EQ(server.Stop(), 0);
    } else {
      EXPECT_EQ(server.WaitExit(30s), 1) << SlurpFile(log_);
      EXPECT_NE(SlurpFile(log_).find("or pass --insecure"), std::string::npos)
          << SlurpFile(log_);
    }
    ::close(tcp);
    ::close(unix_listener);
  }
}

// --verbose logs each request's member and time; never an argument.
TEST_F(ServedTest, VerboseLogsMembersAndTimesButNoArguments) {
  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(), 0);
  server_ = StartServer(socket_, log_, {"--verbose"});
  ASSERT_TRUE(server_->WaitReady(socket_)) << log();
  {
    qvole57::Client client(socket_);
    qvole57::Dispatch enlace = client.create();
    enlace.call("CrearEmpresa", "EMP");
    try {
      enlace.call("AbrirEmpresa", "EMP", "s3cr3t-clave");
    } catch (const qvole57::Error&) {
      // A wrong password is an error; either way the password must not reach the log.
    }
  }
  const std::string text = log();
  EXPECT_TRUE(std::regex_search(text, std::regex("request invoke AbrirEmpresa [0-9]+ us\n")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("request create [0-9]+ us\n"))) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
}

TEST(VersionTest, PrintsTheVersion) {
  const RunResult r = RunWithInput({QVOLE57_BINARY, "--version"}, {}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("qvole57 [0-9]+\\.[0-9]+(\\.[0-9]+)*\n"))) << r.out;
}

}  // namespace
}  // namespace qv::testing
