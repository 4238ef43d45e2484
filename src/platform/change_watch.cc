#include "platform/change_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include "platform/os_path.h"

namespace qv {

namespace {

// IN_CLOSE_WRITE is left out: closing a file opened for writing raises it whether or not
// anything was written, and the server opens data files read-write in every call.
constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
                           IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                           IN_ONLYDIR;

// File systems whose every change, wherever it is made, raises an inotify event.
bool LocalFileSystem(const struct statfs& fs) {
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2/3/4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0x794C7630UL:  // overlayfs
    case 0xF2F52010UL:  // f2fs
      return true;
    default:
      return false;
  }
}

// A watch added on dir, -1 when the directory cannot be watched, or nullopt when it
// does not exist (yet): the server creates some of the directories it asks about
// (the per-user data folder, its "Conceptos"), so a missing one is asked about again
// at the next use instead of staying unwatched for the life of the process.
std::optional<int> AddWatch(int fd, const std::string& os_dir) {
  struct statfs fs;
  if (::statfs(os_dir.c_str(), &fs) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return -1;
  }
  if (!LocalFileSystem(fs)) return -1;
  const int wd = ::inotify_add_watch(fd, os_dir.c_str(), kMask);
  if (wd < 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
  return wd < 0 ? -1 : wd;
}

struct Watches {
  int fd = -1;
  bool failed = false;
  uint64_t generation = 1;
  std::map<std::string, int> by_dir;  // directory -> watch descriptor (-1: refused)
  std::map<int, std::string> by_wd;
  std::map<std::string, uint64_t> dir_generation;
};

Watches& State() {
  static Watches w;
  return w;
}

void ForgetInChild() {
  Watches& w = State();
  if (w.fd >= 0) ::close(w.fd);
  // Generations go on from the parent's: one a cache kept from before the fork never
  // comes back for a watch made afresh.
  const uint64_t generation = w.generation;
  w = Watches{};
  w.generation = generation;
}

void Bump(Watches& w, const std::string& dir) { w.dir_generation[dir] = ++w.generation; }

void BumpAll(Watches& w) {
  ++w.generation;
  for (auto& [dir, g] : w.dir_generation) g = w.generation;
}

}  // namespace

uint64_t WatchGeneration(const std::string& dir) {
  Watches& w = State();
  if (w.failed || dir.empty()) return 0;
  if (w.fd < 0) {
    static const bool registered = [] {
      return ::pthread_atfork(nullptr, nullptr, &ForgetInChild) == 0;
    }();
    w.fd = registered ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
    if (w.fd < 0) {
      w.failed = true;
      return 0;
    }
  }
  auto it = w.by_dir.find(dir);
  if (it == w.by_dir.end()) {
    const std::optional<int> added = AddWatch(w.fd, OsPath(dir));
    if (!added) return 0;
    int wd = *added;
    if (wd >= 0) {
      // Two names of one directory share a watch descriptor.
      auto other = w.by_wd.find(wd);
      if (other != w.by_wd.end() && other->second != dir) wd = -1;
    }
    it = w.by_dir.emplace(dir, wd).first;
    if (wd >= 0) {
      w.by_wd[wd] = dir;
      Bump(w, dir);
    }
  }
  if (it->second < 0) return 0;
  return w.dir_generation[dir];
}

void PollChangeWatches() {
  Watches& w = State();
  if (w.fd < 0) return;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    const ssize_t got = ::read(w.fd, buf, sizeof buf);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        BumpAll(w);
        continue;
      }
      auto dir = w.by_wd.find(e->wd);
      if (dir == w.by_wd.end()) continue;
      Bump(w, dir->second);
      if (e->mask & IN_IGNORED) {
        // The watch is gone (the directory removed or unmounted): never trusted again
        // under this name until it is watched anew.
        w.by_dir.erase(dir->second);
        w.dir_generation.erase(dir->second);
        w.by_wd.erase(dir);
      }
    }
    if (static_cast<size_t>(got) < sizeof buf) break;
  }
}

namespace {
thread_local int span_depth = 0;
}  // namespace

WatchedSpan::WatchedSpan() {
  if (span_depth++ == 0) PollChangeWatches();
}

WatchedSpan::~WatchedSpan() { --span_depth; }

bool InWatchedSpan() { return span_depth > 0; }

void ResetChangeWatches() { ForgetInChild(); }

}  // namespace qv
