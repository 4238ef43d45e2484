// Two processes creating the customer data of the same accounts at the same moment:
// every account ends with one record, exactly one of the processes answers True for it,
// and the check finds the files clean.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "read/customer_data.h"
#include "tools/check.h"
#include "tools/tools_test_support.h"

extern char** environ;

namespace qv {
namespace {

using testing::RunTool;
using testing::ToolRun;

constexpr int kAccounts = 200;
constexpr int kProcesses = 3;
constexpr const char* kHeaderVar = "QVOLE57_TEST_DATOS_HEADER";
constexpr const char* kIdVar = "QVOLE57_TEST_DATOS_ID";

std::string Account(int k) { return "4300" + std::to_string(10000 + k); }

// The child's part: runs only when started by the test below. Creates every account in
// order, one framed call each, and writes "k 1" or "k 0" per call (True, False) to
// created<id> in the data directory.
TEST(CustomerDataRaceChild, Run) {
  const char* header = std::getenv(kHeaderVar);
  const char* id = std::getenv(kIdVar);
  if (header == nullptr || id == nullptr) return;  // not started by the race test: nothing to do
  ResetProcessState();
  RunStartUp(Process().Start);
  std::string password;
  ASSERT_EQ(OpenCompany(Process().Company, Process().CurrentDirectory, header, password),
            OpenOutcome::kOpened);
  const std::string dir = Process().Company.DataDirectory;
  testing::WriteText(dir + "ready" + id, "");
  while (!std::filesystem::exists(dir + "go")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A barrier per account in a file every child maps: the calls for one account start
  // together, so they overlap.
  const int fd = ::open((dir + "barrier").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, sizeof(int) * kAccounts, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* arrived = static_cast<std::atomic<int>*>(map);
  std::string results;
  for (int k = 0; k < kAccounts; ++k) {
    arrived[k].fetch_add(1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (arrived[k].load() < kProcesses && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    OpenCompanyFiles(Process().Company);
    DatosArgs a;
    a.Cuenta = Account(k);
    a.Titulo = "CLIENTE " + std::to_string(k) + " DE " + id;
    a.NIF = a.Direccion = a.CP = a.Municipio = a.Provincia = a.CVP = "-1";
    a.Telefono = a.Fax = a.TipoIva = a.Notas = "-1";
    const bool created = CrearDatos(a);
    CloseCompanyFiles(Process().Company, false);
    results += std::to_string(k) + (created ? " 1\n" : " 0\n");
  }
  ::munmap(map, sizeof(int) * kAccounts);
  ::close(fd);
  testing::WriteText(dir + "created" + id, results);
}

class CustomerDataRaceTest : public testing::ToolCompanyTest {};

TEST_F(CustomerDataRaceTest, OneRecordAndOneTruePerAccount) {
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
  testing::WriteText(Process().Company.DataDirectory + "barrier",
                     std::string(sizeof(int) * kAccounts, '\0'));
  std::vector<pid_t> children;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (int id = 1; id <= kProcesses; ++id) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kHeaderVar) + "=" + header_);
    env_text.push_back(std::string(kIdVar) + "=" + std::to_string(id));
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=CustomerDataRaceChild.Run";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    children.push_back(pid);
  }
  const std::string dir = Process().Company.DataDirectory;
  // All of them wait at the start line, so their calls overlap.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int id = 1; id <= kProcesses; ++id) {
    while (!std::filesystem::exists(dir + "ready" + std::to_string(id)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  testing::WriteText(dir + "go", "");
  testing::WaitFor(children);

  std::map<int, int> trues;
  for (int id = 1; id <= kProcesses; ++id) {
    const std::string text = testing::ReadText(dir + "created" + std::to_string(id));
    int k = 0, created = 0, lines = 0;
    for (const std::string& line : testing::Lines(text)) {
      ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &k, &created), 2) << line;
      trues[k] += created;
      ++lines;
    }
    EXPECT_EQ(lines, kAccounts) << "process " << id;
  }
  for (int k = 0; k < kAccounts; ++k) EXPECT_EQ(trues[k], 1) << Account(k);

  OpenCompanyFiles(Process().Company);
  const FileTable& t = Process().Company.Files[3];
  const uint64_t records = t.data->Size().value() / static_cast<uint64_t>(t.RecordLength);
  std::map<std::string, int> per_account;
  for (int32_t r = 1; r <= static_cast<int32_t>(records); ++r) {
    ReadRecord(Process().Company, 3, r);
    ++per_account[t.FieldValue[1]];
  }
  CloseCompanyFiles(Process().Company, false);
  EXPECT_EQ(records, static_cast<uint64_t>(kAccounts));
  for (const auto& [account, count] : per_account) EXPECT_EQ(count, 1) << account;

  ToolRun run = RunTool({"check", header_});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

}  // namespace
}  // namespace qv
