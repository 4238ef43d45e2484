// IndexCursor: a walk over the entries of one index of an IndexStore, for the users of
// index files beside the engine (the table engine, the tools), in the engine's own terms.
//
// A cursor reads the store's shared view (IndexStore::View): it sees what the view sees
// and must be closed (destroyed) before the view is released or the store is written.
// Entries come in the order of the file format (index_store.h): key as bytes, shorter
// first, then record. Every call returns a store result: 0, IsNotFound at either end or
// when nothing is at or after a seek, or another failure (IsCorruption: damage).
//
// Thread-safety: as IndexStore (one thread at a time).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engines/indexengine/index_store.h"

namespace qv {

class IndexCursor {
 public:
  IndexCursor() = default;
  ~IndexCursor();
  IndexCursor(const IndexCursor&) = delete;
  IndexCursor& operator=(const IndexCursor&) = delete;

  // Opens the cursor on index x of store, in the store's view.
  int Open(IndexStore& store, int x);
  // Number of entries of the index in the view.
  int Count(uint64_t* entries);
  // To the first entry, or the first entry >= (key, record).
  int First();
  int SeekAtLeast(std::string_view key, uint32_t record);
  // To the next entry.
  int Next();
  // The entry the cursor is on.
  int Current(std::string* key, uint32_t* record);

 private:
  IndexStore* store_ = nullptr;
  MDB_cursor* cursor_ = nullptr;
  IndexDbiHandle dbi_ = 0;
  IndexStore::Scratch scratch_;
};

}  // namespace qv
