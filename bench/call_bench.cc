// Round trips of a trivial member (NumeroEmpresa) over the Unix socket, beside a plain
// echo of the same request bytes over a Unix socket in the same run, and the ratio of the
// two rates. The server is the real transport and RPC handler, on a thread of this
// process; settings and data folders point into a temporary directory.
//
//   BM_Echo          a line echoed by a minimal blocking server thread
//   BM_Transport     the same bytes through the server's transport to a handler that
//                    answers a fixed line: the transport's own share
//   BM_CallRaw       the request line written and the answer line read, no JSON on the
//                    client side: what the server adds to the echo
//   BM_CallClient    the same call through qvole57::Client (JSON building and parsing
//                    on the client side included)
//   BM_HandleLine/fast, BM_HandleLine/general
//                    the server's own work on the request line, without a socket: the
//                    fast reader of `invoke`, and the general JSON reader for the same line
//   BM_Batch/N       N calls in one batch line, per call
//
// With QVOLE57_BENCH_PAIRED=N, also N echo, transport and call round trips interleaved one
// by one, and the ratio of their median times (steadier on a loaded machine).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/rpc_handler.h"
#include "host/socket_server.h"
#include "transaction/write_transaction.h"
#include "qvole57/client.hpp"
#include "state/process_state.h"
#include "state/startup.h"

namespace {

// The bench's own folders, so nothing touches the real user's settings.
struct BenchEnvironment {
  std::string root;
  BenchEnvironment() {
    std::string templ = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
    root = ::mkdtemp(templ.data()) ? templ : "/tmp";
    ::setenv("QVOLE57_USER_SETTINGS", (root + "/user.ini").c_str(), 1);
    ::setenv("QVOLE57_MACHINE_SETTINGS", (root + "/machine.ini").c_str(), 1);
    ::setenv("QVOLE57_LOCAL_APPDATA", (root + "/local").c_str(), 1);
    ::setenv("QVOLE57_COMMON_APPDATA", (root + "/common").c_str(), 1);
    ::setenv("QVOLE57_PROGRAM_FILES", (root + "/programs").c_str(), 1);
  }
  ~BenchEnvironment() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

class RpcLines : public qv::LineHandler {
 public:
  uint64_t OpenConnection(bool hello) override { return rpc_.OpenConnection(hello); }
  std::string HandleLine(uint64_t c, std::string_view line, bool& close_after) override {
    return rpc_.HandleLine(c, line, close_after);
  }
  void CloseConnection(uint64_t c) override { rpc_.CloseConnection(c); }

 private:
  qv::RpcHandler rpc_;
};

// A handler that answers every line with the same short result.
class FixedLines : public qv::LineHandler {
 public:
  uint64_t OpenConnection(bool) override { return 1; }
  std::string HandleLine(uint64_t, std::string_view, bool&) override {
    return R"({"jsonrpc":"2.0","id":2,"result":{"value":"","byref":{}}})";
  }
  void CloseConnection(uint64_t) override {}
};

// The object server on its own thread, for the whole run.
struct ObjectServer {
  RpcLines lines;
  std::unique_ptr<qv::SocketServer> server;
  std::thread thread;
  explicit ObjectServer(const std::string& path) {
    qv::RunStartUp(qv::Process().Start);
    qv::SocketServerOptions o;
    o.socket_path = path;
    o.handle_signals = false;
    o.idle = [] { return qv::RedoLogIdle(); };  // as `qvole57 serve` runs it
    server = std::make_unique<qv::SocketServer>(lines, o);
    if (!server->Start().ok()) std::abort();
    thread = std::thread([this] { (void)server->Run(); });
  }
  ~ObjectServer() {
    server->RequestStop();
    thread.join();
  }
};

int ConnectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

// The echo baseline: one blocking thread that sends every line back.
struct EchoServer {
  int listener = -1;
  std::thread thread;
  explicit EchoServer(const std::string& path) {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 4) != 0) {
      std::abort();
    }
    thread = std::thread([this] {
      const int fd = ::accept(listener, nullptr, nullptr);
      std::string buffer;
      char chunk[65536];
      for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
          if (::send(fd, buffer.data(), nl + 1, MSG_NOSIGNAL) < 0) return;
          buffer.erase(0, nl + 1);
        }
      }
      ::close(fd);
    });
  }
  ~EchoServer() {
    thread.join();
    ::close(listener);
  }
};

