// qvole57 serve [--socket PATH] [--listen HOST:PORT --token-file FILE
//               [--tls-cert FILE --tls-key FILE | --insecure]] [--shared]
//               [--max-sessions N] [--stop-timeout SECONDS] [--verbose]
//
// TCP beyond loopback is served only with TLS (the token then travels inside it), or
// with --insecure; on loopback plain TCP stays as it was (socket_server.h).
//
// Each connection is a session of its own, served by a worker process forked from the
// listener (socket_server.h, docs/sessions.md): the company it opens, its currency and
// its object IDs are its own. The listener runs start-up and nothing else of the
// automation side, so every worker begins from the state start-up leaves. A session ends
// with its connection: its company is closed as CerrarEmpresa closes it (data files
// closed, "K" sent, the redo log checkpointed) and the worker exits. --shared serves
// every connection in the one process, one request at a time, sharing its company.
//
// Started by a service manager with listening sockets (LISTEN_FDS/LISTEN_PID), it serves
// those instead of binding (socket_server.h). --verbose logs each request's method, member
// and time; never its arguments, which may hold a password.
//
// Serves the automation objects over the wire protocol. Order of start-up:
//   1. the socket is bound (a second server on the same path is refused before anything
//      else happens);
//   2. with no installation configured (no DATOS_DIR in either settings hive), the embedded
//      default is laid out as `qvole57 init` lays it out without a directory;
//   3. the start-up routine runs once (after 2, so it reads the settings init wrote);
//   4. requests are served until SIGTERM or SIGINT.
// Exit status: 0 after a clean stop, 1 when the server cannot start or fails, 2 for a
// usage error.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "company/installation.h"
#include "host/rpc_handler.h"
#include "host/socket_server.h"
#include "index/company_files.h"
#include "transaction/write_transaction.h"
#include "platform/codepage.h"
#include "state/process_state.h"
#include "state/startup.h"
#include "tools/commands.h"
#include "tools/init.h"

namespace qv {

namespace {

constexpr const char* kServeUsage =
    "usage: qvole57 serve [--socket PATH] [--listen HOST:PORT --token-file FILE]\n"
    "  --socket PATH       Unix socket (default: $QVOLE57_SOCKET, else\n"
    "                      $XDG_RUNTIME_DIR/qvole57.sock, else /tmp/qvole57-UID.sock)\n"
    "  --listen HOST:PORT  also accept TCP connections; each must first present the token\n"
    "  --token-file FILE   the TCP token: the file's first line (keep the file private)\n"
    "  --tls-cert FILE     TCP speaks TLS (1.2 or later) with this PEM certificate chain\n"
    "  --tls-key FILE      ... and this PEM private key (keep the file private)\n"
    "  --insecure          allow plain TCP on an address other than loopback (the token\n"
    "                      and every call then cross the network unencrypted)\n"
    "  --shared            one process, one session: every connection shares the open\n"
    "                      company (by default each connection is a session of its own)\n"
    "  --max-sessions N    sessions served at once (default 128); beyond, a clear error\n"
    "  --stop-timeout S    at a stop, how long sessions may finish their call before they\n"
    "                      are killed (seconds, default 5; the redo log recovers postings)\n"
    "  --verbose           log each request's member and its time (never its arguments)\n"
    "Started by a service manager with sockets (LISTEN_FDS), serves those instead of binding.\n";

// A member name as the log shows it: control characters as '?', at most 64 bytes (the
// name comes from the client, and one log line stays one line).
std::string LoggedName(std::string_view name) {
  std::string out;
  for (unsigned char c : name.substr(0, 64)) {
    out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : c >= 0x80 ? static_cast<char>(c) : '?';
  }
  if (name.size() > 64) out += "...";
  return out;
}

class RpcLineHandler : public LineHandler {
 public:
  explicit RpcLineHandler(RpcHandler& rpc) : rpc_(rpc) {}
  uint64_t OpenConnection(bool hello_required) override {
    return rpc_.OpenConnection(hello_required);
  }
  std::string HandleLine(uint64_t connection, std::string_view line,
                         bool& close_after) override {
    return rpc_.HandleLine(connection, line, close_after);
  }
  void CloseConnection(uint64_t connection) override { rpc_.CloseConnection(connection); }
  // A batch may go on past its hello with calls that open a company: it is answered in
  // the session's worker.
  bool GreetsAlone(std::string_view first_line) override {
    const size_t start = first_line.find_first_not_of(" \t\r");
    return start == std::string_view::npos || first_line[start] != '[';
  }

