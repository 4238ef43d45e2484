// Child processes of multi-process tests, and the start barrier that lines them up.
//
// A child is the test program started again to run one test only (its gtest filter), with
// variables added to its environment; that test does nothing unless it finds them.
//
// StartBarrier: every child does its own setup (opening the company, ...) and then
// arrives: it creates "ready-<id>" in the barrier's directory and waits for the file "go"
// there. The parent releases the barrier once every child has arrived, by creating "go".
// So the children start their work together however long each one's setup took: the
// overlap a concurrency test is about comes from events, not from how fast a machine is.
// A child that ends before it arrives makes the release fail at once instead of waiting
// for ever; the other children are then killed (they would wait for the go for ever), so
// the test that waits for them goes on.
//
// LockHolder: a child process (forked; it makes system calls only) that takes an
// open-file-description lock over bytes [offset, offset + length) of a file (created
// when missing) and holds it until the holder object goes, as a hung process holds a
// lock. A safety limit lets the lock go after kLockHolderLimit even so, so that code
// that would wait for ever fails its test instead of hanging it.
//
// Thread-safety: one thread per process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qv::testing {

// Starts this test program again, running only `test` ("Suite.Name"), with `env`
// ("NAME=value" each) added to this process's environment. -1 when it could not start.
inline pid_t StartChildTest(const std::string& test, const std::vector<std::string>& env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

inline constexpr int kLockHolderLimitMs = 4000;

class LockHolder {
 public:
  LockHolder(const std::string& path, uint64_t offset, uint64_t length) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = static_cast<off_t>(offset);
      lock.l_len = static_cast<off_t>(length);
      const char ok = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? '1' : '0';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      struct pollfd p {release[0], POLLIN, 0};
      static_cast<void>(::poll(&p, 1, kLockHolderLimitMs));
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = '0';
    held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Whether the child holds the lock now.
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

class StartBarrier {
 public:
  explicit StartBarrier(std::string dir) : dir_(std::move(dir)) {
    if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
  }

  // Child side: this child (id, unique among the children) is ready; returns at the go.
  void ArriveAndWait(const std::string& id) const {
    std::ofstream(dir_ + "ready-" + id).flush();
    while (!std::filesystem::exists(dir_ + "go")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Parent side: waits until every one of `children` has arrived, then lets them all go.
  // False, without the go and with every child killed, when one of them ended before
  // arriving.
  bool ReleaseWhenAllArrived(const std::vector<pid_t>& children) const {
    for (;;) {
      size_t arrived = 0;
      for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        if (entry.path().filename().string().starts_with("ready-")) ++arrived;
      }
      if (arrived >= children.size()) break;
      for (pid_t pid : children) {
        siginfo_t info{};
        // Looked at, not reaped: the test waits for its children itself.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid == pid) {
          for (pid_t other : children) ::kill(other, SIGKILL);  // unreaped: still theirs
          return false;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::ofstream(dir_ + "go").flush();
    return true;
  }

 private:
  std::string dir_;
};

}  // namespace qv::testing
