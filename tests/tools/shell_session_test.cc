// `qvole57 shell` fed scripts against a server of its own: the README's tour line for
// line, with every value a line's ' comment announces; and what the shell does for a name
// it does not know (an enumeration's member as a value, the closest members of a call).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/test_env.h"
#include "tools/tools_test_support.h"

namespace qv::testing {
namespace {

// A marker line fed after each tour line; its echo splits the output line by line.
constexpr const char* kMarker = "? \"@@ next line @@\"";
constexpr const char* kMarkerShown = "\"@@ next line @@\"\n";

struct TourLine {
  std::string code;     // as the README writes it (with its comment)
  std::string comment;  // the text after ' ("" when none)
};

// The indented lines of the README's tour up to its Python part, without the line that
// starts the shell.
std::vector<TourLine> ReadmeTour() {
  std::ifstream in(std::string(QVOLE57_SOURCE_DIR) + "/README.md");
  std::vector<TourLine> tour;
  std::string line;
  bool in_tour = false;
  while (std::getline(in, line)) {
    if (line.rfind("## A five-minute tour", 0) == 0) in_tour = true;
    if (!in_tour) continue;
    if (line.rfind("```", 0) == 0 || (line.rfind("## ", 0) == 0 && !tour.empty())) break;
    if (line.rfind("    ", 0) != 0 || line.find("qvole57 shell") != std::string::npos) continue;
    TourLine t{line.substr(4), ""};
    if (size_t q = t.code.find("' "); q != std::string::npos) t.comment = t.code.substr(q + 2);
    tour.push_back(t);
  }
  return tour;
}

bool Answers(const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// The rows of a shown object table: "  Name   Value" -> {Name, Value}.
std::vector<std::pair<std::string, std::string>> Rows(const std::string& shown) {
  std::vector<std::pair<std::string, std::string>> rows;
  static const std::regex row(R"(^  (\S+)\s+(.*?)\s*$)");
  for (const std::string& l : Lines(shown)) {
    std::smatch m;
    if (std::regex_match(l, m, row)) rows.emplace_back(m[1], m[2]);
  }
  return rows;
}

// A `qvole57 serve` on a fresh installation in a temporary directory ($QVOLE57_SOCKET
// points at it, so a plain `qvole57 shell` reaches it).
class ShellSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = env_.root() + "/qvole57.sock";
    env_.Set("XDG_RUNTIME_DIR", env_.root() + "/run");
    env_.Set("XDG_STATE_HOME", env_.root() + "/state");
    env_.Set("QVOLE57_SOCKET", socket_);
    std::string binary = QVOLE57_BINARY;
    std::vector<std::string> args = {binary, "serve", "--socket", socket_};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    log_ = env_.root() + "/serve.log";
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::posix_spawn(&server_, binary.c_str(), &actions, nullptr, argv.data(), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 600 && !Answers(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(Answers(socket_)) << ReadText(log_);
  }
  // The server, still running, stops on SIGTERM with status 0: a crash, a sanitizer's
  // report or an end of its own before fails the test.
  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      int status = 0;
      ASSERT_EQ(::waitpid(server_, &status, 0), server_);
      if (CheckChildEnd(status, "qvole57 serve", {SIGTERM})) {
        EXPECT_EQ(ExitStatusOf(status), 0) << ReadText(log_);
      }
    }
  }

  TempEnv env_;
  std::string socket_;
  std::string log_;
  pid_t server_ = -1;
};

TEST_F(ShellSessionTest, TheReadmeTourRunsAndShowsWhatItsCommentsAnnounce) {
  std::vector<TourLine> tour = ReadmeTour();
  ASSERT_GE(tour.size(), 10u) << "the README's tour was not found";
  std::string script;
  for (const TourLine& t : tour) script += t.code + "\n" + kMarker + "\n";

  ToolRun run = RunTool({"shell", "--strict"}, script);
  ASSERT_EQ(run.status, 0) << run.err << run.out << ReadText(log_);

  // One piece of output per tour line.
  std::vector<std::string> shown;
  std::string rest = run.out;
  for (size_t at; (at = rest.find(kMarkerShown)) != std::string::npos;) {
    shown.push_back(rest.substr(0, at));
    rest = rest.substr(at + std::strlen(kMarkerShown));
  }
  ASSERT_EQ(shown.size(), tour.size()) << run.out;

  int checked = 0;
  for (size_t i = 0; i < tour.size(); ++i) {
    const TourLine& t = tour[i];
    if (t.comment.empty()) continue;
    SCOPED_TRACE(t.code + "\n" + shown[i]);
    ++checked;
    const std::string& comment = t.comment;
    if (comment[0] == '"' || std::isdigit(static_cast<unsigned char>(comment[0]))) {
      // A value: what the line shows, up to a ':' that explains it.
      const std::string value = comment.substr(0, comment.find(':'));
      EXPECT_EQ(shown[i], value + "\n");
    } else if (comment.rfind("a table: ", 0) == 0) {
      // "a table: Name, Name value, ...": each property is a row, with that value if given.
      auto rows = Rows(shown[i]);
      std::stringstream items(comment.substr(9));
      for (std::string item; std::getline(items, item, ',');) {
        item = item.substr(item.find_first_not_of(' '));
        if (item == "...") continue;
        const std::string name = item.substr(0, item.find(' '));
        const std::string value = item.find(' ') == std::string::npos
                                      ? "" : item.substr(item.find(' ') + 1);
        bool found = false;
        for (const auto& [n, v] : rows) found = found || (n == name && (value.empty() || v == value));
        EXPECT_TRUE(found) << item;
      }
    } else if (comment == "the account with all thirty totals") {
      int totals = 0;
      for (const auto& [n, v] : Rows(shown[i])) {
        totals += (n.rfind("Debe", 0) == 0 || n.rfind("Haber", 0) == 0) ? 1 : 0;
      }
      EXPECT_EQ(totals, 30);
    } else {
      ADD_FAILURE() << "a comment this test does not know how to check: " << comment;
    }
  }
  EXPECT_GT(checked, 0) << "no line of the tour announces a value";
}

TEST_F(ShellSessionTest, EnumerationNamesAreValuesAndUnknownMembersGetTheClosestNames) {
  ToolRun run = RunTool({"shell"},
                        "? Analitico\n"
                        "archivo = diario\n"
                        "? archivo\n"
                        "emp = CrearEmpresa(\"ENUMS\", \"2026\")\n"
                        "AbrirEmpresa emp\n"
                        "LeerExtracto \"430\", , , Analitico\n"
                        "LeerExtrato \"430\"\n"
                        "? ContadorExtract\n"
                        "? Zzzzzzzzzzzzzz\n"
                        "LeerExtracto \"430\", , , Analitica\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("10\n2\n", 0), 0u) << run.out;
  // The enumeration's value reached the call: the by-reference Archivo comes back as 10.
  EXPECT_NE(run.out.find("  ByRef Archivo = 10\n"), std::string::npos) << run.out;
  const std::vector<std::string> errors = Lines(run.err);
  ASSERT_EQ(errors.size(), 4u) << run.err;
  EXPECT_NE(errors[0].find("Member not found: LeerExtrato; did you mean LeerExtracto, "
                           "LeerExtractoEx?"),
            std::string::npos)
      << errors[0];
  EXPECT_NE(errors[1].find("did you mean ContadorExtracto?"), std::string::npos) << errors[1];
  EXPECT_EQ(errors[2].find("did you mean"), std::string::npos) << errors[2];
  EXPECT_NE(errors[3].find("unknown variable Analitica"), std::string::npos) << errors[3];
}

}  // namespace
}  // namespace qv::testing
