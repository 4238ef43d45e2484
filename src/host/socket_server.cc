#include "host/socket_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/tls_context.h"

namespace qv {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a closing connection may keep sending (its input is read and dropped) after
// its last answer went out, so that closing never resets a client before it has read
// that answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
// How long after a handover spares are forked again.
constexpr auto kSpareRefillDelay = std::chrono::milliseconds(20);
// How long accepting pauses when the process runs out of descriptors.
constexpr auto kAcceptPause = std::chrono::seconds(1);
// Bytes read from one connection in one turn of the loop (fairness between clients).
constexpr size_t kReadBudget = size_t{4} << 20;
constexpr size_t kReadChunk = size_t{64} << 10;

// epoll tokens below kFirstConnectionToken name the server's own descriptors.
constexpr uint64_t kUnixListenerToken = 1;
constexpr uint64_t kTcpListenerToken = 2;
constexpr uint64_t kSignalToken = 3;
constexpr uint64_t kStopToken = 4;
constexpr uint64_t kFirstConnectionToken = 16;

// A transport-level JSON-RPC error (the request could not be read as a line at all).
// message must need no JSON escaping.
std::string TransportErrorLine(int code, const std::string& message) {
  return "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":" + std::to_string(code) +
         ",\"message\":\"" + message + "\",\"data\":{\"number\":0,\"source\":\"QVOLE57\"," +
         "\"description\":\"" + message + "\"}}}";
}

std::string ErrnoText(int err) { return std::strerror(err); }

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool SetUnixAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Splits "HOST:PORT" (or "[V6]:PORT"); false when it is not of that form.
bool SplitHostPort(const std::string& text, std::string* host, std::string* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  if (host->empty()) return false;
  for (char ch : *port) {
    if (ch < '0' || ch > '9') return false;
  }
  return port->size() <= 5 && std::atoi(port->c_str()) <= 65535;
}

// 127.0.0.0/8, ::1, and IPv4 loopback mapped into IPv6.
bool IsLoopback(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(addr);
    return (ntohl(in4->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string PlainTcpRefusal(const std::string& where) {
  return "plain TCP on " + where +
         " would carry the token and every call unencrypted beyond this host; serve TLS "
         "with --tls-cert FILE --tls-key FILE, or pass --insecure to serve plain TCP anyway";
}

// The first byte of every TLS connection: a handshake record.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

}  // namespace

std::string DefaultSocketPath() {
  const char* explicit_path = std::getenv("QVOLE57_SOCKET");
  if (explicit_path != nullptr && *explicit_path != '\0') return explicit_path;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    std::string dir = runtime;
    if (dir.back() != '/') dir += '/';
    return dir + "qvole57.sock";
  }
  return "/tmp/qvole57-" + std::to_string(::getuid()) + ".sock";
}

Result<std::string> ReadTokenFile(const std::string& path, bool* widely_readable) {
  constexpr size_t kMaxTokenFile = 64 << 10;
  *widely_readable = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Status::Error(errno, "open token file " + path);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    ::close(fd);
    return Status::Error(err, "token file " + path + " is not a regular file");
  }
  *widely_readable = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Status::Error(err, "read token file " + path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxTokenFile) {
      ::close(fd);
      return Status::Error(EFBIG, "token file " + path + " is too large");
    }
  }
  ::close(fd);
  const size_t eol = text.find('\n');
  if (eol != std::string::npos) text.resize(eol);
  const char* blanks = " \t\r\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return Status::Error(0, "token file " + path + " holds no token");
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool ServiceManagerPassedSockets() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(pid, &end, 10);
  return errno == 0 && end != pid && *end == '\0' && n == static_cast<unsigned long long>(::getpid());
}

void ServerLog(std::string_view text) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm_utc;
  ::gmtime_r(&now, &tm_utc);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm_utc);
  std::string line = stamp;
  line += " qvole57[" + std::to_string(::getpid()) + "]: ";
  line.append(text);
  line += '\n';
  // One write per line, so lines from several processes never interleave.
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

namespace {

// One client connection. Bytes in `in` before in_off are handled; `line_end` is the
// position of the first "\n" at or after in_off (npos when none is known), and scan_from
// is where the search for it continues, so a long line arriving in pieces is scanned once.
struct Peer {
  int fd = -1;
  uint64_t token = 0;
  uint64_t handler_id = 0;
  bool tcp = false;
  std::string in;
  size_t in_off = 0;
  size_t scan_from = 0;
  size_t line_end = std::string::npos;
  std::string out;
  size_t out_off = 0;
  bool read_eof = false;    // the peer closed its writing end (or reset)
  bool write_dead = false;  // writing failed: answers are dropped from now on
  bool closing = false;     // no more requests; close once the answers are out
  bool write_shut = false;  // SHUT_WR sent; input is being drained until linger_until
  bool greeted = true;      // false for a TCP connection until its first line is answered
  bool handoff = false;     // to be handed to a worker at the end of this turn (sessions)
  // TLS (a TCP connection when the server has a certificate): the session, whether its
  // handshake is still to finish, whether its first byte has been seen to be a TLS
  // record, and whether a step of it waits for the socket to take more.
  SslPtr tls;
  bool handshaking = false;
  bool tls_checked = false;
  bool tls_wants_write = false;
  std::string client;       // who is at the other end, as the log names the session
  SteadyClock::time_point hello_deadline{};
  SteadyClock::time_point linger_until{};
  uint32_t interest = 0;  // the epoll events registered now

  size_t pending_output() const { return out.size() - out_off; }

  bool HasLine() {
    if (line_end != std::string::npos) return true;
    if (scan_from < in_off) scan_from = in_off;
    if (scan_from < in.size()) {
      const void* nl = std::memchr(in.data() + scan_from, '\n', in.size() - scan_from);
      if (nl != nullptr) {
        line_end = static_cast<size_t>(static_cast<const char*>(nl) - in.data());
        return true;
      }
      scan_from = in.size();
    }
    return false;
  }
  size_t partial_line_length() const { return in.size() - in_off; }

  void ConsumeLine() {
    in_off = line_end + 1;
    scan_from = in_off;
    line_end = std::string::npos;
    if (in_off == in.size()) {
      in.clear();
      in_off = scan_from = 0;
    } else if (in_off >= (size_t{1} << 20) && in_off * 2 >= in.size()) {
      in.erase(0, in_off);
      scan_from -= in_off;
      in_off = 0;
    }
  }
  void DropInput() {
    in.clear();
    in.shrink_to_fit();
    in_off = scan_from = 0;
    line_end = std::string::npos;
  }
};

}  // namespace

class SocketServer::Impl {
 public:
  Impl(LineHandler& handler, SocketServerOptions options)
      : handler_(handler), options_(std::move(options)) {}
  ~Impl() { Shutdown(nullptr); }

