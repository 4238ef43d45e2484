// FaultFileSystem: the server's POSIX file system with a memory of what reached the disk,
// so a test can lose power under the server or make one of its calls fail.
//
// Every call goes on to PosixFileSystem(). Besides, per file (told apart by device and
// inode, whatever name opened it), it keeps what the last successful Sync left on disk:
//   - a file that existed when this file system first opened it counts as synced as it
//     was then;
//   - each write keeps the bytes it replaced (its undo image) until the file is synced;
//   - a Sync through any File of the file makes every write to it so far durable, as
//     fdatasync does for every descriptor of the file.
// PowerLoss() drops every write that no Sync covered: each file gets back the bytes its
// undo images hold (newest first) and is cut to its synced length; a file created through
// this file system and never synced is removed with its directory entry. Limits of the
// model: a created file's directory entry counts as durable from its first sync (the
// interface has no directory sync); removals, copies (synced and renamed by the POSIX
// file system) and new directories count as durable at once; writes made outside this
// file system (LMDB's own I/O, other processes) are neither seen nor undone.
//
// Faults, counted from the moment they are armed, over the calls that can report an error
// (Open, ReadAt, WriteAt, Size, Reserve, Lock, Unlock, Sync, CreateDirectory, CopyFile,
// Remove, and the reads of ReadAll; Exists, IsDirectory and FileSize cannot report one and
// are not counted):
//   - FailCall(n): the n-th call fails with EIO and does nothing;
//   - CutPowerAt(n): just before the n-th call that changes something on disk (WriteAt,
//     Sync, CreateDirectory, CopyFile, Remove), PowerLoss() runs and the process ends at
//     once with _exit(kPowerLossExit): nothing of that call or after it happens, no exit
//     handler runs;
//   - KillAfterWrites(n, counts): right after the n-th successful WriteAt that counts, the
//     process raises SIGKILL: a crash of the process alone, so every write made so far
//     stays (the page cache keeps it) and nothing after it happens. counts(path, offset)
//     is asked after each successful WriteAt, in order (it may keep state); empty, every
//     write counts;
//   - DiskFullAt(n): from the n-th call that may need disk space (WriteAt, Reserve) on,
//     the disk is full: such a call that reaches past what its file has allocated (its
//     size, or the end of what a Reserve allocated past it) fails with ENOSPC and does
//     nothing, and so does every CopyFile and CreateDirectory; writes over allocated bytes
//     go through, as on a real full disk. Holes inside a file count as allocated.
//
// With Syncs::kRecorded a Sync is remembered but not made (no fdatasync): for tests whose
// machine never really loses power, where only the model's disk counts.
//
// Thread-safety: one thread, like the server. Files may outlive the file system (they
// share its state).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"

namespace qv::testing {

class FaultFileSystem final : public FileSystem {
 public:
  // Not the sanitizers' exit status (support/child_status.h): a report is never taken
  // for a power loss.
  static constexpr int kPowerLossExit = 85;

  // The state shared with the Files (defined in the .cc file).
  struct State;

  enum class Syncs { kMade, kRecorded };
  explicit FaultFileSystem(Syncs syncs = Syncs::kMade);
  ~FaultFileSystem() override;
  FaultFileSystem(const FaultFileSystem&) = delete;
  FaultFileSystem& operator=(const FaultFileSystem&) = delete;

  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override;
  bool Exists(const std::string& path) override;
  bool IsDirectory(const std::string& path) override;
  int64_t FileSize(const std::string& path) override;
  Status CreateDirectory(const std::string& path) override;
  using FileSystem::CopyFile;
  Status CopyFile(const std::string& from, const std::string& to,
                  const CopyOptions& options) override;
  Status Remove(const std::string& path) override;

  // Arms a fault (see above) and restarts the counts; n = 0 disarms.
  void FailCall(uint64_t n);
  void CutPowerAt(uint64_t n);
  void KillAfterWrites(uint64_t n,
                       std::function<bool(const std::string& path, uint64_t offset)> counts = {});
  void DiskFullAt(uint64_t n);
  // Whether the armed fault has happened.
  bool fired() const;
  // Calls that can fail, and calls that change the disk, since the last arming; and the
  // numbers (in that count of changes) of the changes that made something durable: the
  // syncs, removals, copies and new directories that succeeded. The disk a power loss
  // leaves differs between two changes only when one of these lies between them.
  uint64_t calls() const;
  uint64_t changes() const;
  const std::vector<uint64_t>& durable_changes() const;

  // Drops every write not synced (see above). The memory starts afresh: what the files
  // hold now counts as synced.
  void PowerLoss();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::testing
