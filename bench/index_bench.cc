// The index engine's typed calls beside the same work done directly on LMDB.
//
// Pairs (engine / direct), each measured in the same run on the same files:
//   exact search   Search(1, 1, key)         / MDB_SET_KEY in a long-lived read snapshot
//   walk           First + 10,000 Next       / MDB_FIRST + 10,000 MDB_NEXT
//   insertion      Insert(1, {key}) (commit)  / counter get+put and key put in one commit
//   open nine      nine Open and CloseAll    / open, 64-byte read and close of nine files
// At the end the ratios are printed with their targets (searches and walks within 2x).
// Ratios compare CPU time, which other work on a shared machine disturbs less than
// wall time; insertion commits without syncing, so it too is mostly CPU.
#include <fcntl.h>
#include <lmdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engines/indexengine/env_registry.h"
#include "engines/indexengine/index_engine.h"
#include "engines/indexengine/index_store.h"
#include "times_reporter.h"

namespace {

// The walks need kWalk + 1 entries (one for First, then 10,000 Next), so this must stay above
// kWalk.
constexpr int kRecords = 100000;
constexpr int kWalk = 10000;
constexpr int kKeyWidth = 12;

// Zero padding to a fixed width makes byte order equal numeric order, so a walk meets the records
// in ascending number. KeyOf(3) is "000000000021". The insertion benchmarks pass up to 999,999,
// giving 6,999,993, still well inside 12 digits and an int.
std::string KeyOf(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*d", kKeyWidth, i * 7);
  return buf;
}

// Hands the engine kRecords records with one key each, so "/C/" builds the file.
class Records : public qv::RecordKeySource {
 public:
  qv::Result<FileKeys> DescribeKeys(const std::string&) override {
    return FileKeys{{kKeyWidth}};
  }
  // Record numbers start at 1. One vector is reused for every visit, so the keys a visitor
  // receives hold only until it returns.
  qv::Result<int32_t> ForEachRecord(const std::string&, const Visitor& visit) override {
    std::vector<std::string> keys(1);
    for (int i = 1; i <= kRecords; ++i) {
      keys[0] = KeyOf(i);
      visit(i, keys);
    }
    return kRecords;
  }
};

// Shared by all the benchmarks: one index file filled from `records`, nine index files for the
// open test and nine plain files beside them.
struct Fixture {
  std::string dir;
  std::string index_path;
  std::vector<std::string> nine_indexes, nine_data;
  Records records;
  // Declared after `records`, whose address it receives: members are built in order and destroyed
  // in reverse, so the source outlives the engine.
  std::unique_ptr<qv::IndexEngine> engine = qv::NewLmdbIndexEngine(&records);

  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's in place, so `tmpl`
    // holds the real directory name afterwards.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvole57-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    index_path = dir + "/EXTRA01.QVC";
    if (!engine->Create(1, index_path, 12, 1).ok()) std::abort();
    // Closed again because each benchmark that uses this engine opens the file itself and closes
    // it when done.
    if (!engine->CloseAll().ok()) std::abort();
    auto none = qv::NewLmdbIndexEngine(nullptr);
    for (int f = 1; f <= 9; ++f) {
      std::string base = dir + "/FILE" + std::to_string(f);
      nine_indexes.push_back(base + ".QVC");
      nine_data.push_back(base + ".QVd");
      if (!none->Create(f, nine_indexes.back(), 12, 2).ok()) std::abort();
      int fd = ::open(nine_data.back().c_str(), O_CREAT | O_RDWR, 0644);
      // 256 bytes are enough for the plain benchmark's 64-byte read, which treats a short read as
      // a failure.
      char block[256] = {};
      if (fd < 0 || ::write(fd, block, sizeof block) != sizeof block) std::abort();
      ::close(fd);
    }
    if (!none->CloseAll().ok()) std::abort();
  }
  ~Fixture() {
    // The engine goes first, so it no longer exists when its files are removed. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    engine.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Gives the direct benchmarks the very file the engine searches. The caller must keep the
  // returned pointer for as long as its transaction and cursor use the environment.
  std::shared_ptr<qv::IndexStore> Store() {
    auto s = qv::EnvRegistry::Global().Open(index_path);
    if (!s.ok()) std::abort();
    return s.value();
  }
};

// Built on the first call. Each benchmark calls it before its timed loop, so the cost of creating
// the files is not measured.
Fixture& F() {
  static Fixture fixture;
  return fixture;
}

// Yields 1 to n, matching the record numbers. The fixed seed gives both search benchmarks the same
// key order.
std::vector<int> Shuffled(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i + 1;
  std::shuffle(v.begin(), v.end(), std::mt19937(57));
  return v;
}

void BM_EngineExactSearch(benchmark::State& state) {
  Fixture& f = F();
  if (!f.engine->Open(1, f.index_path).ok()) std::abort();
  std::vector<std::string> keys;
  for (int i : Shuffled(kRecords)) keys.push_back(KeyOf(i));
  size_t n = 0;
  for (auto _ : state) {
    qv::IndexAnswer a = f.engine->Search(1, 1, keys[n]);
    if (!a.ok()) state.SkipWithError("not found");
    benchmark::DoNotOptimize(a.record);
    // Wraps around, since the library may ask for more iterations than there are keys.
    if (++n == keys.size()) n = 0;
  }
  (void)f.engine->CloseAll();
}

void BM_LmdbExactSearch(benchmark::State& state) {
  Fixture& f = F();
  auto store = f.Store();
  MDB_dbi dbi;
  if (store->IndexDbi(1, &dbi) != 0) std::abort();
  MDB_txn* txn;
  MDB_cursor* c;
  if (mdb_txn_begin(store->env(), nullptr, MDB_RDONLY, &txn) != 0) std::abort();
  if (mdb_cursor_open(txn, dbi, &c) != 0) std::abort();
  std::vector<std::string> keys;
  // Stored keys carry a leading byte 1 before the text, so a direct lookup must add it: record 1
  // is that byte followed by "000000000007", 13 bytes in all.
  for (int i : Shuffled(kRecords)) keys.push_back("\x01" + KeyOf(i));
  size_t n = 0;
  for (auto _ : state) {
    MDB_val k{keys[n].size(), keys[n].data()}, d;
    if (mdb_cursor_get(c, &k, &d, MDB_SET_KEY) != 0) state.SkipWithError("not found");
    uint32_t record;
    // The record number is the last four bytes of the data. It is copied with memcpy because LMDB
    // promises no alignment for the address.
    std::memcpy(&record, static_cast<char*>(d.mv_data) + d.mv_size - 4, 4);
    benchmark::DoNotOptimize(record);
    if (++n == keys.size()) n = 0;
  }
  // A cursor of a read-only transaction has to be closed explicitly; abort is then the ordinary
  // way to end a transaction that wrote nothing.
  mdb_cursor_close(c);
  mdb_txn_abort(txn);
}

void BM_EngineWalk10000(benchmark::State& state) {
  Fixture& f = F();
  if (!f.engine->Open(1, f.index_path).ok()) std::abort();
  for (auto _ : state) {
    qv::IndexAnswer a = f.engine->First(1, 1);
    // Stops at the first failed answer, which the check below then reports, so a short walk cannot
    // pass as a fast one.
    for (int i = 0; i < kWalk && a.ok(); ++i) a = f.engine->Next(1);
    if (!a.ok()) state.SkipWithError("walk ended early");
    benchmark::DoNotOptimize(a.record);
  }
  state.SetItemsProcessed(state.iterations() * kWalk);
  (void)f.engine->CloseAll();
}

void BM_LmdbWalk10000(benchmark::State& state) {
  Fixture& f = F();
  auto store = f.Store();
  MDB_dbi dbi;
  if (store->IndexDbi(1, &dbi) != 0) std::abort();
  MDB_txn* txn;
  MDB_cursor* c;
  if (mdb_txn_begin(store->env(), nullptr, MDB_RDONLY, &txn) != 0) std::abort();
  if (mdb_cursor_open(txn, dbi, &c) != 0) std::abort();
  for (auto _ : state) {
    MDB_val k, d;
    int rc = mdb_cursor_get(c, &k, &d, MDB_FIRST);
    uint32_t record = 0;
    for (int i = 0; i < kWalk && rc == 0; ++i) {
      rc = mdb_cursor_get(c, &k, &d, MDB_NEXT);
      std::memcpy(&record, static_cast<char*>(d.mv_data) + d.mv_size - 4, 4);
    }
    if (rc != 0) state.SkipWithError("walk ended early");
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations() * kWalk);
  mdb_cursor_close(c);
  mdb_txn_abort(txn);
}

void BM_EngineInsert(benchmark::State& state) {
  Fixture& f = F();
  auto engine = qv::NewLmdbIndexEngine(nullptr);
  std::string path = f.dir + "/INSERT_ENGINE.QVC";
  if (!engine->Create(1, path, 12, 1).ok()) std::abort();
  std::mt19937 rng(7);
  std::vector<std::string> keys;
  // 65,536 keys drawn from a million values, with the same seed as the direct benchmark so both
  // insert the same sequence. Keys can repeat, within the list and after it wraps.
  for (int i = 0; i < 1 << 16; ++i) keys.push_back(KeyOf(static_cast<int>(rng() % 1000000)));
  size_t n = 0;
  std::vector<std::string_view> one(1);
  for (auto _ : state) {
    one[0] = keys[n];
    if (!engine->Insert(1, one).ok()) state.SkipWithError("insert failed");
    if (++n == keys.size()) n = 0;
  }
  (void)engine->CloseAll();
}

void BM_LmdbInsert(benchmark::State& state) {
  Fixture& f = F();
  std::string path = f.dir + "/INSERT_DIRECT.mdb";
  ::unlink(path.c_str());  // every run starts from an empty file
  ::unlink((path + "-lock").c_str());
  MDB_env* env;
  mdb_env_create(&env);
  // Named databases need this limit set before the environment is opened; two are used here.
  mdb_env_set_maxdbs(env, 4);
  // The map size caps the file's growth at 1 GiB; a put beyond it fails.
  mdb_env_set_mapsize(env, size_t{1} << 30);
  if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NOSYNC | MDB_NOMETASYNC,
                   0644) != 0) {
    std::abort();
  }
  MDB_txn* txn;
  MDB_dbi meta, keys;
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, "meta", MDB_CREATE, &meta);
  mdb_dbi_open(txn, "index.1", MDB_CREATE | MDB_DUPSORT, &keys);
  // Uses the engine's own ordering for records under one key, so duplicates cost the same
  // comparisons. It has to be set before any data goes into the database.
  mdb_set_dupsort(txn, keys, qv::CompareIndexData);
  uint32_t one = 1;
  // 11 is the length of "next_record" without its terminating zero.
  MDB_val ck{11, const_cast<char*>("next_record")}, cv{4, &one};
  mdb_put(txn, meta, &ck, &cv, 0);
  mdb_txn_commit(txn);
  std::mt19937 rng(7);
  std::vector<std::string> encoded;
  for (int i = 0; i < 1 << 16; ++i) encoded.push_back("\x01" + KeyOf(static_cast<int>(rng() % 1000000)));
  size_t n = 0;
  for (auto _ : state) {
    mdb_txn_begin(env, nullptr, 0, &txn);
    MDB_val k{11, const_cast<char*>("next_record")}, v;
    mdb_get(txn, meta, &k, &v);
    uint32_t next;
    // Copied out before the puts, because memory returned by mdb_get is valid only until the next
    // write in the transaction.
    std::memcpy(&next, v.mv_data, 4);
    MDB_val key{encoded[n].size(), encoded[n].data()}, data{4, &next};
    // The flag refuses only an identical key and record pair. The counter makes each record number
    // new, so a repeated key still adds an entry: the first key goes in with record 1, and after
    // the wrap with 65,537.
    if (mdb_put(txn, keys, &key, &data, MDB_NODUPDATA) != 0) state.SkipWithError("put failed");
    uint32_t after = next + 1;
    MDB_val nv{4, &after};
    // Written in the same transaction as the key, so counter and index advance together or not at
    // all.
    mdb_put(txn, meta, &k, &nv, 0);
    if (mdb_txn_commit(txn) != 0) state.SkipWithError("commit failed");
    if (++n == encoded.size()) n = 0;
  }
  mdb_env_close(env);
}

