// The POSIX file system: descriptors opened O_RDWR (or O_RDONLY) with O_CLOEXEC, no
// buffering, pread/pwrite for every access, open-file-description locks for ranges.
// Paths given are server paths (Windows-1252); they reach the kernel through OsPath,
// and File::path() and error texts keep the server form.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/file.h"
#include "platform/file_stat.h"
#include "platform/os_path.h"

namespace qv {

namespace {

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// A path with a NUL byte would name another file once handed to the kernel; it names none.
bool BadPath(const std::string& path) { return path.find('\0') != std::string::npos; }

// True when [offset, offset+length) fits the signed file offsets of the kernel.
bool RangeFits(uint64_t offset, uint64_t length) {
  return offset <= kMaxOffset && length <= kMaxOffset - offset;
}

class PosixFile : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  int fd() const { return fd_; }
  // Open-file-description locks go with the last descriptor of their description, and
  // this descriptor is never duplicated.
  bool LocksEndWithClose() const override { return true; }

  Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) override {
    if (!RangeFits(offset, n)) return Status::Error(EINVAL, "read " + path_);
    auto* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        return Status::Error(errno, "read " + path_);
      }
      if (got == 0) break;  // end of file
      done += static_cast<size_t>(got);
    }
    return done;
  }

  Status WriteAt(uint64_t offset, const void* buf, size_t n) override {
    if (!RangeFits(offset, n)) return Status::Error(EINVAL, "write " + path_);
    const auto* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
      ssize_t put = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return Status::Error(errno, "write " + path_);
      }
      if (put == 0) return Status::Error(EIO, "write " + path_);
      done += static_cast<size_t>(put);
    }
    return Status::Ok();
  }

  // Bytes that are data already (written, or waiting for delayed allocation) need nothing:
  // SEEK_HOLE from the range's start finds the first byte that is not (a hole, or the end
  // of the file), and only from there on is the range handed to fallocate, which would
  // otherwise walk the extents and force delayed allocation at every call. A file system
  // without SEEK_HOLE counts every byte below the end as data.
  Status Reserve(uint64_t offset, uint64_t length) override {
    if (length == 0) return Status::Ok();
    if (!RangeFits(offset, length)) return Status::Error(EINVAL, "reserve " + path_);
    const uint64_t end = offset + length;
    const off_t hole = ::lseek(fd_, static_cast<off_t>(offset), SEEK_HOLE);
    if (hole >= 0) {
      if (static_cast<uint64_t>(hole) >= end) return Status::Ok();
      offset = std::max(offset, static_cast<uint64_t>(hole));
    }  // past the end (ENXIO) or no answer: the whole range
    while (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                       static_cast<off_t>(end - offset)) != 0) {
      if (errno == EINTR) continue;
      // No allocation ahead on this file system: the writes go as they always did.
      if (errno == EOPNOTSUPP || errno == ENOSYS) return Status::Ok();
      return Status::Error(errno, "reserve " + path_);
    }
    return Status::Ok();
  }

  Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Status::Error(errno, "stat " + path_);
    return static_cast<uint64_t>(st.st_size);
  }

  // A zero-length range locks nothing and always succeeds (fcntl would read it as
  // "to the end of the file and beyond").
  Status Lock(uint64_t offset, uint64_t length) override {
    return SetLock(F_WRLCK, offset, length, "lock ");
  }
  Status Unlock(uint64_t offset, uint64_t length) override {
    return SetLock(F_UNLCK, offset, length, "unlock ");
  }

  Status Sync() override {
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return Status::Error(errno, "sync " + path_);
    }
    return Status::Ok();
  }

  const std::string& path() const override { return path_; }

 private:
  Status SetLock(short type, uint64_t offset, uint64_t length, const char* what) {
    if (length == 0) return Status::Ok();
    if (!RangeFits(offset, length)) return Status::Error(EINVAL, what + path_);
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0;  // required for open-file-description locks
    while (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) {
      if (errno == EINTR) continue;
      int err = errno == EACCES ? EAGAIN : errno;  // both mean "held elsewhere"
      return Status::Error(err, what + path_);
    }
    return Status::Ok();
  }

  int fd_;
  std::string path_;
};

