// qvole57 passwd: the password read from a pipe or, without echo, from a terminal, stored
// in the header as a client's opening checks it; refused passwords change nothing; the
// password never reaches the command line or the output.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>

#include "company/header_file.h"
#include "company/password.h"
#include "automation/automation_error.h"
#include "tools/tools_test_support.h"

namespace qv {
namespace {

using testing::RunTool;
using testing::ToolRun;

class PasswdTest : public testing::ToolCompanyTest {
 protected:
  std::string Stored() {
    return RecordField(testing::ReadText(header_).substr(0, kHeaderRecordLength), "PASSWORD1");
  }
  // Whether a client's opening accepts the password.
  bool Opens(const std::string& password) {
    std::string given = password;
    try {
      OpenCompany(Process().Company, Process().CurrentDirectory, header_, given);
      return true;
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), static_cast<int32_t>(kErrPassword));
      return false;
    }
  }
};

TEST_F(PasswdTest, PipedLineSetsThePasswordAndEmptyClearsIt) {
  struct Case {
    const char* input;
    std::string stored_as;  // the password it stands for (Windows-1252)
  };
  const Case cases[] = {
      {"ab\n", "ab"},
      {"\xC3\xB1\xC3\x91\xE2\x82\xAC" "a\r\n", "\xF1\xD1\x80" "a"},  // ñÑ€a: four bytes
      {"Zq9", "Zq9"},  // no line end: the input's end closes the line
      {"\n", ""},
  };
  for (const Case& c : cases) {
    ToolRun run = RunTool({"passwd", header_}, c.input);
    ASSERT_EQ(run.status, 0) << c.input << run.err;
    EXPECT_EQ(UnscramblePassword(Stored()), c.stored_as);
    EXPECT_EQ(Stored(), *ScramblePassword(c.stored_as));
    EXPECT_TRUE(Opens(c.stored_as)) << c.input;
    if (!c.stored_as.empty()) {
      EXPECT_FALSE(Opens("")) << c.input;
    }
    EXPECT_NE(run.out.find(c.stored_as.empty() ? "password cleared" : "password set"),
              std::string::npos)
        << run.out;
  }
}

TEST_F(PasswdTest, RefusedPasswordsChangeNothing) {
  ASSERT_EQ(RunTool({"passwd", header_}, "ok\n").status, 0);
  const std::string before = Stored();
  for (const char* input : {"abcde\n", "\xE6\x97\xA5\n" /* not in Windows-1252 */, "",
                            "\xFF\xFE\n" /* not UTF-8 */}) {
    ToolRun run = RunTool({"passwd", header_}, input);
    EXPECT_EQ(run.status, 1) << input;
    EXPECT_FALSE(run.err.empty());
    EXPECT_EQ(Stored(), before) << input;
  }
  EXPECT_TRUE(Opens("ok"));
}

TEST_F(PasswdTest, NeverFromTheCommandLine) {
  const std::string before = Stored();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"passwd"}, {"passwd", header_, "secr"}, {"passwd", "--password=x", header_},
        {"passwd", env_.root() + "/NADA"}, {"passwd", install_ + "PLANC.QVa"}}) {
    ToolRun run = RunTool(args, "ab\n");
    EXPECT_EQ(run.status, 2) << args.back() << run.err;
  }
  EXPECT_EQ(Stored(), before);
}

// A pseudo-terminal as the tool's standard input, output and error.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
      slave_name_ = ::ptsname(master_);
    }
  }
  ~Terminal() {
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return !slave_name_.empty(); }

  // Starts qvole57 with args on the terminal.
  pid_t Start(const std::vector<std::string>& args) {
    std::vector<std::string> owned = {QVOLE57_BINARY};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      int slave = ::open(slave_name_.c_str(), O_RDWR);  // becomes the controlling terminal
      if (slave < 0) ::_exit(127);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  // Reads what the terminal shows until `text` appears (or a few seconds pass).
  bool ReadUntil(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shown_.find(text, seen_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (!ReadSome(100)) continue;
    }
    seen_ = shown_.find(text, seen_) + text.size();
    return true;
  }
  // Reads whatever else comes until the tool closes the terminal.
  void ReadRest() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until && ReadSome(100) >= 0) {
    }
  }
  void Type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }
  const std::string& shown() const { return shown_; }

 private:
  // >0 bytes read, 0 nothing yet, <0 the other side is gone.
  int ReadSome(int ms) {
    struct pollfd p = {master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return 0;
    char buf[256];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return -1;
    shown_.append(buf, static_cast<size_t>(n));
    return static_cast<int>(n);
  }

  int master_ = -1;
  std::string slave_name_;
  std::string shown_;
  size_t seen_ = 0;
};

TEST_F(PasswdTest, FromTheTerminalWithoutEcho) {
  // ñ¿ in UTF-8: bytes that no path or prompt of the tool holds.
  const std::string typed = "\xC3\xB1\xC2\xBF";
  struct Case {
    std::string second;
    int status;
  };
  for (const Case& c : {Case{typed, 0}, Case{"\xC3\xA7", 1}}) {
    ASSERT_EQ(RunTool({"passwd", header_}, "\n").status, 0);  // no password to start with
    Terminal term;
    ASSERT_TRUE(term.ok());
    pid_t pid = term.Start({"passwd", header_});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(term.ReadUntil("(empty clears it): ")) << term.shown();
    term.Type(typed + "\n");
    ASSERT_TRUE(term.ReadUntil("Repeat: ")) << term.shown();
    term.Type(c.second + "\n");
    term.ReadRest();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << term.shown();
    EXPECT_EQ(term.shown().find(typed), std::string::npos) << "echoed: " << term.shown();
    EXPECT_EQ(term.shown().find(c.second), std::string::npos) << "echoed: " << term.shown();
    EXPECT_EQ(UnscramblePassword(Stored()), c.status == 0 ? "\xF1\xBF" : "");
  }
}

}  // namespace
}  // namespace qv
