/*
 * Helpers the tests use to talk to a socket server and to run programs. A raw connection moves
 * bytes and lines under deadlines. A scripted line handler, run by a socket server on its own
 * thread, records what it receives and answers by fixed rules. A child-process wrapper starts the
 * real server with its output in a log file, probes it over a raw connection until it answers, and
 * judges how it ended from the signals the test recorded. The remaining functions run a program
 * with given input, find child processes through /proc, and poll a condition.
 */
#include "e2e/transport_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/child_status.h"

extern char** environ;

namespace qv::testing {

std::unique_ptr<RawConn> RawConn::Unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict bound leaves room for the terminating NUL, which the zeroed address already
  // supplies: with Linux's 108-byte sun_path, a path of 107 bytes passes and one of 108 is
  // refused.
  if (path.size() >= sizeof(addr.sun_path)) {
    ::close(fd);
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<RawConn>(new RawConn(fd));
}

std::unique_ptr<RawConn> RawConn::Tcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<RawConn>(new RawConn(fd));
}

RawConn::~RawConn() { ::close(fd_); }

bool RawConn::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // With MSG_NOSIGNAL a peer that has closed makes send fail with EPIPE; a SIGPIPE would end the
    // whole test process. A short send advances off and the loop sends the rest.
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Serves from buffer_ first, so a line that came in with an earlier read is returned without
// waiting, whatever the timeout. Timeout, error and end of stream all give nullopt, and an
// unfinished line stays in buffer_ for the next call.
std::optional<std::string> RawConn::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t scanned = 0;
  for (;;) {
    const size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // Bytes already searched are not searched again: with "ab" buffered and no newline, the next
    // find starts at 2.
    scanned = buffer_.size();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // This must come before poll, which takes a negative timeout as "wait for ever".
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[1 << 16];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// True once the peer has closed or the connection has failed, false if that does not happen in
// time. Bytes that arrive before the end go to buffer_, so a later ReadLine can still return them.
bool RawConn::AtEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[1 << 16];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void RawConn::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

uint64_t ScriptedHandler::OpenConnection(bool hello_required) {
  std::lock_guard<std::mutex> lock(mu_);
  hello_.push_back(hello_required);
  return next_++;
}

std::string ScriptedHandler::HandleLine(uint64_t connection, std::string_view line,
                                        bool& close_after) {
  {
    // The lock covers only the recording. A "sleep" line would otherwise hold it for its whole
    // pause and block a test thread that calls lines() or one of the counters.
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }
  if (line == "close") {
    close_after = true;
    return "bye";
  }
  if (line.substr(0, 4) == "big ") {
    // The number after "big " is the length of the answer: "big 5" gives "xxxxx".
    return std::string(std::stoul(std::string(line.substr(4))), 'x');
  }
  if (line.substr(0, 6) == "sleep ") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(std::string(line.substr(6)))));
    return "slept";
  }
  if (line == "throw") throw std::runtime_error("scripted failure");
  return "echo:" + std::string(line);
}

void ScriptedHandler::CloseConnection(uint64_t) {
  std::lock_guard<std::mutex> lock(mu_);
  ++closed_;
}

std::vector<std::string> ScriptedHandler::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}
size_t ScriptedHandler::open_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  // hello_ gains one entry per opened connection and loses none, so this is the total ever opened;
  // closing a connection does not lower it.
  return hello_.size();
}
size_t ScriptedHandler::closed_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}
std::vector<bool> ScriptedHandler::hello_flags() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hello_;
}

ThreadedServer::ThreadedServer(LineHandler& handler, SocketServerOptions options) {
  // The server runs on a thread inside the test process, so signals are left alone and Stop ends
  // it through RequestStop.
  options.handle_signals = false;
  server_ = std::make_unique<SocketServer>(handler, std::move(options));
  start_ = server_->Start();
  // After a failed start no thread exists, so thread_ is not joinable and Stop does nothing. The
  // same check makes a second Stop, such as the destructor's, harmless.
  if (start_.ok()) {
    thread_ = std::thread([this] { (void)server_->Run(); });
  }
}

ThreadedServer::~ThreadedServer() { Stop(); }

void ThreadedServer::Stop() {
  if (thread_.joinable()) {
    server_->RequestStop();
    thread_.join();
  }
}

namespace {

// Keyed by variable name so that an extra entry replaces the inherited one: A=1 in the environment
// and A=2 in extra leave only A=2. Entries without '=' are dropped.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry;
  }
  for (const auto& entry : extra) {
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry;
  }
  std::vector<std::string> out;
  for (auto& [name, entry] : vars) out.push_back(entry);
  return out;
}

// The pointers refer to the strings' own storage, so items must outlive the result and stay
// unchanged until execve. The closing null is the end mark execve requires.
std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const std::string& log_path)
    : log_path_(log_path) {
  std::vector<std::string> argv_s = args;
  std::vector<std::string> env_s = MergedEnvironment(env);
  // With a count above zero after either option, the server's end by SIGKILL is expected from the
  // start, so it is marked as stopped before it runs. A count of 0 changes nothing.
  for (size_t i = 0; i + 1 < argv_s.size(); ++i) {
    const std::string& option = argv_s[i];
    if ((option == "--kill-after-writes" || option == "--kill-after-any-writes") &&
        std::atoll(argv_s[i + 1].c_str()) > 0) {
      stopped_ = true;
      expected_signals_.push_back(SIGKILL);
    }
  }
  // Both arrays are built before the fork: in a process with several threads the child may make
  // only async-signal-safe calls until execve, which rules out allocating memory.
  std::vector<char*> argv = Pointers(argv_s);
  std::vector<char*> envp = Pointers(env_s);
  // O_TRUNC starts the log afresh when a server is restarted on the same path. O_CLOEXEC closes
  // this descriptor at execve, while the copies made by dup2 stay open as stdout and stderr.
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (log_fd >= 0) {
      ::dup2(log_fd, STDERR_FILENO);
      ::dup2(log_fd, STDOUT_FILENO);
    }
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (log_fd >= 0) ::close(log_fd);
}