// Writes a line and reads one line back.
class LineClient {
 public:
  explicit LineClient(int fd) : fd_(fd) {}
  ~LineClient() { ::close(fd_); }
  void RoundTrip(const std::string& line, std::string* answer = nullptr) {
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      std::abort();
    }
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        if (answer != nullptr) *answer = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return;
      }
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) std::abort();
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

BenchEnvironment& Env() {
  static BenchEnvironment env;
  return env;
}

ObjectServer& Server() {
  static ObjectServer server(Env().root + "/qvole57.sock");
  return server;
}

// The request of every run; the Enlace is created once per connection.
std::string CallLine(int64_t object) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", 2},
                        {"method", "invoke"},
                        {"params", {{"object", object}, {"member", "NumeroEmpresa"}}}}
             .dump() +
         "\n";
}

void BM_Echo(benchmark::State& state) {
  const std::string path = Env().root + "/echo.sock";
  EchoServer echo(path);
  LineClient client(ConnectUnix(path));
  const std::string line = CallLine(1);
  for (auto _ : state) client.RoundTrip(line);
  state.SetItemsProcessed(state.iterations());
}

void BM_Transport(benchmark::State& state) {
  FixedLines fixed;
  qv::SocketServerOptions o;
  o.socket_path = Env().root + "/transport.sock";
  o.handle_signals = false;
  qv::SocketServer server(fixed, o);
  if (!server.Start().ok()) std::abort();
  std::thread thread([&] { (void)server.Run(); });
  {
    LineClient client(ConnectUnix(o.socket_path));
    const std::string line = CallLine(1);
    for (auto _ : state) client.RoundTrip(line);
  }
  server.RequestStop();
  thread.join();
  state.SetItemsProcessed(state.iterations());
}

void BM_CallRaw(benchmark::State& state) {
  const std::string path = Server().server->socket_path();
  LineClient client(ConnectUnix(path));
  std::string created;
  client.RoundTrip(
      R"({"jsonrpc":"2.0","id":1,"method":"create","params":{"progid":"QVOLE57.Enlace"}})"
      "\n",
      &created);
  const int64_t enlace = nlohmann::json::parse(created)["result"]["$object"].get<int64_t>();
  const std::string line = CallLine(enlace);
  for (auto _ : state) client.RoundTrip(line);
  state.SetItemsProcessed(state.iterations());
}

void BM_CallClient(benchmark::State& state) {
  qvole57::Client client(Server().server->socket_path());
  qvole57::Dispatch enlace = client.create();
  for (auto _ : state) benchmark::DoNotOptimize(enlace.call("NumeroEmpresa"));
  state.SetItemsProcessed(state.iterations());
}

void BM_HandleLine(benchmark::State& state) {
  Server();  // the start-up routine has run
  static qv::RpcHandler handler;
  handler.SetFastPathForTesting(state.range(0) != 0);
  const auto conn = handler.OpenConnection(false);
  bool close = false;
  const std::string created = handler.HandleLine(
      conn, R"({"jsonrpc":"2.0","id":1,"method":"create","params":{"progid":"QVOLE57.Enlace"}})",
      close);
  const int64_t enlace = nlohmann::json::parse(created)["result"]["$object"].get<int64_t>();
  std::string line = CallLine(enlace);
  line.pop_back();
  for (auto _ : state) benchmark::DoNotOptimize(handler.HandleLine(conn, line, close));
  handler.CloseConnection(conn);
  handler.SetFastPathForTesting(true);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) != 0 ? "fast" : "general");
}

void BM_Batch(benchmark::State& state) {
  qvole57::Client client(Server().server->socket_path());
  qvole57::Dispatch enlace = client.create();
  qvole57::Batch batch = client.batch();
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) batch.call(enlace, "NumeroEmpresa");
    benchmark::DoNotOptimize(batch.run());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Echo)->UseRealTime();
