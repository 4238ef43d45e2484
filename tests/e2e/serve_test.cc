// `qvole57 serve` as a client meets it: the process, its socket, its log, bad input on the
// wire, TCP with a token, stopping; and `qvole57 shell` piped into it.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/served_fixture.h"
#include "qvole57/client.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Compared as part of the shell's whole error output, so every dot and space counts. LeerPlan
// gives this error when no company is open.
constexpr const char* kNoCompanyText = "Empresa No Abierta ... Abrir Empresa y reintentar";

// One request is one line: dump() without indentation writes no line breaks and escapes those
// inside strings, so the newline added here is the only one and ends the request.
std::string Request(int id, const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() +
         "\n";
}

// Does not throw by itself: silence for 30 s or a closed connection gives the JSON string "no
// answer", and a line that does not parse gives a discarded value. For both, contains() is false,
// so check contains("result") or contains("error") first where a readable failure matters;
// indexing such a value by key throws.
json Answer(RawConn& conn) {
  auto line = conn.ReadLine(30s);
  if (!line) return json("no answer");
  return json::parse(*line, nullptr, false);
}

TEST_F(ServedTest, FreshMachineGetsTheDefaultInstallationAndAPrivateSocket) {
  // The server was started by SetUp in an empty home, so its log and settings file already exist
  // here.
  EXPECT_NE(log().find("laid out the default one"), std::string::npos) << log();
  const std::string settings = SlurpFile(env_.user_ini());
  EXPECT_NE(settings.find("DATOS_DIR="), std::string::npos) << settings;
  struct stat st;
  // lstat does not follow a link, so the type and mode are those of the entry at the path itself.
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  qvole57::Client client(socket_);
  json info = client.info();
  EXPECT_EQ(info["name"], "QVOLE57");
  // The pid ties the answer to the process this fixture started, not merely to some server with
  // the same name.
  EXPECT_EQ(info["pid"], server_->pid());
}

TEST_F(ServedTest, ConfiguredInstallationIsUsedAsItIs) {
  // The first server laid out the installation. It has to be gone before the next start, because a
  // second server on a socket that still answers is refused.
  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(), 0);
  const std::string settings = SlurpFile(env_.user_ini());
  server_ = StartServer(socket_, log_, {});
  ASSERT_TRUE(server_->WaitReady(socket_)) << log();
  // Both servers log to the same path and the first one wrote "laid out", so this check relies on
  // the new start beginning the log afresh.
  EXPECT_EQ(log().find("laid out"), std::string::npos) << log();
  EXPECT_EQ(SlurpFile(env_.user_ini()), settings);
}

TEST_F(ServedTest, SigtermAndSigintStopCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto conn = RawConn::Unix(socket_);
    ASSERT_NE(conn, nullptr);
    // The stop is tried with a client still connected and holding an object: it must neither delay
    // the exit nor change status 0.
    ASSERT_TRUE(conn->Send(Request(1, "create", {{"progid", "QVOLE57.Enlace"}})));
    ASSERT_TRUE(Answer(*conn).contains("result"));
    server_->Signal(sig);
    EXPECT_EQ(server_->Wait(), 0) << log();
    EXPECT_TRUE(conn->AtEnd());
    EXPECT_FALSE(std::filesystem::exists(socket_));
    EXPECT_NE(log().find(sig == SIGTERM ? "stopped by SIGTERM" : "stopped by SIGINT"),
              std::string::npos)
        << log();
    // Only the first round needs a new server. After SIGINT none is running, and TearDown then has
    // nothing to stop.
    if (sig == SIGTERM) {
      server_ = StartServer(socket_, log_, {});
      ASSERT_TRUE(server_->WaitReady(socket_)) << log();
    }
  }
}

TEST_F(ServedTest, ASecondServerOnTheSameSocketIsRefused) {
  const std::string second_log = env_.root() + "/second.log";
  auto second = StartServer(socket_, second_log, {});
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_NE(SlurpFile(second_log).find("already answers"), std::string::npos)
      << SlurpFile(second_log);
  // The refused start must leave the first server's socket file in place and answering.
  qvole57::Client client(socket_);
  EXPECT_EQ(client.info()["name"], "QVOLE57");
}

