// Two processes reserving entry numbers from one company header at once: the header's
// lock makes every reservation a whole read-increment-write, so no number is handed out
// twice and the counter ends at the number of reservations.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "automation/automation_error.h"
#include "read/entry_reader.h"
#include "read/read_fixture_support.h"
#include "state/process_state.h"

namespace qv {
namespace {

constexpr int kProcesses = 2;
constexpr int kReservationsEach = 500;

class EntryNumberMultiProcessTest : public testing::ReadFixture {};

// Waits for the start signal, reserves its numbers, writes them one a line.
[[noreturn]] void ReservingChild(int start_fd, const std::string& out_path) {
  char go;
  if (::read(start_fd, &go, 1) < 0) ::_exit(90);
  std::ofstream out(out_path);
  try {
    for (int i = 0; i < kReservationsEach; ++i) out << ReserveEntryNumber("") << "\n";
  } catch (const AutomationError&) {
    ::_exit(91);
  }
  out.close();
  ::_exit(out ? 0 : 92);
}

TEST_F(EntryNumberMultiProcessTest, NoNumberIsGivenTwice) {
  ASSERT_TRUE(Process().Company.LockingEnabled);  // as the opening of the company left it
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      ReservingChild(start[0], env_.root() + "/numbers" + std::to_string(p));
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);  // both children start now
  for (pid_t pid : children) {
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  }

  std::set<std::string> numbers;
  size_t total = 0;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream in(env_.root() + "/numbers" + std::to_string(p));
    for (std::string line; std::getline(in, line); ++total) numbers.insert(line);
  }
  EXPECT_EQ(total, size_t{kProcesses * kReservationsEach});
  EXPECT_EQ(numbers.size(), total);
  // A new company's counter holds 000001: the reservations were 000002 to 001001.
  EXPECT_EQ(*numbers.begin(), "000002");
  EXPECT_EQ(*numbers.rbegin(), "001001");
  EXPECT_EQ(ReserveEntryNumber(""), "001002");
}

}  // namespace
}  // namespace qv
