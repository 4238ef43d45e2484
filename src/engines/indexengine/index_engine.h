// IndexEngine: the index component, reached through command texts.
//
// The engine keeps the index files (".QVC") of the data files; it never reads or writes
// the records themselves, except to build a new index from the records a data file
// already holds, which it does through a RecordKeySource supplied by the record layer.
//
// Commands (f = handle, the data file's catalogue number; x = index number 1..10;
// r = record number, 1 = first; the statuses every caller relies on are documented in
// docs/index-engine.md):
//   "/O/" path "/" f            open an index file as handle f
//   "/C/" path "/ len/ count/A/ f"  create it (and build it from the data file's records)
//   "M\" f                      check an index whose data file is empty
//   "K"                         close every handle
//   "S\" x "\" f "\" key        exact search        "G\" x "\" f "\" key  leading part
//   "F\" x "\" f, "L\" x "\" f  first / last        "N\" f, "P\" f        next / previous
//   "A\1\999999\" f "\" key, "E\1\0\" f "\" key     key after / before key in index 1
//   "I\" f "\" key1 "\" key2 ...                    insert a new record's keys
//   "D\" r "\Y\" f "\" key1 ...                     remove record r's keys
//   "R\" x "\" r "\" f "\" old "\" new              replace a key of record r
//
// Thread-safety: one engine object is used by one thread. Several engines (in one or
// several processes) may work on the same index files at once: every change runs in
// an LMDB write transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace qv {

// Statuses with a meaning callers rely on.
inline constexpr int16_t kIndexOk = 0;
inline constexpr int16_t kIndexBelow = 12;      // not found; positioned on the greatest key below
inline constexpr int16_t kIndexAbove = 13;      // not found, none below; on the smallest key above
inline constexpr int16_t kIndexCannotCreate = 23;
inline constexpr int16_t kIndexProtection = 26;
inline constexpr int16_t kIndexDamaged = 29;

// The engine's other statuses (docs/index-engine.md). None of them is 0, 12, 13 or 15.
inline constexpr int16_t kIndexBadCommand = 1;    // the text does not parse as a command
inline constexpr int16_t kIndexStorageError = 2;  // a file or LMDB failure that is not damage
inline constexpr int16_t kIndexNotOpen = 3;       // the handle has no open index file
inline constexpr int16_t kIndexKeyMissing = 4;    // "D"/"R": a key of the record is not there
inline constexpr int16_t kIndexNotEmpty = 5;      // "M": the index holds keys
inline constexpr int16_t kIndexBadIndex = 6;      // index number outside 1..count of the file
inline constexpr int16_t kIndexKeyTooLong = 7;    // key longer than the engine can store
inline constexpr int16_t kIndexNoKey = 9;         // empty index, past either end, no position
inline constexpr int16_t kIndexForeign = 30;      // "/O/": not an index file of this engine,
                                                  // unfinished, or built for other key widths
inline constexpr int16_t kIndexFileMissing = 31;  // "/O/": no such file

// What the engine needs to know about the data file behind an index file.
class RecordKeySource {
 public:
  virtual ~RecordKeySource() = default;
  struct FileKeys {
    std::vector<int> key_widths;  // key_widths[x-1]: width of index x's key; may be empty
  };
  using Visitor = std::function<void(int32_t record_no, const std::vector<std::string>& keys)>;
  // Key widths of the indexes of the data file that index_path serves.
  virtual Result<FileKeys> DescribeKeys(const std::string& index_path) = 0;
  // Calls visit for every live (not annulled) record of the data file that index_path
  // serves, in record order, with keys[x-1] = key of index x. Returns the number of
  // records the file holds, annulled ones included (the last record number).
  virtual Result<int32_t> ForEachRecord(const std::string& index_path, const Visitor& visit) = 0;
};

class IndexEngine {
 public:
  virtual ~IndexEngine() = default;
  // Runs one command; returns its status and sets record_no where the command names one.
  virtual int16_t Execute(std::string_view command, int32_t& record_no) = 0;
  // Durability. Changes are committed without syncing; while durable (the default), "K"
  // syncs every index file written since the previous "K" (in this process, through any
  // engine or tool that shares the environment registry) before it returns. Not durable:
  // "K" syncs nothing and the system flushes in its own time (bulk loads).
  virtual void SetDurable(bool durable) { (void)durable; }
};

// The LMDB engine. key_source may be null: new indexes then start empty, and keys of
// several indexes can then only be told apart where they hold no backslash.
// key_source, when given, must outlive the engine.
std::unique_ptr<IndexEngine> NewLmdbIndexEngine(RecordKeySource* key_source);

}  // namespace qv
