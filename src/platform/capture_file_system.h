// CaptureFileSystem: a file system that holds back every write of a transaction.
//
// While a CaptureFileSystem is in effect (installed with ScopedPlatform), files opened
// through it keep every WriteAt in an overlay instead of writing it: ReadAt and Size()
// of any File on that path see the overlay laid over the file's bytes (bytes past the
// end of the file that no write covers read as zeros, as a sparse gap does), and
// FileSize/ReadAll answer the same way; a read that the overlay covers whole reads
// nothing from the file. Nothing reaches the files until ApplyWrites().
//
// Guarantees kept for the transaction's commit:
//   - writes() lists every write in the order it was made (the redo log's record).
//     ApplyWrites() writes what the overlay holds: the last bytes written at every
//     offset, each run of overlapping or touching writes of a file in one call, file by
//     file; the files end with the bytes that replaying the list in order gives, in
//     fewer calls (a posting's journal lines, written one after another, go in one).
//   - Unlock and the closing of descriptors are deferred until Release(): a lock taken by
//     any code of the transaction stays held until its bytes are in the file, so another
//     program never reads a value the transaction is about to replace. A range locked
//     again while it is still held costs no call.
//   - One underlying descriptor per path: every File opened on a path within the
//     transaction shares it, so locks they take never conflict with each other (they are
//     one open-file-description's locks). Callers name each file by one path within a
//     transaction (the company's files by their names as found on disk): two names of
//     one file would hold two overlays that neither reads nor orders against the other.
//   - Release() without ApplyWrites() (an abort) drops the overlay: nothing was written.
//   - ReserveWrites() before ApplyWrites() allocates the space every captured write needs
//     (File::Reserve over each file's span, from its lowest write to the end of its
//     highest: holes between writes get allocated too), so that on a disk with
//     too little room the transaction fails there, before anything is written, and not
//     between two of its writes.
// After Release() the File objects still alive go straight to the underlying file.
//
// Thread-safety: one thread, like the server that uses it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"

namespace qv {

class CaptureFileSystem final : public FileSystem {
 public:
  struct Write {
    std::string path;
    uint64_t offset = 0;
    std::string bytes;
  };
  // State shared by the Files of one path (defined in the .cc file).
  struct Entry;

  explicit CaptureFileSystem(FileSystem* base);
  ~CaptureFileSystem() override;
  CaptureFileSystem(const CaptureFileSystem&) = delete;
  CaptureFileSystem& operator=(const CaptureFileSystem&) = delete;

  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override;
  bool Exists(const std::string& path) override;
  bool IsDirectory(const std::string& path) override;
  int64_t FileSize(const std::string& path) override;
  Status CreateDirectory(const std::string& path) override;
  using FileSystem::CopyFile;
  Status CopyFile(const std::string& from, const std::string& to,
                  const CopyOptions& options) override;
  Status Remove(const std::string& path) override;

  const std::vector<Write>& writes() const { return writes_; }
  // Whether a File opened on path (as named when it was opened) wrote through this
  // capture and the overlay still holds it: what the file shows then differs from its
  // bytes on disk. False once released.
  bool HoldsWritesTo(const std::string& path) const;
  // Reserves the space of every captured write (see above): ENOSPC, with nothing written,
  // when the disk cannot hold them all. Space reserved for a file before a failure stays
  // allocated past its end; the file's size and bytes are unchanged.
  Status ReserveWrites();
  // Writes what the overlay holds (see above). Stops at the first failure.
  Status ApplyWrites();
  // Drops the overlay, releases the deferred unlocks and closes the deferred descriptors.
  void Release();
  FileSystem* base() const { return base_; }

 private:
  Result<std::shared_ptr<Entry>> EntryFor(const std::string& path, OpenMode mode);

  FileSystem* base_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::vector<Write> writes_;
  bool released_ = false;
};

}  // namespace qv