  Status Start();
  Status Run();
  void RequestStop() {
    stop_requested_.store(true);
    if (stop_fd_ >= 0) {
      const uint64_t one = 1;
      // A failed write only means the counter is already set.
      [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    }
  }

  const std::string& socket_path() const { return options_.socket_path; }
  int tcp_port() const { return tcp_port_; }
  const std::string& tls_fingerprint() const { return tls_fingerprint_; }
  size_t connection_count() const { return connections_.size(); }
  bool in_worker() const { return in_worker_; }
  const std::string& worker_client() const { return worker_client_; }

 private:
  Status CheckExistingSocket();
  Status BindUnix();
  Status BindTcp();
  Status TakePassedSockets();
  void DescribeTcp();
  Status SetUpEvents();
  void AcceptAll(int listener, bool tcp);
  void PauseAccepting();
  void ResumeAccepting();
  // Closes the TCP connection that has waited longest for hello; false when none waits.
  bool EvictWaitingPeer();
  void ReopenSpare();
  size_t WaitingHello() const;
  // Logs text at most once a minute per kind (for conditions that repeat while they
  // last, or that a peer can provoke at will).
  void LogRarely(const char* kind, const std::string& text);
  void ReadFrom(Peer& c);
  // The next bytes of c's input: >0 bytes, 0 at its end, -1 with *err set (EAGAIN: none
  // now).
  ssize_t Receive(Peer& c, char* buf, size_t want, int* err);
  // Moves c's TLS handshake on; true once it has finished.
  bool AdvanceHandshake(Peer& c);
  // A peer that is not speaking TLS to the TLS port: one plain error, then closed.
  void RefusePlainPeer(Peer& c);
  // Closes c at once, without a word (a TLS session that never began).
  void DropPeer(Peer& c);
  void HandleOne(Peer& c);
  void Answer(Peer& c, std::string response);
  void Flush(Peer& c);
  void RejectOversizedLine(Peer& c);
  void RejectBeforeHello(Peer& c, const std::string& why);
  // Closes finished connections and sets each one's epoll interest; true when some
  // connection has a request ready to be handled.
  bool Sweep(SteadyClock::time_point now, std::optional<SteadyClock::time_point>* wake);
  void UpdateInterest(Peer& c);
  void CloseConnection(uint64_t token);
  void Shutdown(const char* reason);
  bool Watch(int fd, uint64_t token, uint32_t events);
  // Sessions: forks a worker for each connection marked handoff; false in the worker.
  bool HandOffMarked();
  // In a new worker: keeps only the connection token and events of its own.
  void BecomeWorker(uint64_t token);
  // In a child: closes everything of the listener but the connection keep (0: none).
  void ShedListener(uint64_t keep);
  // In a new worker: its own events and signals, the listener's gone.
  void PrepareWorker();
  // In a worker holding its one connection c: c watched, the process named.
  void StartSession(Peer& c);
  // Forks spare workers up to options_.spare_workers; false in a spare that was then
  // handed its connection (it is a worker now).
  bool RefillSpares();
  // In a spare: waits for the listener's connection; _exit when the listener goes.
  void AwaitConnection(int control);
  // Hands c to a spare; false when no spare could take it.
  bool HandToSpare(Peer& c);
  // Answers the session limit's error and closes the connection.
  void RefuseOverLimit(Peer& c);
  // Reaps the workers that ended, logging the ones that did not end well.
  void ReapWorkers();
  void StopWorkers();
  void LogWorkerEnd(pid_t pid, int status);

  LineHandler& handler_;
  SocketServerOptions options_;
  std::unique_ptr<TlsContext> tls_;  // set when TCP speaks TLS
  std::string tls_fingerprint_;
  int unix_fd_ = -1;
  int tcp_fd_ = -1;
  int epoll_fd_ = -1;
  int signal_fd_ = -1;
  int stop_fd_ = -1;
  int tcp_port_ = 0;
  std::string tcp_name_;
  bool bound_file_ = false;  // the socket file at the path is ours
  dev_t bound_dev_ = 0;
  ino_t bound_ino_ = 0;
  int spare_fd_ = -1;          // the descriptor kept in reserve
  std::map<std::string, SteadyClock::time_point> rare_logs_;
  bool accept_paused_ = false;
  SteadyClock::time_point accept_resume_{};
  bool shut_down_ = false;
  std::atomic<bool> stop_requested_{false};
  std::string stop_reason_;
  uint64_t next_token_ = kFirstConnectionToken;
  std::map<uint64_t, std::unique_ptr<Peer>> connections_;
  std::map<pid_t, std::string> workers_;  // live workers and the clients they serve
  struct Spare {
    pid_t pid;
    int control;  // SOCK_SEQPACKET to the spare: one message hands it its connection
  };
  std::vector<Spare> spares_;  // forked ahead, waiting for a connection
  SteadyClock::time_point refill_at_{};  // spares are not forked again before then
  bool in_worker_ = false;
  uint64_t worker_token_ = 0;
  std::string worker_client_;
};

static_assert(std::atomic<bool>::is_always_lock_free, "RequestStop must be signal-safe");

bool SocketServer::Impl::Watch(int fd, uint64_t token, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

Status SocketServer::Impl::CheckExistingSocket() {
  const std::string& path = options_.socket_path;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status::Ok();
    return Status::Error(errno, "stat " + path);
  }
  if (!S_ISSOCK(st.st_mode)) {
    return Status::Error(EEXIST, path + " exists and is not a socket; not replacing it");
  }
  sockaddr_un addr;
  SetUnixAddress(path, &addr);
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return Status::Error(errno, "socket");
  const int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int err = rc == 0 ? 0 : errno;
  ::close(probe);
  // EAGAIN: a live server whose backlog is full.
  if (rc == 0 || err == EAGAIN || err == EINPROGRESS) {
    return Status::Error(EADDRINUSE, "a server already answers at " + path);
  }
  if (err != ECONNREFUSED) return Status::Error(err, "probe " + path);
  // Nobody listens: a socket file left behind by a server that ended without cleaning up.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Status::Error(errno, "remove stale socket " + path);
  }
  ServerLog("replaced the stale socket file " + path);
  return Status::Ok();
}