ServerProcess::~ServerProcess() {
  if (pid_ <= 0) return;
  // Judges only an end that Wait has not already judged. A server that ended unasked is a failure;
  // a stopped one gets 30 s to end, and a non-zero exit status is then a failure too. A server
  // still running that the test never stopped is just killed below.
  if (!waited_ && (stopped_ || !running())) {
    if (!stopped_) {
      ADD_FAILURE() << Describe() << " ended before the test stopped it";
    } else if (!Reap(std::chrono::seconds(30))) {
      ADD_FAILURE() << Describe() << " did not end within 30 s of being stopped";
    } else if (CheckChildEnd(status_, Describe(), expected_signals_) && WIFEXITED(status_) &&
               WEXITSTATUS(status_) != 0) {
      ADD_FAILURE() << Describe() << " exited with status " << WEXITSTATUS(status_)
                    << " after the test stopped it";
    }
  }
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

std::string ServerProcess::Describe() const {
  std::string text = "the server (pid " + std::to_string(pid_) + ")";
  if (reaped_) {
    text += WIFEXITED(status_) ? ", exit status " + std::to_string(WEXITSTATUS(status_))
            : WIFSIGNALED(status_) ? ", signal " + std::to_string(WTERMSIG(status_))
                                   : std::string();
  }
  std::string log = SlurpFile(log_path_);
  // Keeps the last 4000 bytes, since the end of the log is nearest to the failure.
  if (log.size() > 4000) log = "..." + log.substr(log.size() - 4000);
  return text + "; its log:\n" + log + "\n--";
}

// Also collects the child: the first call after its end stores the status and sets reaped_. From
// then on pid_ is neither waited for nor signalled, as the system may give the number to another
// process.
bool ServerProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

bool ServerProcess::WaitReady(const std::string& socket_path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return false;
    // Connecting succeeds as soon as the socket listens; serving starts after the start-up
    // work, so wait for an answer.
    if (auto conn = RawConn::Unix(socket_path)) {
      // The wait for the answer gets only the time left until the deadline, so a server that
      // accepts but stays silent cannot stretch the total.
      if (conn->Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"info\",\"params\":{}}\n") &&
          conn->ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now()))) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ServerProcess::Reap(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls because a blocking waitpid has no timeout.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return reaped_;
}

std::optional<int> ServerProcess::Wait(std::chrono::milliseconds timeout) {
  if (!Reap(timeout)) {
    ADD_FAILURE() << Describe() << " did not end within " << timeout.count() << " ms";
    return std::nullopt;
  }
  // Tells the destructor that this end has been judged, so it is not reported twice.
  waited_ = true;
  CheckChildEnd(status_, Describe(), expected_signals_);
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return std::nullopt;
}

void ServerProcess::Signal(int sig) {
  // Recorded before the signal is sent, and for any signal, so that the destructor treats the end
  // that follows as asked for.
  stopped_ = true;
  expected_signals_.push_back(sig);
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::string SlurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

RunResult RunWithInput(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::string& input) {
  RunResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the child from inheriting the pipes' original ends. With a copy of the write
  // end of its own stdin it would never see the end of its input.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  std::vector<std::string> argv_s = args;
  std::vector<std::string> env_s = MergedEnvironment(env);
  std::vector<char*> argv = Pointers(argv_s);
  std::vector<char*> envp = Pointers(env_s);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Input first (scripts are small), then both outputs until they close.
  size_t off = 0;
  while (off < input.size()) {
    const ssize_t n = ::write(in_pipe[1], input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(in_pipe[1]);
  // Both outputs are watched together: reading one to its end first could leave the child blocked
  // on the other, once that pipe is full.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, 30000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor, so a finished output drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << args[0] << ": no exit status";
    return result;
  }
  CheckChildEnd(status, args[0] + (args.size() > 1 ? " " + args[1] : std::string()));
  result.status = ExitStatusOf(status);
  return result;
}

std::vector<pid_t> ChildrenOf(pid_t pid, const std::string& command) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: what could not be read is not a child.
    std::string text;
    if (FILE* f = std::fopen(("/proc/" + name + "/stat").c_str(), "r")) {
      char buf[1024];
      const size_t n = std::fread(buf, 1, sizeof buf, f);
      text.assign(buf, n);
      std::fclose(f);
    }
    // The line reads "pid (command) state parent ...", and the command may itself hold spaces and
    // parentheses, hence the last ')'. From "12 (a) b) S 7" come the command "a) b" and the parent
    // 7. A process that vanished leaves text empty and is skipped.
    const size_t open = text.find('('), paren = text.rfind(')');
    if (open == std::string::npos || paren == std::string::npos || paren < open) continue;
    if (!command.empty() && text.substr(open + 1, paren - open - 1) != command) continue;
    std::istringstream rest(text.substr(paren + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent == pid) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(proc);
  return out;
}

// Linux keeps at most 15 characters of a command name, and this one has exactly 15; a longer name
// would appear cut short in /proc and never match.
std::vector<pid_t> SessionsOf(pid_t pid) { return ChildrenOf(pid, "qvole57-session"); }

bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, for a condition that came true during the final sleep or
  // while this thread was not running.
  return cond();
}

}  // namespace qv::testing