void BM_EngineOpenNineAndClose(benchmark::State& state) {
  Fixture& f = F();
  auto engine = qv::NewLmdbIndexEngine(nullptr);
  for (auto _ : state) {
    for (int i = 0; i < 9; ++i) {
      // File numbers run from 1 to 9 while the vector starts at 0.
      if (!engine->Open(i + 1, f.nine_indexes[static_cast<size_t>(i)]).ok()) {
        state.SkipWithError("open failed");
      }
    }
    (void)engine->CloseAll();
  }
}

void BM_PlainOpenReadCloseNine(benchmark::State& state) {
  Fixture& f = F();
  char buf[64];
  for (auto _ : state) {
    for (const std::string& path : f.nine_data) {
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 || ::pread(fd, buf, sizeof buf, 0) != sizeof buf) state.SkipWithError("read");
      ::close(fd);
    }
    benchmark::DoNotOptimize(buf);
  }
}

// PrintRatios finds results by these function names as strings, so a rename must be made in both
// places.
BENCHMARK(BM_EngineExactSearch);
BENCHMARK(BM_LmdbExactSearch);
BENCHMARK(BM_EngineWalk10000);
BENCHMARK(BM_LmdbWalk10000);
BENCHMARK(BM_EngineInsert);
BENCHMARK(BM_LmdbInsert);
BENCHMARK(BM_EngineOpenNineAndClose);
BENCHMARK(BM_PlainOpenReadCloseNine);

