// Index keys: built from the row of field texts by the index definitions of the file's
// dictionary, and kept in step with the records on insertion, change and deletion.
//
// Key of index x: the concatenation, over its segments in order, of SegmentLength
// characters of the segment's field text starting at SegmentStart (1 = first; fewer
// when the text is shorter). Keys carry the blanks that fill out the field texts. An
// index number with no segments has the empty key.
//
// Key list of a file: for x = 1..IndexCount, "\" and the key of x; with three indexes
// "\" key1 "\" key2 "\" key3.
//
// Upkeep:
//   InsertRecord(n)        "I\" n keys; status 0: the row is written at IndexRecordNo.
//                          Status 29 with LockingEnabled: the files are closed ("K") and
//                          opened again, which recreates a damaged index from the
//                          records, the rows of every file open before are put back,
//                          and the same command is sent once more. Any other
//                          failure: "ERROR INDEXADOS Nº  s I\..." and the process ends.
//   UpdateIndexedField     changes one field of a stored record; when an index uses the
//                          field, its key is replaced first ("R\"), one command per index
//                          whose key changes. A failed replacement is shown ("Reindexar")
//                          and work goes on.
//   DeleteRecord(n, r)     locks the record (LockingEnabled), reads it, removes its keys
//                          ("D\" r "\Y\ " n keys), blanks every field, writes it back and
//                          stamps "ANULADO" on its first bytes, unlocks. A failed removal
//                          is shown ("Reindexar") and the record is blanked all the same;
//                          IndexStatus is left as the removal answered.
//
// On a file that is not open, InsertRecord and DeleteRecord send nothing and leave
// IndexStatus at kIndexNotOpen (InsertRecord also logs it), so no key ever names a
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

#include "state/field_tables.h"

namespace qv {

using FieldRow = std::array<std::string, kMaxFields + 2>;

// Key of index x of table t, built from `row` (a row of t's layout).
std::string KeyOf(const FileTable& t, int x, const FieldRow& row);
// Key of index x of file n, from `row` or from its current row.
std::string KeyOf(int n, int x, const FieldRow& row);
std::string KeyOf(int n, int x);

// Key list of table t from its current row.
std::string BuildKeys(const FileTable& t);
std::string BuildKeys(int n);

bool IsKeyField(const FileTable& t, int i);
bool IsKeyField(int n, int i);

void InsertRecord(int n);
void UpdateIndexedField(int n, int32_t r, int i, std::string_view text);
void ReplaceKeys(int n, int32_t r, int i, std::string_view text);
void DeleteRecord(int n, int32_t r);

}  // namespace qv