TEST_F(ServedTest, AStaleSocketFileIsReplaced) {
  // A server that dies without cleaning up leaves its socket file behind.
  server_->Signal(SIGKILL);
  // The status is ignored, since a killed process has no exit status, but the wait is needed: it
  // makes sure the old server is gone before the next one looks at the socket.
  server_->Wait();
  ASSERT_TRUE(std::filesystem::exists(socket_));
  server_ = StartServer(socket_, log_, {});
  ASSERT_TRUE(server_->WaitReady(socket_)) << log();
  EXPECT_NE(log().find("replaced the stale socket file"), std::string::npos) << log();
  qvole57::Client client(socket_);
  EXPECT_EQ(client.create().class_name(), "Enlace");
}

TEST_F(ServedTest, BadLinesGetTheirErrorsAndTheConnectionGoesOn) {
  auto conn = RawConn::Unix(socket_);
  ASSERT_NE(conn, nullptr);
  struct Case {
    std::string line;
    int code;
  };
  // The first three fail as requests: no JSON, an unknown method, an array with no request in it.
  // The last two are well formed but name an object this connection was not given and a class that
  // create refuses.
  const Case cases[] = {
      {"this is not json\n", -32700},
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"no such method\",\"params\":{}}\n", -32601},
      {"[]\n", -32600},
      {Request(8, "invoke", {{"object", 999999}, {"member", "Empresa"}}), -32602},
      {Request(9, "create", {{"progid", "QVOLE57.ApunteClass"}}), -32602},
  };
  // All cases share one connection, so each also proves that the one before left it open;
  // otherwise Answer would return "no answer" and the check for "error" would fail.
  for (const Case& c : cases) {
    ASSERT_TRUE(conn->Send(c.line));
    json answer = Answer(*conn);
    ASSERT_TRUE(answer.contains("error")) << answer;
    EXPECT_EQ(answer["error"]["code"], c.code) << c.line;
  }
  ASSERT_TRUE(conn->Send(Request(10, "info", json::object())));
  json answer = Answer(*conn);
  EXPECT_EQ(answer["id"], 10);
  EXPECT_EQ(answer["result"]["name"], "QVOLE57");
}

TEST_F(ServedTest, HugeAndDeepArgumentsFailAloneWhileOthersAreServed) {
  auto bystander = RawConn::Unix(socket_);
  ASSERT_TRUE(bystander->Send(Request(1, "create", {{"progid", "QVOLE57.Enlace"}})));
  const int64_t enlace = Answer(*bystander)["result"]["$object"];

  auto conn = RawConn::Unix(socket_);
  ASSERT_TRUE(conn->Send(Request(1, "create", {{"progid", "QVOLE57.Enlace"}})));
  const int64_t own = Answer(*conn)["result"]["$object"];
  // A 50 MB text where no argument is taken.
  ASSERT_TRUE(conn->Send(Request(2, "invoke", {{"object", own}, {"member", "NumeroEmpresa"},
                                               {"args", {std::string(50 << 20, 'x')}}})));
  json big = Answer(*conn);
  // The text is 50 MiB, below the 64 MiB line limit, so the call is what fails and not the line.
  // Only the first 300 characters go into a failure message.
  ASSERT_TRUE(big.contains("error")) << big.dump().substr(0, 300);
  EXPECT_EQ(big["error"]["data"]["number"], -2147352562);
  // An argument nested a hundred thousand levels deep.
  std::string deep = "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"invoke\",\"params\":{\"object\":" +
                     std::to_string(own) + ",\"member\":\"Usuario\",\"kind\":\"let\",\"args\":[" +
                     std::string(100000, '[') + std::string(100000, ']') + "]}}\n";
  ASSERT_TRUE(conn->Send(deep));
  // This line is only about 200 KB long, so its depth is what is refused, not its size.
  EXPECT_TRUE(Answer(*conn).contains("error"));

  ASSERT_TRUE(bystander->Send(Request(2, "invoke", {{"object", enlace}, {"member", "Usuario"}})));
  EXPECT_EQ(Answer(*bystander)["result"]["value"], "99");
  // The refused assignment left no trace: Usuario of the same object still reads its initial "99".
  ASSERT_TRUE(conn->Send(Request(4, "invoke", {{"object", own}, {"member", "Usuario"}})));
  EXPECT_EQ(Answer(*conn)["result"]["value"], "99");
}

