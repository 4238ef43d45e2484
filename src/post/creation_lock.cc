#include "post/creation_lock.h"

#include <string>

#include "index/company_files.h"
#include "index/index_gateway.h"
#include "index/keys.h"
#include "index/records.h"
#include "state/process_state.h"

namespace qv {

namespace {

FileTable& Table(int n) { return Process().Files[static_cast<size_t>(n)]; }

int16_t SearchKey(int n) {
  return SendIndexCommand("S\\1\\" + std::to_string(n) + "\\" + Table(n).FieldValue[1]);
}

// Drops this process's read snapshot of file n's index, so the next search sees every key
// committed before it. The layout and the row are kept.
void RefreshIndex(int n) {
  const FileTable& t = Table(n);
  if (t.FileBaseName.empty()) return;
  const std::string row1 = t.FieldValue[1];
  int16_t status = SendIndexCommand("/O/" + CompanyFilePath(t.FileBaseName, ".QVC") + "/" +
                                    std::to_string(n));
  if (status != 0) {
    // Anything but a plain reopening (an index to create or repair) is the opening's job.
    OpenDataFile(n, std::string(t.FileBaseName));
  }
  Table(n).FieldValue[1] = row1;
}

}  // namespace

void ClearRow(int n) {
  FileTable& t = Table(n);
  for (int i = 1; i <= t.FieldCount; ++i) {
    t.FieldValue[i] = IsNumericType(t.FieldType[i])
                          ? std::string("0")
                          : std::string(static_cast<size_t>(t.FieldWidth[i]), ' ');
  }
}

int32_t FindOrCreateRecord(int n, std::string_view code, const std::function<void()>& fill) {
  FileTable& t = Table(n);
  if (!t.data || t.FieldCount < 1) return 0;
  const std::string key = FitText(code, static_cast<size_t>(t.FieldWidth[1]));
  t.FieldValue[1] = key;
  if (SearchKey(n) == 0) return Process().IndexRecordNo;

  CreationLock lock(t.data->path());
  RefreshIndex(n);
  if (SearchKey(n) == 0) return Process().IndexRecordNo;
  ClearRow(n);
  Table(n).FieldValue[1] = key;
  fill();
  Table(n).FieldValue[1] = key;
  InsertRecord(n);
  return Process().IndexRecordNo;
}

}  // namespace qv
