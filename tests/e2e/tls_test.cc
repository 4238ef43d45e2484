// TLS on the TCP listener of `qvole57 serve`: sessions through it from the C++ client,
// servers that are not the expected one refused by the client before the token goes out,
// plain clients and stalled handshakes bounded in the listener while others are served,
// plain TCP beyond loopback refused without --insecure, and the bounded wait for
// sessions at a stop. Every certificate is made afresh by the openssl command.
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/served_fixture.h"
#include "e2e/transport_support.h"
#include "host/socket_server.h"
#include "platform/test_env.h"
#include "qvole57/client.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Certificate {
  std::string cert;
  std::string key;
};

// A self-signed certificate for localhost and 127.0.0.1, and its key, in folder.
Certificate MakeCertificate(const std::string& folder, const std::string& name) {
  Certificate c{folder + "/" + name + ".pem", folder + "/" + name + ".key"};
  const RunResult made = RunWithInput(
      // The command is looked for on PATH.
      {"/bin/sh", "-c", "exec openssl \"$@\"", "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
       "-nodes", "-keyout", c.key, "-out", c.cert, "-days", "2", "-subj", "/CN=localhost",
       "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
      {}, "");
  EXPECT_EQ(made.status, 0) << made.err;
  ::chmod(c.key.c_str(), 0600);
  return c;
}

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  ::chmod(path.c_str(), 0600);
}

std::string Line(int id, const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() +
         "\n";
}

constexpr const char* kToken = "correct horse battery staple";

// A TLS client that writes bytes as given, each Send as one TLS record at most 16 KiB
// long (the server is not verified: the tests of the client library do that).
class TlsRaw {
 public:
  explicit TlsRaw(int port) : conn_(RawConn::Tcp(port)) {
    if (!conn_ || !ctx_) return;
    const timeval limit{10, 0};  // every read waits at most 10 s
    ::setsockopt(conn_->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), conn_->fd());
    if (SSL_connect(ssl_.get()) != 1) ssl_.reset();
  }
  bool ok() const { return ssl_ != nullptr; }
  bool Send(const std::string& bytes) {
    size_t put = 0;
    return ok() && SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &put) == 1 &&
           put == bytes.size();
  }
  std::optional<std::string> ReadLine() {
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[16384];
      size_t got = 0;
      if (!ok() || SSL_read_ex(ssl_.get(), chunk, sizeof chunk, &got) != 1) return std::nullopt;
      buffer_.append(chunk, got);
    }
  }

 private:
  std::unique_ptr<RawConn> conn_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{SSL_CTX_new(TLS_client_method()),
                                                         &SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
  std::string buffer_;
};

class TlsServedTest : public ServedTest {
 protected:
  void SetUp() override {
    ServedTest::SetUp();
    if (HasFatalFailure()) return;
    {
      qvole57::Client local(socket_);
      company_ = local.create().call("CrearEmpresa", "TLS").as_string();
    }
    token_file_ = env_.root() + "/token";
    WriteText(token_file_, std::string(kToken) + "\n");
    cert_ = MakeCertificate(env_.root(), "server");
    server_->Signal(SIGTERM);
    ASSERT_EQ(server_->Wait(), 0) << log();
    server_ = StartServer(socket_, log_,
                          {"--listen", "127.0.0.1:0", "--token-file", token_file_, "--tls-cert",
                           cert_.cert, "--tls-key", cert_.key});
    ASSERT_TRUE(server_->WaitReady(socket_)) << log();
    std::smatch m;
    const std::string text = log();
    ASSERT_TRUE(std::regex_search(
        text, m, std::regex("and tcp 127\\.0\\.0\\.1:([0-9]+) \\(TLS, certificate SHA-256 "
                            "([0-9A-F:]{95})\\)")))
        << text;
    port_ = std::stoi(m[1]);
    pin_ = m[2];
  }

  qvole57::Client Connect(const qvole57::TlsOptions& tls, const std::string& host = "127.0.0.1") {
    return qvole57::Client::Tls(host, port_, kToken, tls);
  }

  std::string company_;
  std::string token_file_;
  Certificate cert_;
  int port_ = 0;
  std::string pin_;
};

