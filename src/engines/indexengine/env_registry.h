// EnvRegistry: the process's index files, one IndexStore per file, all of a company on
// the company's one IndexEnv (index_env.h).
//
// LMDB forbids opening one environment twice in a process (closing the second copy
// would drop the first one's locks), and opening one costs far more than the rest of a
// call. So every user in the process (the index engine, the table engine, the tools)
// takes its stores from EnvRegistry::Global(), which keeps environments and stores open
// across calls and hands the same store to everyone asking for the same file.
// Environments are told apart by device and inode, so two spellings of one path share
// them; stores by their environment and database prefix.
//
// Open() checks with stat at every call that the path still names the stub the store was
// found through, and that the company's environment is still the cached one (inside a
// watched span of platform/change_watch.h, while the watch of the directory saw no event
// since the last such check, that check stands). A stub that was deleted is a missing
// index; one replaced by another program is read again; an environment replaced is
// opened anew and the stores of the old one are dropped (each closes when its last user
// lets go), so nothing is ever written through a stale environment.
//
// Every environment is verified (index_verify.h) before it is first opened, and again at
// an Open() that finds it modified since; a cached one that fails is marked unreadable
// (IndexEnv::MarkUnreadable) and one that fails before opening is not opened at all
// (MDB_CORRUPTED), so LMDB never maps damage it could fault on. Damage done to a cached
// environment together with a commit between two Open() calls is the one case found only
// when LMDB reports it.
//
// Creating and replacing an index (Remove + Create) happens under LockDirectory(), an
// exclusive flock on the file's directory that every process of ours takes for it, so
// two processes never replace the same file (or environment) at once.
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

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engines/indexengine/index_env.h"
#include "engines/indexengine/index_store.h"
#include "platform/status.h"

namespace qv {

class EnvRegistry {
 public:
  static EnvRegistry& Global();

  // The store of the existing index file at path. Errors carry errno (ENOENT: no such
  // file; EACCES/EPERM: protection) or an LMDB result: MDB_VERSION_MISMATCH for an index
  // file of the earlier layout, MDB_INVALID for a file that is not an index of ours or
  // whose environment is missing or not LMDB's, MDB_CORRUPTED for a damaged environment.
  // A cached store found damaged stays cached (see IndexStore::damaged()) until its
  // environment is replaced.
  Result<std::shared_ptr<IndexStore>> Open(const std::string& path);
  // A store for the index file at path, which must not exist, on its company's
  // environment (created when missing); its first Rebuild writes the stub.
  Result<std::shared_ptr<IndexStore>> Create(const std::string& path);
  // Deletes the file at path and the lock file an index file of the earlier layout had
  // beside it (a missing one is no error) and drops the store cached for path. Deletes
  // the company's environment too (every index of the company is then built again at its
  // next opening) when it is damaged or not LMDB's, or, with index_unsound (the caller
  // found the index not sound), when the stub names this very environment: the index was
  // built there, so damage that verification did not reach may be what hides it, and
  // writing there could fault.
  Status Remove(const std::string& path, bool index_unsound = false);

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

  // Syncs every environment written since its last sync (mdb_env_sync); the first
  // failure is returned after all were tried.
  Status SyncTouched();

  // Map size of newly opened environments (tests use a small one to force growth).
  void set_initial_map_size(size_t bytes) { initial_map_size_ = bytes; }
  size_t initial_map_size() const { return initial_map_size_; }

  // Number of cached stores (for tests).
  size_t size() const { return stores_.size(); }

  // The openings of one call (a frame of index/company_files.h): inside a span, a
  // company's environment that one stat found to be the cached one stands for the rest
  // of the span, so a frame that opens nine index files of a company looks at its
  // environment once, not nine times. Another program's replacement of the environment
  // during the span is seen at the next span, as a replacement right after the frame's
  // opening would be. Spans nest; the outermost one ends what they found. Not for use
  // across calls.
  class OpeningSpan {
   public:
    OpeningSpan();
    ~OpeningSpan();
    OpeningSpan(const OpeningSpan&) = delete;
    OpeningSpan& operator=(const OpeningSpan&) = delete;
  };

 private:
  using FileId = std::pair<dev_t, ino_t>;
  using StoreKey = std::pair<FileId, std::string>;  // environment, database prefix
  EnvRegistry();
  static void ReleaseViewsAtExit();
  void CheckFork();
  void DropPath(const std::string& path);
  void DropEnv(const FileId& id);
  // The environment of the index file at index_path, checked as Open() describes.
  Result<std::shared_ptr<IndexEnv>> EnvFor(const std::string& index_path, bool create);
  std::shared_ptr<IndexStore> StoreFor(const std::shared_ptr<IndexEnv>& env,
                                       const std::string& path, const struct stat* stub);

  uint64_t fork_generation_;  // ForkGeneration() when the stores were opened
  size_t initial_map_size_ = kDefaultInitialMapSize;
  std::map<FileId, std::shared_ptr<IndexEnv>> envs_;
  // Environment paths last found (by their stat) to name a cached environment, with the
  // watch generation taken before that stat; used inside a watched span, as seen_.
  struct SeenEnv {
    FileId id;
    uint64_t watch = 0;
  };
  std::map<std::string, SeenEnv> seen_envs_;
  // Inside an OpeningSpan: the environments found in it, by path.
  int opening_depth_ = 0;
  std::map<std::string, FileId> span_envs_;
  std::map<StoreKey, std::shared_ptr<IndexStore>> stores_;
  // Paths last found (by their stat) to name a cached store, with their directory's watch
  // generation taken before that stat (platform/change_watch.h); used inside a watched span.
  struct Seen {
    StoreKey key;
    uint64_t watch = 0;
  };
  std::map<std::string, Seen> seen_;
  // Environments that could not be closed safely (a second copy of a file that was
  // replaced while it was being opened): closing one would drop the locks of the other.
  std::vector<std::shared_ptr<IndexEnv>> abandoned_;
  // Stores and environments a parent process had open when this process was forked:
  // never used here.
  std::vector<std::shared_ptr<IndexStore>> inherited_;
  std::vector<std::shared_ptr<IndexEnv>> inherited_envs_;
};

}  // namespace qv
