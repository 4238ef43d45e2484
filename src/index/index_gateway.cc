/*
 * Forwards typed index calls to the single engine held in Books, creating that engine and its key
 * source at first need. Calls that work on an already opened handle pass through EngineFor, which
 * first settles a pending data file; open, create and close-all go straight to ProcessIndexEngine.
 * Answers come back by return value, and the only state kept between calls lives in Books and the
 * engine.
 */
#include "index/index_gateway.h"

#include "index/record_key_source.h"
#include "state/books.h"

namespace qv {

// Books owns the source; callers get a plain pointer that they must not delete.
RecordKeySource* ProcessRecordKeySource(Books& books) {
  if (!books.KeySource) books.KeySource = std::make_unique<DataFileKeySource>(books);
  return books.KeySource.get();
}

// An engine already in books.Engine is used as it is, and then no key source is made here either.
IndexEngine& ProcessIndexEngine(Books& books) {
  Books& p = books;
  if (!p.Engine) p.Engine = NewLmdbIndexEngine(ProcessRecordKeySource(books));
  return *p.Engine;
}

namespace {

// A call on handle f of a data file that is still pending opens that file (and so its
// index) first, as an opening at the frame's start would have.
IndexEngine& EngineFor(Books& books, int32_t f) {
  Books& p = books;
  // The range test must come first, since it guards the array access: handle 0, a negative one or
  // kCatalogueSize itself skips the opening and reaches the engine unchanged.
  if (f >= 1 && f < kCatalogueSize && p.Files[static_cast<size_t>(f)].data.pending()) {
    (void)p.Files[static_cast<size_t>(f)].data.get();
  }
  return ProcessIndexEngine(books);
}

}  // namespace

// Skips the pending check, so an opening already under way can call this without starting itself
// again.
IndexAnswer IndexOpen(Books& books, int32_t f, std::string_view path) {
  return ProcessIndexEngine(books).Open(f, path);
}

IndexAnswer IndexCreate(Books& books, int32_t f, std::string_view path, int32_t key_length,
                        int32_t index_count) {
  return ProcessIndexEngine(books).Create(f, path, key_length, index_count);
}

IndexAnswer IndexCheckEmpty(Books& books, int32_t f) { return EngineFor(books, f).CheckEmpty(f); }
// Names no handle, so pending files are not opened just to be closed.
IndexAnswer IndexCloseAll(Books& books) { return ProcessIndexEngine(books).CloseAll(); }

IndexAnswer IndexSearch(Books& books, int32_t f, int32_t x, std::string_view key) {
  return EngineFor(books, f).Search(f, x, key);
}

IndexAnswer IndexSearchPrefix(Books& books, int32_t f, int32_t x, std::string_view prefix) {
  return EngineFor(books, f).SearchPrefix(f, x, prefix);
}

IndexAnswer IndexSeek(Books& books, int32_t f, int32_t x, std::string_view key) {
  return EngineFor(books, f).Seek(f, x, key);
}

IndexAnswer IndexFirst(Books& books, int32_t f, int32_t x) {
  return EngineFor(books, f).First(f, x);
}
IndexAnswer IndexLast(Books& books, int32_t f, int32_t x) { return EngineFor(books, f).Last(f, x); }
IndexAnswer IndexNext(Books& books, int32_t f) { return EngineFor(books, f).Next(f); }
IndexAnswer IndexPrevious(Books& books, int32_t f) { return EngineFor(books, f).Previous(f); }

IndexAnswer IndexAfter(Books& books, int32_t f, int32_t x, std::string_view key) {
  return EngineFor(books, f).After(f, x, key);
}

IndexAnswer IndexBefore(Books& books, int32_t f, int32_t x, std::string_view key) {
  return EngineFor(books, f).Before(f, x, key);
}

// The pending check runs once, before the scan starts, not for each visited record.
IndexAnswer IndexScan(Books& books, int32_t f, int32_t x, std::string_view from,
                      const std::function<bool(int32_t record)>& visit) {
  return ScanIndex(EngineFor(books, f), f, x, from, visit);
}

IndexAnswer IndexInsert(Books& books, int32_t f, const std::vector<std::string_view>& keys) {
  return EngineFor(books, f).Insert(f, keys);
}

IndexAnswer IndexRemove(Books& books, int32_t f, int32_t record,
                        const std::vector<std::string_view>& keys) {
  return EngineFor(books, f).Remove(f, record, keys);
}

IndexAnswer IndexReplace(Books& books, int32_t f, int32_t x, int32_t record,
                         std::string_view old_key, std::string_view new_key) {
  return EngineFor(books, f).Replace(f, x, record, old_key, new_key);
}

}  // namespace qv