BENCHMARK(BM_Transport)->UseRealTime();
BENCHMARK(BM_CallRaw)->UseRealTime();
BENCHMARK(BM_CallClient)->UseRealTime();
BENCHMARK(BM_HandleLine)->Arg(1)->Arg(0);
BENCHMARK(BM_Batch)->Arg(16)->UseRealTime();

// Echo, transport and call round trips in alternating blocks, so that all three meet the
// same load on a shared machine: the medians over the blocks, and the ratio, are steadier
// than those of separate runs.
struct Paired {
  double echo_ns = 0, call_ns = 0, transport_ns = 0;
};
Paired PairedRoundTrips(int rounds) {
  constexpr int kBlock = 500;
  const std::string echo_path = Env().root + "/paired-echo.sock";
  EchoServer echo(echo_path);
  FixedLines fixed;
  qv::SocketServerOptions o;
  o.socket_path = Env().root + "/paired-transport.sock";
  o.handle_signals = false;
  qv::SocketServer transport(fixed, o);
  if (!transport.Start().ok()) std::abort();
  std::thread transport_thread([&] { (void)transport.Run(); });
  Paired out;
  {
    LineClient echo_client(ConnectUnix(echo_path));
    LineClient transport_client(ConnectUnix(o.socket_path));
    LineClient call_client(ConnectUnix(Server().server->socket_path()));
    std::string created;
    call_client.RoundTrip(
        R"({"jsonrpc":"2.0","id":1,"method":"create","params":{"progid":"QVOLE57.Enlace"}})"
        "\n",
        &created);
    const std::string call_line =
        CallLine(nlohmann::json::parse(created)["result"]["$object"].get<int64_t>());
    const std::string echo_line = CallLine(1);
    std::vector<double> e, c, t;
    auto timed = [](LineClient& client, const std::string& line) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kBlock; ++i) client.RoundTrip(line);
      return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                 .count() / kBlock;
    };
    for (int i = 0; i < std::max(1, rounds / kBlock); ++i) {
      e.push_back(timed(echo_client, echo_line));
      c.push_back(timed(call_client, call_line));
      t.push_back(timed(transport_client, echo_line));
    }
    auto median = [](std::vector<double>& v) {
      std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
      return v[v.size() / 2];
    };
    out = Paired{median(e), median(c), median(t)};
  }
  transport.RequestStop();
  transport_thread.join();
  return out;
}

// Keeps each benchmark's rate (round trips per second of real time) for the ratio.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.real_accumulated_time > 0) {
        rates[run.benchmark_name()] =
            static_cast<double>(run.iterations) / run.real_accumulated_time;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  Env();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](const char* prefix) {
    for (const auto& [name, r] : reporter.rates) {
      if (name.rfind(prefix, 0) == 0) return r;
    }
    return 0.0;
  };
  const double echo = rate("BM_Echo");
  if (echo > 0) {
    std::printf("round trips per second: echo %.0f, transport alone %.0f, call %.0f, call "
                "through the client %.0f\n",
                echo, rate("BM_Transport"), rate("BM_CallRaw"), rate("BM_CallClient"));
    std::printf("ratio call/echo: %.2f (target at least 0.80); client/echo: %.2f\n",
                rate("BM_CallRaw") / echo, rate("BM_CallClient") / echo);
  }
  if (const char* rounds = std::getenv("QVOLE57_BENCH_PAIRED"); rounds != nullptr) {
    const Paired p = PairedRoundTrips(std::max(100, std::atoi(rounds)));
    std::printf("interleaved round trips, median: echo %.0f ns, transport alone %.0f ns, call "
                "%.0f ns; ratio call/echo %.2f, transport/echo %.2f\n",
                p.echo_ns, p.transport_ns, p.call_ns, p.echo_ns / p.call_ns,
                p.echo_ns / p.transport_ns);
  }
  benchmark::Shutdown();
  return 0;
}
