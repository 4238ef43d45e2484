// SocketServer: the transport of `qvole57 serve`. It owns the listening sockets and the
// connections, cuts the byte streams into lines and hands every complete line to a
// LineHandler, one at a time over all connections, writing each answer back followed by
// "\n".
//
// Guarantees:
// - The Unix socket is created with mode 0600 (the umask is narrowed around bind, so the
//   file never exists with wider permissions). Start refuses when a live server answers
//   at the path, refuses a path that exists and is not a socket, and replaces a stale
//   socket file (one nobody listens on). Stop removes the file, but only while it is still
//   the one this server bound.
// - Unix peers must run under the server's user (checked with SO_PEERCRED, beside the
//   file mode). TCP connections are opened with hello_required; TCP needs a token, which
//   the handler checks and which the server never logs.
// - Lines are framed by "\n" and may be up to max_line_bytes long (64 MiB by default,
//   "\n" not counted). A longer line gets a JSON-RPC error and its connection is closed
//   after the error is written; other connections are not affected.
// - Answers on one connection are written in the order of its requests. A partial write
//   is buffered and finished when the socket can take more; the loop never blocks on a
//   slow client. A connection whose unsent answers pass kMaxPendingOutput is not read
//   from, and its requests wait, until the client drains them.
// - Requests fully written by a client that then closes its end are still handled (their
//   effects are kept even though nobody reads the answers); a final line without "\n" is
//   not a request and is dropped.
// - Before hello. A TCP connection counts as waiting for hello until its first line has
//   been answered without the handler closing it (the handler closes any other). While
//   it waits: at most max_hello_bytes of it are buffered (counted as bytes arrive; more
//   without a "\n" gets an error and the connection is closed), it is closed after
//   hello_timeout, and at most max_waiting_hello such connections are kept (a further
//   one is closed as soon as it is accepted).
// - Descriptors. One descriptor is kept in reserve. When accepting fails for want of
//   descriptors, a Unix client is served anyway: the TCP connection that has waited
//   longest for hello is closed to make room, else the reserve is used. A TCP client is
//   then accepted on the reserve and closed at once, so the backlog never fills with
//   connections nobody will serve. Only when nothing can be freed does accepting pause
//   (one second at a time); the log says so once a minute at most.
// - Fair turns: each turn of the loop handles at most one line per connection, so a
//   client that pipelines many requests cannot starve the others.
// - Socket activation (use_passed_sockets): when a service manager passed listening
//   sockets (the sd_listen_fds protocol: LISTEN_PID is this process, LISTEN_FDS counts
//   descriptors from 3), they are served instead of binding: one Unix stream socket
//   (required) and at most one TCP one (only with passed_tcp_allowed, i.e. a token). The
//   variables are removed from the environment; the socket file belongs to the manager
//   and is never probed, replaced or removed.
// - TLS (tls_cert_file and tls_key_file; tls_context.h). Every TCP connection then speaks
//   TLS: the handshake is made by the listener, inside the before-hello limits (the same
//   deadline, counted among the connections waiting for hello), and the hello travels
//   inside TLS. A handshake that fails or stalls is closed (a line in the log, at most
//   once a minute, naming the client and OpenSSL's reason; nothing of the session), and
//   a peer whose first byte is not a TLS record gets one plain JSON-RPC error saying the
//   port speaks TLS, and is closed. With sessions, a TLS connection is handed to a worker
//   forked for it after its hello (never to a spare: a TLS session lives in the memory of
//   the process that made it and cannot travel over a socket); the listener then frees
//   its copy of the session without writing to the connection (docs/security.md).
// - Plain TCP is served only on loopback addresses unless plain_tcp_anywhere: Start
//   refuses another address, bound or passed, when there is no TLS.
// - SIGTERM and SIGINT (when handle_signals) and RequestStop end Run cleanly: every
//   connection is closed through the handler (its objects released), the listeners closed
//   and the socket file removed. One log line on standard error for start, stop and each
//   error.
// - Sessions (options.sessions; docs/sessions.md). The process that Start and Run began
//   in is the listener: it accepts, keeps the before-hello limits above, and hands every
//   connection that may be served to a worker process of its own, forked from it: a Unix
//   connection as soon as it is accepted, a TCP one once its hello has been answered (or,
//   for a first line the handler cannot answer alone, LineHandler::GreetsAlone, with that
//   line still unread). Workers are forked ahead (spare_workers of them wait, each on a
//   SOCK_SEQPACKET socket of its own, for one message carrying the connection's
//   descriptor and what the listener buffered of it) and the listener forks one at the
//   handover when none waits. Either way the worker goes on inside Run serving that one
//   connection, with every other descriptor of the listener closed and a handler that
//   knows only its own connection, and its Run returns when the connection ends
//   (in_worker() then tells the caller it is a worker, which ends its session and exits).
//   A spare exits when its socket ends without a connection (the listener went).
//   The listener never calls the handler for anything but the first line of a TCP
//   connection, so it never opens a company. At most max_sessions workers live at once;
//   a connection beyond that is answered one JSON-RPC error (-32000, "too many sessions")
//   and closed. The listener reaps every worker as it ends (SIGCHLD through the signalfd),
//   logs one that a signal ended or that exited with a status other than 0, naming its
//   client, and at its own stop sends SIGTERM to the workers and waits for them at most
//   stop_timeout: a worker still running then (a long call) is logged and killed
//   (SIGKILL; the redo log recovers a posting it was in).
//
// Thread-safety: Start and Run run on one thread; RequestStop may be called from any
// thread or a signal handler. The handler is called only from the thread running Run.
// With sessions, the process must have no other thread when Run forks a worker.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace qv {