Status SocketServer::Impl::BindUnix() {
  const std::string& path = options_.socket_path;
  sockaddr_un addr;
  if (!SetUnixAddress(path, &addr)) {
    return Status::Error(ENAMETOOLONG, "socket path is empty or longer than " +
                                           std::to_string(sizeof(addr.sun_path) - 1) +
                                           " bytes: " + path);
  }
  Status existing = CheckExistingSocket();
  if (!existing.ok()) return existing;
  unix_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (unix_fd_ < 0) return Status::Error(errno, "socket");
  // The file is created with mode 0600 from the start: no window in which others could
  // connect.
  const mode_t old_mask = ::umask(0177);
  const int rc = ::bind(unix_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::umask(old_mask);
  if (rc != 0) {
    CloseFd(unix_fd_);
    if (err == EADDRINUSE) {
      return Status::Error(err, "a server already answers at " + path);
    }
    return Status::Error(err, "bind " + path);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    bound_file_ = true;
    bound_dev_ = st.st_dev;
    bound_ino_ = st.st_ino;
  }
  if (::listen(unix_fd_, SOMAXCONN) != 0) return Status::Error(errno, "listen " + path);
  return Status::Ok();
}

Status SocketServer::Impl::BindTcp() {
  std::string host, port;
  if (!SplitHostPort(options_.listen, &host, &port)) {
    return Status::Error(EINVAL, "--listen wants HOST:PORT, got '" + options_.listen + "'");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0) {
    return Status::Error(0, "resolve " + options_.listen + ": " + ::gai_strerror(gai));
  }
  if (!tls_ && !options_.plain_tcp_anywhere) {
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      if (!IsLoopback(ai->ai_addr)) {
        ::freeaddrinfo(found);
        return Status::Error(0, PlainTcpRefusal(options_.listen));
      }
    }
  }
  int last_err = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last_err = errno;
      ::close(fd);
      continue;
    }
    tcp_fd_ = fd;
    break;
  }
  ::freeaddrinfo(found);
  if (tcp_fd_ < 0) return Status::Error(last_err, "listen on " + options_.listen);
  DescribeTcp();
  return Status::Ok();
}

// The sd_listen_fds protocol: descriptors 3 .. 3+LISTEN_FDS-1, for the process LISTEN_PID.
Status SocketServer::Impl::TakePassedSockets() {
  constexpr int kFirstPassedFd = 3;
  const char* count_text = std::getenv("LISTEN_FDS");
  char* end = nullptr;
  errno = 0;
  const long count = count_text != nullptr ? std::strtol(count_text, &end, 10) : 0;
  const bool count_ok = count_text != nullptr && errno == 0 && end != count_text && *end == '\0' &&
                        count >= 1 && count <= 64;
  // Not for the processes this one may start.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!count_ok) return Status::Error(EINVAL, "LISTEN_FDS is not a count of passed sockets");
  for (int fd = kFirstPassedFd; fd < kFirstPassedFd + count; ++fd) {
    int accepting = 0, type = 0;
    socklen_t len = sizeof accepting;
    const bool listening =
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting != 0;
    len = sizeof type;
    const bool stream = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
                        type == SOCK_STREAM;
    sockaddr_storage addr{};
    socklen_t addr_len = sizeof addr;
    if (!listening || !stream ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) {
      return Status::Error(EINVAL, "passed descriptor " + std::to_string(fd) +
                                       " is not a listening stream socket");
    }
    int* slot = nullptr;
    if (addr.ss_family == AF_UNIX) {
      slot = &unix_fd_;
    } else if (addr.ss_family == AF_INET || addr.ss_family == AF_INET6) {
      if (!options_.passed_tcp_allowed) {
        return Status::Error(EINVAL, "a TCP socket was passed, but there is no --token-file");
      }
      if (!tls_ && !options_.plain_tcp_anywhere &&
          !IsLoopback(reinterpret_cast<const sockaddr*>(&addr))) {
        return Status::Error(0, PlainTcpRefusal("the passed socket"));
      }
      slot = &tcp_fd_;
    } else {
      return Status::Error(EINVAL, "passed descriptor " + std::to_string(fd) +
                                       " is neither a Unix nor a TCP socket");
    }
    if (*slot >= 0) {
      return Status::Error(EINVAL, "more than one passed socket of the same kind");
    }
    // The loop accepts until the socket has nobody waiting: it must not block.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      return Status::Error(errno, "passed descriptor " + std::to_string(fd));
    }
    *slot = fd;
    if (addr.ss_family == AF_UNIX) {
      const auto* un = reinterpret_cast<const sockaddr_un*>(&addr);
      const size_t path_len = addr_len > offsetof(sockaddr_un, sun_path)
                                  ? addr_len - offsetof(sockaddr_un, sun_path) : 0;
      std::string path(un->sun_path, strnlen(un->sun_path, path_len));
      options_.socket_path = path.empty() ? "(an unnamed socket)" : path;
    }
  }
  if (unix_fd_ < 0) return Status::Error(EINVAL, "no Unix socket among the passed sockets");
  if (tcp_fd_ >= 0) DescribeTcp();
  return Status::Ok();
}

void SocketServer::Impl::DescribeTcp() {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(tcp_fd_, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (bound.ss_family == AF_INET) {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&bound);
      tcp_port_ = ntohs(in4->sin_port);
      ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
      tcp_name_ = std::string(text) + ":" + std::to_string(tcp_port_);
    } else if (bound.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&bound);
      tcp_port_ = ntohs(in6->sin6_port);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      tcp_name_ = "[" + std::string(text) + "]:" + std::to_string(tcp_port_);
    }
  }
}

Status SocketServer::Impl::SetUpEvents() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return Status::Error(errno, "epoll_create1");
  stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd_ < 0) return Status::Error(errno, "eventfd");
  if (!Watch(stop_fd_, kStopToken, EPOLLIN)) return Status::Error(errno, "epoll_ctl");
  if (options_.handle_signals || options_.sessions) {
    sigset_t set;
    sigemptyset(&set);
    if (options_.handle_signals) {
      sigaddset(&set, SIGTERM);
      sigaddset(&set, SIGINT);
    }
    // A worker's end is read here too, so the listener reaps it between two turns.
    if (options_.sessions) sigaddset(&set, SIGCHLD);
    // Blocked so they arrive only through the signalfd, between two requests.
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
      return Status::Error(errno, "block SIGTERM/SIGINT/SIGCHLD");
    }
    signal_fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd_ < 0) return Status::Error(errno, "signalfd");
    if (!Watch(signal_fd_, kSignalToken, EPOLLIN)) return Status::Error(errno, "epoll_ctl");
    // Writes to vanished peers fail with EPIPE instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);
  }
  // A worker has no listener of its own.
  if (unix_fd_ >= 0 && !Watch(unix_fd_, kUnixListenerToken, EPOLLIN)) {
    return Status::Error(errno, "epoll_ctl");
  }
  if (tcp_fd_ >= 0 && !Watch(tcp_fd_, kTcpListenerToken, EPOLLIN)) {
    return Status::Error(errno, "epoll_ctl");
  }
  return Status::Ok();
}

