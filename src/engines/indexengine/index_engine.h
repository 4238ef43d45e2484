// IndexEngine: the index component, reached through typed calls.
//
// The engine keeps the index files (".QVC") of the data files; it never reads or writes
// the records themselves, except to build a new index from the records a data file
// already holds, which it does through a RecordKeySource supplied by the record layer.
//
// Calls (f = handle, the data file's catalogue number 0..65535; x = index number
// 1..count of the file; r = record number, 1 = first). Each returns an IndexAnswer: a
// status (the statuses below, documented in docs/index-engine.md) and the record it
// names (0 when it names none). Keys are byte strings of any content ("\" included).
//   Open(f, path)                    open an index file as handle f
//   Create(f, path, length, count)   create or rebuild it from the data file's records
//   CheckEmpty(f)                    check an index whose data file is empty
//   CloseAll()                       close every handle (and sync, see SetDurable)
//   Search(f, x, key)                exact search; SearchPrefix: by leading part
//   Seek(f, x, key)                  the first entry whose key is >= key
//   First(f, x), Last(f, x)          first / last entry
//   Next(f), Previous(f)             step from the handle's position
//   After(f, x, key), Before(f, x, key)   first entry with a greater / last with a
//                                    smaller key than key, past every record of key
//   Insert(f, keys)                  a new record: keys[x-1] into index x, x = 1..count
//   Remove(f, r, keys)               remove record r's keys
//   Replace(f, x, r, old, new)       replace a key of record r
// The command texts (command_adapter.h) are an adapter over these calls.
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
inline constexpr int16_t kIndexBadCommand = 1;    // the text does not parse as a command, or
                                                  // the keys do not fit the file's indexes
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

// What a call answers: its status and the record it names (0: none).
struct [[nodiscard]] IndexAnswer {
  int16_t status = kIndexOk;
  int32_t record = 0;
  bool ok() const { return status == kIndexOk; }
  bool operator==(const IndexAnswer&) const = default;
};

// Number of indexes of an open handle and, when known, the width of each key.
struct IndexLayout {
  int count = 0;
  const std::vector<int>* widths = nullptr;  // null: unknown; else widths->size() == count
};

class IndexEngine {
 public:
  virtual ~IndexEngine() = default;

  virtual IndexAnswer Open(int32_t f, std::string_view path) = 0;
  virtual IndexAnswer Create(int32_t f, std::string_view path, int32_t key_length,
                             int32_t index_count) = 0;
  virtual IndexAnswer CheckEmpty(int32_t f) = 0;
  virtual IndexAnswer CloseAll() = 0;

  virtual IndexAnswer Search(int32_t f, int32_t x, std::string_view key) = 0;
  virtual IndexAnswer SearchPrefix(int32_t f, int32_t x, std::string_view prefix) = 0;
  // kIndexOk and the first entry with a key >= key; kIndexNoKey when there is none.
  // Positions the handle there, as Search does.
  virtual IndexAnswer Seek(int32_t f, int32_t x, std::string_view key) = 0;
  virtual IndexAnswer First(int32_t f, int32_t x) = 0;
  virtual IndexAnswer Last(int32_t f, int32_t x) = 0;
  virtual IndexAnswer Next(int32_t f) = 0;
  virtual IndexAnswer Previous(int32_t f) = 0;
  virtual IndexAnswer After(int32_t f, int32_t x, std::string_view key) = 0;
  virtual IndexAnswer Before(int32_t f, int32_t x, std::string_view key) = 0;

  // keys.size() must be the file's index count (else kIndexBadCommand, nothing done).
  virtual IndexAnswer Insert(int32_t f, const std::vector<std::string_view>& keys) = 0;
  virtual IndexAnswer Remove(int32_t f, int32_t record,
                             const std::vector<std::string_view>& keys) = 0;
  virtual IndexAnswer Replace(int32_t f, int32_t x, int32_t record, std::string_view old_key,
                              std::string_view new_key) = 0;

  // The layout of handle f; false when f has no open index file.
  virtual bool Layout(int32_t f, IndexLayout* layout) = 0;

  // Durability. Changes are committed without syncing; while durable (the default),
  // CloseAll syncs every index file written since the previous CloseAll (in this process,
  // through any engine or tool that shares the environment registry) before it returns.
  // Not durable: CloseAll syncs nothing and the system flushes in its own time.
  virtual void SetDurable(bool durable) { (void)durable; }
};

// Iterates a range: visit(record) for the entries of index x of f in index order, from
// the first whose key is >= from, until visit returns false or the index ends. Each step
// moves the handle's position (visit may run other calls on other handles, and may
// remove the entry it is given: the walk goes on from where it was). Answers kIndexOk
// when visit stopped or the index ended, else the failure that ended the walk.
IndexAnswer ScanIndex(IndexEngine& engine, int32_t f, int32_t x, std::string_view from,
                      const std::function<bool(int32_t record)>& visit);

// The LMDB engine. key_source may be null: new indexes then start empty, and keys of
// several indexes can then only be told apart where they hold no backslash.
// key_source, when given, must outlive the engine.
std::unique_ptr<IndexEngine> NewLmdbIndexEngine(RecordKeySource* key_source);

}  // namespace qv
