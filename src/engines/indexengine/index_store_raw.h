// The raw side of IndexStore for the engine's own sources: LMDB's header, and the inline
// step of every walk. Only files of this folder include it.
//
// Thread-safety: as IndexStore.
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <type_traits>

#include "engines/indexengine/index_store.h"

namespace qv {

static_assert(std::is_same_v<MDB_dbi, IndexDbiHandle>);

// Moves the cursor and hands out the raw entry. The values point into the view and stay
// valid until it is released.
inline int StepRaw(MDB_cursor* c, MDB_cursor_op op, MDB_val* k, MDB_val* d) {
  int rc = mdb_cursor_get(c, k, d, op);
  if (rc != 0) return rc;
  return k->mv_size < 1 || d->mv_size < 4 ? MDB_CORRUPTED : 0;
}

// The record number of a raw entry (its data's last 4 bytes, big-endian).
inline uint32_t DecodeRecord(const MDB_val& d) {
  const auto* b = static_cast<const unsigned char*>(d.mv_data) + d.mv_size - 4;
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

}  // namespace qv
