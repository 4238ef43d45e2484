/*
 * Walks one index through an LMDB cursor: Open binds store, database and cursor together, the
 * moving calls return only a result code, and Current decodes the entry on demand. Unless the last
 * Open succeeded, the other calls return EINVAL.
 */
#include "engines/indexengine/index_cursor.h"

#include <cerrno>

#include "engines/indexengine/index_store_raw.h"

namespace qv {

IndexCursor::~IndexCursor() {
  if (cursor_ != nullptr) mdb_cursor_close(cursor_);
}

int IndexCursor::Open(IndexStore& store, int x) {
  // Closed first, so a failed reopening leaves no cursor rather than the previous index's.
  if (cursor_ != nullptr) {
    mdb_cursor_close(cursor_);
    cursor_ = nullptr;
  }
  store_ = &store;
  int rc = store.IndexDbi(x, &dbi_);
  MDB_txn* txn = nullptr;
  if (rc == 0) rc = store.View(&txn);
  if (rc == 0) rc = mdb_cursor_open(txn, dbi_, &cursor_);
  if (rc != 0) cursor_ = nullptr;
  return rc;
}

int IndexCursor::Count(uint64_t* entries) {
  if (cursor_ == nullptr) return EINVAL;
  MDB_stat st;
  // Asks the cursor's own transaction, so the count matches the snapshot being walked.
  int rc = mdb_stat(mdb_cursor_txn(cursor_), dbi_, &st);
  if (rc == 0) *entries = st.ms_entries;
  return rc;
}

int IndexCursor::First() {
  if (cursor_ == nullptr) return EINVAL;
  MDB_val k, d;
  return StepRaw(cursor_, MDB_FIRST, &k, &d);
}

int IndexCursor::SeekAtLeast(std::string_view key, uint32_t record) {
  if (cursor_ == nullptr) return EINVAL;
  // Both bounds are inclusive: to resume after (key, 7), seek (key, 8).
  return store_->SeekAtLeast(cursor_, key, record, &scratch_);
}

int IndexCursor::Next() {
  if (cursor_ == nullptr) return EINVAL;
  MDB_val k, d;
  return StepRaw(cursor_, MDB_NEXT, &k, &d);
}

int IndexCursor::Current(std::string* key, uint32_t* record) {
  if (cursor_ == nullptr) return EINVAL;
  return IndexStore::Step(cursor_, MDB_GET_CURRENT, key, record);
}

}  // namespace qv