Status SocketServer::Impl::Start() {
  const bool passed = options_.use_passed_sockets && ServiceManagerPassedSockets();
  Status s;
  if (!options_.tls_cert_file.empty() || !options_.tls_key_file.empty()) {
    if (options_.tls_cert_file.empty() || options_.tls_key_file.empty()) {
      return Status::Error(EINVAL, "TLS needs both a certificate and its key");
    }
    Result<std::unique_ptr<TlsContext>> loaded =
        TlsContext::Load(options_.tls_cert_file, options_.tls_key_file);
    if (!loaded.ok()) return loaded.status();
    tls_ = std::move(loaded.value());
    tls_fingerprint_ = tls_->fingerprint();
    if (tls_->key_widely_readable()) {
      ServerLog("warning: the TLS key " + options_.tls_key_file +
                " can be read by other users; make it private (chmod 600)");
    }
    // OpenSSL writes with write(2): a vanished peer must fail the write, not end the
    // process.
    ::signal(SIGPIPE, SIG_IGN);
  }
  if (passed) {
    s = TakePassedSockets();
  } else {
    s = BindUnix();
    if (s.ok() && !options_.listen.empty()) s = BindTcp();
  }
  if (s.ok()) s = SetUpEvents();
  if (s.ok()) ReopenSpare();
  if (!s.ok()) {
    Shutdown(nullptr);
    return s;
  }
  std::string where = "listening on " + options_.socket_path;
  if (tcp_fd_ >= 0) where += " and tcp " + tcp_name_;
  if (tcp_fd_ >= 0 && tls_) where += " (TLS, certificate SHA-256 " + tls_fingerprint_ + ")";
  if (passed) where += " (sockets passed by the service manager)";
  ServerLog(where);
  return Status::Ok();
}

void SocketServer::Impl::PauseAccepting() {
  if (accept_paused_) return;
  accept_paused_ = true;
  accept_resume_ = SteadyClock::now() + kAcceptPause;
  for (int fd : {unix_fd_, tcp_fd_}) {
    if (fd >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  }
}

void SocketServer::Impl::ResumeAccepting() {
  if (!accept_paused_) return;
  accept_paused_ = false;
  if (unix_fd_ >= 0) Watch(unix_fd_, kUnixListenerToken, EPOLLIN);
  if (tcp_fd_ >= 0) Watch(tcp_fd_, kTcpListenerToken, EPOLLIN);
}

void SocketServer::Impl::ReopenSpare() {
  if (spare_fd_ < 0) spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

size_t SocketServer::Impl::WaitingHello() const {
  size_t n = 0;
  for (const auto& [token, c] : connections_) {
    if (!c->greeted && !c->closing) ++n;
  }
  return n;
}

void SocketServer::Impl::LogRarely(const char* kind, const std::string& text) {
  const auto now = SteadyClock::now();
  auto [it, first] = rare_logs_.emplace(kind, now);
  if (!first && now - it->second < std::chrono::minutes(1)) return;
  it->second = now;
  ServerLog(text);
}

bool SocketServer::Impl::EvictWaitingPeer() {
  Peer* oldest = nullptr;
  for (auto& [token, c] : connections_) {
    if (!c->greeted && (oldest == nullptr || c->hello_deadline < oldest->hello_deadline)) {
      oldest = c.get();
    }
  }
  if (oldest == nullptr) return false;
  LogRarely("evict",
            "out of descriptors: closed a TCP connection that had not sent hello, to serve a "
            "local client");
  CloseConnection(oldest->token);  // its descriptor goes back to the reserve
  return true;
}

void SocketServer::Impl::AcceptAll(int listener, bool tcp) {
  bool on_spare = false;  // the last descriptor freed was the reserve
  for (;;) {
    sockaddr_storage peer_addr{};
    socklen_t peer_len = sizeof peer_addr;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer_addr), &peer_len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if ((err == EMFILE || err == ENFILE) && !on_spare) {
        if (spare_fd_ >= 0) {
          CloseFd(spare_fd_);
          on_spare = true;
          continue;
        }
        // A local client goes before a TCP peer that has not even greeted.
        if (!tcp && EvictWaitingPeer()) continue;
      }
      LogRarely("accept",
                "accept failed: " + ErrnoText(err) + "; new connections wait a moment");
      PauseAccepting();
      return;
    }
    if (on_spare) {
      on_spare = false;
      if (tcp) {
        // Accepted only to be closed: the backlog does not fill with clients nobody serves.
        ::close(fd);
        ReopenSpare();
        LogRarely("shed", "out of descriptors: refusing TCP connections");
        continue;
      }
      // A local client took the reserve's place; the reserve comes back at once when a
      // TCP peer that has not greeted can make room, else when a descriptor frees.
      ReopenSpare();
      if (spare_fd_ < 0 && EvictWaitingPeer()) ReopenSpare();
    }
    if (tcp && WaitingHello() >= options_.max_waiting_hello) {
      LogRarely("cap", "too many TCP connections waiting for hello (" +
                std::to_string(options_.max_waiting_hello) + "); refusing new ones");
      ::close(fd);
      continue;
    }
    std::string client;
    if (!tcp) {
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
          cred.uid != ::geteuid()) {
        ServerLog("refused a connection from user id " + std::to_string(cred.uid) +
                  " (the server serves only its own user)");
        ::close(fd);
        continue;
      }
      client = "local pid " + std::to_string(cred.pid) + " uid " + std::to_string(cred.uid);
    } else {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      char text[INET6_ADDRSTRLEN] = "?";
      int port = 0;
      if (peer_addr.ss_family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&peer_addr);
        ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
        port = ntohs(in4->sin_port);
        client = "tcp " + std::string(text) + ":" + std::to_string(port);
      } else if (peer_addr.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer_addr);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
        client = "tcp [" + std::string(text) + "]:" + std::to_string(port);
      } else {
        client = "tcp ?";
      }
    }
    auto c = std::make_unique<Peer>();
    c->fd = fd;
    c->tcp = tcp;
    c->greeted = !tcp;
    if (tcp) c->hello_deadline = SteadyClock::now() + options_.hello_timeout;
    c->token = next_token_++;
    c->client = std::move(client);
    c->handoff = options_.sessions && !tcp;
    c->interest = EPOLLIN;
    if (tcp && tls_) {
      c->tls = tls_->NewSession(fd);
      if (!c->tls) {
        LogRarely("tls-new", "cannot make a TLS session for " + c->client);
        ::close(fd);
        continue;
      }
      c->handshaking = true;
    }
    if (!Watch(fd, c->token, EPOLLIN)) {
      ServerLog("epoll_ctl failed: " + ErrnoText(errno));
      ::close(fd);
      continue;
    }
    c->handler_id = handler_.OpenConnection(tcp);
    connections_.emplace(c->token, std::move(c));
  }
}

