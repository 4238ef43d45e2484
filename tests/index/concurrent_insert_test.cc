// Two server processes inserting into one data file at the same time: every record gets
// its own number, and every record is found by its keys afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "index/company_files.h"
#include "index/dictionary.h"
#include "index/index_gateway.h"
#include "index/index_support.h"
#include "index/keys.h"
#include "index/records.h"
#include "platform/test_children.h"
#include "state/process_state.h"

namespace qv {
namespace {

constexpr int kPerProcess = 2000;
constexpr const char* kChildDir = "QVOLE57_TEST_INSERT_DIR";
constexpr const char* kChildId = "QVOLE57_TEST_INSERT_ID";

void LayOut(const std::string& root) {
  std::filesystem::create_directories(root + "install");
  std::filesystem::create_directories(root + "data");
  std::filesystem::create_directories(root + "conceptos");
  test::WriteCatalogueDictionaries(root + "install/");
  // Syncing every call costs milliseconds each and is not what this test is about.
  test::WriteBytes(root + "user.ini", "[SOFTWARE\\Quorvel\\Veltrano\\Settings]\nDurable=0\n");
}

void PointAt(const std::string& root) {
  ::setenv("QVOLE57_USER_SETTINGS", (root + "user.ini").c_str(), 1);
  ::setenv("QVOLE57_MACHINE_SETTINGS", (root + "machine.ini").c_str(), 1);
  ::setenv("QVOLE57_LOCAL_APPDATA", (root + "local").c_str(), 1);
  ::setenv("QVOLE57_COMMON_APPDATA", (root + "common").c_str(), 1);
  ::setenv("QVOLE57_PROGRAM_FILES", (root + "programs").c_str(), 1);
  ResetProcessState();
  ClearDictionaryCache();
  Process().CurrentDirectory = root + "install/";
  Process().Company.DataDirectory = root + "data/";
  Process().Company.CompanyNumber = "01";
  Process().Company.LockingEnabled = true;
}

std::string Code(int process, int k) { return "P" + std::to_string(process) + "-" + std::to_string(k); }

// The child's part: runs only when started by the test below.
TEST(ConcurrentInsertChild, Run) {
  const char* dir = std::getenv(kChildDir);
  const char* id = std::getenv(kChildId);
  // Not started by ConcurrentInsertTest: nothing to do.
  if (dir == nullptr || id == nullptr) return;
  std::string root = dir;
  PointAt(root);
  testing::StartBarrier(root).ArriveAndWait(id);
  for (int k = 0; k < kPerProcess; ++k) {
    OpenCompanyFiles(
        Process().Company);  // one framed call per insertion, as a client's posting would
    FileTable& t = Process().Company.Files[2];
    t.FieldValue[1] = FitText(Code(std::atoi(id), k), 8);
    t.FieldValue[2] = FitText(std::to_string(k % 37), 20);
    t.FieldValue[3] = std::to_string(k);
    InsertRecord(Process().Company, 2);
    CloseCompanyFiles(Process().Company, false);
  }
}

TEST(ConcurrentInsertTest, TwoProcessesInsertIntoOneFile) {
  test::TempDir tmp;
  const std::string root = tmp.path();
  LayOut(root);
  // The files and indexes exist before the children start: this test is about two
  // writers of one index, not about two processes creating it at once.
  PointAt(root);
  OpenCompanyFiles(Process().Company);
  CloseCompanyFiles(Process().Company, false);

  std::vector<pid_t> children;
  for (int id = 1; id <= 2; ++id) {
    const pid_t pid = testing::StartChildTest(
        "ConcurrentInsertChild.Run",
        {std::string(kChildDir) + "=" + root, std::string(kChildId) + "=" + std::to_string(id)});
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  EXPECT_TRUE(testing::StartBarrier(root).ReleaseWhenAllArrived(children));
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  PointAt(root);
  OpenCompanyFiles(Process().Company);
  const FileTable& t = Process().Company.Files[2];
  EXPECT_EQ(test::ReadBytes(root + "data/EXTRA01.QVd").size(),
            static_cast<size_t>(2 * kPerProcess) * static_cast<size_t>(t.RecordLength));
  std::set<std::string> codes;
  for (int32_t r = 1; r <= 2 * kPerProcess; ++r) {
    ReadRecord(Process().Company, 2, r);
    std::string code = t.FieldValue[1];
    codes.insert(code);
    ASSERT_EQ(IndexSearch(Process().Company, 2, 1, code), (IndexAnswer{0, r})) << code;
  }
  EXPECT_EQ(codes.size(), static_cast<size_t>(2 * kPerProcess));
  for (int id = 1; id <= 2; ++id) {
    for (int k = 0; k < kPerProcess; k += 97) {
      EXPECT_EQ(codes.count(FitText(Code(id, k), 8)), 1u) << Code(id, k);
    }
  }
  int walked = 0;
  for (IndexAnswer at = IndexFirst(Process().Company, 2, 2); at.ok();
       at = IndexNext(Process().Company, 2))
    ++walked;
  EXPECT_EQ(walked, 2 * kPerProcess);
  CloseCompanyFiles(Process().Company, false);
  ResetProcessState();
}

}  // namespace
}  // namespace qv
