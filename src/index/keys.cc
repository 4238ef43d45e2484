/*
 * Cuts index keys out of a row of field texts and keeps the index in step with the data file when
 * records are inserted, changed or deleted. Key building ends in the KeyOf that takes a table and
 * a row, so insertion, replacement and removal agree on a key's bytes. Insertion takes its keys
 * from the file's current row, FieldValue; replacement and deletion first read the stored record
 * into that row, overwriting what the caller had there. The index comes before the data file:
 * insertion needs the record number the engine answers, and a change needs the old text still on
 * disk.
 */
#include "index/keys.h"

#include <algorithm>

#include "engines/indexengine/command_adapter.h"
#include "index/company_files.h"
#include "index/dictionary.h"
#include "index/index_gateway.h"
#include "state/message_texts.h"
#include "index/records.h"
#include "index/schema.h"
#include "platform/platform.h"
#include "state/process_state.h"

namespace qv {

namespace {

bool ValidFile(int n) { return n >= 1 && n < kCatalogueSize; }

bool IndexUsesField(const FileTable& t, int x, int i) {
  for (int s = 1; s <= t.KeySegments[x] && s <= kMaxSegments; ++s) {
    if (t.SegmentField[x][s] == i) return true;
  }
  return false;
}

// " 29": a status as the messages show it, after one blank.
std::string SpacedStatus(int16_t status) { return " " + std::to_string(status); }

}  // namespace

// The row may be any row of t's layout, not just the current one; ReplaceKeys relies on this to
// build the old and the new key side by side.
std::string KeyOf(const FileTable& t, int x, const FieldRow& row) {
  std::string key;
  if (x < 1 || x > kMaxIndexes) return key;
  for (int s = 1; s <= t.KeySegments[x] && s <= kMaxSegments; ++s) {
    // The clamp keeps a field number from the dictionary inside the row, whose elements run from 0
    // to kMaxFields + 1.
    int field = std::clamp<int>(t.SegmentField[x][s], 0, kMaxFields + 1);
    const std::string& text = row[static_cast<size_t>(field)];
    // SegmentStart counts from 1, and 0 or less is taken as 1. With the text "ABCDEF", start 3 and
    // length 2 add "CD"; start 7 adds nothing.
    size_t start = static_cast<size_t>(std::max<int>(1, t.SegmentStart[x][s]) - 1);
    if (start < text.size()) {
      key.append(text, start, static_cast<size_t>(std::max<int>(0, t.SegmentLength[x][s])));
    }
  }
  return key;
}

std::string KeyOf(Books& books, int n, int x, const FieldRow& row) {
  return ValidFile(n) ? KeyOf(FileTableOf(books, n), x, row) : "";
}

std::string KeyOf(Books& books, int n, int x) {
  if (!ValidFile(n)) return "";
  return KeyOf(FileTableOf(books, n), x, FileTableOf(books, n).FieldValue);
}

// Element x - 1 holds the key of index x. An index without segments still gets its empty string,
// so the keys after it keep their places.
std::vector<std::string> KeysOf(const FileTable& t) {
  std::vector<std::string> keys;
  for (int x = 1; x <= t.IndexCount && x <= kMaxIndexes; ++x) {
    keys.push_back(KeyOf(t, x, t.FieldValue));
  }
  return keys;
}

// The views point into the strings of `keys`, so that vector must outlive them and stay unchanged;
// callers here hold it in a local.
std::vector<std::string_view> KeyViews(const std::vector<std::string>& keys) {
  return std::vector<std::string_view>(keys.begin(), keys.end());
}

std::string BuildKeys(const FileTable& t) {
  std::string keys;
  for (int x = 1; x <= t.IndexCount && x <= kMaxIndexes; ++x) {
    keys += '\\';
    keys += KeyOf(t, x, t.FieldValue);
  }
  return keys;
}

std::string BuildKeys(Books& books, int n) {
  return ValidFile(n) ? BuildKeys(FileTableOf(books, n)) : "";
}

// Field numbers start at 1, so a segment that names field 0 makes no field a key field.
bool IsKeyField(const FileTable& t, int i) {
  if (i < 1) return false;
  for (int x = 1; x <= t.IndexCount && x <= kMaxIndexes; ++x) {
    if (IndexUsesField(t, x, i)) return true;
  }
  return false;
}

bool IsKeyField(Books& books, int n, int i) {
  return ValidFile(n) && IsKeyField(FileTableOf(books, n), i);
}

int32_t InsertRecord(Books& books, int n) {
  if (!ValidFile(n)) return 0;
  if (!FileTableOf(books, n).data) {
    // Keys sent now would point at a record that is never written.
    Platform().messages->Show(kApplicationTitle,
                              "InsertRecord: archivo " + std::to_string(n) + " no abierto",
                              MessageLevel::kExclamation);
    return 0;
  }
  // Copied out before any reopening, because opening resets the row; the second attempt below
  // sends these same strings.
  const std::vector<std::string> keys = KeysOf(FileTableOf(books, n));
  IndexAnswer answer = IndexInsert(books, n, KeyViews(keys));
  if (answer.status == kIndexDamaged && books.LockingEnabled) {
    // Reopening recreates the damaged index from the records. Opening resets every
    // file's row, and callers keep working values in the rows of other files than n
    // (posting: the chart key field and the journal line while the chart is inserted
    // into), so the rows of every open file survive it.
    std::array<FieldRow, kCatalogueSize> rows;
    std::array<bool, kCatalogueSize> open{};
    for (int f = 1; f < kCatalogueSize; ++f) {
      open[f] = FileTableOf(books, f).data != nullptr;
      if (open[f]) rows[f] = FileTableOf(books, f).FieldValue;
    }
    CloseCompanyFiles(books, false);
    OpenCompanyFiles(books);
    for (int f = 1; f < kCatalogueSize; ++f) {
      // A file that was closed before has no saved row, so whatever the opening left in its row
      // stays.
      if (!open[f]) continue;
      FileTable& t = FileTableOf(books, f);
      for (int i = 1; i <= t.FieldCount; ++i) t.FieldValue[i] = rows[f][i];
    }
    answer = IndexInsert(books, n, KeyViews(keys));
  }
  // The engine picks the record number, so the row can be written only after the keys are in.
  if (answer.status == kIndexOk && answer.record >= 1) {
    WriteRecord(books, n, answer.record);
    return answer.record;
  }
  Platform().messages->Fatal(kApplicationTitle, IndexMessage(kMsgIndexErrorNo) + " " +
                                                    SpacedStatus(answer.status) + " " +
                                                    InsertCommandText(n, KeyViews(keys)));
  return 0;
}

// Compares the keys of the stored record with those it would have after field i becomes `text`,
// and sends a replacement for the ones that differ. The data file is not written, and the current
// row is left holding the stored record with its old text.
int16_t ReplaceKeys(Books& books, int n, int32_t r, int i, std::string_view text) {
  if (!ValidFile(n)) return kIndexOk;
  FileTable& t = FileTableOf(books, n);
  if (!t.data || r < 1 || i < 1 || i > t.FieldCount) return kIndexOk;
  int16_t last = kIndexOk;
  ReadRecord(books, n, r);
  const FieldRow old_row = t.FieldValue;
  FieldRow new_row = old_row;
  int type = t.FieldType[i];
  auto width = static_cast<size_t>(t.FieldWidth[i]);
  // The new text as a read of the stored field would give it, so the key sent now is
  // the key the record will be found by.
  new_row[i] = IsNumericType(type) ? DecodeField(type, EncodeField(type, text, width))
                                   : FitText(text, width);
  for (int x = 1; x <= t.IndexCount && x <= kMaxIndexes; ++x) {
    if (!IndexUsesField(t, x, i)) continue;
    std::string old_key = KeyOf(t, x, old_row);
    std::string new_key = KeyOf(t, x, new_row);
    // A change outside the characters an index cuts leaves its key alone: with a segment over
    // characters 1 to 3, changing character 5 sends nothing.
    if (old_key == new_key) continue;
    IndexAnswer answer = IndexReplace(books, n, x, r, old_key, new_key);
    last = answer.status;
    if (answer.status != kIndexOk) {
      const std::string command = ReplaceCommandText(n, x, r, old_key, new_key);
      Platform().messages->Show(kApplicationTitle,
                                IndexMessage(kMsgIndexErrorNo) + " " +
                                    SpacedStatus(answer.status) + command,
                                MessageLevel::kStop);
      Platform().messages->Show(kApplicationTitle,
                                IndexMessage(kMsgReindexFile) + " " + t.FileBaseName,
                                MessageLevel::kExclamation);
    }
  }
  return last;
}

// The keys go first because ReplaceKeys reads the old text from the stored record; once WriteField
// has run, the old key could no longer be built. The field is written whatever the status.
int16_t UpdateIndexedField(Books& books, int n, int32_t r, int i, std::string_view text) {
  const int16_t status = IsKeyField(books, n, i) ? ReplaceKeys(books, n, r, i, text) : kIndexOk;
  WriteField(books, n, r, i, text);
  return status;
}

int16_t DeleteRecord(Books& books, int n, int32_t r) {
  if (!ValidFile(n) || r < 1) return kIndexOk;
  FileTable& t = FileTableOf(books, n);
  if (!t.data) return kIndexNotOpen;
  // Read once, so that the unlock at the end matches the lock taken here.
  const bool locking = books.LockingEnabled;
  if (locking) LockFields(books, n, r);
  // The keys to remove are those of the record as stored, which may differ from what the caller
  // left in the row.
  ReadRecord(books, n, r);
  const std::vector<std::string> keys = KeysOf(t);
  const int16_t status = IndexRemove(books, n, r, KeyViews(keys)).status;
  if (status != kIndexOk) {
    Platform().messages->Show(kApplicationTitle,
                              IndexMessage(kMsgReindexFile) + " " + FileTitle(books, n),
                              MessageLevel::kStop);
  }
  // Each text becomes blanks of its own length, so the current row is blank too when the call
  // returns.
  for (int i = 1; i <= t.FieldCount; ++i) {
    t.FieldValue[i] = std::string(t.FieldValue[i].size(), ' ');
  }
  // The blanked record and its stamp go out in one write, so no reader ever sees a
  // blank record that is not yet marked as annulled.
  std::string image = EncodeRecord(t);
  StampAnnulled(image);
  WriteRecordImage(books, n, r, image);
  if (locking) UnlockFields(books, n, r);
  return status;
}

}  // namespace qv
