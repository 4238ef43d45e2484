// Helpers for the transport and end-to-end tests: a raw line client with timeouts, a
// SocketServer running on its own thread, a scripted line handler, and a server process
// of the real executable.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/socket_server.h"

namespace qv::testing {

// A client socket that speaks lines, with a timeout on every read.
class RawConn {
 public:
  static std::unique_ptr<RawConn> Unix(const std::string& path);
  static std::unique_ptr<RawConn> Tcp(int port);
  ~RawConn();

  bool Send(const std::string& bytes);  // all of it, blocking
  // The next line without "\n"; nullopt on end of stream, error or timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout =
                                          std::chrono::seconds(10));
  // True when the server has closed its end (end of stream, after reading what is left).
  bool AtEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void ShutdownWrite();
  int fd() const { return fd_; }

 private:
  explicit RawConn(int fd) : fd_(fd) {}
  int fd_;
  std::string buffer_;
};

// A line handler with scripted behaviour, recording what it saw:
//   "close"        answers "bye" and asks for the connection to be closed
//   "big N"        answers N bytes of 'x'
//   "sleep MS"     waits MS milliseconds, then answers "slept"
//   "throw"        throws
//   anything else  answers "echo:<line>"
class ScriptedHandler : public LineHandler {
 public:
  uint64_t OpenConnection(bool hello_required) override;
  std::string HandleLine(uint64_t connection, std::string_view line, bool& close_after) override;
  void CloseConnection(uint64_t connection) override;

  std::vector<std::string> lines() const;
  size_t open_count() const;
  size_t closed_count() const;
  std::vector<bool> hello_flags() const;

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::vector<std::string> lines_;
  std::vector<bool> hello_;
  size_t closed_ = 0;
};

// A SocketServer on a thread of its own (signals not handled).
class ThreadedServer {
 public:
  ThreadedServer(LineHandler& handler, SocketServerOptions options);
  ~ThreadedServer();  // stops and joins
  Status start_status() const { return start_; }
  SocketServer& server() { return *server_; }
  void Stop();

 private:
  std::unique_ptr<SocketServer> server_;
  Status start_;
  std::thread thread_;
};

// A `qvole57 serve` process of the built executable, with its own environment.
//
// Its end is judged (support/child_status.h), whatever exit status the test expects:
//   - an exit with the sanitizers' status, or an end by a signal the test neither sent
//     (Signal) nor armed (--kill-after-writes N or --kill-after-any-writes N, N > 0, among
//     its arguments: the fault server, e2e/fault_server_main.cc, raises SIGKILL), fails the
//     test; so does a Wait() that times out;
//   - a server whose end no Wait() took is judged when destroyed: one the test stopped
//     (signalled or armed) must have ended as above and exited 0 when it exited; one that
//     ended while the test never stopped it fails the test, whatever its status.
// A server still running and never stopped when destroyed is killed (SIGKILL) unjudged.
class ServerProcess {
 public:
  // env: NAME=VALUE entries added to (or replacing in) the test's environment.
  ServerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::string& log_path);
  ~ServerProcess();
  pid_t pid() const { return pid_; }
  // Waits until the server answers a request on the Unix socket; false on timeout or exit.
  bool WaitReady(const std::string& socket_path,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the process to end and judges the end: its exit status, or nullopt when a
  // signal ended it or on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Whether it still runs (reaps it when it ended; judges nothing).
  bool running();
  // Sends sig; from then on the test has stopped the server, and sig is an expected end.
  void Signal(int sig);

 private:
  // Waits up to timeout for the end; whether the process was reaped.
  bool Reap(std::chrono::milliseconds timeout);
  std::string Describe() const;

  pid_t pid_ = -1;
  std::string log_path_;
  bool reaped_ = false;
  bool waited_ = false;   // a Wait() took the end
  bool stopped_ = false;  // the test signalled the server or armed a kill
  std::vector<int> expected_signals_;
  int status_ = 0;
};

// The processes whose parent is pid (whose command is command, when it is not empty).
std::vector<pid_t> ChildrenOf(pid_t pid, const std::string& command = "");
// The workers of the listener pid serving a session now (spares waiting for a connection
// are not).
std::vector<pid_t> SessionsOf(pid_t pid);
// Waits until cond holds, looking every few milliseconds; false after 30 seconds.
bool Eventually(const std::function<bool()>& cond);

// The text of a whole file ("" when missing).
std::string SlurpFile(const std::string& path);
// Runs a command with stdin from a string; collects stdout and the exit status. An exit
// with the sanitizers' status or an end by a signal fails the test (child_status.h).
struct RunResult {
  int status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};
RunResult RunWithInput(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::string& input);

}  // namespace qv::testing
