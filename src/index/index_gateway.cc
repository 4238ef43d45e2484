#include "index/index_gateway.h"

#include "index/record_key_source.h"
#include "state/process_state.h"

namespace qv {

RecordKeySource* ProcessRecordKeySource() {
  static DataFileKeySource source;
  return &source;
}

IndexEngine& ProcessIndexEngine() {
  Books& p = Process().Company;
  if (!p.Engine) p.Engine = NewLmdbIndexEngine(ProcessRecordKeySource());
  return *p.Engine;
}

namespace {

// A call on handle f of a data file that is still pending opens that file (and so its
// index) first, as an opening at the frame's start would have.
IndexEngine& EngineFor(int32_t f) {
  Books& p = Process().Company;
  if (f >= 1 && f < kCatalogueSize && p.Files[static_cast<size_t>(f)].data.pending()) {
    (void)p.Files[static_cast<size_t>(f)].data.get();
  }
  return ProcessIndexEngine();
}

}  // namespace

IndexAnswer IndexOpen(int32_t f, std::string_view path) {
  return ProcessIndexEngine().Open(f, path);
}

IndexAnswer IndexCreate(int32_t f, std::string_view path, int32_t key_length,
                        int32_t index_count) {
  return ProcessIndexEngine().Create(f, path, key_length, index_count);
}

IndexAnswer IndexCheckEmpty(int32_t f) { return EngineFor(f).CheckEmpty(f); }
IndexAnswer IndexCloseAll() { return ProcessIndexEngine().CloseAll(); }

IndexAnswer IndexSearch(int32_t f, int32_t x, std::string_view key) {
  return EngineFor(f).Search(f, x, key);
}

IndexAnswer IndexSearchPrefix(int32_t f, int32_t x, std::string_view prefix) {
  return EngineFor(f).SearchPrefix(f, x, prefix);
}

IndexAnswer IndexSeek(int32_t f, int32_t x, std::string_view key) {
  return EngineFor(f).Seek(f, x, key);
}

IndexAnswer IndexFirst(int32_t f, int32_t x) { return EngineFor(f).First(f, x); }
IndexAnswer IndexLast(int32_t f, int32_t x) { return EngineFor(f).Last(f, x); }
IndexAnswer IndexNext(int32_t f) { return EngineFor(f).Next(f); }
IndexAnswer IndexPrevious(int32_t f) { return EngineFor(f).Previous(f); }

IndexAnswer IndexAfter(int32_t f, int32_t x, std::string_view key) {
  return EngineFor(f).After(f, x, key);
}

IndexAnswer IndexBefore(int32_t f, int32_t x, std::string_view key) {
  return EngineFor(f).Before(f, x, key);
}

IndexAnswer IndexScan(int32_t f, int32_t x, std::string_view from,
                      const std::function<bool(int32_t record)>& visit) {
  return ScanIndex(EngineFor(f), f, x, from, visit);
}

IndexAnswer IndexInsert(int32_t f, const std::vector<std::string_view>& keys) {
  return EngineFor(f).Insert(f, keys);
}

IndexAnswer IndexRemove(int32_t f, int32_t record, const std::vector<std::string_view>& keys) {
  return EngineFor(f).Remove(f, record, keys);
}

IndexAnswer IndexReplace(int32_t f, int32_t x, int32_t record, std::string_view old_key,
                         std::string_view new_key) {
  return EngineFor(f).Replace(f, x, record, old_key, new_key);
}

}  // namespace qv
