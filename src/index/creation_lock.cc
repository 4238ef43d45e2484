#include "index/creation_lock.h"

#include "index/records.h"
#include "platform/platform.h"

namespace qv {

CreationLock::CreationLock(const std::string& data_path) {
  auto opened = Platform().files->Open(data_path, OpenMode::kReadWrite);
  if (!opened.ok()) return;
  file_ = std::move(*opened);
  RetryFileStep([&] { return file_->Lock(kCreationLockByte, 1); });
}

CreationLock::~CreationLock() {
  if (file_) static_cast<void>(file_->Unlock(kCreationLockByte, 1));
}

}  // namespace qv
