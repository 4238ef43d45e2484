// Files and byte-range locks, behind a narrow interface so tests can inject faults
// (a lock held by another process, a full disk, a short read).
//
// Files are opened for shared binary read-write access; nothing is buffered, every
// ReadAt/WriteAt goes straight to the descriptor. Locks are Linux open-file-description
// locks (F_OFD_SETLK): they belong to the descriptor, so closing another descriptor of
// the same file never drops them, and they conflict with locks held through any other
// descriptor, in this process or another. Locks are advisory: every program of ours
// takes them. Lock never waits; a range held elsewhere fails with EAGAIN and the
// caller's retry rule decides what to do. A zero-length range locks nothing.
//
// Reserve allocates ahead the disk space writes will need, so a full disk is met before
// anything is written rather than halfway through a set of writes: the POSIX file system
// asks fallocate for the range with FALLOC_FL_KEEP_SIZE (blocks allocated, holes inside
// filled, the file's size and bytes unchanged; what lies past the end reads as nothing
// until written). A range already allocated costs no space. A file system that cannot
// allocate ahead (EOPNOTSUPP) is told apart from a full one: Reserve then answers Ok and
// the writes may still meet ENOSPC. On a copy-on-write file system an overwrite may need
// new space all the same; the file systems the server is set up on do not.
//
// A path holding a NUL byte names no file: opening it fails with EINVAL and it never
// exists.
//
// Thread-safety: a File is used by one thread at a time; the FileSystem is stateless.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace qv {

class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes at offset; the result is the number read (short at end of file).
  virtual Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) = 0;
  // Writes all n bytes at offset, extending the file when needed.
  virtual Status WriteAt(uint64_t offset, const void* buf, size_t n) = 0;
  virtual Result<uint64_t> Size() = 0;
  // Allocates the space writes of [offset, offset+length) need (see above); ENOSPC when
  // the disk cannot hold them. A File that cannot allocate ahead answers Ok.
  virtual Status Reserve(uint64_t offset, uint64_t length) {
    static_cast<void>(offset);
    static_cast<void>(length);
    return Status::Ok();
  }
  // Exclusive (write) lock of [offset, offset+length); fails at once when held elsewhere.
  virtual Status Lock(uint64_t offset, uint64_t length) = 0;
  virtual Status Unlock(uint64_t offset, uint64_t length) = 0;
  virtual Status Sync() = 0;
  virtual const std::string& path() const = 0;
  // True when destroying this File drops every lock taken through it, so a caller about
  // to close it may skip unlocking. A File that cannot promise it answers false.
  virtual bool LocksEndWithClose() const { return false; }
};

enum class OpenMode {
  kReadWriteCreate,  // read-write, created empty when absent
  kReadWrite,        // read-write, must exist
  kReadOnly,         // read only, must exist
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) = 0;
  // Reads a whole file (at most max_bytes of it).
  virtual Result<std::string> ReadAll(const std::string& path, size_t max_bytes = SIZE_MAX);
  virtual bool Exists(const std::string& path) = 0;
  virtual bool IsDirectory(const std::string& path) = 0;
  // Size of a regular file, or -1 when it is missing or cannot be read.
  virtual int64_t FileSize(const std::string& path) = 0;
  virtual Status CreateDirectory(const std::string& path) = 0;
  // Copies a regular file to `to` through a temporary name beside it and a rename, so
  // `to` is the old file or the whole copy. A source that is no regular file (a FIFO, a
  // device, a directory) fails at once without being read; a `to` that is the source
  // itself is left untouched and counts as copied. The copy's permission bits are
  // options.mode's read and write bits (0666 less the umask when it has none), never
  // granting others (the "o" bits) what the source does not grant them. A source of
  // more than options.max_bytes bytes (its size at the opening, or what it grew to
  // while it was read) fails with EFBIG and leaves nothing behind.
  struct CopyOptions {
    std::optional<uint32_t> mode;
    uint64_t max_bytes = UINT64_MAX;
  };
  virtual Status CopyFile(const std::string& from, const std::string& to,
                          const CopyOptions& options) = 0;
  Status CopyFile(const std::string& from, const std::string& to) {
    return CopyFile(from, to, CopyOptions{});
  }
  virtual Status Remove(const std::string& path) = 0;
};

// The POSIX implementation used by the server.
FileSystem* PosixFileSystem();

// Whether an opening for writing failed because the file may not be written (a read-only
// file or mount: EACCES, EPERM, EROFS), where an opening for reading may still succeed.
inline bool WritingRefused(const Status& s) {
  const int err = s.error_number();
  return err == EACCES || err == EPERM || err == EROFS;
}

}  // namespace qv
