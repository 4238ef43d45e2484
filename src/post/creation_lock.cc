/*
 * Looks a record up by its key and inserts it when missing, with the file's shared row serving as
 * both search key and new record.
 */
#include "post/creation_lock.h"

#include <string>

#include "index/index_gateway.h"
#include "index/keys.h"
#include "index/records.h"
#include "index/schema.h"
#include "state/process_state.h"

namespace qv {

namespace {

// The key is read from field 1 of the row, so callers store it there first.
IndexAnswer SearchKey(int n) {
  return IndexSearch(Process().Company, n, 1, FileTableOf(Process().Company, n).FieldValue[1]);
}

}  // namespace

void ClearRow(int n) {
  FileTable& t = FileTableOf(Process().Company, n);
  for (int i = 1; i <= t.FieldCount; ++i) {
    t.FieldValue[i] = IsNumericType(t.FieldType[i])
                          ? std::string("0")
                          : std::string(static_cast<size_t>(t.FieldWidth[i]), ' ');
  }
}

int32_t FindOrCreateRecord(int n, std::string_view code, const std::function<void()>& fill) {
  FileTable& t = FileTableOf(Process().Company, n);
  if (!t.data || t.FieldCount < 1) return 0;
  // A longer code is cut: at width 3, "4300" and "4309" both look for "430".
  const std::string key = FitText(code, static_cast<size_t>(t.FieldWidth[1]));
  t.FieldValue[1] = key;
  if (IndexAnswer found = SearchKey(n); found.ok()) return found.record;

  CreationLock lock(t.data->path());
  ReopenIndex(Process().Company, n);
  if (IndexAnswer found = SearchKey(n); found.ok()) return found.record;
  ClearRow(n);
  // ClearRow wiped the key too.
  FileTableOf(Process().Company, n).FieldValue[1] = key;
  fill();
  // fill() may have changed field 1, and a record stored under another key would be missed by the
  // next search and created again.
  FileTableOf(Process().Company, n).FieldValue[1] = key;
  return InsertRecord(Process().Company, n);
}

}  // namespace qv
