#include "engines/indexengine/env_registry.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "engines/indexengine/index_store_raw.h"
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
  for (auto& [key, env] : registry.envs_) env->ReleaseViews();
  for (auto& env : registry.abandoned_) env->ReleaseViews();
}

void EnvRegistry::CheckFork() {
  uint64_t generation = ForkGeneration();
  if (generation == fork_generation_) return;
  // The parent's environments must not be used here. They are set aside rather than
  // dropped: their memory is the parent's, never freed here, and kept reachable so a
  // leak checker does not take it for lost.
  for (auto& [key, store] : stores_) inherited_.push_back(std::move(store));
  for (auto& [key, env] : envs_) inherited_envs_.push_back(std::move(env));
  for (auto& env : abandoned_) inherited_envs_.push_back(std::move(env));
  stores_.clear();
  envs_.clear();
  seen_.clear();
  seen_envs_.clear();
  span_envs_.clear();
  abandoned_.clear();
  fork_generation_ = generation;
}

void EnvRegistry::DropPath(const std::string& path) {
  seen_.erase(path);
  const std::string prefix = IndexDbPrefixFor(path);
  for (auto it = stores_.begin(); it != stores_.end();) {
    if (it->first.second == prefix && it->second->path() == path) {
      it = stores_.erase(it);
    } else {
      ++it;
    }
  }
}

void EnvRegistry::DropEnv(const FileId& id) {
  for (auto it = stores_.begin(); it != stores_.end();) {
    it = it->first.first == id ? stores_.erase(it) : std::next(it);
  }
  for (auto it = seen_.begin(); it != seen_.end();) {
    it = it->second.key.first == id ? seen_.erase(it) : std::next(it);
  }
  for (auto it = seen_envs_.begin(); it != seen_envs_.end();) {
    it = it->second.id == id ? seen_envs_.erase(it) : std::next(it);
  }
  for (auto it = span_envs_.begin(); it != span_envs_.end();) {
    it = it->second == id ? span_envs_.erase(it) : std::next(it);
  }
  envs_.erase(id);
}

Result<std::shared_ptr<IndexEnv>> EnvRegistry::EnvFor(const std::string& index_path,
                                                      bool create) {
  const std::string path = IndexEnvPathFor(index_path);
  if (opening_depth_ > 0) {
    auto found = span_envs_.find(path);
    if (found != span_envs_.end()) {
      auto it = envs_.find(found->second);
      if (it != envs_.end()) return it->second;
      span_envs_.erase(found);
    }
  }
  // Inside a watched span, as for stubs (Open): an environment found under an unmoved
  // generation of its directory's watch is the one found then, unchanged.
  const uint64_t watch = InWatchedSpan() ? WatchGeneration(DirectoryOf(path)) : 0;
  if (watch != 0) {
    auto seen = seen_envs_.find(path);
    if (seen != seen_envs_.end() && seen->second.watch == watch) {
      auto it = envs_.find(seen->second.id);
      if (it != envs_.end()) return it->second;
    }
  }
  seen_envs_.erase(path);
  struct stat st;
  if (::stat(OsPath(path).c_str(), &st) == 0) {
    auto it = envs_.find({st.st_dev, st.st_ino});
    if (it != envs_.end()) {
      if (watch != 0) seen_envs_[path] = SeenEnv{it->first, watch};
      std::shared_ptr<IndexEnv> env = it->second;
      if (!env->damaged() && !env->SizeIsConsistent(static_cast<uint64_t>(st.st_size))) {
        env->MarkDamaged();
      }
      // Changed since it was verified: by a commit, or written over by another program.
      if (!env->damaged() && env->ModifiedSinceVerified(st.st_mtim)) {
        Status checked = CheckIndexHeader(path);
        if (checked.ok() && !env->CommittedSinceVerified()) checked = VerifyIndexTrees(path);
        if (checked.ok()) {
          env->NoteVerified(st.st_mtim);
        } else {
          env->MarkUnreadable();
        }
      }
      if (opening_depth_ > 0) span_envs_[path] = it->first;
      return env;
    }
  } else if (errno != ENOENT) {
    return Status::Error(errno, "stat " + path);
  } else if (!create) {
    return Status::Error(MDB_INVALID, "index environment missing " + path);
  }
  // Whatever is cached under this path names a file that is gone.
  for (auto it = envs_.begin(); it != envs_.end();) {
    if (it->second->path() == path) {
      const FileId id = it->first;
      ++it;
      DropEnv(id);
    } else {
      ++it;
    }
  }
  auto opened = IndexEnv::Open(path, create, initial_map_size_);
  if (!opened.ok()) return opened.status();
  std::shared_ptr<IndexEnv> env(std::move(opened.value()));
  auto [pos, inserted] = envs_.emplace(FileId{env->device(), env->inode()}, env);
  if (!inserted) {
    // The path was replaced by a file already cached between stat and open.
    abandoned_.push_back(env);
    return pos->second;
  }
  return env;
}