 private:
  RpcHandler& rpc_;
};

// "--name VALUE" or "--name=VALUE"; advances i past what it took.
bool TakeOption(int argc, char** argv, int& i, const char* name, std::string* value) {
  const size_t len = std::strlen(name);
  const char* arg = argv[i];
  if (std::strncmp(arg, name, len) != 0) return false;
  if (arg[len] == '=') {
    *value = arg + len + 1;
    return true;
  }
  if (arg[len] != '\0') return false;
  if (i + 1 >= argc) {
    *value = std::string();
    return true;
  }
  *value = argv[++i];
  return true;
}

// A count for --max-sessions: 1 to 65536.
bool ParseCount(const std::string& text, size_t* out) {
  if (text.empty() || text.size() > 5) return false;
  size_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + static_cast<size_t>(ch - '0');
  }
  if (n < 1 || n > 65536) return false;
  *out = n;
  return true;
}

// Seconds for --stop-timeout: a decimal number from 0 to 3600 with at most three decimals.
bool ParseSeconds(const std::string& text, std::chrono::milliseconds* out) {
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  const std::string frac = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  if (whole.empty() || whole.size() > 4 || frac.size() > 3 ||
      (dot != std::string::npos && frac.empty())) {
    return false;
  }
  long ms = 0;
  for (char ch : whole) {
    if (ch < '0' || ch > '9') return false;
    ms = ms * 10 + (ch - '0');
  }
  ms *= 1000;
  long scale = 100;
  for (char ch : frac) {
    if (ch < '0' || ch > '9') return false;
    ms += (ch - '0') * scale;
    scale /= 10;
  }
  if (ms > 3600L * 1000) return false;
  *out = std::chrono::milliseconds(ms);
  return true;
}

// The end of a session in its worker: the company is closed as CerrarEmpresa closes it
// (the connection's objects are already released, which closed the data files).
void EndSession() {
  if (!Process().Company.CompanyNumber.empty()) CloseCompanyFiles(Process().Company, true);
  CheckpointRedoLogs();
}

bool InstallationConfigured() {
  return !ReadSettingIn(Hive::kCurrentUser, "DATOS_DIR").empty() ||
         !ReadSettingIn(Hive::kLocalMachine, "DATOS_DIR").empty();
}

}  // namespace

