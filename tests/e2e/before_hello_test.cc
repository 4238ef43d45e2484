// TCP connections before their hello: bounded input, a deadline, a cap on how many may
// wait, and local clients served even when the process runs out of descriptors.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/transport_support.h"
#include "host/socket_server.h"
#include "platform/test_env.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::ScriptedHandler;
using testing::ThreadedServer;

class BeforeHelloTest : public ::testing::Test {
 protected:
  SocketServerOptions Options() {
    SocketServerOptions o;
    o.socket_path = env_.root() + "/s.sock";
    o.listen = "127.0.0.1:0";
    return o;
  }
  std::string path() const { return env_.root() + "/s.sock"; }

  // The connection was closed by the server after the error every peer that breaks the
  // rules before hello receives.
  static void ExpectRefused(RawConn& conn) {
    auto line = conn.ReadLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find("must be hello"), std::string::npos) << *line;
    EXPECT_TRUE(conn.AtEnd());
  }

  testing::TempEnv env_;
  ScriptedHandler handler_;
};

TEST_F(BeforeHelloTest, AtMostTheLimitIsTakenInBeforeTheFirstLine) {
  ThreadedServer server(handler_, Options());
  ASSERT_TRUE(server.start_status().ok()) << server.start_status().ToString();
  const int port = server.server().tcp_port();

  // A full first line within the limit is handed over; bytes past the limit without a
  // line end close the connection at once, without waiting for the rest.
  auto fits = RawConn::Tcp(port);
  ASSERT_TRUE(fits->Send(std::string(kMaxBytesBeforeHello - 1, 'a') + "\n"));
  EXPECT_EQ(fits->ReadLine(), "echo:" + std::string(kMaxBytesBeforeHello - 1, 'a'));
  // Once greeted, long lines are served.
  ASSERT_TRUE(fits->Send(std::string(100000, 'b') + "\n"));
  EXPECT_EQ(fits->ReadLine()->size(), 5u + 100000u);

  auto flood = RawConn::Tcp(port);
  ASSERT_TRUE(flood->Send(std::string(kMaxBytesBeforeHello + 1, 'c')));
  ExpectRefused(*flood);
  // A Unix client is never held to it.
  auto local = RawConn::Unix(path());
  ASSERT_TRUE(local->Send(std::string(100000, 'd') + "\n"));
  EXPECT_EQ(local->ReadLine()->size(), 5u + 100000u);
  EXPECT_EQ(handler_.lines().size(), 3u);
}

TEST_F(BeforeHelloTest, ATcpPeerThatNeverGreetsIsClosedAtTheDeadline) {
  SocketServerOptions o = Options();
  o.hello_timeout = 300ms;
  ThreadedServer server(handler_, o);
  ASSERT_TRUE(server.start_status().ok()) << server.start_status().ToString();
  auto silent = RawConn::Tcp(server.server().tcp_port());
  auto partial = RawConn::Tcp(server.server().tcp_port());
  ASSERT_TRUE(partial->Send("{\"jsonrpc\""));
  auto greeted = RawConn::Tcp(server.server().tcp_port());
  ASSERT_TRUE(greeted->Send("hello\n"));
  EXPECT_EQ(greeted->ReadLine(), "echo:hello");
  auto local = RawConn::Unix(path());
  ExpectRefused(*silent);
  ExpectRefused(*partial);
  // Greeted TCP peers and local clients have no deadline.
  ASSERT_TRUE(greeted->Send("later\n"));
  EXPECT_EQ(greeted->ReadLine(), "echo:later");
  ASSERT_TRUE(local->Send("later\n"));
  EXPECT_EQ(local->ReadLine(), "echo:later");
}

TEST_F(BeforeHelloTest, OnlySoManyTcpPeersMayWaitForHello) {
  SocketServerOptions o = Options();
  o.max_waiting_hello = 2;
  ThreadedServer server(handler_, o);
  ASSERT_TRUE(server.start_status().ok()) << server.start_status().ToString();
  const int port = server.server().tcp_port();
  auto first = RawConn::Tcp(port);
  auto second = RawConn::Tcp(port);
  auto third = RawConn::Tcp(port);
  EXPECT_TRUE(third->AtEnd());  // closed as soon as it was accepted
  auto local = RawConn::Unix(path());
  ASSERT_TRUE(local->Send("u\n"));
  EXPECT_EQ(local->ReadLine(), "echo:u");
  // One greets: room for another.
  ASSERT_TRUE(first->Send("hello\n"));
  EXPECT_EQ(first->ReadLine(), "echo:hello");
  auto fourth = RawConn::Tcp(port);
  ASSERT_TRUE(fourth->Send("hello\n"));
  EXPECT_EQ(fourth->ReadLine(), "echo:hello");
}

// The process runs out of descriptors while TCP peers keep connecting without greeting:
// a local client is still served, and the TCP backlog is drained rather than left to
// fill.
TEST_F(BeforeHelloTest, LocalClientsAreServedWhenDescriptorsRunOut) {
  SocketServerOptions o = Options();
  o.max_waiting_hello = 100000;  // only the descriptor limit counts here
  ThreadedServer server(handler_, o);
  ASSERT_TRUE(server.start_status().ok()) << server.start_status().ToString();
  const int port = server.server().tcp_port();
  // The local client's socket exists before descriptors run out; it connects after.
  const int local_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(local_fd, 0);

  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  const int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit low = old_limit;
  low.rlim_cur = static_cast<rlim_t>(probe) + 40;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::unique_ptr<RawConn>> flood;
  for (int i = 0; i < 200; ++i) {
    auto c = RawConn::Tcp(port);
    if (c) flood.push_back(std::move(c));
    std::this_thread::sleep_for(1ms);
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path().data(), path().size());
  const bool connected = ::connect(local_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::optional<std::string> answer;
  if (connected) {
    const std::string line = "local\n";
    EXPECT_EQ(::send(local_fd, line.data(), line.size(), MSG_NOSIGNAL), 6);
    // Read by hand: the client may have no descriptor to spare either.
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char ch;
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::recv(local_fd, &ch, 1, MSG_DONTWAIT);
      if (n == 1) {
        if (ch == '\n') {
          answer = got;
          break;
        }
        got += ch;
      } else if (n == 0) {
        break;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
  }
  flood.clear();
  ::close(local_fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);
  ASSERT_TRUE(connected);
  EXPECT_EQ(answer, "echo:local");
  // Once descriptors free up, TCP peers are served again.
  auto later = RawConn::Tcp(port);
  ASSERT_NE(later, nullptr);
  ASSERT_TRUE(later->Send("hello\n"));
  EXPECT_EQ(later->ReadLine(), "echo:hello");
}

}  // namespace
}  // namespace qv
