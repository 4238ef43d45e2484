// Test doubles that hand every call on to the server's POSIX file system, so a fault
// injector overrides only the call it changes (an open that fails, a read that fails, a
// lock that is counted) and keeps the real behaviour of the rest.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/file.h"

namespace qv::testing {

class ForwardingFile : public File {
 public:
  explicit ForwardingFile(std::unique_ptr<File> f) : f_(std::move(f)) {}
  Result<size_t> ReadAt(uint64_t o, void* b, size_t n) override { return f_->ReadAt(o, b, n); }
  Status WriteAt(uint64_t o, const void* b, size_t n) override { return f_->WriteAt(o, b, n); }
  Result<uint64_t> Size() override { return f_->Size(); }
  Status Reserve(uint64_t o, uint64_t n) override { return f_->Reserve(o, n); }
  Status Lock(uint64_t o, uint64_t n) override { return f_->Lock(o, n); }
  Status Unlock(uint64_t o, uint64_t n) override { return f_->Unlock(o, n); }
  Status Sync() override { return f_->Sync(); }
  const std::string& path() const override { return f_->path(); }

 private:
  std::unique_ptr<File> f_;
};

class ForwardingFileSystem : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    return PosixFileSystem()->Open(path, mode);
  }
  bool Exists(const std::string& p) override { return PosixFileSystem()->Exists(p); }
  bool IsDirectory(const std::string& p) override { return PosixFileSystem()->IsDirectory(p); }
  int64_t FileSize(const std::string& p) override { return PosixFileSystem()->FileSize(p); }
  Status CreateDirectory(const std::string& p) override {
    return PosixFileSystem()->CreateDirectory(p);
  }
  using FileSystem::CopyFile;
  Status CopyFile(const std::string& a, const std::string& b, const CopyOptions& o) override {
    return PosixFileSystem()->CopyFile(a, b, o);
  }
  Status Remove(const std::string& p) override { return PosixFileSystem()->Remove(p); }
};

}  // namespace qv::testing
