/*
 * Turns a Status into text, adding strerror's message when errno is nonzero.
 */
#include "platform/status.h"

#include <cstring>

namespace qv {

std::string Status::ToString() const {
  if (ok_) return "OK";
  if (errno_ == 0) return context_;
  return context_ + ": " + std::strerror(errno_);
}

}  // namespace qv
