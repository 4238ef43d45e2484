#include "post/header_update.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "automation/automation_error.h"
#include "company/header_file.h"
#include "index/company_files.h"
#include "transaction/file_wait.h"
#include "platform/file.h"
#include "platform/file_names.h"
#include "platform/platform.h"
#include "state/process_state.h"

namespace qv {

namespace {

constexpr int kRetriesBeforeSleeping = 100;
constexpr WaitRule kUntilDoneRule{499, std::chrono::milliseconds(1),
                                  std::chrono::milliseconds(100)};

[[noreturn]] void RaiseHeaderAccess(const Status& s) {
  throw AutomationError(kErrPathFileAccess, FileAccessText(s));
}

// One update's retry budget and pauses.
class Steps {
 public:
  explicit Steps(HeaderWait wait) : wait_(wait), until_done_(kUntilDoneRule) {}

  // Runs step until it succeeds; false when a bounded budget is spent; raises error 70
  // when the wait bound of kUntilDone is.
  bool Run(const std::function<Status()>& step) {
    for (;;) {
      Status s = step();
      if (s.ok()) return true;
      if (WaitCannotCure(s)) RaiseHeaderAccess(s);
      if (wait_ == HeaderWait::kBounded) {
        ++failures_;
        if (failures_ >= kHeaderRetryAttempts) return false;
        if (failures_ > kRetriesBeforeSleeping) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        continue;
      }
      if (!until_done_.Again()) RaiseFileInUse(s);
    }
  }

 private:
  HeaderWait wait_;
  int failures_ = 0;
  FileWait until_done_;
};

}  // namespace

bool UpdateHeaderRecord(HeaderWait wait, const std::function<void(std::string& record)>& change) {
  const Books& p = Process().Company;
  Steps steps(wait);
  std::unique_ptr<File> file;
  // The exact name wins over other spellings (ResolveCase); a header this call has
  // already opened is known to exist under it without asking the file system again.
  const std::string path = Platform().files->Exists(p.CompanyHeaderPath)
                               ? p.CompanyHeaderPath
                               : ResolveCase(p.CompanyHeaderPath);
  if (!steps.Run([&] {
        auto opened = Platform().files->Open(path, OpenMode::kReadWrite);
        if (!opened.ok()) return opened.status();
        file = std::move(*opened);
        return Status::Ok();
      })) {
    return false;
  }
  const bool locking = p.LockingEnabled;
  if (locking && !steps.Run([&] { return file->Lock(kHeaderLockOffset, kHeaderLockLength); })) {
    return false;
  }
  // From here on the lock is held: it is released on every way out.
  struct Unlock {
    File* f;
    bool on;
    ~Unlock() {
      if (on) static_cast<void>(f->Unlock(kHeaderLockOffset, kHeaderLockLength));
    }
  } unlock{file.get(), locking};

  std::string record(kHeaderRecordLength, '\0');
  if (!steps.Run([&] {
        auto read = file->ReadAt(0, record.data(), record.size());
        if (!read.ok()) return read.status();
        std::fill(record.begin() + static_cast<std::ptrdiff_t>(*read), record.end(), '\0');
        return Status::Ok();
      })) {
    return false;
  }
  const std::string before = record;
  change(record);
  record.resize(kHeaderRecordLength, '\0');
  // Only the bytes that changed go back, so fields that other writers keep are never
  // written from this copy.
  size_t first = 0;
  while (first < record.size() && record[first] == before[first]) ++first;
  if (first == record.size()) return true;
  size_t last = record.size();
  while (last > first && record[last - 1] == before[last - 1]) --last;
  return steps.Run([&] { return file->WriteAt(first, record.data() + first, last - first); });
}

}  // namespace qv