inline constexpr size_t kMaxLineBytes = size_t{64} << 20;
inline constexpr size_t kMaxPendingOutput = size_t{16} << 20;
inline constexpr size_t kMaxBytesBeforeHello = 4096;
inline constexpr std::chrono::milliseconds kHelloTimeout{10000};
inline constexpr size_t kMaxWaitingHello = 64;
inline constexpr size_t kMaxSessions = 128;
inline constexpr size_t kSpareWorkers = 2;
inline constexpr std::chrono::milliseconds kStopTimeout{5000};

// What the transport asks of the protocol side. RpcHandler fits it (see serve.cc).
class LineHandler {
 public:
  virtual ~LineHandler() = default;
  virtual uint64_t OpenConnection(bool hello_required) = 0;
  // The response line (without "\n") to one request line (without "\n"), or "" when the
  // line gets no response. close_after: the connection is closed once the response is
  // written.
  virtual std::string HandleLine(uint64_t connection, std::string_view line,
                                 bool& close_after) = 0;
  virtual void CloseConnection(uint64_t connection) = 0;
  // With sessions: whether the first line of a connection that must greet can be answered
  // before the session begins, having no effect beyond the greeting. When it cannot (a
  // batch that goes on after its hello), the line is left to the worker to answer.
  virtual bool GreetsAlone(std::string_view /*first_line*/) { return true; }
};

struct SocketServerOptions {
  std::string socket_path;  // the Unix socket; required
  std::string listen;       // "HOST:PORT" for TCP, or "" (IPv6 literal as "[::1]:PORT")
  size_t max_line_bytes = kMaxLineBytes;
  size_t max_pending_output = kMaxPendingOutput;
  // Limits of TCP connections that have not greeted yet (see above).
  size_t max_hello_bytes = kMaxBytesBeforeHello;
  std::chrono::milliseconds hello_timeout = kHelloTimeout;
  size_t max_waiting_hello = kMaxWaitingHello;
  bool handle_signals = true;  // SIGTERM/SIGINT stop Run (blocked and read by signalfd)
  // Serve the listening sockets a service manager passed, when it passed any (above).
  bool use_passed_sockets = false;
  bool passed_tcp_allowed = false;  // a passed TCP socket is served (there is a token)
  // Each connection in a worker process of its own (above); false: every connection is
  // served in this process, one request at a time over all of them.
  bool sessions = false;
  size_t max_sessions = kMaxSessions;  // workers alive at once (with sessions)
  // Workers forked ahead, each waiting for the connection it is handed (with sessions).
  size_t spare_workers = kSpareWorkers;
  // TLS for every TCP connection (above): a PEM certificate chain and its PEM key.
  std::string tls_cert_file;
  std::string tls_key_file;
  // Plain TCP (no TLS) on an address other than loopback (--insecure).
  bool plain_tcp_anywhere = false;
  // How long the listener's stop waits for its workers before it kills them.
  std::chrono::milliseconds stop_timeout = kStopTimeout;
  // Called when no request is waiting to be run; returns how long until it wants to be
  // called again (nullopt: only after the next event). Checkpoints of the redo log.
  std::function<std::optional<std::chrono::milliseconds>()> idle;
};

// Whether a service manager passed listening sockets to this process (LISTEN_PID is this
// process and LISTEN_FDS is set).
bool ServiceManagerPassedSockets();

// The socket path a server or client uses when none is given:
// $QVOLE57_SOCKET, else $XDG_RUNTIME_DIR/qvole57.sock, else /tmp/qvole57-UID.sock.
std::string DefaultSocketPath();

// Reads a TCP token file: the first line without surrounding blanks. An empty token is an
// error. *widely_readable is set when group or others may read the file.
Result<std::string> ReadTokenFile(const std::string& path, bool* widely_readable);

// One log line on standard error: "<UTC time> qvole57[<pid>]: <text>".
void ServerLog(std::string_view text);

class SocketServer {
 public:
  SocketServer(LineHandler& handler, SocketServerOptions options);
  ~SocketServer();  // closes everything Start opened; removes the socket file it bound
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Binds and listens. Fails when a live server answers at the socket path, when the path
  // names something that is not a socket, or when binding fails.
  Status Start();
  // Serves until SIGTERM/SIGINT or RequestStop, then closes every connection, closes the
  // listeners and removes the socket file. Start must have succeeded.
  Status Run();
  // Ends Run at its next turn. Async-signal-safe.
  void RequestStop();

  const std::string& socket_path() const;
  // The TCP port actually bound (useful with port 0), or 0 without TCP.
  int tcp_port() const;
  // The SHA-256 fingerprint of the TLS certificate (tls_context.h), or "" without TLS.
  const std::string& tls_fingerprint() const;
  // Number of open connections (for tests and logs).
  size_t connection_count() const;
  // Whether this process is a session's worker (with sessions, after Run returned in it).
  bool in_worker() const;
  // The session's client as the log names it (in a worker): "local pid P uid U" or
  // "tcp ADDRESS:PORT".
  const std::string& worker_client() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