TEST_F(TlsServedTest, ASessionThroughTlsOpensACompanyAndCallsItsMembers) {
  struct Case {
    const char* what;
    qvole57::TlsOptions tls;
    std::string host;
  };
  std::string lower_pin;
  for (char ch : pin_) {
    if (ch != ':') lower_pin += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  const std::vector<Case> cases = {
      {"the CA, by address", {cert_.cert, "", ""}, "127.0.0.1"},
      {"the CA, by name", {cert_.cert, "", ""}, "localhost"},
      {"the pin as logged", {"", pin_, ""}, "127.0.0.1"},
      {"the pin in lower case without colons", {"", lower_pin, ""}, "127.0.0.1"},
      {"both", {cert_.cert, pin_, "localhost"}, "127.0.0.1"},
  };
  int posted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvole57::Client client = Connect(c.tls, c.host);
    qvole57::Dispatch enlace = client.create();
    enlace.call("AbrirEmpresa", company_);
    EXPECT_EQ(enlace.call("Empresa").as_string(), company_);
    // An invoice posted through the session creates its customer's account.
    const std::string customer = "4300000" + std::to_string(++posted);
    enlace.let("Fecha", "15/03/24");
    enlace.call("AñadirApunte", customer, "Factura", 1, 121.0, "1");
    enlace.call("AñadirApunte", "70000000", "Factura", 2, 100.0, "1");
    enlace.call("AñadirApunte", "47700000", "IVA", 2, 21.0, "1");
    EXPECT_EQ(enlace.call("GrabarAsiento").as_long(), 0);
    enlace.call("LeerPlan", customer);
    EXPECT_EQ(enlace.get("ContadorPlan").as_long(), 1);
    // The session runs in a worker of its own, which took the TLS session over.
    const json info = client.info();
    EXPECT_NE(info["session_pid"], info["pid"]) << info;
  }
  EXPECT_EQ(log().find("battery"), std::string::npos) << log();
}

TEST_F(TlsServedTest, AServerThatIsNotTheExpectedOneIsRefusedBeforeTheToken) {
  const Certificate other = MakeCertificate(env_.root(), "other");
  const std::string wrong_pin = "00" + pin_.substr(2);
  struct Case {
    const char* what;
    qvole57::TlsOptions tls;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"another CA", {other.cert, "", ""}, "not trusted"},
      {"another pin", {"", wrong_pin, ""}, "not the pinned one"},
      {"a name the certificate does not hold", {cert_.cert, "", "books.example"},
       "not trusted"},
      {"the right CA and a wrong pin", {cert_.cert, wrong_pin, ""}, "not the pinned one"},
      {"neither CA nor pin", {"", "", ""}, "needs a CA file or the SHA-256 pin"},
      {"a pin that is no fingerprint", {"", "C0:B0", ""}, "not a SHA-256 fingerprint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      Connect(c.tls);
      ADD_FAILURE() << "connected";
    } catch (const qvole57::ConnectionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
  // No refused client reached a session (the session of the readiness probe ends on its
  // own); the listener goes on serving.
  EXPECT_TRUE(Eventually([&] { return SessionsOf(server_->pid()).empty(); }));
  qvole57::Client good = Connect({cert_.cert, "", ""});
  qvole57::Dispatch enlace = good.create();
  enlace.call("AbrirEmpresa", company_);
  EXPECT_EQ(enlace.call("Empresa").as_string(), company_);
  // The failed handshakes are logged, with OpenSSL's reason and nothing of a session.
  EXPECT_NE(log().find("TLS handshake with tcp 127.0.0.1:"), std::string::npos) << log();
  EXPECT_EQ(log().find("battery"), std::string::npos) << log();
}

TEST_F(TlsServedTest, PlainClientsAndStalledHandshakesHoldNoWorkerWhileOthersAreServed) {
  // A client speaking plain JSON-RPC to the TLS port gets one plain error and is closed.
  auto plain = RawConn::Tcp(port_);
  ASSERT_TRUE(plain && plain->Send(Line(1, "hello", {{"token", kToken}})));
  const std::optional<std::string> refused = plain->ReadLine();
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("speaks TLS"), std::string::npos) << *refused;
  EXPECT_TRUE(plain->AtEnd());

  // Handshakes that stall: the start of a record, and a connection that sends nothing.
  auto stalled = RawConn::Tcp(port_);
  auto silent = RawConn::Tcp(port_);
  ASSERT_TRUE(stalled && silent && stalled->Send(std::string("\x16\x03\x01", 3)));
  qvole57::Client served = Connect({"", pin_, ""});
  qvole57::Dispatch enlace = served.create();
  enlace.call("AbrirEmpresa", company_);
  // Only the greeted session has a worker; the stalled peers wait in the listener (the
  // session of the readiness probe ends on its own).
  EXPECT_TRUE(Eventually([&] { return SessionsOf(server_->pid()).size() == 1; }));
  EXPECT_EQ(enlace.call("Empresa").as_string(), company_);
}

