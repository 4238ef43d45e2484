/*
 * Builds failure text and sorts errno values into lasting and curable ones; an errno of 0 yields
 * the bare context and, like other unlisted values, counts as curable.
 */
#include "platform/status.h"

#include <cstring>

namespace qv {

std::string Status::ToString() const {
  if (ok_) return "OK";
  if (errno_ == 0) return context_;
  return context_ + ": " + std::strerror(errno_);
}

bool WaitCannotCure(const Status& failure) {
  switch (failure.error_number()) {
    case EBADF: case EINVAL: case EFAULT: case EISDIR: case ENOTDIR: case ENOENT:
    case ENAMETOOLONG: case ELOOP: case EROFS: case EFBIG: case ENOSPC: case EDQUOT:
    case EIO: case ENXIO: case ENODEV: case EOVERFLOW: case ESPIPE:
      return true;
    default:
      return false;
  }
}

}  // namespace qv
