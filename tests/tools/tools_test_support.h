// Fixture of the check, reindex and passwd tests: a laid-out installation in a temporary
// directory (never the real user's settings or home), one company created and opened as
// a client opens it, records inserted through the server's own record layer, and a way
// to run the qvole57 executable on it.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <lmdb.h>  // SetNextRecord writes the file bypassing the engine

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "company/company_create.h"
#include "company/company_open.h"
#include "engines/indexengine/env_registry.h"
#include "engines/indexengine/index_store.h"
#include "index/company_files.h"
#include "index/dictionary.h"
#include "index/index_gateway.h"
#include "index/keys.h"
#include "index/records.h"
#include "platform/settings_store.h"
#include "platform/test_env.h"
#include "state/process_state.h"
#include "state/startup.h"
#include "support/child_status.h"
#include "tools/init.h"

extern char** environ;

namespace qv::testing {

// What a run of the executable gave.
struct ToolRun {
  int status = -1;   // exit status; -1 when it did not exit normally
  std::string out;   // standard output
  std::string err;   // standard error
};

// Runs qvole57 with args, feeding `input` on its standard input (a pipe). An exit with the
// sanitizers' status or an end by a signal fails the test (support/child_status.h), even
// where the test expects the tool to fail.
inline ToolRun RunTool(const std::vector<std::string>& args, const std::string& input = "") {
  ToolRun run;
  std::string binary = QVOLE57_BINARY;
  std::vector<std::string> owned = {binary};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  // stdout and stderr go to files, so neither pipe can fill while the other is read.
  char out_name[] = "/tmp/qv-tool-out-XXXXXX";
  char err_name[] = "/tmp/qv-tool-err-XXXXXX";
  int out_fd = ::mkstemp(out_name), err_fd = ::mkstemp(err_name);
  int in_pipe[2];
  if (out_fd < 0 || err_fd < 0 || ::pipe(in_pipe) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  if (spawned == 0 && !input.empty()) {
    // A tool that ends before it reads its input must not end the test with SIGPIPE: the
    // signal is held while writing and a pending one is taken back, so the write just
    // fails with EPIPE. The child was started before, with the default disposition.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    (void)!::write(in_pipe[1], input.data(), input.size());
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &no_wait) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }
  ::close(in_pipe[1]);
  int status = 0;
  const std::string what = "qvole57 " + (args.empty() ? std::string() : args[0]);
  if (spawned != 0) {
    ADD_FAILURE() << what << ": not started: " << std::strerror(spawned);
  } else if (::waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << what << ": no exit status";
  } else {
    CheckChildEnd(status, what);
    run.status = ExitStatusOf(status);
  }
  ::close(out_fd);
  ::close(err_fd);
  run.out = ReadText(out_name);
  run.err = ReadText(err_name);
  ::unlink(out_name);
  ::unlink(err_name);
  return run;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Inserting children: the test binary started again to run only TwoProcessInsertChild.Run
// (check_test.cc), which opens the company named by kInserterHeader, waits for a file
// "go" in its data directory, then inserts kPerProcess chart records with the codes
// ChildCode(id, 0..kPerProcess-1), one framed call each.
inline constexpr int kPerProcess = 2000;
inline constexpr const char* kInserterHeader = "QVOLE57_TEST_INSERT_HEADER";
inline constexpr const char* kInserterId = "QVOLE57_TEST_INSERT_ID";

inline std::string ChildCode(int process, int k) {
  return FitText("P" + std::to_string(process) + "-" + std::to_string(k), 12);
}

// Starts children 1..count inserting into the company at header.
inline std::vector<pid_t> StartInserters(const std::string& header, int count) {
  std::vector<pid_t> children;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (int id = 1; id <= count; ++id) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kInserterHeader) + "=" + header);
    env_text.push_back(std::string(kInserterId) + "=" + std::to_string(id));
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=TwoProcessInsertChild.Run";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid;
    EXPECT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    children.push_back(pid);
  }
  return children;
}

inline void WaitFor(const std::vector<pid_t>& children) {
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
}

class ToolCompanyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    ClearDictionaryCache();
    RunStartUp(Process().Start);
    install_ = env_.root() + "/inst/";
    Status laid = LayOutInstallation(install_);
    ASSERT_TRUE(laid.ok()) << laid.ToString();
    // Syncing every call costs milliseconds and is not what these tests are about.
    IniWriter ini(env_.user_ini());
    ASSERT_TRUE(ini.Load().ok());
    ini.Set("SOFTWARE\\Quorvel\\Veltrano\\Settings", "Durable", "0");
    ASSERT_TRUE(ini.Save().ok());
    header_ = CrearEmpresa(Process().Company, "EMPRESA");
    Open();
  }

  void TearDown() override {
    if (!Process().Company.CompanyNumber.empty() && Process().Company.Files[1].data)
      CloseCompanyFiles(Process().Company, false);
    Process().Company.Engine.reset();
    ResetProcessState();
    ClearDictionaryCache();
  }

  // Helpers, public so that tables of cases can use them.
 public:
  // Opens the company as a client does (no password).
  void Open() {
    std::string password;
    ASSERT_EQ(OpenCompany(Process().Company, Process().CurrentDirectory, header_, password),
              OpenOutcome::kOpened);
  }

  // Inserts one chart record (file 1: CUENTA, TITULO) in a framed call; returns its number.
  int32_t InsertAccount(const std::string& code, const std::string& title) {
    OpenCompanyFiles(Process().Company);
    FileTable& t = Process().Company.Files[1];
    t.FieldValue[1] = FitText(code, 12);
    t.FieldValue[2] = FitText(title, 40);
    int32_t r = InsertRecord(Process().Company, 1);
    CloseCompanyFiles(Process().Company, false);
    return r;
  }

  // An insertion that ended after storing its keys and before writing its record (the
  // process died in between); returns the number it was handed.
  int32_t InsertKeysOnly(const std::string& code, const std::string& title) {
    OpenCompanyFiles(Process().Company);
    FileTable& t = Process().Company.Files[1];
    t.FieldValue[1] = FitText(code, 12);
    t.FieldValue[2] = FitText(title, 40);
    const std::vector<std::string> keys = KeysOf(t);
    const IndexAnswer inserted = IndexInsert(Process().Company, 1, KeyViews(keys));
    EXPECT_EQ(inserted.status, 0);
    int32_t r = inserted.record;
    CloseCompanyFiles(Process().Company, false);
    return r;
  }

  // Annuls record r of file n the way the server does (keys removed, record stamped).
  void DeleteThrough(int n, int32_t r) {
    OpenCompanyFiles(Process().Company);
    DeleteRecord(Process().Company, n, r);
    CloseCompanyFiles(Process().Company, false);
  }

  // Exact search of key in index x of file n, in a framed call: (status, record).
  std::pair<int16_t, int32_t> Search(int n, int x, const std::string& key) {
    OpenCompanyFiles(Process().Company);
    const IndexAnswer found = IndexSearch(Process().Company, n, x, key);
    CloseCompanyFiles(Process().Company, false);
    return {found.status, found.record};
  }

  std::string DataPath(const std::string& base) const {
    return Process().Company.DataDirectory + base + Process().Company.CompanyNumber + ".QVd";
  }
  std::string IndexPath(const std::string& base) const {
    return Process().Company.DataDirectory + base + Process().Company.CompanyNumber + ".QVC";
  }

  // The index file's store, as every user in this process shares it.
  std::shared_ptr<IndexStore> Store(const std::string& base) {
    auto s = EnvRegistry::Global().Open(IndexPath(base));
    EXPECT_TRUE(s.ok()) << s.status().ToString();
    return s.ok() ? s.value() : nullptr;
  }

  // Sets the index file's next record number, bypassing the engine.
  void SetNextRecord(const std::string& base, uint32_t next) {
    auto store = Store(base);
    ASSERT_TRUE(store);
    int rc = store->Write([&](MDB_txn* txn) {
      MDB_dbi meta;
      int r = mdb_dbi_open(txn, (store->prefix() + "meta").c_str(), 0, &meta);
      if (r != 0) return r;
      unsigned char be[4] = {static_cast<unsigned char>(next >> 24),
                             static_cast<unsigned char>(next >> 16),
                             static_cast<unsigned char>(next >> 8),
                             static_cast<unsigned char>(next)};
      MDB_val k{11, const_cast<char*>("next_record")}, v{4, be};
      return mdb_put(txn, meta, &k, &v, 0);
    });
    ASSERT_EQ(rc, 0) << mdb_strerror(rc);
  }

  // Overwrites bytes of a data file in place.
  static void Poke(const std::string& path, uint64_t offset, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

  TempEnv env_;
  std::string install_;
  std::string header_;
};

}  // namespace qv::testing
