// Three processes asking for the next free code under one prefix at the same time: the
// creation lock makes each choice and insertion one step, so every call creates an
// account, no code is handed out twice and the chart holds exactly those accounts.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "company/company_open.h"
#include "index/company_files.h"
#include "platform/test_children.h"
#include "post/accounts.h"
#include "post/posting_fixture_support.h"
#include "state/process_state.h"
#include "state/startup.h"

namespace qv {
namespace {

constexpr int kProcesses = 3;
constexpr int kAccountsEach = 40;
constexpr const char* kHeaderVar = "QVOLE57_TEST_ACCOUNTS_HEADER";
constexpr const char* kOutVar = "QVOLE57_TEST_ACCOUNTS_OUT";

// The child's part: runs only when started by the test below. One framed call per
// account; writes each code it was given, or "False", one a line.
TEST(AccountCreationRaceChild, Run) {
  const char* header = std::getenv(kHeaderVar);
  const char* out_path = std::getenv(kOutVar);
  // Not started by the race test: nothing to do.
  if (header == nullptr || out_path == nullptr) return;
  ResetProcessState();
  RunStartUp(Process().Start);
  std::string password;
  ASSERT_EQ(OpenCompany(Process().Company, Process().CurrentDirectory, header, password),
            OpenOutcome::kOpened);
  // Every child has opened the company before any asks for a code.
  const std::filesystem::path out_file(out_path);
  testing::StartBarrier(out_file.parent_path().string())
      .ArriveAndWait(out_file.filename().string());
  std::ofstream out(out_path);
  for (int k = 0; k < kAccountsEach; ++k) {
    std::string cuenta = "4300*";
    Variant level = Variant::Missing();
    OpenCompanyFiles(Process().Company);
    const bool created = CreateAccount(1, cuenta, "CLIENTE", level, false);
    CloseCompanyFiles(Process().Company, false);
    out << (created ? cuenta : std::string("False")) << "\n";
  }
}

class AccountCreationRaceTest : public testing::PostFixture {};

TEST_F(AccountCreationRaceTest, EveryCallCreatesItsOwnCode) {
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = testing::StartChildTest(
        "AccountCreationRaceChild.Run",
        {std::string(kHeaderVar) + "=" + company_path_,
         std::string(kOutVar) + "=" + env_.root() + "/codes" + std::to_string(p)});
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  EXPECT_TRUE(testing::StartBarrier(env_.root()).ReleaseWhenAllArrived(children));
  for (pid_t pid : children) {
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  }

  std::set<std::string> codes;
  size_t total = 0;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream in(env_.root() + "/codes" + std::to_string(p));
    for (std::string line; std::getline(in, line); ++total) codes.insert(line);
  }
  EXPECT_EQ(total, size_t{kProcesses * kAccountsEach});
  EXPECT_EQ(codes.size(), total);
  EXPECT_EQ(codes.count("False"), 0u);
  EXPECT_EQ(*codes.begin(), "4300000001");
  EXPECT_EQ(*codes.rbegin(), std::to_string(4300000000LL + kProcesses * kAccountsEach));
  EXPECT_EQ(AllChart(1).size(), total);
  std::string out;
  EXPECT_EQ(RunCheck(&out), 0) << out;
}

}  // namespace
}  // namespace qv
