// The program's command table (tools/commands.h) against what describes it to a user:
// each command's --help, the man page and the bash completion name every command and
// every option of the table, and nothing the program does not take.
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tools/commands.h"
#include "tools/tools_test_support.h"

namespace qv {
namespace {

using Names = std::set<std::string>;

// "--socket= --verbose" -> {"--socket", "--verbose"}.
Names Options(const char* table_options) {
  Names names;
  std::istringstream in(table_options);
  for (std::string word; in >> word;) {
    if (word.back() == '=') word.pop_back();
    names.insert(word);
  }
  return names;
}

Names OptionsNamedIn(const std::string& text) {
  static const std::regex kOption("--[a-z][a-z-]*");
  Names names;
  for (std::sregex_iterator it(text.begin(), text.end(), kOption), end; it != end; ++it) {
    names.insert(it->str());
  }
  return names;
}

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(QVOLE57_SOURCE_DIR) + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The part of `text` from `start` up to the first of `ends` after it; "" without `start`.
std::string Section(const std::string& text, const std::string& start,
                    std::initializer_list<const char*> ends) {
  size_t from = text.find(start);
  if (from == std::string::npos) return "";
  size_t to = text.size();
  for (const char* end : ends) to = std::min(to, text.find(end, from + start.size()));
  return text.substr(from, to - from);
}

std::string Joined(const Names& names) {
  std::string out;
  for (const std::string& n : names) out += n + " ";
  return out;
}

TEST(CommandDocsTest, HelpNamesTheOptionsOfTheTable) {
  const testing::ToolRun top = testing::RunTool({"--help"});
  EXPECT_EQ(top.status, 0);
  for (const Command& c : Commands()) {
    EXPECT_NE(top.err.find(std::string("\n  ") + c.name + " "), std::string::npos)
        << "qvole57 --help does not list " << c.name << ":\n" << top.err;
    const testing::ToolRun run = testing::RunTool({c.name, "--help"});
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    Names named = OptionsNamedIn(run.out);
    named.erase("--help");
    EXPECT_EQ(Joined(named), Joined(Options(c.options)))
        << "qvole57 " << c.name << " --help against the command table:\n" << run.out;
  }
}

// Every command has a synopsis line and an entry of its own; every option of the table
// shows in both, and the synopsis names no option the command does not take.
TEST(CommandDocsTest, ManPageCoversEveryCommandAndOption) {
  std::string page = ReadSource("packaging/qvole57.1");
  ASSERT_FALSE(page.empty());
  // Roff writes "--socket" as "\-\-socket".
  page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
  for (const Command& c : Commands()) {
    const std::string synopsis =
        Section(page, std::string("\n.B qvole57 ") + c.name + "\n", {"\n.br", "\n.SH"});
    const std::string entry =
        Section(page, std::string("\n.TP\n.B ") + c.name + "\n", {"\n.TP", "\n.SH"});
    ASSERT_NE(synopsis, "") << "no synopsis line for " << c.name;
    ASSERT_NE(entry, "") << "no entry under COMMANDS for " << c.name;
    const Names options = Options(c.options);
    EXPECT_EQ(Joined(OptionsNamedIn(synopsis)), Joined(options)) << synopsis;
    for (const std::string& option : options) {
      EXPECT_NE(entry.find(option), std::string::npos)
          << "the entry of " << c.name << " does not tell what " << option << " does";
    }
  }
  const std::string program = Section(page, "\n.B qvole57\n", {"\n.br", "\n.SH"});
  EXPECT_EQ(Joined(OptionsNamedIn(program)), Joined(Options(kProgramOptions))) << program;
}

// What the completion offers at a point of the command line, with `cur` the word being
// completed after `words`.
Names Completions(const std::string& words, const std::string& cur) {
  const std::string script =
      "source '" + std::string(QVOLE57_SOURCE_DIR) + "/packaging/qvole57.bash-completion'\n"
      "COMP_WORDS=(qvole57 " + words + " '" + cur + "')\n"
      "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
      "_qvole57\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  char name[] = "/tmp/qv-completion-XXXXXX";
  const int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ::close(fd);
  FILE* p = ::popen((std::string("bash ") + name + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p != nullptr) ::pclose(p);
  ::unlink(name);
  Names names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) names.insert(line);
  }
  return names;
}

TEST(CommandDocsTest, CompletionOffersExactlyTheTable) {
  Names commands = Options(kProgramOptions);
  for (const Command& c : Commands()) commands.insert(c.name);
  EXPECT_EQ(Joined(Completions("", "")), Joined(commands));
  for (const Command& c : Commands()) {
    Names options = Options(c.options);
    options.insert("--help");
    EXPECT_EQ(Joined(Completions(c.name, "-")), Joined(options)) << c.name;
  }
  // The value of an option is a file, never an option again.
  const std::string dir = std::string(QVOLE57_SOURCE_DIR) + "/packaging/qvole57.";
  EXPECT_EQ(Joined(Completions("dump --dict", dir + "bash")),
            Joined({dir + "bash-completion"}));
}

}  // namespace
}  // namespace qv
