// The index engine gateway: the one way the server talks to the index engine.
//
// Each function runs one typed call (engines/indexengine/index_engine.h) on the
// process's engine and returns its answer; nothing is left behind for the caller to
// read. The first call creates the engine (the LMDB engine, fed by the record key
// source of this layer so that a new index is built from the records its data file
// already holds). Tests install an engine of their own into books.Engine before
// the first call.
//
// A call that names the handle of a data file still pending (a frame that opens files
// at first use, company_files.h) opens that file and its index before it runs.
//
// Thread-safety: the server's one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "engines/indexengine/index_engine.h"
#include "state/books.h"

namespace qv {

class RecordKeySource;

// The process's engine, created at first use.
IndexEngine& ProcessIndexEngine(Books& books);

IndexAnswer IndexOpen(Books& books, int32_t f, std::string_view path);
IndexAnswer IndexCreate(Books& books, int32_t f, std::string_view path, int32_t key_length,
                        int32_t index_count);
IndexAnswer IndexCheckEmpty(Books& books, int32_t f);
IndexAnswer IndexCloseAll(Books& books);

IndexAnswer IndexSearch(Books& books, int32_t f, int32_t x, std::string_view key);
IndexAnswer IndexSearchPrefix(Books& books, int32_t f, int32_t x, std::string_view prefix);
IndexAnswer IndexSeek(Books& books, int32_t f, int32_t x, std::string_view key);
IndexAnswer IndexFirst(Books& books, int32_t f, int32_t x);
IndexAnswer IndexLast(Books& books, int32_t f, int32_t x);
IndexAnswer IndexNext(Books& books, int32_t f);
IndexAnswer IndexPrevious(Books& books, int32_t f);
IndexAnswer IndexAfter(Books& books, int32_t f, int32_t x, std::string_view key);
IndexAnswer IndexBefore(Books& books, int32_t f, int32_t x, std::string_view key);
// ScanIndex (index_engine.h) on the process's engine.
IndexAnswer IndexScan(Books& books, int32_t f, int32_t x, std::string_view from,
                      const std::function<bool(int32_t record)>& visit);

IndexAnswer IndexInsert(Books& books, int32_t f, const std::vector<std::string_view>& keys);
IndexAnswer IndexRemove(Books& books, int32_t f, int32_t record,
                        const std::vector<std::string_view>& keys);
IndexAnswer IndexReplace(Books& books, int32_t f, int32_t x, int32_t record,
                         std::string_view old_key, std::string_view new_key);

// The record key source the process's engine is created with.
RecordKeySource* ProcessRecordKeySource(Books& books);

}  // namespace qv
