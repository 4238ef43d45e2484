/*
 * Runs work in a forked child and steps it from one system call stop to the next, so the parent
 * can tally each call the kernel reports. Parent and child share no memory after the fork: marks
 * reach the parent as a call it recognises, and success as the child's exit code. Changes that
 * work makes to files do last.
 */
#include "read/syscall_counter_support.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include <gtest/gtest.h>

namespace qv::testing {

namespace {

// The names of the calls the frame and the readers make; others are counted by number.
std::string SyscallName(long nr) {
  switch (nr) {
    case SYS_read: return "read";
    case SYS_write: return "write";
    case SYS_pread64: return "pread64";
    case SYS_pwrite64: return "pwrite64";
    case SYS_openat: return "openat";
    case SYS_close: return "close";
    case SYS_newfstatat: return "newfstatat";
    case SYS_fstat: return "fstat";
    case SYS_statx: return "statx";
    case SYS_lseek: return "lseek";
    case SYS_fcntl: return "fcntl";
    case SYS_mmap: return "mmap";
    case SYS_munmap: return "munmap";
    case SYS_madvise: return "madvise";
    case SYS_brk: return "brk";
    case SYS_getdents64: return "getdents64";
    case SYS_fdatasync: return "fdatasync";
    case SYS_fsync: return "fsync";
    case SYS_msync: return "msync";
    case SYS_clock_gettime: return "clock_gettime";
    case SYS_mkdir: return "mkdir";
    case SYS_access: return "access";
    case SYS_readlink: return "readlink";
    // A call not listed is looked up by its number: pipe2 on x86-64 comes out as "syscall_293".
    default: return "syscall_" + std::to_string(nr);
  }
}

// The segment boundary: a call the measured code never makes.
constexpr long kMarkCall = SYS_getppid;

}  // namespace

std::string SyscallSegment::ToString() const {
  std::string out = std::to_string(total) + " calls:";
  for (const auto& [name, n] : by_name) out += " " + name + "=" + std::to_string(n);
  return out;
}

SyscallCount CountSyscalls(const std::function<void(const std::function<void()>& mark)>& work) {
  SyscallCount result;
  const pid_t child = ::fork();
  if (child < 0) return result;
  if (child == 0) {
    // If tracing is refused, the child exits without stopping, and the parent's first wait returns
    // with supported still false.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
    ::raise(SIGSTOP);
    int code = 0;
    try {
      work([] { ::syscall(kMarkCall); });
    } catch (const std::exception&) {
      code = 1;
    }
    // A failed expectation is recorded in this process's copy of the test's result only.
    if (::testing::Test::HasFailure()) code = 1;
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return result;
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  // Opens segment 0, so that back() below is valid before any mark; n marks give n + 1 segments.
  result.segments.emplace_back();
  bool probed = false;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) != 0) break;
    if (::waitpid(child, &status, 0) != child) break;
    if (WIFEXITED(status)) {
      result.ok = WEXITSTATUS(status) == 0;
      break;
    }
    if (WIFSIGNALED(status)) break;
    // PTRACE_O_TRACESYSGOOD sets bit 0x80 on system call stops, which tells them from a plain
    // SIGTRAP or another signal.
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    __ptrace_syscall_info info{};
    const long got = ::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info);
    // Without this request entry and exit can't be told apart, so the child is killed and reaped
    // and an unsupported result returned.
    if (got <= 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return SyscallCount{};
    }
    probed = true;
    // Each call stops at entry and again at exit; only the entry counts.
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
    const long nr = static_cast<long>(info.entry.nr);
    if (nr == kMarkCall) {
      result.segments.emplace_back();
      continue;
    }
    SyscallSegment& s = result.segments.back();
    ++s.by_name[SyscallName(nr)];
    ++s.total;
  }
  result.supported = probed;
  return result;
}

}  // namespace qv::testing
