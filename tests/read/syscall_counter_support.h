// Counting the system calls a piece of work makes, as the kernel sees them.
//
// CountSyscalls(work) forks; the child is traced (ptrace) from its first instruction
// and runs work(mark). Every call of mark() ends one measured segment and begins the
// next; the parent counts, per segment, every system call the child enters, by name
// (pread64, openat, newfstatat, ...), libraries (LMDB, the C library) included. Segment 0
// is everything before the first mark() and is not meant to be read. The child's own
// failures (an exception, a failed expectation) show as ok == false.
//
// Linux only; where tracing is refused (a sandbox without ptrace) `supported` is false
// and a test should skip (in CI a skip fails the program: tests/support/test_main.cc).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qv::testing {

struct SyscallSegment {
  std::map<std::string, int> by_name;
  int total = 0;
  int Of(const std::string& name) const {
    auto it = by_name.find(name);
    return it == by_name.end() ? 0 : it->second;
  }
  std::string ToString() const;
};

struct SyscallCount {
  bool supported = false;
  bool ok = false;  // the child ran work to its end
  std::vector<SyscallSegment> segments;
};

SyscallCount CountSyscalls(const std::function<void(const std::function<void()>& mark)>& work);

}  // namespace qv::testing