class PosixFs : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kReadWriteCreate:
        flags |= O_RDWR | O_CREAT;
        break;
      case OpenMode::kReadWrite:
        flags |= O_RDWR;
        break;
      case OpenMode::kReadOnly:
        flags |= O_RDONLY;
        break;
    }
    if (BadPath(path)) return Status::Error(EINVAL, "open " + path);
    int fd;
    do {
      fd = ::open(OsPath(path).c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Status::Error(errno, "open " + path);
    // The kernel refuses to open a directory for writing (EISDIR); only a read-only
    // open can land on one, so only that needs the extra fstat.
    if (mode == OpenMode::kReadOnly) {
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return Status::Error(EISDIR, "open " + path);
      }
    }
    return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path));
  }

  bool Exists(const std::string& path) override {
    struct stat st;
    return !BadPath(path) && ::stat(OsPath(path).c_str(), &st) == 0;
  }

  bool IsDirectory(const std::string& path) override {
    struct stat st;
    return !BadPath(path) && ::stat(OsPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  int64_t FileSize(const std::string& path) override {
    struct stat st;
    if (BadPath(path) || ::stat(OsPath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return -1;
    }
    return static_cast<int64_t>(st.st_size);
  }

  // An existing directory counts as created.
  Status CreateDirectory(const std::string& path) override {
    if (BadPath(path)) return Status::Error(EINVAL, "mkdir " + path);
    if (::mkdir(OsPath(path).c_str(), 0777) == 0) return Status::Ok();
    int err = errno;
    if (err == EEXIST && IsDirectory(path)) return Status::Ok();
    return Status::Error(err, "mkdir " + path);
  }

  // Copies through a temporary file beside the target and renames it into place, so
  // the target is either the old file or the whole copy, never a part of it. The source
  // is opened without waiting (a FIFO or device would block the caller's thread) and
  // must be a regular file; a target that already is the source is left as it is. The
  // temporary file is created anew (never through a name that is already there, a
  // symbolic link included) with its final permission bits, so no one else can open
  // it meanwhile under wider ones.
  Status CopyFile(const std::string& from, const std::string& to,
                  const CopyOptions& options) override {
    if (BadPath(from)) return Status::Error(EINVAL, "open " + from);
    if (BadPath(to)) return Status::Error(EINVAL, "copy to " + to);
    int source_fd;
    do {
      source_fd = ::open(OsPath(from).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (source_fd < 0 && errno == EINTR);
    if (source_fd < 0) return Status::Error(errno, "open " + from);
    PosixFile source(source_fd, from);
    struct stat from_st;
    if (::fstat(source_fd, &from_st) != 0) return Status::Error(errno, "stat " + from);
    if (!S_ISREG(from_st.st_mode)) return Status::Error(EINVAL, "copy of a non-regular file " + from);
    if (static_cast<uint64_t>(from_st.st_size) > options.max_bytes) {
      return Status::Error(EFBIG, "copy of " + from + ": " + std::to_string(from_st.st_size) +
                                      " bytes, more than " + std::to_string(options.max_bytes));
    }
    struct stat to_st;
    if (::stat(OsPath(to).c_str(), &to_st) == 0 && to_st.st_dev == from_st.st_dev &&
        to_st.st_ino == from_st.st_ino) {
      return Status::Ok();
    }
    std::string temp = to + ".tmp" + std::to_string(::getpid());
    // A temporary name left by an earlier copy of this process that died is removed.
    ::unlink(OsPath(temp).c_str());
    int fd;
    do {
      fd = ::open(OsPath(temp).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  options.mode ? 0600 : 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Status::Error(errno, "create " + temp);
    // Without a mode asked for, the one the umask left at the creation.
    struct stat temp_st;
    Status status = ::fstat(fd, &temp_st) == 0 ? Status::Ok() : Status::Error(errno, "stat " + temp);
    mode_t mode = options.mode ? static_cast<mode_t>(*options.mode) : temp_st.st_mode;
    mode &= 0660 | (from_st.st_mode & 0006);
    if (status.ok() && ::fchmod(fd, mode) != 0) status = Status::Error(errno, "chmod " + temp);
    if (status.ok()) status = CopyInto(source, fd, temp, options.max_bytes);
    if (status.ok()) {
      while (::fdatasync(fd) != 0) {
        if (errno != EINTR) {
          status = Status::Error(errno, "sync " + temp);
          break;
        }
      }
    }
    if (::close(fd) != 0 && status.ok()) status = Status::Error(errno, "close " + temp);
    if (status.ok() && ::rename(OsPath(temp).c_str(), OsPath(to).c_str()) != 0) {
      status = Status::Error(errno, "rename " + temp + " to " + to);
    }
    if (!status.ok()) ::unlink(OsPath(temp).c_str());
    return status;
  }

  Status Remove(const std::string& path) override {
    if (BadPath(path)) return Status::Error(EINVAL, "remove " + path);
    if (::unlink(OsPath(path).c_str()) != 0) return Status::Error(errno, "remove " + path);
    return Status::Ok();
  }

 private:
  // A source that grows past max_bytes while it is read fails with EFBIG.
  static Status CopyInto(File& source, int fd, const std::string& temp, uint64_t max_bytes) {
    char buf[1 << 16];
    uint64_t offset = 0;
    for (;;) {
      auto got = source.ReadAt(offset, buf, sizeof buf);
      if (!got.ok()) return got.status();
      if (*got == 0) return Status::Ok();
      if (*got > max_bytes - std::min(offset, max_bytes)) {
        return Status::Error(EFBIG, "copy of " + source.path() + ": more than " +
                                        std::to_string(max_bytes) + " bytes");
      }
      size_t done = 0;
      while (done < *got) {
        ssize_t put = ::write(fd, buf + done, *got - done);
        if (put < 0) {
          if (errno == EINTR) continue;
          return Status::Error(errno, "write " + temp);
        }
        done += static_cast<size_t>(put);
      }
      offset += *got;
    }
  }
};

}  // namespace

Result<std::string> FileSystem::ReadAll(const std::string& path, size_t max_bytes) {
  auto file = Open(path, OpenMode::kReadOnly);
  if (!file.ok()) return file.status();
  std::string data;
  char buf[1 << 16];
  uint64_t offset = 0;
  while (data.size() < max_bytes) {
    size_t want = std::min(sizeof buf, max_bytes - data.size());
    auto got = (*file)->ReadAt(offset, buf, want);
    if (!got.ok()) return got.status();
    if (*got == 0) break;
    data.append(buf, *got);
    offset += *got;
  }
  return data;
}

FileSystem* PosixFileSystem() {
  static PosixFs fs;
  return &fs;
}

int64_t StampNanos(const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

bool TimesSettled(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return StampNanos(now) - std::max(StampNanos(st.st_mtim), StampNanos(st.st_ctim)) >=
         kSettledNanos;
}

bool StatOpenFile(File& file, struct stat* st) {
  auto* posix = dynamic_cast<PosixFile*>(&file);
  return posix && ::fstat(posix->fd(), st) == 0;
}

}  // namespace qv