TEST_F(ServedTest, ALineBeyond64MiBClosesOnlyItsConnection) {
  auto bystander = RawConn::Unix(socket_);
  auto conn = RawConn::Unix(socket_);
  // With the brackets and quotes the line is 20 bytes over 64 MiB before its newline.
  std::string line = "[\"" + std::string((64 << 20) + 16, 'y') + "\"]\n";
  (void)conn->Send(line);  // the server drops the rest of the line once it is too long
  json answer = Answer(*conn);
  ASSERT_TRUE(answer.contains("error")) << answer.dump().substr(0, 200);
  EXPECT_EQ(answer["error"]["code"], -32600);
  // The same code answers "[]" in the test of bad lines, where the connection stays open; here it
  // is closed after the error.
  EXPECT_TRUE(conn->AtEnd());
  ASSERT_TRUE(bystander->Send(Request(1, "info", json::object())));
  EXPECT_EQ(Answer(*bystander)["result"]["name"], "QVOLE57");
}

TEST_F(ServedTest, PipelinedRequestsAreAnsweredInOrder) {
  auto conn = RawConn::Unix(socket_);
  // The create goes alone, because the batch needs the object number from its answer.
  std::string batch = Request(0, "create", {{"progid", "QVOLE57.Enlace"}});
  ASSERT_TRUE(conn->Send(batch));
  const int64_t enlace = Answer(*conn)["result"]["$object"];
  batch.clear();
  for (int i = 1; i <= 300; ++i) {
    // Every third request is an info, so 100 of them are mixed with 200 invokes. An answer that
    // overtook another would show as a wrong id below.
    batch += i % 3 == 0 ? Request(i, "info", json::object())
                        : Request(i, "invoke", {{"object", enlace}, {"member", "Usuario"}});
  }
  ASSERT_TRUE(conn->Send(batch));
  for (int i = 1; i <= 300; ++i) {
    json answer = Answer(*conn);
    ASSERT_EQ(answer["id"], i);
    ASSERT_TRUE(answer.contains("result"));
  }
}

class TcpServedTest : public ServedTest {
 protected:
  // Replaces the base SetUp without calling it, so no server runs yet and server_ is null until
  // StartTcp; TearDown allows for that.
  void SetUp() override {
    env_.Set("QVOLE57_SOCKET", std::nullopt);
    socket_ = env_.root() + "/qvole57.sock";
    log_ = env_.root() + "/serve.log";
    token_file_ = env_.root() + "/token";
    // The file ends in a newline, while the client passes the token without one and is accepted.
    WriteText(token_file_, "correct horse battery staple\n");
    ::chmod(token_file_.c_str(), 0600);
  }
  // Port 0 lets the system pick a free port, and the real one is read back from the log line.
  // Returns 0 when the server does not get ready or logs no port, which callers check with
  // ASSERT_GT.
  int StartTcp() {
    server_ = StartServer(socket_, log_, {"--listen", "127.0.0.1:0", "--token-file", token_file_});
    if (!server_->WaitReady(socket_)) return 0;
    std::smatch m;
    // Kept in a variable because the match results point into this string.
    const std::string text = log();
    static const std::regex port_re("and tcp 127\\.0\\.0\\.1:([0-9]+)");
    return std::regex_search(text, m, port_re) ? std::stoi(m[1]) : 0;
  }
  std::string token_file_;
};

TEST_F(TcpServedTest, TheTokenOpensTheConnectionAndNothingElseDoes) {
  const int port = StartTcp();
  ASSERT_GT(port, 0) << log();

  auto client = qvole57::Client::Tcp("127.0.0.1", port, "correct horse battery staple");
  qvole57::Dispatch enlace = client.create();
  EXPECT_EQ(enlace.call("Usuario").as_string(), "99");

  try {
    // The token is checked while connecting: the error must come from Tcp() itself, before any
    // request.
    qvole57::Client::Tcp("127.0.0.1", port, "wrong");
    ADD_FAILURE() << "a wrong token was accepted";
  } catch (const qvole57::Error& e) {
    EXPECT_EQ(e.code(), -32600);
  }
  // Anything but hello first: an error, then the connection is closed.
  auto raw = RawConn::Tcp(port);
  ASSERT_NE(raw, nullptr);
  ASSERT_TRUE(raw->Send(Request(1, "create", {{"progid", "QVOLE57.Enlace"}})));
  EXPECT_TRUE(Answer(*raw).contains("error"));
  EXPECT_TRUE(raw->AtEnd());
  // The token never reaches the log.
  EXPECT_EQ(log().find("battery"), std::string::npos) << log();
}

