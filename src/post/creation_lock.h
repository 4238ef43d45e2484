// Finding a record of a chart file (chart of accounts, cost centres) by its code and
// creating it when it is missing, as one step across processes.
//
// FindOrCreateRecord(n, code, fill):
//   1. the key field (field 1) of file n := code fitted to its width; "S\1\" n "\" key;
//      found: done (the common case costs one search and no lock);
//   2. otherwise the creation lock of file n's data file is taken (index/creation_lock.h),
//      the file's index is opened again ("/O/"), which drops the read snapshot this
//      process may hold, and the search runs once more;
//   3. still missing: fill() builds the new row (starting from an empty row, field 1 set
//      to the key) and InsertRecord(n) writes it; the lock is released.
// Every process of ours creates chart records only through this, so two processes that
// look for the same missing code at once create it once: the second finds the first's.
// It returns the record (found or new; 0 when the insertion failed) and the row of file n
// holds what fill() or the search left there.
//
// Thread-safety: the server's one thread; other processes are kept out by the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "index/creation_lock.h"

namespace qv {

// Fills the row of file n as an empty record: blanks in text fields, "0" in numeric ones.
void ClearRow(int n);

// Returns the record number of `code` in file n (0 when the file is not open).
int32_t FindOrCreateRecord(int n, std::string_view code, const std::function<void()>& fill);

}  // namespace qv
