// Sessions of `qvole57 serve` (the built executable, on a socket in a temporary
// directory): reads of two sessions at once against one, the private memory an idle
// session adds, and the cost of opening a session against a plain connect, measured in
// the same run.
//
//   BM_Read/threads:1   one session reads an extract of kEntries lines, again and again
//   BM_Read/threads:2   two sessions, on two connections, do the same at once
//   BM_PlainConnect     connect to a Unix socket whose thread answers one line, and read it
//   BM_SessionOpen      connect to the server and read the answer of `info`: accept, fork
//                       and the worker's first answer
//
// Every read checks the count of lines it found, so both sides read the same data. After
// the runs: the two-session rate over the one-session rate (target at least 1.7 on two
// cores), the private memory of idle sessions from /proc/<worker>/smaps_rollup (target at
// most 5 MB each), and the session open time less the plain connect (target at most 2 ms).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "qvole57/client.hpp"
#include "times_reporter.h"

namespace {

constexpr int kEntries = 400;
constexpr const char* kCustomer = "43000001";
constexpr int kIdleSessions = 16;

// The server and its folders, for the whole run.
struct ServedBooks {
  std::string root;
  std::string socket;
  pid_t server = -1;

  ServedBooks() {
    std::string templ = (std::filesystem::temp_directory_path() / "qv-sessions-XXXXXX").string();
    root = ::mkdtemp(templ.data()) ? templ : "/tmp";
    socket = root + "/qvole57.sock";
    ::setenv("QVOLE57_USER_SETTINGS", (root + "/user.ini").c_str(), 1);
    ::setenv("QVOLE57_MACHINE_SETTINGS", (root + "/machine.ini").c_str(), 1);
    ::setenv("QVOLE57_LOCAL_APPDATA", (root + "/local").c_str(), 1);
    ::setenv("QVOLE57_COMMON_APPDATA", (root + "/common").c_str(), 1);
    ::setenv("QVOLE57_PROGRAM_FILES", (root + "/programs").c_str(), 1);
    const std::string log = root + "/serve.log";
    server = ::fork();
    if (server == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) ::dup2(fd, STDERR_FILENO);
      ::execl(QVOLE57_BINARY, QVOLE57_BINARY, "serve", "--socket", socket.c_str(),
              "--max-sessions", "4096", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0;; ++i) {
      try {
        qvole57::Client probe(socket);
        probe.info();
        break;
      } catch (const std::exception&) {
        if (i > 3000) std::abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    qvole57::Client client(socket);
    qvole57::Dispatch e = client.create();
    e.call("CrearEmpresa", "BENCH");
    e.call("AbrirEmpresa", "BENCH");
    for (int k = 0; k < kEntries; ++k) {
      e.let("Fecha", "15/03/24");
      e.let("Número", "");
      e.call("AñadirApunte", kCustomer, "Factura " + std::to_string(k), 1, 121.0, "1");
      e.call("AñadirApunte", "70000000", "Factura " + std::to_string(k), 2, 121.0, "1");
      if (e.call("GrabarAsiento").as_long() != 0) std::abort();
    }
  }
  ~ServedBooks() {
    if (server > 0) {
      ::kill(server, SIGTERM);
      int status = 0;
      ::waitpid(server, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

ServedBooks& Books() {
  static ServedBooks books;
  return books;
}

// One session with the company open.
struct Reader {
  qvole57::Client client;
  qvole57::Dispatch enlace;
  Reader() : client(Books().socket), enlace(client.create()) {
    enlace.call("AbrirEmpresa", "BENCH");
  }
  long Read() {
    enlace.call("LeerExtracto", kCustomer);
    return enlace.get("ContadorExtracto").as_long();
  }
};

std::atomic<bool> g_read_mismatch{false};

void BM_Read(benchmark::State& state) {
  Books();
  Reader reader;
  for (auto _ : state) {
    if (reader.Read() != kEntries) g_read_mismatch = true;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Read)->Threads(1)->Threads(2)->UseRealTime()->MinTime(2.0);

// The plain side: a thread that accepts and answers every connection one line.
struct PlainListener {
  std::string path;
  int listener = -1;
  std::thread thread;
  std::atomic<bool> stop{false};
  PlainListener() {
    path = Books().root + "/plain.sock";
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 64) != 0) {
      std::abort();
    }
    thread = std::thread([this] {
      static const char kAnswer[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
      for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0 || stop) {
          if (fd >= 0) ::close(fd);
          return;
        }
        char buf[4096];
        if (::recv(fd, buf, sizeof buf, 0) > 0) {
          ::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
        }
        ::close(fd);
      }
    });
  }
  ~PlainListener() {
    stop = true;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    thread.join();
    ::close(listener);
  }
};

// Connects, sends the `info` request and reads one line; false when anything failed.
bool ConnectAndAsk(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  static const char kInfo[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"info\"}\n";
  ok = ok && ::send(fd, kInfo, sizeof kInfo - 1, MSG_NOSIGNAL) == sizeof kInfo - 1;
  std::string line;
  char buf[4096];
  while (ok && line.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) ok = false;
    else line.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok && line.find("\"result\"") != std::string::npos;
}

std::atomic<bool> g_open_failed{false};

void BM_PlainConnect(benchmark::State& state) {
  static PlainListener plain;
  for (auto _ : state) {
    if (!ConnectAndAsk(plain.path)) g_open_failed = true;
  }
}
BENCHMARK(BM_PlainConnect)->UseRealTime();

// The server's children by command: {sessions, spares}.
std::pair<int, int> ServerChildren() {
  int sessions = 0, spares = 0;
  const std::string parent = std::to_string(Books().server);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text;
    std::getline(in, text);
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    const std::string command = text.substr(open + 1, close - open - 1);
    if (command == "qvole57-session") ++sessions;
    if (command == "qvole57-spare") ++spares;
  }
  return {sessions, spares};
}

// A client connecting to a server at rest: the last session has ended and the spares
// are there again (waited for outside the timing).
void BM_SessionOpen(benchmark::State& state) {
  const std::string path = Books().socket;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 20000; ++i) {
      if (ServerChildren() == std::pair<int, int>(0, 2)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.ResumeTiming();
    if (!ConnectAndAsk(path)) g_open_failed = true;
  }
}
BENCHMARK(BM_SessionOpen)->UseRealTime()->Iterations(200);

// Clients connecting one right after another: the listener forks a spare again after each
// handover, so this is the rate sessions can be opened at.
void BM_SessionOpenBackToBack(benchmark::State& state) {
  const std::string path = Books().socket;
  for (auto _ : state) {
    if (!ConnectAndAsk(path)) g_open_failed = true;
  }
}
BENCHMARK(BM_SessionOpenBackToBack)->UseRealTime();

// Private (clean and dirty) memory of a process from smaps_rollup, in KiB.
long PrivateKiB(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long total = 0;
  std::string line;
  while (std::getline(in, line)) {
    for (const char* key : {"Private_Clean:", "Private_Dirty:"}) {
      if (line.rfind(key, 0) == 0) total += std::atol(line.c_str() + std::strlen(key));
    }
  }
  return total;
}

// kIdleSessions sessions, each with an Enlace and the company open, then left idle: the
// average private memory of their workers, in KiB.
double IdleSessionKiB() {
  std::vector<std::unique_ptr<Reader>> idle;
  std::vector<int64_t> workers;
  for (int i = 0; i < kIdleSessions; ++i) {
    idle.push_back(std::make_unique<Reader>());
    idle.back()->Read();
    workers.push_back(idle.back()->client.info()["session_pid"].get<int64_t>());
  }
  double sum = 0;
  for (int64_t pid : workers) sum += static_cast<double>(PrivateKiB(pid));
  return sum / kIdleSessions;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Books();
  qv::bench::TimesReporter reporter(qv::bench::TimesReporter::Clock::kReal);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_read_mismatch || g_open_failed) {
    std::fprintf(stderr, "a read found another count of lines, or a connection failed\n");
    return 1;
  }
  const auto rates = reporter.Counter("items_per_second");
  auto rate = [&](const std::string& suffix) {
    for (const auto& [name, r] : rates) {
      if (name.find("BM_Read") == 0 && name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return r;
      }
    }
    return 0.0;
  };
  const double one = rate("threads:1"), two = rate("threads:2");
  if (one > 0 && two > 0) {
    std::printf("reads per second: one session %.0f, two sessions at once %.0f; ratio %.2f "
                "(target at least 1.70 on two cores)\n",
                one, two, two / one);
  }
  if (auto open = reporter.Ratio("BM_SessionOpen/iterations:200/real_time", "BM_PlainConnect/real_time")) {
    const double plain_ns = reporter.Time("BM_PlainConnect/real_time").value_or(0);
    const double session_ns = reporter.Time("BM_SessionOpen/iterations:200/real_time").value_or(0);
    std::printf("session open %.3f ms, plain connect %.3f ms: the session adds %.3f ms "
                "(target at most 2 ms); ratio %.1f\n",
                session_ns / 1e6, plain_ns / 1e6, (session_ns - plain_ns) / 1e6, *open);
  }
  if (auto b2b = reporter.Time("BM_SessionOpenBackToBack/real_time")) {
    std::printf("sessions opened one right after another: %.3f ms each (%.0f per second)\n",
                *b2b / 1e6, 1e9 / *b2b);
  }
  const double idle = IdleSessionKiB();
  std::printf("idle session (an Enlace, the company open): %.0f KiB private memory "
              "(target at most 5120 KiB)\n",
              idle);
  benchmark::Shutdown();
  return 0;
}
