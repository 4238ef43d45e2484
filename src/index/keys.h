// Index keys: built from the row of field texts by the index definitions of the file's
// dictionary, and kept in step with the records on insertion, change and deletion.
//
// Key of index x: the concatenation, over its segments in order, of SegmentLength
// characters of the segment's field text starting at SegmentStart (1 = first; fewer
// when the text is shorter). Keys carry the blanks that fill out the field texts. An
// index number with no segments has the empty key.
//
// Keys of a file: for x = 1..IndexCount, the key of x (KeysOf). Its key list, as the
// command texts and messages show it: "\" and the key of each; with three indexes
// "\" key1 "\" key2 "\" key3.
//
// Upkeep:
//   InsertRecord(n)        inserts n's keys; status 0: the row is written at the record
//                          the engine answered, which InsertRecord returns.
//                          Status 29 with LockingEnabled: the files are closed ("K") and
//                          opened again, which recreates a damaged index from the
//                          records, the rows of every file open before are put back,
//                          and the same keys are inserted once more. Any other
//                          failure: "ERROR INDEXADOS Nº  s I\..." and the process ends.
//   UpdateIndexedField     changes one field of a stored record; when an index uses the
//                          field, its key is replaced first ("R\"), one call per index
//                          whose key changes. A failed replacement is shown ("Reindexar")
//                          and work goes on; the last replacement's status is returned.
//   DeleteRecord(n, r)     locks the record (LockingEnabled), reads it, removes its keys
//                          ("D\" r "\Y\ " n keys), blanks every field, writes it back and
//                          stamps "ANULADO" on its first bytes, unlocks. A failed removal
//                          is shown ("Reindexar") and the record is blanked all the same;
//                          DeleteRecord returns the removal's status.
//
// On a file that is not open, InsertRecord and DeleteRecord call nothing: InsertRecord
// logs it and returns 0, DeleteRecord returns kIndexNotOpen, so no key ever names a
// record that was not written.
//
// IsKeyField looks at every index 1..IndexCount, also past an index number the
// dictionary leaves undefined, so a field used only by index 3 of a file without index 2
// still has its key replaced when it changes.
//
// Thread-safety: the server's one thread; works on the process-wide field tables.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/field_tables.h"
#include "state/books.h"

namespace qv {

using FieldRow = std::array<std::string, kMaxFields + 2>;

// Key of index x of table t, built from `row` (a row of t's layout).
std::string KeyOf(const FileTable& t, int x, const FieldRow& row);
// Key of index x of file n, from `row` or from its current row.
std::string KeyOf(Books& books, int n, int x, const FieldRow& row);
std::string KeyOf(Books& books, int n, int x);

// Keys of indexes 1..IndexCount of table t from its current row.
std::vector<std::string> KeysOf(const FileTable& t);
// Views of keys, as the engine's calls take them.
std::vector<std::string_view> KeyViews(const std::vector<std::string>& keys);

// Key list of table t from its current row.
std::string BuildKeys(const FileTable& t);
std::string BuildKeys(Books& books, int n);

bool IsKeyField(const FileTable& t, int i);
bool IsKeyField(Books& books, int n, int i);

// The record written; 0 when n is not open.
int32_t InsertRecord(Books& books, int n);
// The status of the last key replacement (kIndexOk when no key changed).
int16_t UpdateIndexedField(Books& books, int n, int32_t r, int i, std::string_view text);
int16_t ReplaceKeys(Books& books, int n, int32_t r, int i, std::string_view text);
// The removal's status (kIndexOk when there was nothing to remove: n or r out of range).
int16_t DeleteRecord(Books& books, int n, int32_t r);

}  // namespace qv
