/*
 * Takes a byte-range lock through a descriptor of its own, and reopens a data file's index,
 * falling back to the full opening when the plain one returns a non-zero status.
 */
#include "index/creation_lock.h"

#include "index/company_files.h"
#include "index/index_gateway.h"
#include "index/records.h"
#include "index/schema.h"
#include "platform/platform.h"
#include "state/process_state.h"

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

void ReopenIndex(Books& books, int n) {
  const FileTable& t = FileTableOf(books, n);
  if (t.FileBaseName.empty()) return;
  const std::string base = t.FileBaseName;
  // Copied because OpenDataFile loads the layout again, which blanks the whole row; the key goes
  // back in afterwards.
  const std::string row1 = t.FieldValue[1];
  if (IndexOpen(books, n, CompanyFilePath(books, base, ".QVC")).status != 0) {
    OpenDataFile(books, n, base);
  }
  FileTableOf(books, n).FieldValue[1] = row1;
}

}  // namespace qv