ssize_t SocketServer::Impl::Receive(Peer& c, char* buf, size_t want, int* err) {
  // A closing connection's input is dropped unread: its bytes need no decrypting.
  if (!c.tls || c.closing) {
    const ssize_t n = ::recv(c.fd, buf, want, 0);
    if (n < 0) *err = errno;
    return n;
  }
  std::string why;
  const TlsStep step = TlsContext::Read(c.tls.get(), buf, want, &why);
  switch (step.io) {
    case TlsIo::kDone:
      return static_cast<ssize_t>(step.bytes);
    case TlsIo::kWantWrite:
      c.tls_wants_write = true;
      *err = EAGAIN;
      return -1;
    case TlsIo::kWantRead:
      *err = EAGAIN;
      return -1;
    case TlsIo::kClosed:
      return 0;
    case TlsIo::kFailed:
      break;
  }
  LogRarely("tls-read", "TLS session of " + c.client + " broke: " + why);
  *err = ECONNRESET;
  return -1;
}

bool SocketServer::Impl::AdvanceHandshake(Peer& c) {
  if (!c.tls_checked) {
    unsigned char first = 0;
    const ssize_t n = ::recv(c.fd, &first, 1, MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    if (n <= 0) {
      DropPeer(c);
      return false;
    }
    if (first != kTlsHandshakeRecord) {
      RefusePlainPeer(c);
      return false;
    }
    c.tls_checked = true;
  }
  std::string why;
  const TlsStep step = TlsContext::Handshake(c.tls.get(), &why);
  switch (step.io) {
    case TlsIo::kDone:
      c.handshaking = false;
      return true;
    case TlsIo::kWantWrite:
      c.tls_wants_write = true;
      return false;
    case TlsIo::kWantRead:
      return false;
    case TlsIo::kClosed:
    case TlsIo::kFailed:
      break;
  }
  LogRarely("tls", "TLS handshake with " + c.client + " failed: " + why);
  DropPeer(c);
  return false;
}

void SocketServer::Impl::RefusePlainPeer(Peer& c) {
  LogRarely("tls-plain", "a client that does not speak TLS connected (" + c.client + "); refused");
  c.tls.reset();
  c.handshaking = false;
  c.DropInput();
  Answer(c, TransportErrorLine(-32600, "This port speaks TLS: connect with TLS, verifying the "
                                       "server by a CA file or by its certificate's SHA-256 "
                                       "pin"));
  c.closing = true;
}

void SocketServer::Impl::DropPeer(Peer& c) {
  c.DropInput();
  c.closing = true;
  c.read_eof = true;
  c.write_dead = true;
}

void SocketServer::Impl::ReadFrom(Peer& c) {
  if (c.tls && c.handshaking && !c.closing && !AdvanceHandshake(c)) return;
  char chunk[kReadChunk];
  size_t budget = kReadBudget;
  while (!c.read_eof && budget > 0) {
    // A connection with a request waiting is not read further: the kernel's buffer holds
    // the rest, and memory stays bounded by one line.
    if (!c.closing && c.HasLine()) return;
    // Before hello, no more is taken in than the limit allows (and one byte to tell).
    size_t want = sizeof chunk;
    if (!c.greeted && !c.closing) {
      want = std::min(want, options_.max_hello_bytes + 1 - std::min(options_.max_hello_bytes,
                                                                    c.in.size()));
    }
    int err = 0;
    const ssize_t n = Receive(c, chunk, want, &err);
    if (n > 0) {
      budget -= std::min(budget, static_cast<size_t>(n));
      if (c.closing) continue;  // draining a connection that is being closed
      c.in.append(chunk, static_cast<size_t>(n));
      if (!c.greeted && !c.HasLine() && c.in.size() > options_.max_hello_bytes) {
        RejectBeforeHello(c, "first request line longer than " +
                                 std::to_string(options_.max_hello_bytes) + " bytes");
        continue;
      }
      if (!c.HasLine() && c.partial_line_length() > options_.max_line_bytes) {
        RejectOversizedLine(c);
        continue;
      }
      // A TLS read gives at most one record: short says nothing of what is left.
      if (!c.tls && static_cast<size_t>(n) < want) return;  // drained for now
      continue;
    }
    if (n == 0) {
      c.read_eof = true;
      return;
    }
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    // Reset by the peer: nothing more will come, and answers cannot be delivered.
    c.read_eof = true;
    c.write_dead = true;
    return;
  }
}

void SocketServer::Impl::RejectBeforeHello(Peer& c, const std::string& why) {
  if (c.tls && c.handshaking) {
    // Nothing can be said to a peer without a session.
    LogRarely("tls", "TLS handshake with " + c.client + " closed unfinished: " + why);
    DropPeer(c);
    return;
  }
  LogRarely("hello", "TCP connection closed before hello: " + why);
  c.DropInput();
  Answer(c, TransportErrorLine(-32600, "The first request must be hello with the token"));
  c.closing = true;
}

void SocketServer::Impl::RejectOversizedLine(Peer& c) {
  ServerLog("connection " + std::to_string(c.handler_id) + ": request line longer than " +
            std::to_string(options_.max_line_bytes) + " bytes; closing it");
  c.DropInput();
  Answer(c, TransportErrorLine(-32600, "Request line longer than " +
                                           std::to_string(options_.max_line_bytes) +
                                           " bytes"));
  c.closing = true;
}

void SocketServer::Impl::HandleOne(Peer& c) {
  const size_t start = c.in_off;
  const size_t length = c.line_end - start;
  if (length > options_.max_line_bytes) {
    RejectOversizedLine(c);
    return;
  }
  const bool first_of_session = options_.sessions && !in_worker_ && !c.greeted;
  if (first_of_session) {
    if (workers_.size() >= options_.max_sessions) {
      RefuseOverLimit(c);
      return;
    }
    if (!handler_.GreetsAlone(std::string_view(c.in.data() + start, length))) {
      // The worker reads the line again from the buffer it inherits.
      c.handoff = true;
      return;
    }
  }
  bool close_after = false;
  std::string response;
  try {
    response = handler_.HandleLine(c.handler_id, std::string_view(c.in.data() + start, length),
                                   close_after);
  } catch (const std::exception& e) {
    ServerLog(std::string("internal error while handling a request: ") + e.what());
    response = TransportErrorLine(-32603, "Internal error");
  } catch (...) {
    ServerLog("internal error while handling a request");
    response = TransportErrorLine(-32603, "Internal error");
  }
  c.ConsumeLine();
  Answer(c, std::move(response));
  if (close_after) {
    c.closing = true;
  } else {
    c.greeted = true;  // the handler keeps a connection after its first line only on hello
    if (first_of_session) c.handoff = true;
  }
}

void SocketServer::Impl::Answer(Peer& c, std::string response) {
  // An empty answer is no line at all (a notification).
  if (c.write_dead || response.empty()) return;
  if (c.pending_output() == 0) {
    c.out = std::move(response);
    c.out_off = 0;
  } else {
    c.out += response;
  }
  c.out += '\n';
  Flush(c);
}

void SocketServer::Impl::Flush(Peer& c) {
  while (c.tls && !c.write_dead && c.out_off < c.out.size()) {
    if (c.handshaking) return;  // never: answers begin after the handshake
    std::string why;
    const TlsStep step = TlsContext::Write(c.tls.get(), c.out.data() + c.out_off,
                                           c.out.size() - c.out_off, &why);
    if (step.io == TlsIo::kDone) {
      c.out_off += step.bytes;
      continue;
    }
    // Retried with the same bytes at the same place once the socket is ready again.
    if (step.io == TlsIo::kWantWrite || step.io == TlsIo::kWantRead) return;
    c.write_dead = true;
  }
  while (!c.tls && !c.write_dead && c.out_off < c.out.size()) {
    const ssize_t n =
        ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
    if (n > 0) {
      c.out_off += static_cast<size_t>(n);
      continue;
    }
    const int err = n < 0 ? errno : EPIPE;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    // The peer is gone: its remaining answers have nobody to read them.
    c.write_dead = true;
  }
  if (c.write_dead || c.out_off == c.out.size()) {
    if (c.out.capacity() > (size_t{1} << 20)) {
      std::string().swap(c.out);
    } else {
      c.out.clear();
    }
    c.out_off = 0;
  } else if (c.out_off >= (size_t{1} << 20)) {
    c.out.erase(0, c.out_off);
    c.out_off = 0;
  }
}

void SocketServer::Impl::UpdateInterest(Peer& c) {
  uint32_t want = 0;
  if (!c.read_eof) {
    if (c.closing) {
      if (c.write_shut) want |= EPOLLIN;
    } else if (c.pending_output() < options_.max_pending_output) {
      // Kept while a request waits for its turn: that turn is ready, so the loop does not
      // sleep on the level-triggered report, and ReadFrom leaves the kernel's buffer alone
      // until the line is handled. The interest set stays as it is from one request to
      // the next; it changes only when answers back up or the connection closes.
      want |= EPOLLIN;
    }
  }
  if (!c.write_dead && c.pending_output() > 0) want |= EPOLLOUT;
  if (c.tls && c.tls_wants_write && !c.closing) want |= EPOLLOUT;
  if (want == c.interest) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.token;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev) == 0) c.interest = want;
}