TEST_F(TlsServedTest, RequestsSharingARecordWithTheHelloAreAllAnswered) {
  // The hello and the next request arrive in one record, longer than the listener reads
  // before hello: the rest of the record stays decrypted inside the session, which the
  // worker inherits, with no more bytes on the socket to wake it.
  TlsRaw client(port_);
  ASSERT_TRUE(client.ok());
  const std::string padded_info = std::string(8000, ' ') + Line(2, "info", json::object());
  ASSERT_TRUE(client.Send(Line(1, "hello", {{"token", kToken}}) + padded_info +
                          Line(3, "create", {{"progid", "QVOLE57.Enlace"}})));
  for (int id = 1; id <= 3; ++id) {
    const json answer = json::parse(client.ReadLine().value_or("null"), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << "no answer " << id;
    EXPECT_EQ(answer["id"], id) << answer;
    EXPECT_TRUE(answer.contains("result")) << answer;
  }
  // A request of 100 KB travels in several records, its answer too.
  const std::string big(100000, 'x');
  ASSERT_TRUE(client.Send(Line(4, "invoke", {{"object", 1}, {"member", "Config"},
                                             {"kind", "get"}, {"args", {big}}})));
  const json answer = json::parse(client.ReadLine().value_or("null"), nullptr, false);
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer["id"], 4) << answer;
  // Answers far beyond what the socket takes at once (the type library, 250 times, asked
  // for before any is read): written in pieces as the client drains them, in order.
  std::string many;
  for (int id = 5; id < 255; ++id) many += Line(id, "typelib", json::object());
  ASSERT_TRUE(client.Send(many));
  for (int id = 5; id < 255; ++id) {
    const json typelib = json::parse(client.ReadLine().value_or("null"), nullptr, false);
    ASSERT_TRUE(typelib.is_object()) << "no answer " << id;
    EXPECT_EQ(typelib["id"], id);
    EXPECT_TRUE(typelib.contains("result"));
  }
}

TEST_F(TlsServedTest, SharedModeServesTlsConnectionsInTheOneProcess) {
  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(), 0) << log();
  server_ = StartServer(socket_, log_,
                        {"--shared", "--listen", "127.0.0.1:0", "--token-file", token_file_,
                         "--tls-cert", cert_.cert, "--tls-key", cert_.key});
  ASSERT_TRUE(server_->WaitReady(socket_)) << log();
  std::smatch m;
  const std::string text = log();
  ASSERT_TRUE(std::regex_search(text, m, std::regex("tcp 127\\.0\\.0\\.1:([0-9]+) \\(TLS")));
  port_ = std::stoi(m[1]);
  qvole57::Client first = Connect({cert_.cert, "", ""});
  qvole57::Client second = Connect({"", pin_, ""});
  first.create().call("AbrirEmpresa", company_);
  // One process, one session: the second connection sees the company the first opened.
  EXPECT_EQ(second.create().call("Empresa").as_string(), company_);
  EXPECT_EQ(second.info()["session_pid"], second.info()["pid"]);
}

TEST_F(TlsServedTest, TheShellConnectsWithACaFileOrAPinAndRefusesAnyOtherServer) {
  const std::string where = "localhost:" + std::to_string(port_);
  auto shell = [&](std::vector<std::string> tls) {
    std::vector<std::string> args = {QVOLE57_BINARY, "shell", "--listen", where, "--token-file",
                                     token_file_};
    args.insert(args.end(), tls.begin(), tls.end());
    return RunWithInput(args, {}, "? Usuario\n");
  };
  for (const std::vector<std::string>& tls : std::vector<std::vector<std::string>>{
           {"--tls-ca", cert_.cert}, {"--tls-pin", pin_}}) {
    SCOPED_TRACE(tls[0]);
    const RunResult ok = shell(tls);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "\"99\"\n");
  }
  const RunResult wrong = shell({"--tls-pin", "00" + pin_.substr(2)});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("not the pinned one"), std::string::npos) << wrong.err;
  // Without TLS the server's one plain error says what it wants.
  const RunResult plain = shell({});
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("speaks TLS"), std::string::npos) << plain.err;
}