TEST_F(TcpServedTest, TcpNeedsAPrivateTokenFile) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 is for a wrong command line: one of the two options without the other, or an unknown
  // option. Status 1 is for a correct one whose token file cannot be read.
  const Case cases[] = {
      {{"--listen", "127.0.0.1:0"}, 2},
      {{"--token-file", token_file_}, 2},
      {{"--listen", "127.0.0.1:0", "--token-file", env_.root() + "/missing"}, 1},
      {{"--bogus"}, 2},
  };
  for (const Case& c : cases) {
    auto p = StartServer(socket_, log_, c.args);
    EXPECT_EQ(p->Wait(), c.status) << log();
    EXPECT_FALSE(std::filesystem::exists(socket_));
  }
  ::chmod(token_file_.c_str(), 0644);
  // With mode 0644 the server still starts and serves TCP; it only writes a notice to its log.
  ASSERT_GT(StartTcp(), 0) << log();
  EXPECT_NE(log().find("can be read by other users"), std::string::npos) << log();
}

TEST_F(ServedTest, ShellRunsAPipedScriptAndStrictStopsAtTheFirstError) {
  const std::string script =
      "' a comment\n"
      "? Usuario\n"
      "usuario = \"7\"\n"
      "? USUARIO\n"
      "LeerPlan \"4*\"\n"
      "? Usuario\n";
  // Without --strict the failing LeerPlan is reported and the script goes on, so the last line
  // prints a second "07" and the status is 0. Names match in any case, and "7" reads back as "07".
  RunResult loose = RunWithInput({QVOLE57_BINARY, "shell", "--socket", socket_}, {}, script);
  EXPECT_EQ(loose.status, 0) << loose.err;
  EXPECT_EQ(loose.out, "\"99\"\n\"07\"\n\"07\"\n");
  EXPECT_EQ(loose.err, std::string("Error -2147171498 (0x8004C356) from Veltrano OLE Server: ") +
                           kNoCompanyText + "\n");

  // The same script prints "99" first again, so the earlier run's assignment did not outlive it.
  // It ends at LeerPlan, before the last line.
  RunResult strict =
      RunWithInput({QVOLE57_BINARY, "shell", "--strict", "--socket", socket_}, {}, script);
  EXPECT_EQ(strict.status, 1);
  EXPECT_EQ(strict.out, "\"99\"\n\"07\"\n");

  RunResult syntax = RunWithInput({QVOLE57_BINARY, "shell", "--strict", "--socket", socket_},
                                  {}, "? \"open\n? Usuario\n");
  EXPECT_EQ(syntax.status, 1);
  EXPECT_EQ(syntax.out, "");
  EXPECT_NE(syntax.err.find("Syntax error"), std::string::npos);

  // Variables, members of objects they hold, by-reference results, named arguments.
  RunResult objects = RunWithInput(
      {QVOLE57_BINARY, "shell", "--strict", "--socket", socket_}, {},
      "e = Empresas\n"
      "? e.Count\n"
      "n = 12.4\n"
      "CalcularMoneda n, 0, ValorEnPesetas:=0\n"
      "? n\n"
      "? CerrarEmpresa\n");
  // Assignments print nothing, and a call lists its by-reference results. For 12.4 ValorEnPesetas
  // comes back as 12.0, while n itself keeps 12.4. CerrarEmpresa returns no value, shown as Empty.
  EXPECT_EQ(objects.status, 0) << objects.err;
  EXPECT_EQ(objects.out,
            "0\n"
            "  ByRef ImporteEntrada = 12.4\n"
            "  ByRef ValorEnEuros = 0.0\n"
            "  ByRef ValorEnPesetas = 12.0\n"
            "12.4\n"
            "Empty\n");

  RunResult nobody = RunWithInput(
      {QVOLE57_BINARY, "shell", "--socket", env_.root() + "/nobody.sock"}, {}, "? Usuario\n");
  EXPECT_EQ(nobody.status, 1);
  EXPECT_NE(nobody.err.find("cannot connect"), std::string::npos) << nobody.err;
}

}  // namespace
}  // namespace qv::testing