bool SocketServer::Impl::Sweep(SteadyClock::time_point now,
                               std::optional<SteadyClock::time_point>* wake) {
  bool ready = false;
  std::vector<uint64_t> finished;
  for (auto& [token, cp] : connections_) {
    Peer& c = *cp;
    const bool out_done = c.write_dead || c.pending_output() == 0;
    if (c.closing) {
      if (out_done && !c.write_shut) {
        // Tell the client there is nothing more, then drain what it still sends so that
        // closing does not reset the connection before it has read the last answer.
        if (c.tls && !c.write_dead) TlsContext::SendClose(c.tls.get());
        ::shutdown(c.fd, SHUT_WR);
        c.write_shut = true;
        c.linger_until = now + kLingerTime;
      }
      if (c.write_shut && (c.read_eof || now >= c.linger_until)) {
        finished.push_back(token);
        continue;
      }
      if (c.write_shut && (!*wake || c.linger_until < **wake)) *wake = c.linger_until;
    } else if (c.HasLine()) {
      if (c.write_dead || c.pending_output() < options_.max_pending_output) ready = true;
    } else if (c.tls && !c.handshaking && TlsContext::HasBuffered(c.tls.get())) {
      ready = true;  // decrypted input waits inside the session, not in the socket
    } else if (c.read_eof && out_done) {
      finished.push_back(token);
      continue;
    } else if (!c.greeted) {
      if (now >= c.hello_deadline) {
        RejectBeforeHello(c, "no hello within " +
                                 std::to_string(options_.hello_timeout.count()) + " ms");
        *wake = now;  // its closing steps start at the next turn
      } else if (!*wake || c.hello_deadline < **wake) {
        *wake = c.hello_deadline;
      }
    }
    UpdateInterest(c);
  }
  for (uint64_t token : finished) CloseConnection(token);
  return ready;
}

void SocketServer::Impl::CloseConnection(uint64_t token) {
  auto it = connections_.find(token);
  if (it == connections_.end()) return;
  std::unique_ptr<Peer> c = std::move(it->second);
  connections_.erase(it);
  CloseFd(c->fd);
  handler_.CloseConnection(c->handler_id);
  if (in_worker_) {
    if (token == worker_token_) stop_requested_.store(true);
    return;
  }
  ReopenSpare();
  ResumeAccepting();
}

Status SocketServer::Impl::Run() {
  if (epoll_fd_ < 0) return Status::Error(EINVAL, "the server was not started");
  std::vector<epoll_event> events(64);
  Status result;
  while (!stop_requested_.load()) {
    const auto now = SteadyClock::now();
    if (accept_paused_ && now >= accept_resume_) ResumeAccepting();
    std::optional<SteadyClock::time_point> wake;
    if (accept_paused_) wake = accept_resume_;
    if (options_.sessions && !in_worker_ && spares_.size() < options_.spare_workers) {
      if (now >= refill_at_) {
        if (!RefillSpares()) continue;  // a spare that was handed its connection
      } else {
        wake = wake ? std::min(*wake, refill_at_) : refill_at_;
      }
    }
    const bool ready = Sweep(now, &wake);
    if (stop_requested_.load()) break;  // a worker whose connection ended
    if (!ready && options_.idle) {
      if (auto again = options_.idle()) {
        const auto at = now + *again;
        if (!wake || at < *wake) wake = at;
      }
    }
    int timeout = -1;
    if (ready) {
      timeout = 0;
    } else if (wake) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(*wake - now).count() + 1;
      timeout = static_cast<int>(std::max<int64_t>(0, ms));
    }
    const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                               timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Status::Error(errno, "epoll_wait");
      ServerLog("stopping: " + result.ToString());
      break;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t token = events[i].data.u64;
      const uint32_t ev = events[i].events;
      if (token == kUnixListenerToken) {
        AcceptAll(unix_fd_, false);
      } else if (token == kTcpListenerToken) {
        AcceptAll(tcp_fd_, true);
      } else if (token == kSignalToken) {
        signalfd_siginfo info;
        bool child_ended = false;
        while (::read(signal_fd_, &info, sizeof info) == sizeof info) {
          if (info.ssi_signo == SIGCHLD) {
            child_ended = true;
            continue;
          }
          stop_reason_ = info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
          stop_requested_.store(true);
        }
        if (child_ended) ReapWorkers();
      } else if (token == kStopToken) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(stop_fd_, &count, sizeof count);
      } else {
        auto it = connections_.find(token);
        if (it == connections_.end()) continue;
        Peer& c = *it->second;
        if (c.tls) {
          // A TLS step may wait for the other direction (a handshake's flight, a read
          // that must write): every event moves both on.
          c.tls_wants_write = false;
          ReadFrom(c);
          Flush(c);
          continue;
        }
        if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadFrom(c);
        // A hung-up peer makes the next send fail, which marks its answers undeliverable.
        if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) Flush(c);
      }
    }
    if (stop_requested_.load()) break;
    // One request per connection per turn, in connection order.
    for (auto& [token, cp] : connections_) {
      Peer& c = *cp;
      if (c.tls && !c.closing && !c.handoff && !c.handshaking && !c.HasLine() &&
          TlsContext::HasBuffered(c.tls.get())) {
        ReadFrom(c);
      }
      if (c.closing || c.handoff || !c.HasLine()) continue;
      if (!c.write_dead && c.pending_output() >= options_.max_pending_output) continue;
      HandleOne(c);
    }
    if (options_.sessions && !in_worker_ && !HandOffMarked()) continue;  // now a worker
  }
  if (in_worker_) {
    Shutdown(nullptr);
  } else {
    Shutdown(stop_reason_.empty() ? "stopped" : ("stopped by " + stop_reason_).c_str());
  }
  return result;
}

