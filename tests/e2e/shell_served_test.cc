// `qvole57 shell` against a running server, driven by piped scripts as a user's script
// drives it: help from the type library, ranges of items, a company password kept out of
// the output, single values, the hint when no server answers, and TCP with a token.
#include <sys/stat.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "e2e/served_fixture.h"

namespace qv::testing {
namespace {

class ShellServedTest : public ServedTest {
 protected:
  RunResult Shell(const std::string& script, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {QVOLE57_BINARY, "shell", "--strict"};
    if (extra.empty()) extra = {"--socket", socket_};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunWithInput(args, {}, script);
  }
};

TEST_F(ShellServedTest, HelpRangesAndPasswordsInAScript) {
  RunResult r = Shell(
      "help AbrirEmpresa\n"
      "CrearEmpresa \"EMP\"\n"
      "AbrirEmpresa \"EMP\", \"\"\n"
      "CrearCuenta \"43000001\", \"Uno\"\n"
      "CrearCuenta \"43000002\", \"Dos\"\n"
      "LeerPlan \"43*\"\n"
      "? ContadorPlan\n"
      "n = 2\n"
      "? TiposIva(1..n)\n");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("Password: String, by reference, optional, default \"\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  ByRef Password = (not shown)\n"), std::string::npos) << r.out;
  // The embedded VAT table holds 21% and 10% as single fields: shown as those figures.
  EXPECT_NE(r.out.find("<2 items>\n"
                       "  #  Cuota  Descripción                  Recargo  Tipo\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  1   21.0  "), std::string::npos) << r.out;

  RunResult plan = Shell(
      "AbrirEmpresa \"EMP\"\n"
      "LeerPlan \"43*\"\n"
      "? Plan(1..ContadorPlan)\n"
      "? Plan(3..2)\n"
      "? Plan(2).Cuenta\n");
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_NE(plan.out.find("<2 items>\n"), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find("\"43000002    \""), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find("<0 items>\n\"43000002    \"\n"), std::string::npos) << plan.out;

  // An index past the list reads as Nothing: a row of its own in the same table.
  RunResult past = Shell("AbrirEmpresa \"EMP\"\nLeerPlan \"43*\"\n? Plan(1..3)\n");
  ASSERT_EQ(past.status, 0) << past.err;
  EXPECT_NE(past.out.find("\n  3  Nothing\n"), std::string::npos) << past.out;
  EXPECT_NE(past.out.find("\n  2  \"43000002    \""), std::string::npos) << past.out;

  // A bound that is no number stops a strict script.
  RunResult bad = Shell("AbrirEmpresa \"EMP\"\n? Plan(1..Empresa)\n? 1\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("not a number"), std::string::npos) << bad.err;
}

TEST_F(ShellServedTest, NoServerGivesAHintToStartOne) {
  const std::string missing = env_.root() + "/nobody.sock";
  RunResult r = Shell("? Usuario\n", {"--socket", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot connect"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Start it with: qvole57 serve --socket " + missing), std::string::npos)
      << r.err;

  RunResult usage = Shell("", {"--listen", "127.0.0.1:1"});
  EXPECT_EQ(usage.status, 2) << usage.err;
  RunResult bad_port = Shell("", {"--listen", "nohost", "--token-file", "/dev/null"});
  EXPECT_EQ(bad_port.status, 2) << bad_port.err;
}

TEST_F(ShellServedTest, TcpWithTheTokenFile) {
  // A second server of this test's own, listening on TCP too.
  const std::string socket = env_.root() + "/tcp.sock";
  const std::string log = env_.root() + "/tcp.log";
  const std::string token = env_.root() + "/token";
  WriteText(token, "a private token\n");
  ::chmod(token.c_str(), 0600);
  auto server = StartServer(socket, log, {"--listen", "127.0.0.1:0", "--token-file", token});
  ASSERT_TRUE(server->WaitReady(socket)) << SlurpFile(log);
  std::smatch m;
  const std::string text = SlurpFile(log);
  static const std::regex port_re("and tcp 127\\.0\\.0\\.1:([0-9]+)");
  ASSERT_TRUE(std::regex_search(text, m, port_re)) << text;
  const std::string where = "127.0.0.1:" + m[1].str();

  RunResult ok = Shell("? Usuario\n", {"--listen", where, "--token-file", token});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "\"99\"\n");

  const std::string wrong = env_.root() + "/wrong";
  WriteText(wrong, "not it\n");
  RunResult refused = Shell("? Usuario\n", {"--listen", where, "--token-file", wrong});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << SlurpFile(log);
}

}  // namespace
}  // namespace qv::testing