int RunServe(int argc, char** argv) {
  SocketServerOptions options;
  options.use_passed_sockets = true;
  std::string token_file;
  bool verbose = false;
  options.sessions = true;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kServeUsage, stdout);
      return 0;
    }
    if (arg == "--verbose") {
      verbose = true;
      continue;
    }
    if (arg == "--shared") {
      options.sessions = false;
      continue;
    }
    if (arg == "--insecure") {
      options.plain_tcp_anywhere = true;
      continue;
    }
    if (TakeOption(argc, argv, i, "--socket", &value)) {
      options.socket_path = value;
    } else if (TakeOption(argc, argv, i, "--listen", &value)) {
      options.listen = value;
    } else if (TakeOption(argc, argv, i, "--token-file", &value)) {
      token_file = value;
    } else if (TakeOption(argc, argv, i, "--tls-cert", &value)) {
      options.tls_cert_file = value;
    } else if (TakeOption(argc, argv, i, "--tls-key", &value)) {
      options.tls_key_file = value;
    } else if (TakeOption(argc, argv, i, "--stop-timeout", &value)) {
      if (!value.empty() && !ParseSeconds(value, &options.stop_timeout)) {
        std::fprintf(stderr, "qvole57 serve: --stop-timeout wants seconds from 0 to 3600\n%s",
                     kServeUsage);
        return 2;
      }
    } else if (TakeOption(argc, argv, i, "--max-sessions", &value)) {
      if (!value.empty() && !ParseCount(value, &options.max_sessions)) {
        std::fprintf(stderr, "qvole57 serve: --max-sessions wants a count from 1 to 65536\n%s",
                     kServeUsage);
        return 2;
      }
    } else {
      std::fprintf(stderr, "qvole57 serve: unknown argument '%s'\n%s", arg.c_str(), kServeUsage);
      return 2;
    }
    if (value.empty()) {
      std::fprintf(stderr, "qvole57 serve: %s needs a value\n%s", arg.c_str(), kServeUsage);
      return 2;
    }
  }
  if (options.socket_path.empty()) options.socket_path = DefaultSocketPath();

  // TCP reaches beyond this user's own processes: it is served only behind a token.
  std::string token;
  // With sockets passed by a service manager, a passed TCP socket takes --listen's place.
  const bool passed = ServiceManagerPassedSockets();
  if (!options.listen.empty() || !token_file.empty()) {
    if ((options.listen.empty() && !passed) || token_file.empty()) {
      std::fprintf(stderr, "qvole57 serve: --listen and --token-file go together\n%s",
                   kServeUsage);
      return 2;
    }
    bool widely_readable = false;
    Result<std::string> read = ReadTokenFile(token_file, &widely_readable);
    if (!read.ok()) {
      ServerLog("cannot start: " + read.status().ToString());
      return 1;
    }
    token = std::move(read.value());
    if (widely_readable) {
      ServerLog("warning: the token file " + token_file +
                " can be read by other users; make it private (chmod 600)");
    }
  }

  const bool tls = !options.tls_cert_file.empty() || !options.tls_key_file.empty();
  if (tls && (options.tls_cert_file.empty() || options.tls_key_file.empty())) {
    std::fprintf(stderr, "qvole57 serve: --tls-cert and --tls-key go together\n%s", kServeUsage);
    return 2;
  }
  if (tls && token.empty()) {
    std::fprintf(stderr, "qvole57 serve: --tls-cert and --tls-key are for TCP: give --listen "
                 "HOST:PORT --token-file FILE too\n%s", kServeUsage);
    return 2;
  }
  if (tls && options.plain_tcp_anywhere) {
    std::fprintf(stderr, "qvole57 serve: --insecure is for plain TCP, not with --tls-cert\n%s",
                 kServeUsage);
    return 2;
  }

  options.passed_tcp_allowed = !token.empty();
  RpcHandler rpc(token);
  if (verbose) {
    rpc.SetRequestLog([](std::string_view method, std::string_view member,
                         std::chrono::microseconds elapsed) {
      std::string text = "request ";
      text += method;
      if (!member.empty()) text += " " + LoggedName(member);
      ServerLog(text + " " + std::to_string(elapsed.count()) + " us");
    });
  }
  RpcLineHandler lines(rpc);
  options.idle = [] { return RedoLogIdle(); };
  SocketServer server(lines, options);
  Status started = server.Start();
  if (!started.ok()) {
    ServerLog("cannot start: " + started.ToString());
    return 1;
  }

  if (!InstallationConfigured()) {
    Result<InitOutcome> laid = RunInitFor("");
    if (!laid.ok()) {
      ServerLog("cannot lay out the default installation: " + laid.status().ToString());
      return 1;
    }
    ServerLog("no installation was configured; laid out the default one at " +
              laid->install_dir);
  }
  // After the default installation is laid out: start-up reads the currency decimals it
  // writes (iCurrDigits), so the first run rounds amounts as every later one does.
  RunStartUp(Process().Start);
  ServerLog("data directory: " + Cp1252ToUtf8(ReadSetting("DATOS_DIR")));
  ServerLog(options.sessions ? "each connection is a session of its own (at most " +
                                   std::to_string(options.max_sessions) + " at once)"
                             : std::string("shared: every connection shares one session"));

  Status ran = server.Run();
  if (server.in_worker()) {
    EndSession();
    return ran.ok() ? 0 : 1;
  }
  // What the company logs still name is synced before the process goes.
  CheckpointRedoLogs();
  return ran.ok() ? 0 : 1;
}

}  // namespace qv