void SocketServer::Impl::RefuseOverLimit(Peer& c) {
  LogRarely("sessions", "session limit reached (" + std::to_string(options_.max_sessions) +
                            " at once); refusing new connections");
  c.DropInput();
  Answer(c, TransportErrorLine(-32000, "Too many sessions: the server serves at most " +
                                           std::to_string(options_.max_sessions) +
                                           " at once; try again later"));
  c.handoff = false;
  c.closing = true;
}

bool SocketServer::Impl::HandOffMarked() {
  std::vector<uint64_t> marked;
  for (auto& [token, c] : connections_) {
    if (c->handoff && !c->closing) marked.push_back(token);
  }
  for (uint64_t token : marked) {
    Peer& c = *connections_.at(token);
    c.handoff = false;
    if (workers_.size() >= options_.max_sessions) {
      RefuseOverLimit(c);
      continue;
    }
    // A fork of this process while the new worker starts would slow both down (every page
    // it touches is faulted again): spares are forked again once the loop is quiet.
    refill_at_ = SteadyClock::now() + kSpareRefillDelay;
    // A TLS session cannot travel to a spare: the worker is forked with it.
    if (!c.tls && HandToSpare(c)) {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
      CloseConnection(token);
      continue;
    }
    // What this process buffered for standard output must not be written twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int err = errno;
      LogRarely("fork", "cannot start a session for " + c.client + ": " + ErrnoText(err));
      c.DropInput();
      Answer(c, TransportErrorLine(-32000, "The server cannot start a session now"));
      c.closing = true;
      continue;
    }
    if (pid == 0) {
      BecomeWorker(token);
      return false;
    }
    workers_.emplace(pid, c.client);
    // The worker holds the connection's description too: it leaves this epoll set before
    // it is closed here, or its events would keep arriving.
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
    CloseConnection(token);
  }
  return true;
}

void SocketServer::Impl::ShedListener(uint64_t keep) {
  // Everything of the listener goes: its sockets (the socket file is not this process's
  // to remove), its events, its other connections, its workers and spares.
  CloseFd(unix_fd_);
  CloseFd(tcp_fd_);
  CloseFd(spare_fd_);
  CloseFd(epoll_fd_);
  CloseFd(signal_fd_);
  CloseFd(stop_fd_);
  tls_.reset();  // a session the worker keeps holds what it needs of the context
  for (Spare& spare : spares_) ::close(spare.control);
  spares_.clear();
  bound_file_ = false;
  accept_paused_ = false;
  workers_.clear();
  rare_logs_.clear();
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->first == keep) {
      ++it;
      continue;
    }
    CloseFd(it->second->fd);
    handler_.CloseConnection(it->second->handler_id);
    it = connections_.erase(it);
  }
}

void SocketServer::Impl::BecomeWorker(uint64_t token) {
  ShedListener(token);
  in_worker_ = true;
  worker_token_ = token;
  PrepareWorker();
  StartSession(*connections_.at(token));
}

void SocketServer::Impl::PrepareWorker() {
  // The worker starts no children of its own through the loop; SIGCHLD goes back to
  // its default, for whatever the session's calls run and wait for.
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  ::pthread_sigmask(SIG_UNBLOCK, &child, nullptr);
  const bool sessions = options_.sessions;
  options_.sessions = false;
  Status s = SetUpEvents();
  options_.sessions = sessions;
  if (!s.ok()) {
    ServerLog("a session worker cannot start: " + s.ToString());
    ::_exit(1);
  }
}

void SocketServer::Impl::StartSession(Peer& c) {
  worker_client_ = c.client;
  ::prctl(PR_SET_NAME, "qvole57-session", 0, 0, 0);
  if (!Watch(c.fd, c.token, c.interest)) {
    ServerLog("session of " + c.client + " cannot start: epoll_ctl: " + ErrnoText(errno));
    ::_exit(1);
  }
}

namespace {

// The message that hands a spare its connection (the descriptor travels beside it):
//   u8 tcp, u8 greeted, then three texts, each a u32 length (host order) and its bytes:
//   the client as the log names it, the input read and not yet handled, the output not
//   yet sent.
constexpr size_t kMaxHandOver = size_t{64} << 10;

void PutText(std::string& out, const std::string& text) {
  const uint32_t n = static_cast<uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out += text;
}

bool TakeText(const char*& p, const char* end, std::string* text) {
  uint32_t n = 0;
  if (static_cast<size_t>(end - p) < sizeof n) return false;
  std::memcpy(&n, p, sizeof n);
  p += sizeof n;
  if (static_cast<size_t>(end - p) < n) return false;
  text->assign(p, n);
  p += n;
  return true;
}

}  // namespace

bool SocketServer::Impl::HandToSpare(Peer& c) {
  while (!spares_.empty()) {
    const Spare spare = spares_.back();
    spares_.pop_back();
    std::string message;
    message += static_cast<char>(c.tcp ? 1 : 0);
    message += static_cast<char>(c.greeted ? 1 : 0);
    PutText(message, c.client);
    PutText(message, c.in.substr(c.in_off));
    PutText(message, c.out.substr(c.out_off));
    bool sent = false;
    if (message.size() <= kMaxHandOver) {
      iovec iov{message.data(), message.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cm), &c.fd, sizeof(int));
      ssize_t n;
      do {
        n = ::sendmsg(spare.control, &msg, MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      sent = n == static_cast<ssize_t>(message.size());
    }
    // Closed either way: a spare that got nothing reads the end and exits.
    ::close(spare.control);
    if (sent) {
      workers_.emplace(spare.pid, c.client);
      return true;
    }
    if (message.size() > kMaxHandOver) return false;
  }
  return false;
}

bool SocketServer::Impl::RefillSpares() {
  while (spares_.size() < options_.spare_workers) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      LogRarely("spare", "cannot prepare a session worker: " + ErrnoText(errno));
      return true;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      LogRarely("spare", "cannot prepare a session worker: " + ErrnoText(errno));
      ::close(pair[0]);
      ::close(pair[1]);
      return true;
    }
    if (pid == 0) {
      ::close(pair[0]);
      ShedListener(0);
      AwaitConnection(pair[1]);
      return false;
    }
    ::close(pair[1]);
    spares_.push_back({pid, pair[0]});
  }
  return true;
}

