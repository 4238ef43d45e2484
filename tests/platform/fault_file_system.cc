/*
 * Passes file operations on to the POSIX file system while counting them, so that a test can make
 * a chosen call fail, fill the disk, kill the process or cut the power at an exact point. A
 * counted call goes through the shared State first, and reaches the real file only if no fault is
 * due. Meanwhile a record per opened file keeps the bytes that unsynced writes replaced; a power
 * loss plays them back to leave the last synced contents. Arming a fault resets the call counters
 * but keeps those records.
 */
#include "platform/fault_file_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "platform/os_path.h"

namespace qv::testing {

namespace {

using FileId = std::pair<dev_t, ino_t>;

bool IdOf(const std::string& path, FileId* id) {
  struct stat st;
  if (::stat(OsPath(path).c_str(), &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

// What the disk holds of one file, as the writes and syncs through us left it.
struct Node {
  std::string path;      // the name it was last opened by
  bool created = false;  // created through us and never synced since
  // Size at the last sync, or at the first open for a file that already existed; a power loss
  // truncates the file to it.
  uint64_t synced_size = 0;
  uint64_t reserved_end = 0;  // end of what Reserve allocated, past the size or not
  struct Undo {
    uint64_t offset;
    std::string bytes;  // what the write replaced (only the part inside the file)
  };
  std::vector<Undo> undo;  // oldest first
};

// Both kinds advance calls, but only kChange advances changes, the count that a power cut is aimed
// at.
enum class Kind { kRead, kChange };

}  // namespace

struct FaultFileSystem::State {
  bool real_syncs = true;
  // Keyed by device and inode, so several opens or names of one file share a single undo list in
  // write order.
  std::map<FileId, std::shared_ptr<Node>> nodes;
  // Fault positions start at 1, and 0 means not armed. fail_at is compared with calls, cut_at with
  // changes, kill_after with kill_writes and full_at with space_calls.
  uint64_t fail_at = 0;
  uint64_t cut_at = 0;
  uint64_t kill_after = 0;
  std::function<bool(const std::string&, uint64_t)> kill_counts;  // empty: every write counts
  uint64_t kill_writes = 0;
  uint64_t full_at = 0;
  uint64_t space_calls = 0;  // calls that may need space, for full_at
  uint64_t calls = 0;
  uint64_t changes = 0;
  std::vector<uint64_t> durable;  // numbers of the changes that made something durable
  bool fired = false;

  // Counts one call; the error it must fail with, if any. Cuts the power when due.
  Status Tick(Kind kind, const std::string& what) {
    ++calls;
    if (kind == Kind::kChange) ++changes;
    // The cut comes before the change is carried out: with cut_at 3, changes 1 and 2 reached the
    // files and the third never does. _exit skips destructors and exit handlers, so none of them
    // can write to the files after the rollback.
    if (cut_at != 0 && kind == Kind::kChange && changes == cut_at) {
      LosePower();
      ::_exit(kPowerLossExit);
    }
    if (fail_at != 0 && calls == fail_at) {
      fired = true;
      return Status::Error(EIO, "injected fault: " + what);
    }
    return Status::Ok();
  }

  // After a successful write at offset of path: raises SIGKILL when it is the armed one.
  void Written(const std::string& path, uint64_t offset) {
    // Writes the filter turns down do not advance the count. Unlike a power cut, the kill rolls
    // nothing back: unsynced writes stay in the file.
    if (kill_after == 0 || (kill_counts && !kill_counts(path, offset))) return;
    if (++kill_writes == kill_after) ::raise(SIGKILL);
  }

  // Counts a call that may need space up to end in a file of which `allocated` bytes are
  // allocated; ENOSPC when the disk is full by then and the call needs more.
  Status Space(uint64_t end, uint64_t allocated, const std::string& what) {
    // With full_at 3 the first two calls pass whatever they need; from the third on, each call
    // whose end lies past the allocated bytes fails, while overwriting allocated space still
    // works.
    if (full_at == 0 || ++space_calls < full_at || end <= allocated) return Status::Ok();
    fired = true;
    return Status::Error(ENOSPC, "injected full disk: " + what);
  }

  // Notes the change just made as durable when it succeeded.
  Status Durable(Status s) {
    if (s.ok()) durable.push_back(changes);
    return s;
  }

  // `existed` must describe the path before it was opened. A file first met here counts as fully
  // synced at its present size if it existed, and as created with synced size 0 if not.
  std::shared_ptr<Node> NodeFor(const std::string& path, bool existed) {
    FileId id;
    if (!IdOf(path, &id)) return nullptr;
    auto& node = nodes[id];
    if (!node) {
      node = std::make_shared<Node>();
      node->created = !existed;
      struct stat st;
      node->synced_size = !existed || ::stat(OsPath(path).c_str(), &st) != 0
                              ? 0
                              : static_cast<uint64_t>(st.st_size);
    }
    node->path = path;
    return node;
  }

  // Must run while the path still names the old file, since the id comes from stat. A record left
  // behind could pass its undo list to a new file that gets the same inode.
  void Forget(const std::string& path) {
    FileId id;
    if (IdOf(path, &id)) nodes.erase(id);
  }

  void LosePower() {
    for (auto& [id, node] : nodes) {
      // A file removed or replaced since keeps that (removals are durable at once).
      FileId now;
      if (!IdOf(node->path, &now) || now != id) continue;
      const std::string os = OsPath(node->path);
      // A file created and never synced disappears whole, whatever was written to it.
      if (node->created) {
        ::unlink(os.c_str());
        continue;
      }
      const int fd = ::open(os.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) continue;
      // Newest first, because a later undo may hold bytes of an earlier write. On "abcdef",
      // writing "xy" at 0 and "zz" at 1 saves "ab" and "yc"; putting back "yc", then "ab", gives
      // "abcdef", while the other order would leave "aycdef".
      for (auto it = node->undo.rbegin(); it != node->undo.rend(); ++it) {
        (void)!::pwrite(fd, it->bytes.data(), it->bytes.size(), static_cast<off_t>(it->offset));
      }
      (void)!::ftruncate(fd, static_cast<off_t>(node->synced_size));
      ::close(fd);
    }
    nodes.clear();
  }
};

namespace {

class FaultFile final : public File {
 public:
  FaultFile(std::unique_ptr<File> f, std::shared_ptr<FaultFileSystem::State> state,
            std::shared_ptr<Node> node)
      : f_(std::move(f)), state_(std::move(state)), node_(std::move(node)) {}

  Result<size_t> ReadAt(uint64_t o, void* b, size_t n) override {
    if (Status s = state_->Tick(Kind::kRead, "read " + path()); !s.ok()) return s;
    return f_->ReadAt(o, b, n);
  }
  Status WriteAt(uint64_t o, const void* b, size_t n) override {
    if (Status s = state_->Tick(Kind::kChange, "write " + path()); !s.ok()) return s;
    if (Status s = NeedSpace(o + n, "write " + path()); !s.ok()) return s;
    // The old bytes must be read before the write replaces them. These calls go to f_ directly, so
    // they neither count nor meet an injected fault.
    if (node_) {
      Result<uint64_t> size = f_->Size();
      if (!size.ok()) return size.status();
      Node::Undo undo{o, {}};
      if (o < *size) {
        // Only bytes inside the file can be restored: 4 bytes written at offset 4 of a 6-byte file
        // save 2, and the truncation removes the appended rest.
        undo.bytes.resize(static_cast<size_t>(std::min<uint64_t>(n, *size - o)));
        Result<size_t> got = f_->ReadAt(o, undo.bytes.data(), undo.bytes.size());
        if (!got.ok()) return got.status();
        undo.bytes.resize(*got);
      }
      node_->undo.push_back(std::move(undo));
    }
    Status s = f_->WriteAt(o, b, n);
    if (s.ok()) state_->Written(path(), o);
    return s;
  }
  Result<uint64_t> Size() override {
    if (Status s = state_->Tick(Kind::kRead, "size " + path()); !s.ok()) return s;
    return f_->Size();
  }
  // Counted as kRead, so a reservation can be made to fail but never shifts the numbering of
  // changes.
  Status Reserve(uint64_t o, uint64_t n) override {
    if (Status s = state_->Tick(Kind::kRead, "reserve " + path()); !s.ok()) return s;
    if (Status s = NeedSpace(o + n, "reserve " + path()); !s.ok()) return s;
    Status s = f_->Reserve(o, n);
    if (s.ok() && node_) node_->reserved_end = std::max(node_->reserved_end, o + n);
    return s;
  }
  Status Lock(uint64_t o, uint64_t n) override {
    if (Status s = state_->Tick(Kind::kRead, "lock " + path()); !s.ok()) return s;
    return f_->Lock(o, n);
  }
  Status Unlock(uint64_t o, uint64_t n) override {
    if (Status s = state_->Tick(Kind::kRead, "unlock " + path()); !s.ok()) return s;
    return f_->Unlock(o, n);
  }
  Status Sync() override {
    if (Status s = state_->Tick(Kind::kChange, "sync " + path()); !s.ok()) return s;
    // Without real syncs the bookkeeping below still runs, so a simulated power loss gives the
    // same result.
    Status s = state_->real_syncs ? f_->Sync() : Status::Ok();
    if (s.ok() && node_) {
      Result<uint64_t> size = f_->Size();
      if (!size.ok()) return size.status();
      node_->undo.clear();
      node_->synced_size = *size;
      node_->created = false;
    }
    if (s.ok()) state_->durable.push_back(state_->changes);
    return s;
  }
  const std::string& path() const override { return f_->path(); }
  bool LocksEndWithClose() const override { return f_->LocksEndWithClose(); }

 private:
  Status NeedSpace(uint64_t end, const std::string& what) {
    if (state_->full_at == 0) return Status::Ok();
    Result<uint64_t> size = f_->Size();
    if (!size.ok()) return size.status();
    // Reserved space past the size counts as allocated, so writing into it succeeds on a full
    // disk.
    const uint64_t allocated = std::max(*size, node_ ? node_->reserved_end : 0);
    return state_->Space(end, allocated, what);
  }

  std::unique_ptr<File> f_;
  // Shared, so an open file keeps the state alive even after the file system object is gone.
  std::shared_ptr<FaultFileSystem::State> state_;
  std::shared_ptr<Node> node_;  // null when the file could not be identified
};

}  // namespace

FaultFileSystem::FaultFileSystem(Syncs syncs) : state_(std::make_shared<State>()) {
  state_->real_syncs = syncs == Syncs::kMade;
}
FaultFileSystem::~FaultFileSystem() = default;

Result<std::unique_ptr<File>> FaultFileSystem::Open(const std::string& path, OpenMode mode) {
  if (Status s = state_->Tick(Kind::kRead, "open " + path); !s.ok()) return s;
  // Asked before the open, which may itself create the file.
  const bool existed = PosixFileSystem()->Exists(path);
  auto opened = PosixFileSystem()->Open(path, mode);
  if (!opened.ok()) return opened.status();
  return std::unique_ptr<File>(
      std::make_unique<FaultFile>(std::move(*opened), state_, state_->NodeFor(path, existed)));
}

bool FaultFileSystem::Exists(const std::string& path) { return PosixFileSystem()->Exists(path); }

bool FaultFileSystem::IsDirectory(const std::string& path) {
  return PosixFileSystem()->IsDirectory(path);
}

int64_t FaultFileSystem::FileSize(const std::string& path) {
  return PosixFileSystem()->FileSize(path);
}

Status FaultFileSystem::CreateDirectory(const std::string& path) {
  if (Status s = state_->Tick(Kind::kChange, "mkdir " + path); !s.ok()) return s;
  // An end of 1 with 0 allocated always asks for space, so this fails whenever the disk is full.
  if (Status s = state_->Space(1, 0, "mkdir " + path); !s.ok()) return s;
  return state_->Durable(PosixFileSystem()->CreateDirectory(path));
}

Status FaultFileSystem::CopyFile(const std::string& from, const std::string& to,
                                 const CopyOptions& options) {
  if (Status s = state_->Tick(Kind::kChange, "copy to " + to); !s.ok()) return s;
  if (Status s = state_->Space(1, 0, "copy to " + to); !s.ok()) return s;
  // The copy counts as durable at once, so the target's old record is dropped and a power loss
  // leaves the copy alone.
  state_->Forget(to);
  return state_->Durable(PosixFileSystem()->CopyFile(from, to, options));
}

Status FaultFileSystem::Remove(const std::string& path) {
  if (Status s = state_->Tick(Kind::kChange, "remove " + path); !s.ok()) return s;
  state_->Forget(path);
  return state_->Durable(PosixFileSystem()->Remove(path));
}

// Disarms the other faults. An n of 0 arms nothing and just restarts the counters, which lets a
// fault-free run measure calls() and changes().
void FaultFileSystem::FailCall(uint64_t n) {
  state_->fail_at = n;
  state_->cut_at = state_->full_at = 0;
  state_->kill_after = 0;
  state_->calls = state_->changes = 0;
  state_->durable.clear();
  state_->fired = false;
}

void FaultFileSystem::CutPowerAt(uint64_t n) {
  state_->cut_at = n;
  state_->fail_at = state_->full_at = 0;
  state_->kill_after = 0;
  state_->calls = state_->changes = 0;
  state_->durable.clear();
  state_->fired = false;
}

void FaultFileSystem::KillAfterWrites(
    uint64_t n, std::function<bool(const std::string& path, uint64_t offset)> counts) {
  state_->kill_after = n;
  state_->kill_counts = std::move(counts);
  state_->kill_writes = 0;
  state_->fail_at = state_->cut_at = state_->full_at = 0;
  state_->calls = state_->changes = 0;
  state_->durable.clear();
  state_->fired = false;
}

void FaultFileSystem::DiskFullAt(uint64_t n) {
  state_->full_at = n;
  state_->space_calls = 0;
  state_->fail_at = state_->cut_at = state_->kill_after = 0;
  state_->calls = state_->changes = 0;
  state_->durable.clear();
  state_->fired = false;
}

// Set by injected EIO and ENOSPC errors only; a power cut or a kill ends the process instead.
bool FaultFileSystem::fired() const { return state_->fired; }
uint64_t FaultFileSystem::calls() const { return state_->calls; }
uint64_t FaultFileSystem::changes() const { return state_->changes; }
const std::vector<uint64_t>& FaultFileSystem::durable_changes() const { return state_->durable; }

void FaultFileSystem::PowerLoss() { state_->LosePower(); }

}  // namespace qv::testing
