// The transport on its own, with a scripted line handler: framing, limits, ordering, slow
// and vanishing clients, start-up checks of the socket path, and stopping.
#include "host/socket_server.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/transport_support.h"
#include "platform/test_env.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::ScriptedHandler;
using testing::ThreadedServer;

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class SocketServerTest : public ::testing::Test {
 protected:
  SocketServerOptions Options(size_t max_line = kMaxLineBytes) {
    SocketServerOptions o;
    o.socket_path = env_.root() + "/s.sock";
    o.max_line_bytes = max_line;
    return o;
  }
  std::string path() const { return env_.root() + "/s.sock"; }

  testing::TempEnv env_;
  ScriptedHandler handler_;
};

TEST_F(SocketServerTest, FramesLinesHoweverTheBytesArrive) {
  ThreadedServer server(handler_, Options());
  ASSERT_TRUE(server.start_status().ok()) << server.start_status().ToString();
  struct Case {
    std::vector<std::string> writes;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {{"a\n"}, {"echo:a"}},
      {{"ab", "c", "d\n"}, {"echo:abcd"}},
      {{"one\ntwo\nthr", "ee\n"}, {"echo:one", "echo:two", "echo:three"}},
      {{"\n"}, {"echo:"}},
      {{"{\"x\": \"a\\nb\"}\r\n"}, {"echo:{\"x\": \"a\\nb\"}\r"}},
  };
  for (const Case& c : cases) {
    auto conn = RawConn::Unix(path());
    ASSERT_NE(conn, nullptr);
    for (const auto& w : c.writes) {
      ASSERT_TRUE(conn->Send(w));
      std::this_thread::sleep_for(2ms);
    }
    for (const auto& expected : c.answers) EXPECT_EQ(conn->ReadLine(), expected);
  }
}

TEST_F(SocketServerTest, SocketFileIsPrivateAndRemovedAtStop) {
  ThreadedServer server(handler_, Options());
  ASSERT_TRUE(server.start_status().ok());
  struct stat st;
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto conn = RawConn::Unix(path());
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Send("hi\n"));
  ASSERT_EQ(conn->ReadLine(), "echo:hi");
  server.Stop();
  EXPECT_FALSE(std::filesystem::exists(path()));
  // Every connection was handed back to the handler, and the client sees the end.
  EXPECT_EQ(handler_.closed_count(), handler_.open_count());
  EXPECT_TRUE(conn->AtEnd());
}

TEST_F(SocketServerTest, RefusesToStartWhereALiveServerAnswers) {
  ThreadedServer first(handler_, Options());
  ASSERT_TRUE(first.start_status().ok());
  ScriptedHandler other;
  SocketServer second(other, Options());
  Status s = second.Start();
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.context().find("already answers"), std::string::npos) << s.ToString();
  // The refused server left the first one's socket alone.
  auto conn = RawConn::Unix(path());
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Send("still\n"));
  EXPECT_EQ(conn->ReadLine(), "echo:still");
}

TEST_F(SocketServerTest, ReplacesAStaleSocketFile) {
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // the file stays, nobody listens
  }
  ASSERT_TRUE(std::filesystem::exists(path()));
  ThreadedServer server(handler_, Options());
  ASSERT_TRUE(server.start_status().ok()) << server.start_status().ToString();
  auto conn = RawConn::Unix(path());
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Send("x\n"));
  EXPECT_EQ(conn->ReadLine(), "echo:x");
}

TEST_F(SocketServerTest, NeverReplacesSomethingThatIsNotASocket) {
  testing::WriteText(path(), "precious");
  SocketServer server(handler_, Options());
  EXPECT_FALSE(server.Start().ok());
  EXPECT_EQ(testing::ReadText(path()), "precious");
}

TEST_F(SocketServerTest, RefusesAPathTooLongForASocket) {
  SocketServerOptions o = Options();
  o.socket_path = env_.root() + "/" + std::string(120, 'p') + ".sock";
  SocketServer server(handler_, o);
  EXPECT_FALSE(server.Start().ok());
}

