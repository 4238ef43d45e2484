// Status and Result: the error type of platform and file code.
//
// Every fallible platform or file operation returns a Status (or a Result<T>) marked
// [[nodiscard]]; a failure carries the errno of the failing system call and a short
// context text ("open /data/PLANC01.QVd"). Automation errors are a different thing
// (automation/automation_error.h) and never travel in a Status.
//
// Thread-safety: values; no shared state.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

namespace qv {

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Ok() { return Status(); }
  // An error with the errno of the failing call (0 when the error has none).
  static Status Error(int err, std::string context) {
    Status s;
    s.ok_ = false;
    s.errno_ = err;
    s.context_ = std::move(context);
    return s;
  }
  bool ok() const { return ok_; }
  int error_number() const { return errno_; }
  const std::string& context() const { return context_; }
  // "context: strerror(errno)", or "OK".
  std::string ToString() const;

 private:
  bool ok_ = true;
  int errno_ = 0;
  std::string context_;
};

// Whether a failure fails the same way at every try, so no wait for another process can
// cure it: a descriptor that is not open, an argument the call refuses, a path that names
// nothing or no file, a read-only, full or failing file system (after EIO a write must
// not be tried again: the page cache has dropped the failed pages). A lock another
// process holds, an interrupted call, a failure without an errno are curable.
bool WaitCannotCure(const Status& failure);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {}  // NOLINT: implicit by design
  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace qv