void PrintRatios(const qv::bench::TimesReporter& times) {
  struct Pair {
    const char* what;
    const char* engine;
    const char* direct;
    double target;  // 0: none
  };
  const Pair pairs[] = {
      {"exact search", "BM_EngineExactSearch", "BM_LmdbExactSearch", 2},
      {"walk of 10,000 N", "BM_EngineWalk10000", "BM_LmdbWalk10000", 2},
      {"insertion", "BM_EngineInsert", "BM_LmdbInsert", 0},
      {"open nine + K", "BM_EngineOpenNineAndClose", "BM_PlainOpenReadCloseNine", 0},
  };
  std::printf("\nengine / direct (CPU time):\n");
  for (const Pair& p : pairs) {
    const auto ratio = times.Ratio(p.engine, p.direct);
    // A pair without a ratio is left out of the table.
    if (!ratio) continue;
    if (p.target > 0) {
      // Reaching the target exactly counts as met: 2.00 against 2 passes. A miss is only printed
      // and does not change the exit status.
      std::printf("  %-18s %6.2fx  (target %.0fx: %s)\n", p.what, *ratio, p.target,
                  *ratio <= p.target ? "met" : "MISSED");
    } else {
      std::printf("  %-18s %6.2fx\n", p.what, *ratio);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The reporter collects the times during the run, so the ratios can only be printed after it.
  qv::bench::TimesReporter reporter(qv::bench::TimesReporter::Clock::kCpu);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