TEST_F(SocketServerTest, OverlongLineGetsAnErrorAndOnlyItsConnectionCloses) {
  constexpr size_t kLimit = 1000;
  ThreadedServer server(handler_, Options(kLimit));
  ASSERT_TRUE(server.start_status().ok());
  auto bystander = RawConn::Unix(path());
  ASSERT_NE(bystander, nullptr);

  // Exactly at the limit: a request like any other.
  auto fits = RawConn::Unix(path());
  ASSERT_TRUE(fits->Send(std::string(kLimit, 'a') + "\n"));
  EXPECT_EQ(fits->ReadLine(), "echo:" + std::string(kLimit, 'a'));

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"no newline yet", std::string(kLimit + 1, 'b')},
      {"newline in the same write", std::string(kLimit + 1, 'c') + "\nnext\n"},
      {"long stream", std::string(50 * kLimit, 'd')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConn::Unix(path());
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(conn->Send(c.bytes));
    auto answer = conn->ReadLine();
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find("\"code\":-32600"), std::string::npos) << *answer;
    EXPECT_NE(answer->find("\"id\":null"), std::string::npos) << *answer;
    EXPECT_TRUE(conn->AtEnd());
  }
  // Nothing of the rejected lines reached the handler.
  for (const auto& line : handler_.lines()) EXPECT_LE(line.size(), kLimit);
  ASSERT_TRUE(bystander->Send("ok\n"));
  EXPECT_EQ(bystander->ReadLine(), "echo:ok");
}

TEST_F(SocketServerTest, AnswersComeInRequestOrderAndCloseAfterIsHonoured) {
  ThreadedServer server(handler_, Options());
  ASSERT_TRUE(server.start_status().ok());
  auto conn = RawConn::Unix(path());
  std::string batch;
  for (int i = 0; i < 200; ++i) batch += "r" + std::to_string(i) + "\n";
  batch += "close\nnever\n";
  ASSERT_TRUE(conn->Send(batch));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(conn->ReadLine(), "echo:r" + std::to_string(i));
  EXPECT_EQ(conn->ReadLine(), "bye");
  EXPECT_TRUE(conn->AtEnd());
  conn.reset();
  EXPECT_TRUE(Eventually([&] { return handler_.closed_count() == 1; }));
  for (const auto& line : handler_.lines()) EXPECT_NE(line, "never");
}

TEST_F(SocketServerTest, RequestsWrittenBeforeTheClientLeftAreStillHandled) {
  ThreadedServer server(handler_, Options());
  ASSERT_TRUE(server.start_status().ok());
  {
    // Half-closed: the client still reads every answer, then sees the end.
    auto conn = RawConn::Unix(path());
    ASSERT_TRUE(conn->Send("h1\nh2\nh3\npartial"));
    conn->ShutdownWrite();
    EXPECT_EQ(conn->ReadLine(), "echo:h1");
    EXPECT_EQ(conn->ReadLine(), "echo:h2");
    EXPECT_EQ(conn->ReadLine(), "echo:h3");
    EXPECT_TRUE(conn->AtEnd());
  }
  {
    // Gone at once: its requests still run; the unterminated tail is not a request.
    auto conn = RawConn::Unix(path());
    ASSERT_TRUE(conn->Send("sleep 50\ng1\ng2\ntail"));
  }
  ASSERT_TRUE(Eventually([&] { return handler_.closed_count() == 2; }));
  std::vector<std::string> seen = handler_.lines();
  std::vector<std::string> expected = {"h1", "h2", "h3", "sleep 50", "g1", "g2"};
  EXPECT_EQ(seen, expected);
}

TEST_F(SocketServerTest, ASlowReaderNeverHoldsUpOtherClients) {
  SocketServerOptions o = Options();
  o.max_pending_output = 1 << 20;
  ThreadedServer server(handler_, o);
  ASSERT_TRUE(server.start_status().ok());
  auto slow = RawConn::Unix(path());
  // 64 answers of 256 KiB that the client does not read for now: far more than the
  // socket buffers hold.
  std::string batch;
  for (int i = 0; i < 64; ++i) batch += "big 262144\n";
  ASSERT_TRUE(slow->Send(batch));
  // The server has begun answering: its answers wait in the client's socket.
  ASSERT_TRUE(Eventually([&] {
    int queued = 0;
    return ::ioctl(slow->fd(), FIONREAD, &queued) == 0 && queued > 0;
  }));
  auto quick = RawConn::Unix(path());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(quick->Send("q" + std::to_string(i) + "\n"));
    ASSERT_EQ(quick->ReadLine(), "echo:q" + std::to_string(i));
  }
  // The slow client gets every byte, in order, once it reads.
  for (int i = 0; i < 64; ++i) {
    auto answer = slow->ReadLine();
    ASSERT_TRUE(answer.has_value()) << i;
    ASSERT_EQ(answer->size(), 262144u);
  }
}