// The handshake's bound, on the socket server itself (a short deadline).
TEST(TlsBeforeHelloTest, AHandshakeIsBoundedByTheHelloDeadline) {
  TempEnv env;
  const Certificate cert = MakeCertificate(env.root(), "server");
  ScriptedHandler handler;
  SocketServerOptions o;
  o.socket_path = env.root() + "/s.sock";
  o.listen = "127.0.0.1:0";
  o.tls_cert_file = cert.cert;
  o.tls_key_file = cert.key;
  o.hello_timeout = 300ms;
  o.max_waiting_hello = 2;
  ThreadedServer server(handler, o);
  ASSERT_TRUE(server.start_status().ok()) << server.start_status().ToString();
  const int port = server.server().tcp_port();
  EXPECT_EQ(server.server().tls_fingerprint().size(), 95u);

  auto stalled = RawConn::Tcp(port);
  auto silent = RawConn::Tcp(port);
  ASSERT_TRUE(stalled && silent && stalled->Send(std::string("\x16\x03\x01\x00", 4)));
  // Both count among the connections waiting for hello: a third is closed at once.
  auto third = RawConn::Tcp(port);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->AtEnd(2s));
  // At the deadline both are closed without a word.
  EXPECT_TRUE(stalled->AtEnd(5s));
  EXPECT_TRUE(silent->AtEnd(5s));
  EXPECT_TRUE(handler.lines().empty());
  // A local client is served all along.
  auto local = RawConn::Unix(o.socket_path);
  ASSERT_TRUE(local && local->Send("ping\n"));
  EXPECT_EQ(local->ReadLine(), "echo:ping");
}

TEST(PlainTcpTest, BeyondLoopbackOnlyWithTlsOrInsecure) {
  TempEnv env;
  const Certificate cert = MakeCertificate(env.root(), "server");
  struct Case {
    const char* listen;
    bool tls;
    bool insecure;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:0", false, false, true},  {"[::1]:0", false, false, true},
      {"localhost:0", false, false, true},  {"0.0.0.0:0", false, false, false},
      {"[::]:0", false, false, false},      {"0.0.0.0:0", false, true, true},
      {"0.0.0.0:0", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + (c.tls ? " tls" : "") + (c.insecure ? " insecure" : ""));
    ScriptedHandler handler;
    SocketServerOptions o;
    o.socket_path = env.root() + "/s.sock";
    o.listen = c.listen;
    if (c.tls) {
      o.tls_cert_file = cert.cert;
      o.tls_key_file = cert.key;
    }
    o.plain_tcp_anywhere = c.insecure;
    SocketServer server(handler, o);
    const Status started = server.Start();
    if (!started.ok() && started.ToString().find("Address family") != std::string::npos) {
      continue;  // a machine without IPv6 binds no [::1]
    }
    EXPECT_EQ(started.ok(), c.starts) << started.ToString();
    if (!c.starts) {
      EXPECT_NE(started.ToString().find("--tls-cert FILE --tls-key FILE"), std::string::npos);
      EXPECT_NE(started.ToString().find("--insecure"), std::string::npos);
    }
  }
}

TEST_F(ServedTest, ServeRefusesPlainTcpBeyondLoopbackAndMismatchedTlsOptions) {
  const std::string token = env_.root() + "/token";
  WriteText(token, std::string(kToken) + "\n");
  const std::string other_socket = env_.root() + "/other.sock";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"--listen", "0.0.0.0:0", "--token-file", token}, 1, "or pass --insecure"},
      {{"--listen", "127.0.0.1:0", "--token-file", token, "--tls-cert", token}, 2,
       "--tls-cert and --tls-key go together"},
      {{"--tls-cert", token, "--tls-key", token}, 2, "are for TCP"},
      {{"--listen", "127.0.0.1:0", "--token-file", token, "--tls-cert", token, "--tls-key",
        token, "--insecure"},
       2, "--insecure is for plain TCP"},
      {{"--listen", "127.0.0.1:0", "--token-file", token, "--tls-cert", token, "--tls-key",
        token},
       1, "read the TLS certificate"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string case_log = env_.root() + "/case" + std::to_string(i) + ".log";
    auto refused = StartServer(other_socket, case_log, cases[i].args);
    EXPECT_EQ(refused->Wait(), cases[i].status) << SlurpFile(case_log);
    EXPECT_NE(SlurpFile(case_log).find(cases[i].says), std::string::npos) << SlurpFile(case_log);
  }
}

TEST_F(ServedTest, AStopKillsASessionStillInItsCallAfterTheStopTimeout) {
  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(), 0) << log();
  server_ = StartServer(socket_, log_, {"--stop-timeout", "0.3"});
  ASSERT_TRUE(server_->WaitReady(socket_)) << log();
  qvole57::Client client(socket_);
  const json info = client.info();
  const pid_t worker = info["session_pid"].get<pid_t>();
  ASSERT_NE(worker, server_->pid());
  // A worker that cannot end its call: it never answers the stop's SIGTERM.
  ASSERT_EQ(::kill(worker, SIGSTOP), 0);
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << log();
  EXPECT_NE(log().find("(worker pid " + std::to_string(worker) +
                       ") still running 300 ms after the stop; killed"),
            std::string::npos)
      << log();
  // The listener reaped it: it is gone.
  EXPECT_EQ(::kill(worker, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace qv::testing
