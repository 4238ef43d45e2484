#include "engines/indexengine/env_registry.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "engines/indexengine/index_verify.h"
#include "platform/change_watch.h"
#include "platform/file_names.h"
#include "platform/os_path.h"

namespace qv {

namespace {

// Bumped in every child process fork() makes; the registry compares it with the value
// its stores were opened under.
std::atomic<uint64_t> fork_generation{0};

void CountFork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

uint64_t ForkGeneration() { return fork_generation.load(std::memory_order_relaxed); }

}  // namespace

EnvRegistry& EnvRegistry::Global() {
  // Never destroyed (see the header): users with static storage may outlive any static.
  static EnvRegistry* const registry = new EnvRegistry();
  return *registry;
}

EnvRegistry::EnvRegistry() : fork_generation_(ForkGeneration()) {
  // Both stay registered for the life of the process, as the registry does.
  ::pthread_atfork(nullptr, nullptr, CountFork);
  std::atexit(ReleaseViewsAtExit);
}

void EnvRegistry::ReleaseViewsAtExit() {
  // A read snapshot still held when the process ends would keep its reader slot, and
  // with it every page of that snapshot, from being reused by the other processes until
  // one of them opens the file anew. Users that run after this (objects destroyed later)
  // take new snapshots and release them at their "K" as usual.
  EnvRegistry& registry = Global();
  registry.CheckFork();  // a child never touches its parent's snapshots
  for (auto& [key, store] : registry.stores_) store->ReleaseView();
  for (auto& store : registry.abandoned_) store->ReleaseView();
}

void EnvRegistry::CheckFork() {
  uint64_t generation = ForkGeneration();
  if (generation == fork_generation_) return;
  // The parent's environments must not be used here. They are set aside rather than
  // dropped: their memory is the parent's, never freed here, and kept reachable so a
  // leak checker does not take it for lost.
  for (auto& [key, store] : stores_) inherited_.push_back(std::move(store));
  for (auto& store : abandoned_) inherited_.push_back(std::move(store));
  stores_.clear();
  seen_.clear();
  abandoned_.clear();
  fork_generation_ = generation;
}

void EnvRegistry::DropPath(const std::string& path) {
  seen_.erase(path);
  for (auto it = stores_.begin(); it != stores_.end();) {
    if (it->second->path() == path) {
      it = stores_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<std::shared_ptr<IndexStore>> EnvRegistry::Open(const std::string& path) {
  CheckFork();
  // Inside a watched span, a path found to name a cached store under a generation of its
  // directory's watch that has not moved since names it still, unchanged: nothing in the
  // directory was written, replaced, removed or renamed (the checks below would all give
  // what they gave then).
  const uint64_t watch = InWatchedSpan() ? WatchGeneration(DirectoryOf(path)) : 0;
  if (watch != 0) {
    auto seen = seen_.find(path);
    if (seen != seen_.end() && seen->second.watch == watch) {
      auto it = stores_.find(seen->second.id);
      if (it != stores_.end()) return it->second;
    }
  }
  seen_.erase(path);
  struct stat st;
  if (::stat(OsPath(path).c_str(), &st) != 0) return Status::Error(errno, "stat " + path);
  auto it = stores_.find({st.st_dev, st.st_ino});
  if (it != stores_.end()) {
    std::shared_ptr<IndexStore> store = it->second;
    if (watch != 0) seen_[path] = Seen{it->first, watch};
    if (!store->damaged() && !store->SizeIsConsistent(static_cast<uint64_t>(st.st_size))) {
      store->MarkDamaged();
    }
    // Changed since it was verified: by a commit, or written over by another program.
    if (!store->damaged() && store->ModifiedSinceVerified(st.st_mtim)) {
      Status checked = CheckIndexHeader(path);
      if (checked.ok() && !store->CommittedSinceVerified()) checked = VerifyIndexTrees(path);
      if (checked.ok()) {
        store->NoteVerified(st.st_mtim);
      } else {
        store->MarkUnreadable();
      }
    }
    return store;
  }
  // Whatever is cached under this path names a file that is gone.
  DropPath(path);
  auto opened = IndexStore::Open(path, /*create=*/false, initial_map_size_);
  if (!opened.ok()) return opened.status();
  std::shared_ptr<IndexStore> store(std::move(opened.value()));
  auto [pos, inserted] = stores_.emplace(std::make_pair(store->device(), store->inode()), store);
  if (!inserted) {
    // The path was replaced by a file already cached between stat and open.
    abandoned_.push_back(store);
    return pos->second;
  }
  return store;
}

Result<std::shared_ptr<IndexStore>> EnvRegistry::Create(const std::string& path) {
  CheckFork();
  DropPath(path);
  auto opened = IndexStore::Open(path, /*create=*/true, initial_map_size_);
  if (!opened.ok()) return opened.status();
  std::shared_ptr<IndexStore> store(std::move(opened.value()));
  auto [pos, inserted] = stores_.emplace(std::make_pair(store->device(), store->inode()), store);
  if (!inserted) {
    abandoned_.push_back(store);
    return pos->second;
  }
  return store;
}

Status EnvRegistry::Remove(const std::string& path) {
  CheckFork();
  DropPath(path);
  for (const std::string& p : {path, path + "-lock"}) {
    if (::unlink(OsPath(p).c_str()) != 0 && errno != ENOENT) {
      return Status::Error(errno, "unlink " + p);
    }
  }
  return Status::Ok();
}

EnvRegistry::DirectoryLock& EnvRegistry::DirectoryLock::operator=(
    DirectoryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

EnvRegistry::DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock
}

Result<EnvRegistry::DirectoryLock> EnvRegistry::LockDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(OsPath(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::Error(errno, "open directory " + dir);
  DirectoryLock lock(fd);
  int rc;
  while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return Status::Error(errno, "lock directory " + dir);
  return lock;
}

Status EnvRegistry::SyncTouched() {
  CheckFork();
  Status first;
  for (auto& [key, store] : stores_) {
    if (!store->touched()) continue;
    Status s = store->Sync();
    if (!s.ok() && first.ok()) first = s;
  }
  return first;
}

}  // namespace qv