// The scripted handler, except that the line "hold" is kept in the handler (and so the
// loop with it) until the test releases it.
class HoldingHandler : public LineHandler {
 public:
  explicit HoldingHandler(ScriptedHandler& inner) : inner_(inner) {}
  uint64_t OpenConnection(bool hello_required) override {
    return inner_.OpenConnection(hello_required);
  }
  void CloseConnection(uint64_t connection) override { inner_.CloseConnection(connection); }
  std::string HandleLine(uint64_t connection, std::string_view line, bool& close_after) override {
    if (line == "hold") {
      std::unique_lock<std::mutex> lock(mu_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return inner_.HandleLine(connection, line, close_after);
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  ScriptedHandler& inner_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// A client that pipelines a long batch gets one line per turn: a request another client
// sends while the batch's first line is being handled is handled within the next turn,
// ahead of the rest of the batch.
TEST_F(SocketServerTest, APipeliningClientDoesNotStarveOthers) {
  HoldingHandler holding(handler_);
  ThreadedServer server(holding, Options());
  ASSERT_TRUE(server.start_status().ok());
  struct ReleaseAtEnd {
    HoldingHandler& h;
    ~ReleaseAtEnd() { h.Release(); }  // before the server is stopped and joined
  } release_at_end{holding};
  auto busy = RawConn::Unix(path());
  auto other = RawConn::Unix(path());
  // Both connections are accepted before the batch arrives.
  ASSERT_TRUE(busy->Send("b\n"));
  ASSERT_EQ(busy->ReadLine(), "echo:b");
  ASSERT_TRUE(other->Send("o\n"));
  ASSERT_EQ(other->ReadLine(), "echo:o");
  std::string batch = "hold\n";
  for (int i = 0; i < 300; ++i) batch += "b" + std::to_string(i) + "\n";
  ASSERT_TRUE(busy->Send(batch));
  ASSERT_TRUE(holding.WaitHeld());
  // Sent while the loop is held: the line is in the server's socket before it goes on.
  ASSERT_TRUE(other->Send("me\n"));
  holding.Release();
  ASSERT_EQ(other->ReadLine(), "echo:me");
  const std::vector<std::string> seen = handler_.lines();
  const auto hold = std::find(seen.begin(), seen.end(), "hold");
  const auto me = std::find(seen.begin(), seen.end(), "me");
  ASSERT_LT(hold, me);
  // The turn of "hold", then one turn with one line of each.
  EXPECT_LE(me - hold - 1, 1) << "batch lines handled before the other client's: "
                              << me - hold - 1;
}

TEST_F(SocketServerTest, AHandlerFailureAnswersAnInternalErrorAndTheConnectionGoesOn) {
  ThreadedServer server(handler_, Options());
  ASSERT_TRUE(server.start_status().ok());
  auto conn = RawConn::Unix(path());
  ASSERT_TRUE(conn->Send("throw\nafter\n"));
  auto answer = conn->ReadLine();
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("-32603"), std::string::npos);
  EXPECT_EQ(conn->ReadLine(), "echo:after");
}

// The redo log's idle checkpoints rest on this: the hook is asked again once the delay it
// named has passed, with no traffic at all, and after every request when it named none.
TEST_F(SocketServerTest, TheIdleHookIsAskedWhenDueAndAfterRequests) {
  std::atomic<int> calls{0};
  std::atomic<bool> wants_again{true};
  SocketServerOptions o = Options();
  o.idle = [&]() -> std::optional<std::chrono::milliseconds> {
    ++calls;
    if (wants_again.load()) return 20ms;
    return std::nullopt;
  };
  ThreadedServer server(handler_, o);
  ASSERT_TRUE(server.start_status().ok());
  auto conn = RawConn::Unix(path());
  ASSERT_TRUE(conn->Send("first\n"));
  ASSERT_EQ(conn->ReadLine(), "echo:first");
  const int before_quiet = calls.load();
  EXPECT_TRUE(Eventually([&] { return calls.load() >= before_quiet + 5; }))
      << "a quiet server did not come back for the hook";

  wants_again = false;
  ASSERT_TRUE(Eventually([&] {
    const int seen = calls.load();
    std::this_thread::sleep_for(100ms);
    return calls.load() == seen;
  }));
  // Each request may have left work behind (a record to checkpoint).
  for (const char* line : {"a", "b", "c"}) {
    const int before = calls.load();
    ASSERT_TRUE(conn->Send(std::string(line) + "\n"));
    ASSERT_EQ(conn->ReadLine(), std::string("echo:") + line);
    EXPECT_TRUE(Eventually([&] { return calls.load() > before; })) << line;
  }
}

TEST_F(SocketServerTest, TcpConnectionsAreOpenedWithHelloRequired) {
  SocketServerOptions o = Options();
  o.listen = "127.0.0.1:0";
  ThreadedServer server(handler_, o);
  ASSERT_TRUE(server.start_status().ok()) << server.start_status().ToString();
  ASSERT_GT(server.server().tcp_port(), 0);
  auto tcp = RawConn::Tcp(server.server().tcp_port());
  ASSERT_NE(tcp, nullptr);
  ASSERT_TRUE(tcp->Send("t\n"));
  EXPECT_EQ(tcp->ReadLine(), "echo:t");
  auto local = RawConn::Unix(path());
  ASSERT_TRUE(local->Send("u\n"));
  EXPECT_EQ(local->ReadLine(), "echo:u");
  EXPECT_EQ(handler_.hello_flags(), (std::vector<bool>{true, false}));
}

TEST_F(SocketServerTest, RejectsAMalformedListenAddress) {
  for (const char* listen : {"nohostport", "127.0.0.1:", ":80", "127.0.0.1:99999",
                             "127.0.0.1:8x"}) {
    SocketServerOptions o = Options();
    o.listen = listen;
    SocketServer server(handler_, o);
    EXPECT_FALSE(server.Start().ok()) << listen;
    EXPECT_FALSE(std::filesystem::exists(path())) << listen;
  }
}

TEST(SocketPathTest, FollowsTheEnvironmentInOrder) {
  testing::TempEnv env;
  const std::string uid = std::to_string(::getuid());
  struct Case {
    std::optional<std::string> socket, runtime;
    std::string expected;
  };
  const Case cases[] = {
      {"/x/explicit.sock", "/run/user/7", "/x/explicit.sock"},
      {std::nullopt, "/run/user/7", "/run/user/7/qvole57.sock"},
      {"", "/run/user/7/", "/run/user/7/qvole57.sock"},
      {std::nullopt, std::nullopt, "/tmp/qvole57-" + uid + ".sock"},
      {std::nullopt, "", "/tmp/qvole57-" + uid + ".sock"},
  };
  for (const Case& c : cases) {
    env.Set("QVOLE57_SOCKET", c.socket);
    env.Set("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(DefaultSocketPath(), c.expected);
  }
}

TEST(TokenFileTest, ReadsTheFirstLineTrimmed) {
  testing::TempEnv env;
  struct Case {
    std::string text;
    mode_t mode;
    bool ok;
    std::string token;
    bool widely_readable;
  };
  const Case cases[] = {
      {"s3cret\n", 0600, true, "s3cret", false},
      {"  s3cret \r\nsecond line\n", 0400, true, "s3cret", false},
      {"tok", 0644, true, "tok", true},
      {"tok\n", 0640, true, "tok", true},
      {"", 0600, false, "", false},
      {" \n", 0600, false, "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string file = env.root() + "/token" + std::to_string(n++);
    testing::WriteText(file, c.text);
    ::chmod(file.c_str(), c.mode);
    bool wide = false;
    Result<std::string> token = ReadTokenFile(file, &wide);
    ASSERT_EQ(token.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*token, c.token);
      EXPECT_EQ(wide, c.widely_readable) << c.text;
    }
  }
  bool wide = false;
  EXPECT_FALSE(ReadTokenFile(env.root() + "/missing", &wide).ok());
  EXPECT_FALSE(ReadTokenFile(env.root(), &wide).ok());  // a directory
}

}  // namespace
}  // namespace qv
