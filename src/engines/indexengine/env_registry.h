// EnvRegistry: the process's index files, one IndexStore per file.
//
// LMDB forbids opening one environment twice in a process (closing the second copy
// would drop the first one's locks), and opening one costs far more than the rest of a
// call. So every user in the process (the index engine, the table engine, the tools)
// takes its stores from EnvRegistry::Global(), which keeps them open across calls and
// hands the same store to everyone asking for the same file. Files are told apart by
// device and inode, so two spellings of one path share a store.
//
// Open() checks with stat at every call that the path still names the cached file (inside
// a watched span of platform/change_watch.h, while the watch of the file's directory saw no
// event since the last such check, that check stands); a
// file that was deleted, or replaced by another program, is opened anew and the old
// store is dropped from the registry (it closes when its last user lets go), so nothing
// is ever written through a stale environment.
//
// Every file is verified (index_verify.h) before its store is first opened, and again
// at an Open() that finds it modified since; a cached file that fails is marked
// unreadable (IndexStore::MarkUnreadable) and one that fails before opening is not
// opened at all (MDB_CORRUPTED), so LMDB never maps damage it could fault on. Damage
// done to a cached file together with a commit between two Open() calls is the one case
// found only when LMDB reports it.
//
// Creating and replacing a file (Remove + Create) happens under LockDirectory(), an
// exclusive flock on the file's directory that every process of ours takes for it, so
// two processes never replace the same file at once.
//
// After fork() the child starts with an empty registry: environments opened by the
// parent are neither used nor closed there. Forks are noticed by a pthread_atfork
// handler rather than by a getpid at every call.
//
// Lifetime: Global() is never destroyed. Objects with static storage (an Enlace or an
// engine kept by a process-wide holder) may send "K" or open files while the process
// exits, after every function-local static constructed later than them is gone; the
// registry must still be there for them. Environments still cached at exit are not
// closed (the kernel releases their locks); their read snapshots are released when the
// process exits normally, so no reader slot keeps pages from the other processes.
//
// Thread-safety: one thread (the server's) uses the registry; no locking.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engines/indexengine/index_store.h"
#include "platform/status.h"

namespace qv {

class EnvRegistry {
 public:
  static EnvRegistry& Global();

  // The store of the existing index file at path. Errors carry errno (ENOENT: no such
  // file; EACCES/EPERM: protection) or an LMDB result (MDB_INVALID: not an LMDB file;
  // MDB_CORRUPTED: truncated or damaged). A cached store found damaged stays cached (see
  // IndexStore::damaged()) until the file is replaced.
  Result<std::shared_ptr<IndexStore>> Open(const std::string& path);
  // Creates a new, empty environment at path, which must not exist.
  Result<std::shared_ptr<IndexStore>> Create(const std::string& path);
  // Deletes the file at path and its lock file (a missing one is no error) and drops
  // the store cached for path.
  Status Remove(const std::string& path);

  // Exclusive lock of the directory of path, for creating or replacing a file there.
  class DirectoryLock {
   public:
    DirectoryLock() = default;
    explicit DirectoryLock(int fd) : fd_(fd) {}
    DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    DirectoryLock& operator=(DirectoryLock&& other) noexcept;
    ~DirectoryLock();

   private:
    int fd_ = -1;
  };
  Result<DirectoryLock> LockDirectory(const std::string& path);

  // Syncs every store written since its last sync (mdb_env_sync); the first failure is
  // returned after all were tried.
  Status SyncTouched();

  // Map size of newly opened environments (tests use a small one to force growth).
  void set_initial_map_size(size_t bytes) { initial_map_size_ = bytes; }
  size_t initial_map_size() const { return initial_map_size_; }

  // Number of cached stores (for tests).
  size_t size() const { return stores_.size(); }

 private:
  EnvRegistry();
  static void ReleaseViewsAtExit();
  void CheckFork();
  void DropPath(const std::string& path);

  uint64_t fork_generation_;  // ForkGeneration() when the stores were opened
  size_t initial_map_size_ = kDefaultInitialMapSize;
  std::map<std::pair<dev_t, ino_t>, std::shared_ptr<IndexStore>> stores_;
  // Paths last found (by their stat) to name a cached store, with their directory's watch
  // generation taken before that stat (platform/change_watch.h); used inside a watched span.
  struct Seen {
    std::pair<dev_t, ino_t> id;
    uint64_t watch = 0;
  };
  std::map<std::string, Seen> seen_;
  // Stores that could not be closed safely (a second environment of a file that was
  // replaced while it was being opened): closing one would drop the locks of the other.
  std::vector<std::shared_ptr<IndexStore>> abandoned_;
  // Stores a parent process had open when this process was forked: never used here.
  std::vector<std::shared_ptr<IndexStore>> inherited_;
};

}  // namespace qv