std::shared_ptr<IndexStore> EnvRegistry::StoreFor(const std::shared_ptr<IndexEnv>& env,
                                                  const std::string& path,
                                                  const struct stat* stub) {
  const StoreKey key{{env->device(), env->inode()}, IndexDbPrefixFor(path)};
  auto it = stores_.find(key);
  if (it != stores_.end() && stub != nullptr) {
    it->second->NoteStub(*stub);
    return it->second;
  }
  std::shared_ptr<IndexStore> store = IndexStore::Attach(
      env, path, stub ? stub->st_dev : 0, stub ? stub->st_ino : 0);
  if (stub != nullptr) store->NoteStub(*stub);
  stores_[key] = store;
  return store;
}

EnvRegistry::OpeningSpan::OpeningSpan() {
  EnvRegistry& r = Global();
  r.CheckFork();
  ++r.opening_depth_;
}

EnvRegistry::OpeningSpan::~OpeningSpan() {
  EnvRegistry& r = Global();
  if (--r.opening_depth_ == 0) r.span_envs_.clear();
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
      auto it = stores_.find(seen->second.key);
      if (it != stores_.end()) return it->second;
    }
  }
  seen_.erase(path);
  struct stat st;
  if (::stat(OsPath(path).c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) DropPath(path);
    return Status::Error(err, "stat " + path);
  }
  // The stub a cached store was found through, unchanged, is read no more. Any other
  // file is.
  const std::string prefix = IndexDbPrefixFor(path);
  bool known = false;
  for (const auto& [key, store] : stores_) {
    if (key.second == prefix && store->SameStub(st)) {
      known = true;
      break;
    }
  }
  if (!known) {
    const int rc = ReadIndexStub(path);
    if (rc != 0) return Status::Error(rc, "index file " + path);
  }
  auto env = EnvFor(path, /*create=*/false);
  if (!env.ok()) return env.status();
  std::shared_ptr<IndexStore> store = StoreFor(*env, path, &st);
  if (watch != 0) {
    seen_[path] = Seen{{{(*env)->device(), (*env)->inode()}, store->prefix()}, watch};
  }
  return store;
}

Result<std::shared_ptr<IndexStore>> EnvRegistry::Create(const std::string& path) {
  CheckFork();
  DropPath(path);
  auto env = EnvFor(path, /*create=*/true);
  if (!env.ok()) return env.status();
  const StoreKey key{{(*env)->device(), (*env)->inode()}, IndexDbPrefixFor(path)};
  stores_.erase(key);
  return StoreFor(*env, path, nullptr);
}

Status EnvRegistry::Remove(const std::string& path, bool index_unsound) {
  CheckFork();
  DropPath(path);
  uint64_t built_in = 0;
  const bool stub = index_unsound && ReadIndexStub(path, &built_in) == 0;
  for (const std::string& p : {path, path + "-lock"}) {
    if (::unlink(OsPath(p).c_str()) != 0 && errno != ENOENT) {
      return Status::Error(errno, "unlink " + p);
    }
  }
  // A damaged environment goes with it: nothing of it can be trusted any more.
  auto env = EnvFor(path, /*create=*/false);
  bool replace = false;
  if (env.ok()) {
    replace = (stub && built_in == (*env)->id()) || (*env)->damaged();
    if (replace) DropEnv({(*env)->device(), (*env)->inode()});
  } else {
    // Damaged, or not an environment of LMDB's (a missing one has nothing to delete).
    const int rc = env.status().error_number();
    replace = IsCorruption(rc) || IsForeignFile(rc);
  }
  if (replace) {
    const std::string env_path = IndexEnvPathFor(path);
    for (const std::string& p : {env_path, env_path + "-lock"}) {
      if (::unlink(OsPath(p).c_str()) != 0 && errno != ENOENT) {
        return Status::Error(errno, "unlink " + p);
      }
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
  for (auto& [key, env] : envs_) {
    if (!env->touched()) continue;
    Status s = env->Sync();
    if (!s.ok() && first.ok()) first = s;
  }
  return first;
}

}  // namespace qv