void SocketServer::Impl::AwaitConnection(int control) {
  ::prctl(PR_SET_NAME, "qvole57-spare", 0, 0, 0);
  // Everything but the connection is made while the spare waits.
  PrepareWorker();
  std::string message(kMaxHandOver, '\0');
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{message.data(), message.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = cbuf;
  msg.msg_controllen = sizeof cbuf;
  ssize_t n;
  do {
    n = ::recvmsg(control, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  int fd = -1;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS &&
        cm->cmsg_len == CMSG_LEN(sizeof(int))) {
      std::memcpy(&fd, CMSG_DATA(cm), sizeof(int));
    }
  }
  ::close(control);
  // The listener went (or gave up on this spare) without handing it anything.
  if (n <= 2 || fd < 0) ::_exit(0);
  auto c = std::make_unique<Peer>();
  const char* p = message.data() + 2;
  const char* end = message.data() + n;
  std::string pending_out;
  if (!TakeText(p, end, &c->client) || !TakeText(p, end, &c->in) ||
      !TakeText(p, end, &pending_out)) {
    ::_exit(1);
  }
  c->fd = fd;
  c->tcp = message[0] != 0;
  c->greeted = message[1] != 0;
  if (!c->greeted) c->hello_deadline = SteadyClock::now() + options_.hello_timeout;
  c->out = std::move(pending_out);
  c->token = next_token_++;
  c->interest = EPOLLIN;
  c->handler_id = handler_.OpenConnection(c->tcp && !c->greeted);
  in_worker_ = true;
  worker_token_ = c->token;
  Peer& peer = *c;
  connections_.emplace(c->token, std::move(c));
  StartSession(peer);
}

void SocketServer::Impl::LogWorkerEnd(pid_t pid, int status) {
  for (auto spare = spares_.begin(); spare != spares_.end(); ++spare) {
    if (spare->pid != pid) continue;
    ::close(spare->control);
    spares_.erase(spare);
    if (WIFSIGNALED(status)) {
      ServerLog("a spare session worker (pid " + std::to_string(pid) + ") ended by signal " +
                std::to_string(WTERMSIG(status)));
    }
    return;
  }
  auto it = workers_.find(pid);
  const std::string client = it == workers_.end() ? std::string("?") : it->second;
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::sigabbrev_np(sig);
    ServerLog("session of " + client + " (worker pid " + std::to_string(pid) +
              ") ended by signal " + std::to_string(sig) +
              (name != nullptr ? std::string(" (SIG") + name + ")" : std::string()));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    ServerLog("session of " + client + " (worker pid " + std::to_string(pid) +
              ") exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  if (it != workers_.end()) workers_.erase(it);
}

void SocketServer::Impl::ReapWorkers() {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) return;
    LogWorkerEnd(pid, status);
  }
}

void SocketServer::Impl::StopWorkers() {
  // A spare reads the end of its control socket and exits.
  for (const Spare& spare : spares_) {
    ::close(spare.control);
    workers_.emplace(spare.pid, "(none yet)");
  }
  spares_.clear();
  for (const auto& [pid, client] : workers_) ::kill(pid, SIGTERM);
  // Each ends its session as its connection's end would (the company closed, the log
  // checkpointed) once the call it runs returns; one still in its call at the deadline is
  // killed. SIGCHLD reaches the signalfd (blocked with sessions), which wakes the wait.
  const auto deadline = SteadyClock::now() + options_.stop_timeout;
  bool killed = false;
  while (!workers_.empty()) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, killed || signal_fd_ < 0 ? 0 : WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) {
      workers_.clear();
      return;
    }
    if (pid > 0) {
      LogWorkerEnd(pid, status);
      continue;
    }
    const auto now = SteadyClock::now();
    if (now < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      pollfd pfd{signal_fd_, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
      signalfd_siginfo info;
      while (::read(signal_fd_, &info, sizeof info) == sizeof info) {
      }
      continue;
    }
    for (const auto& [worker, client] : workers_) {
      ServerLog("session of " + client + " (worker pid " + std::to_string(worker) +
                ") still running " + std::to_string(options_.stop_timeout.count()) +
                " ms after the stop; killed");
      ::kill(worker, SIGKILL);
    }
    killed = true;
  }
}

void SocketServer::Impl::Shutdown(const char* reason) {
  if (shut_down_) return;
  shut_down_ = true;
  // Answers already made are offered once more without waiting; then every connection's
  // objects are released through the handler.
  while (!connections_.empty()) {
    Peer& c = *connections_.begin()->second;
    Flush(c);
    CloseConnection(c.token);
  }
  CloseFd(unix_fd_);
  CloseFd(tcp_fd_);
  CloseFd(spare_fd_);
  StopWorkers();
  CloseFd(signal_fd_);
  CloseFd(stop_fd_);
  CloseFd(epoll_fd_);
  if (bound_file_) {
    struct stat st;
    // Only the file this server bound: a newer server's socket at the same path stays.
    if (::lstat(options_.socket_path.c_str(), &st) == 0 && st.st_dev == bound_dev_ &&
        st.st_ino == bound_ino_) {
      ::unlink(options_.socket_path.c_str());
    }
    bound_file_ = false;
  }
  if (reason != nullptr) ServerLog(reason);
}

SocketServer::SocketServer(LineHandler& handler, SocketServerOptions options)
    : impl_(std::make_unique<Impl>(handler, std::move(options))) {}
SocketServer::~SocketServer() = default;
Status SocketServer::Start() { return impl_->Start(); }
Status SocketServer::Run() { return impl_->Run(); }
void SocketServer::RequestStop() { impl_->RequestStop(); }
const std::string& SocketServer::socket_path() const { return impl_->socket_path(); }
int SocketServer::tcp_port() const { return impl_->tcp_port(); }
const std::string& SocketServer::tls_fingerprint() const { return impl_->tls_fingerprint(); }
size_t SocketServer::connection_count() const { return impl_->connection_count(); }
bool SocketServer::in_worker() const { return impl_->in_worker(); }
const std::string& SocketServer::worker_client() const { return impl_->worker_client(); }

}  // namespace qv
