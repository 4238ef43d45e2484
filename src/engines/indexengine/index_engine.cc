// The LMDB index engine: the typed calls over IndexStore files from the EnvRegistry.
//
// Handles. Handle f holds the store of the file opened as f, that file's index count
// and key widths, the index it last used and its position there, kept as (key, record)
// so it survives anything that happens between two commands. Each handle also keeps
// one LMDB cursor per index, valid within one view generation of its store: while
// nothing was written and no view was released since the handle was positioned, "N"
// and "P" step the cursor; otherwise they seek again from (key, record). A step by
// cursor keeps the entry's raw values (pointers into the snapshot, valid while it
// lives) and decodes the key only when it is needed: when a step fails, or when the
// store calls BeforeViewRelease just before the snapshot goes. Next and Previous are
// defined in the class so that a walk's step stays one short call.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engines/indexengine/env_registry.h"
#include "engines/indexengine/index_engine.h"
#include "engines/indexengine/index_store.h"
#include "engines/indexengine/index_store_raw.h"
#include "engines/indexengine/index_verify.h"
#include "platform/file_names.h"
#include "platform/os_path.h"
#include "platform/platform.h"

namespace qv {

namespace {

constexpr int32_t kMaxHandle = 65535;

struct Handle final : IndexStore::ViewUser {
  explicit Handle(std::shared_ptr<IndexStore> s) : store(std::move(s)) {
    store->AddViewUser(this);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  void BeforeViewRelease() override { ReadPendingKey(); }
  // Cursors of the batch transaction end with it; the others live across views.
  void BeforeBatchEnd() override {
    ReadPendingKey();
    for (size_t x = 0; x < cursors.size(); ++x) {
      if (cursors[x] != nullptr && cursor_in_batch[x]) {
        mdb_cursor_close(cursors[x]);
        cursors[x] = nullptr;
        cursor_in_batch[x] = false;
      }
    }
  }

  void ReadPendingKey() {
    if (!key_pending) return;
    IndexStore::DecodeKey(pending_k, pending_d, &key);
    key_pending = false;
  }

  std::shared_ptr<IndexStore> store;
  uint32_t count = 0;
  std::vector<int> widths;
  bool widths_known = false;

  int index = 0;            // index last used; 0: none yet
  bool positioned = false;  // (key, record) names the current entry of `index`
  std::string key;          // stale while key_pending
  uint32_t record = 0;
  uint64_t cursor_position_generation = 0;  // cursors[index] sits on the position
  bool key_pending = false;                 // the key is in pending_k/pending_d
  MDB_val pending_k{}, pending_d{};

  std::array<MDB_cursor*, kMaxIndexCount + 1> cursors{};
  std::array<uint64_t, kMaxIndexCount + 1> cursor_generation{};
  std::array<bool, kMaxIndexCount + 1> cursor_in_batch{};

  ~Handle() override {
    store->RemoveViewUser(this);
    for (MDB_cursor* c : cursors) {
      if (c != nullptr) mdb_cursor_close(c);
    }
  }
};

class LmdbIndexEngine final : public IndexEngine {
 public:
  explicit LmdbIndexEngine(RecordKeySource* source) : source_(source) {}
  ~LmdbIndexEngine() override { CloseHandles(); }

  IndexAnswer Open(int32_t f, std::string_view path) override { return {OpenIndex(f, path), 0}; }
  IndexAnswer Create(int32_t f, std::string_view path, int32_t key_length,
                     int32_t index_count) override {
    return {CreateIndex(f, path, key_length, index_count), 0};
  }
  IndexAnswer CheckEmpty(int32_t f) override {
    Handle* h = Find(f);
    return {h == nullptr ? kIndexNotOpen : CheckEmpty(*h), 0};
  }
  IndexAnswer CloseAll() override { return {Close(), 0}; }
  IndexAnswer Search(int32_t f, int32_t x, std::string_view key) override {
    return OnHandle(f, [&](Handle& h, int32_t& r) { return Search(h, x, key, false, r); });
  }
  IndexAnswer SearchPrefix(int32_t f, int32_t x, std::string_view prefix) override {
    return OnHandle(f, [&](Handle& h, int32_t& r) { return Search(h, x, prefix, true, r); });
  }
  IndexAnswer Seek(int32_t f, int32_t x, std::string_view key) override {
    return OnHandle(f, [&](Handle& h, int32_t& r) { return SeekAtLeast(h, x, key, r); });
  }
  IndexAnswer First(int32_t f, int32_t x) override {
    return OnHandle(f, [&](Handle& h, int32_t& r) { return Edge(h, x, true, r); });
  }
  IndexAnswer Last(int32_t f, int32_t x) override {
    return OnHandle(f, [&](Handle& h, int32_t& r) { return Edge(h, x, false, r); });
  }
  IndexAnswer Next(int32_t f) override { return Walk(f, true); }
  IndexAnswer Previous(int32_t f) override { return Walk(f, false); }
  IndexAnswer After(int32_t f, int32_t x, std::string_view key) override {
    return OnHandle(f, [&](Handle& h, int32_t& r) { return Neighbour(h, x, key, true, r); });
  }
  IndexAnswer Before(int32_t f, int32_t x, std::string_view key) override {
    return OnHandle(f, [&](Handle& h, int32_t& r) { return Neighbour(h, x, key, false, r); });
  }
  IndexAnswer Insert(int32_t f, const std::vector<std::string_view>& keys) override {
    return OnHandle(f, [&](Handle& h, int32_t& r) { return Insert(h, keys, r); });
  }
  IndexAnswer Remove(int32_t f, int32_t record,
                     const std::vector<std::string_view>& keys) override {
    Handle* h = Find(f);
    return {h == nullptr ? kIndexNotOpen : Delete(*h, record, keys), 0};
  }
  IndexAnswer Replace(int32_t f, int32_t x, int32_t record, std::string_view old_key,
                      std::string_view new_key) override {
    Handle* h = Find(f);
    return {h == nullptr ? kIndexNotOpen : Replace(*h, x, record, old_key, new_key), 0};
  }
  bool Layout(int32_t f, IndexLayout* layout) override {
    Handle* h = Find(f);
    if (h == nullptr) return false;
    layout->count = static_cast<int>(h->count);
    layout->widths = h->widths_known ? &h->widths : nullptr;
    return true;
  }
  void SetDurable(bool durable) override { durable_ = durable; }

 private:
  template <typename Fn>
  IndexAnswer OnHandle(int32_t f, Fn&& fn) {
    IndexAnswer answer;
    Handle* h = Find(f);
    if (h == nullptr) return {kIndexNotOpen, 0};
    answer.status = fn(*h, answer.record);
    return answer;
  }
  // The step of a walk: by cursor while the snapshot is the one the handle was
  // positioned in, else by a new seek.
  IndexAnswer Walk(int32_t f, bool forward) {
    Handle* h = Find(f);
    if (h == nullptr) return {kIndexNotOpen, 0};
    IndexAnswer answer;
    if (h->positioned && h->cursor_position_generation == h->store->view_generation()) {
      answer.status = StepByCursor(*h, forward, answer.record);
    } else {
      answer.status = Step(*h, forward, answer.record);
    }
    return answer;
  }
  Handle* Find(int32_t f) {
    if (f < 0 || static_cast<size_t>(f) >= handles_.size()) return nullptr;
    return handles_[static_cast<size_t>(f)].get();
  }
  void CloseHandle(int32_t f);
  int16_t OpenIndex(int32_t f, std::string_view path);
  int16_t CreateIndex(int32_t f, std::string_view path, int32_t key_length, int32_t index_count);
  void CloseHandles();
  void Install(int32_t f, std::shared_ptr<IndexStore> store, uint32_t count,
               std::vector<int> widths, bool widths_known);

  int16_t CheckEmpty(Handle& h);
  int16_t Close();
  int16_t Search(Handle& h, int x, std::string_view key, bool prefix, int32_t& record_no);
  int16_t SeekAtLeast(Handle& h, int x, std::string_view key, int32_t& record_no);
  // Forgets the position and makes x the handle's index; refuses a bad x or key.
  int16_t StartSeek(Handle& h, int x, std::string_view key);
  // Puts c, index x's cursor, on the first entry >= key and reads it.
  int ReadAtLeast(Handle& h, int x, std::string_view key, MDB_cursor** c, uint32_t* record);
  int16_t Edge(Handle& h, int x, bool first, int32_t& record_no);
  int16_t Step(Handle& h, bool forward, int32_t& record_no);
  // The step of a walk within the snapshot the handle was positioned in.
  int16_t StepByCursor(Handle& h, bool forward, int32_t& record_no) {
    MDB_val k, d;
    int rc = StepRaw(h.cursors[static_cast<size_t>(h.index)],
                                 forward ? MDB_NEXT : MDB_PREV, &k, &d);
    if (rc != 0) return StepFailed(h, rc, record_no);
    h.key_pending = true;
    h.pending_k = k;
    h.pending_d = d;
    h.record = DecodeRecord(d);
    record_no = static_cast<int32_t>(h.record);
    return kIndexOk;
  }
  int16_t StepFailed(Handle& h, int rc, int32_t& record_no);
  int16_t Neighbour(Handle& h, int x, std::string_view key, bool after, int32_t& record_no);
  int16_t Insert(Handle& h, const std::vector<std::string_view>& keys, int32_t& record_no);
  int16_t Delete(Handle& h, int32_t record, const std::vector<std::string_view>& keys);
  int16_t Replace(Handle& h, int x, int32_t record, std::string_view old_key,
                  std::string_view new_key);

  int CursorFor(Handle& h, int x, MDB_cursor** cursor);
  // Drops the position (before the handle moves to another one).
  static void Forget(Handle& h) {
    h.positioned = false;
    h.key_pending = false;
    h.cursor_position_generation = 0;
  }
  int16_t Fail(Handle& h, int rc);
  int16_t Positioned(Handle& h, uint32_t record, bool cursor_on_it, int32_t& record_no) {
    h.positioned = true;
    h.key_pending = false;
    h.record = record;
    h.cursor_position_generation = cursor_on_it ? h.store->view_generation() : 0;
    record_no = static_cast<int32_t>(record);
    return kIndexOk;
  }

  RecordKeySource* source_;
  bool durable_ = true;
  std::vector<std::unique_ptr<Handle>> handles_;
  IndexStore::Scratch scratch_;
  std::string other_key_;
};

int16_t StatusForOpenError(int err) {
  if (err == ENOENT) return kIndexFileMissing;
  if (err == EACCES || err == EPERM) return kIndexProtection;
  if (err == MDB_INVALID || err == MDB_VERSION_MISMATCH) return kIndexForeign;
  if (IsCorruption(err)) return kIndexDamaged;
  return kIndexStorageError;
}

int16_t StatusForCreateError(int err) {
  switch (err) {
    case ENOENT: case ENOTDIR: case EACCES: case EPERM: case EROFS: case EISDIR:
    case ENAMETOOLONG: case ELOOP: case EEXIST: case EBUSY: case ETXTBSY:
      return kIndexCannotCreate;
    case MDB_BAD_VALSIZE:
      return kIndexKeyTooLong;
    default:
      return IsCorruption(err) ? kIndexDamaged : kIndexStorageError;
  }
}

void LmdbIndexEngine::CloseHandle(int32_t f) {
  if (Handle* h = Find(f)) {
    h->store->ReleaseView();
    handles_[static_cast<size_t>(f)].reset();
  }
}

void LmdbIndexEngine::CloseHandles() {
  for (auto& h : handles_) {
    if (h) h->store->ReleaseView();
  }
  handles_.clear();
}

void LmdbIndexEngine::Install(int32_t f, std::shared_ptr<IndexStore> store, uint32_t count,
                              std::vector<int> widths, bool widths_known) {
  auto h = std::make_unique<Handle>(std::move(store));
  h->count = count;
  h->widths = std::move(widths);
  h->widths_known = widths_known;
  if (handles_.size() <= static_cast<size_t>(f)) handles_.resize(static_cast<size_t>(f) + 1);
  handles_[static_cast<size_t>(f)] = std::move(h);
}

int16_t LmdbIndexEngine::OpenIndex(int32_t f, std::string_view path) {
  if (f < 0 || f > kMaxHandle) return kIndexBadCommand;
  CloseHandle(f);
  std::string given(path);
  // The exact name is tried first; a file named in another case is looked for only when
  // no file has the exact name (an exact match wins over the others anyway).
  auto opened = EnvRegistry::Global().Open(given);
  if (!opened.ok() && opened.status().error_number() == ENOENT) {
    std::string path = ResolveCase(given);
    if (path != given) opened = EnvRegistry::Global().Open(path);
  }
  if (!opened.ok()) return StatusForOpenError(opened.status().error_number());
  std::shared_ptr<IndexStore> store = opened.value();
  if (store->damaged()) return kIndexDamaged;

  IndexStore::Meta meta;
  int rc = store->LoadMeta(&meta);
  if (rc == MDB_NOTFOUND) return kIndexForeign;
  if (rc != 0) {
    if (IsCorruption(rc)) {
      store->MarkDamaged();
      return kIndexDamaged;
    }
    return kIndexStorageError;
  }

  std::vector<int> widths = meta.widths;
  bool widths_known = meta.widths_known;
  if (source_ != nullptr) {
    auto described = source_->DescribeKeys(given);
    if (described.ok() && !described->key_widths.empty()) {
      // Index definitions that no longer match the file: it must be built again.
      if (described->key_widths.size() != meta.count ||
          (meta.widths_known && described->key_widths != meta.widths)) {
        return kIndexForeign;
      }
      widths = described->key_widths;
      widths_known = true;
    }
  }
  Install(f, std::move(store), meta.count, std::move(widths), widths_known);
  return kIndexOk;
}

int16_t LmdbIndexEngine::CreateIndex(int32_t f, std::string_view given_path,
                                     int32_t key_length, int32_t index_count) {
  if (f < 0 || f > kMaxHandle || key_length < 0 || index_count < 0) return kIndexBadCommand;
  if (index_count > kMaxIndexCount) return kIndexBadIndex;
  CloseHandle(f);
  std::string given(given_path);
  std::string path = ResolveCase(given);

  IndexStore::BuildPlan plan;
  plan.count = static_cast<uint32_t>(index_count);
  plan.key_length = static_cast<uint32_t>(key_length);
  plan.source = source_;
  plan.source_path = given;
  if (source_ != nullptr) {
    auto described = source_->DescribeKeys(given);
    if (described.ok() && described->key_widths.size() == plan.count) {
      plan.widths = described->key_widths;
      plan.widths_known = true;
    }
  }

  EnvRegistry& registry = EnvRegistry::Global();
  auto lock = registry.LockDirectory(path);
  if (!lock.ok()) return kIndexCannotCreate;

  // A sound file of ours is rebuilt in place, in one transaction, so other processes
  // see either the old index or the new one and the record counter carries on.
  auto opened = registry.Open(path);
  if (opened.ok()) {
    std::shared_ptr<IndexStore> store = opened.value();
    IndexStore::Meta old;
    // The old counter of a damaged file is read only when its pages were verified
    // (index_verify.h): LMDB may fault on the pages of a damaged file.
    bool readable = !store->damaged() ||
                    (!store->unreadable() && VerifyIndexFile(store->index_env().path()).ok());
    int rc = readable ? store->LoadMeta(&old) : MDB_CORRUPTED;
    if (rc == 0) plan.min_next_record = old.next_record;
    if (rc == 0 && !store->damaged()) {
      rc = store->Rebuild(plan);
      if (rc == 0) {
        Install(f, std::move(store), plan.count, plan.widths, plan.widths_known);
        return kIndexOk;
      }
      if (!IsCorruption(rc)) return StatusForCreateError(rc);
      store->MarkDamaged();
    }
  }

  // Missing, foreign, unfinished or damaged: replace the file. An index file of the
  // earlier layout (an environment of its own) is built again from the records into the
  // company's environment, once: its stub takes the file's place.
  if (!opened.ok() && opened.status().error_number() == MDB_VERSION_MISMATCH) {
    Platform().messages->Show(kApplicationTitle,
                              "\xCD" "ndice " + path + " de la disposici\xF3n anterior: "
                              "reconstruido desde sus registros en " + IndexEnvPathFor(path),
                              MessageLevel::kInformation);
  }
  Status removed = registry.Remove(path, /*index_unsound=*/true);
  if (!removed.ok()) return kIndexCannotCreate;
  auto created = registry.Create(path);
  if (!created.ok()) return StatusForCreateError(created.status().error_number());
  std::shared_ptr<IndexStore> store = created.value();
  int rc = store->Rebuild(plan);
  if (rc != 0) return StatusForCreateError(rc);
  Install(f, std::move(store), plan.count, plan.widths, plan.widths_known);
  return kIndexOk;
}

int16_t LmdbIndexEngine::Close() {
  CloseHandles();
  if (durable_ && !EnvRegistry::Global().SyncTouched().ok()) return kIndexStorageError;
  return kIndexOk;
}

int LmdbIndexEngine::CursorFor(Handle& h, int x, MDB_cursor** cursor) {
  MDB_dbi dbi;
  int rc = h.store->IndexDbi(x, &dbi);
  if (rc != 0) return rc == MDB_NOTFOUND ? MDB_CORRUPTED : rc;
  MDB_txn* txn;
  if ((rc = h.store->View(&txn)) != 0) return rc;
  uint64_t generation = h.store->view_generation();
  MDB_cursor*& c = h.cursors[static_cast<size_t>(x)];
  const bool batch = h.store->in_batch();
  if (c != nullptr && h.cursor_generation[static_cast<size_t>(x)] != generation &&
      (batch || h.cursor_in_batch[static_cast<size_t>(x)])) {
    // A write transaction's cursor cannot be renewed: a new one is opened.
    mdb_cursor_close(c);
    c = nullptr;
  }
  if (c == nullptr) {
    rc = mdb_cursor_open(txn, dbi, &c);
    h.cursor_in_batch[static_cast<size_t>(x)] = batch;
    if (rc != 0) c = nullptr;
  } else if (h.cursor_generation[static_cast<size_t>(x)] != generation) {
    rc = mdb_cursor_renew(txn, c);
  }
  if (rc != 0) return rc;
  h.cursor_generation[static_cast<size_t>(x)] = generation;
  *cursor = c;
  return 0;
}

int16_t LmdbIndexEngine::Fail(Handle& h, int rc) {
  Forget(h);
  if (rc == MDB_NOTFOUND) return kIndexNoKey;
  if (rc == MDB_BAD_VALSIZE) return kIndexKeyTooLong;
  if (IsCorruption(rc)) {
    h.store->MarkDamaged();
    return kIndexDamaged;
  }
  return kIndexStorageError;
}

int16_t LmdbIndexEngine::CheckEmpty(Handle& h) {
  for (uint32_t x = 1; x <= h.count; ++x) {
    MDB_dbi dbi;
    MDB_txn* txn;
    MDB_stat st;
    int rc = h.store->IndexDbi(static_cast<int>(x), &dbi);
    if (rc == 0) rc = h.store->View(&txn);
    if (rc == 0) rc = mdb_stat(txn, dbi, &st);
    if (rc != 0) return Fail(h, rc == MDB_NOTFOUND ? MDB_CORRUPTED : rc);
    if (st.ms_entries != 0) return kIndexNotEmpty;
  }
  return kIndexOk;
}

int16_t LmdbIndexEngine::StartSeek(Handle& h, int x, std::string_view key) {
  Forget(h);
  if (x < 1 || static_cast<uint32_t>(x) > h.count) return kIndexBadIndex;
  h.index = x;
  if (key.size() > h.store->max_key_size()) return kIndexKeyTooLong;
  return kIndexOk;
}

int LmdbIndexEngine::ReadAtLeast(Handle& h, int x, std::string_view key, MDB_cursor** c,
                                 uint32_t* record) {
  int rc = CursorFor(h, x, c);
  if (rc == 0) rc = h.store->SeekAtLeast(*c, key, 0, &scratch_);
  if (rc == 0) rc = IndexStore::Step(*c, MDB_GET_CURRENT, &h.key, record);
  return rc;
}

int16_t LmdbIndexEngine::Search(Handle& h, int x, std::string_view key, bool prefix,
                                int32_t& record_no) {
  record_no = 0;
  if (int16_t refused = StartSeek(h, x, key); refused != kIndexOk) return refused;
  MDB_cursor* c = nullptr;
  uint32_t record = 0;
  int rc = ReadAtLeast(h, x, key, &c, &record);
  if (rc == MDB_NOTFOUND) {
    // Every key is below the one searched: the greatest of them, or an empty index.
    rc = IndexStore::Step(c, MDB_LAST, &h.key, &record);
    if (rc != 0) return Fail(h, rc);
    Positioned(h, record, true, record_no);
    return kIndexBelow;
  }
  if (rc != 0) return Fail(h, rc);

  bool match = prefix ? std::string_view(h.key).substr(0, key.size()) == key : h.key == key;
  if (match) return Positioned(h, record, true, record_no);

  // Not there: the last entry below, else the first above (where the cursor is now).
  other_key_.swap(h.key);
  uint32_t above = record;
  rc = IndexStore::Step(c, MDB_PREV, &h.key, &record);
  if (rc == 0) {
    Positioned(h, record, true, record_no);
    return kIndexBelow;
  }
  if (rc != MDB_NOTFOUND) return Fail(h, rc);
  h.key.swap(other_key_);
  Positioned(h, above, false, record_no);
  return kIndexAbove;
}

int16_t LmdbIndexEngine::SeekAtLeast(Handle& h, int x, std::string_view key,
                                     int32_t& record_no) {
  record_no = 0;
  if (int16_t refused = StartSeek(h, x, key); refused != kIndexOk) return refused;
  MDB_cursor* c = nullptr;
  uint32_t record = 0;
  int rc = ReadAtLeast(h, x, key, &c, &record);
  if (rc != 0) return Fail(h, rc);
  return Positioned(h, record, true, record_no);
}

int16_t LmdbIndexEngine::Edge(Handle& h, int x, bool first, int32_t& record_no) {
  record_no = 0;
  Forget(h);
  if (x < 1 || static_cast<uint32_t>(x) > h.count) return kIndexBadIndex;
  h.index = x;
  MDB_cursor* c;
  int rc = CursorFor(h, x, &c);
  uint32_t record = 0;
  if (rc == 0) rc = IndexStore::Step(c, first ? MDB_FIRST : MDB_LAST, &h.key, &record);
  if (rc != 0) return Fail(h, rc);
  return Positioned(h, record, true, record_no);
}

int16_t LmdbIndexEngine::Step(Handle& h, bool forward, int32_t& record_no) {
  record_no = 0;
  if (h.index == 0 || !h.positioned) return kIndexNoKey;
  if (h.cursor_position_generation == h.store->view_generation()) {
    return StepByCursor(h, forward, record_no);
  }
  // The snapshot changed since the handle was positioned: seek from (key, record).
  MDB_cursor* c;
  int rc = CursorFor(h, h.index, &c);
  if (rc == 0) {
    rc = forward ? h.store->SeekAtLeast(c, h.key, h.record + 1, &scratch_)
                 : h.store->SeekBelow(c, h.key, h.record, &scratch_);
  }
  uint32_t record = 0;
  if (rc == 0) rc = IndexStore::Step(c, MDB_GET_CURRENT, &h.key, &record);
  if (rc != 0) return StepFailed(h, rc, record_no);
  return Positioned(h, record, true, record_no);
}

int16_t LmdbIndexEngine::StepFailed(Handle& h, int rc, int32_t& record_no) {
  record_no = 0;
  if (rc != MDB_NOTFOUND) return Fail(h, rc);
  // Past the end: the position stays where it was; the cursor may not.
  h.ReadPendingKey();
  h.cursor_position_generation = 0;
  return kIndexNoKey;
}

int16_t LmdbIndexEngine::Neighbour(Handle& h, int x, std::string_view key, bool after,
                                   int32_t& record_no) {
  record_no = 0;
  if (int16_t refused = StartSeek(h, x, key); refused != kIndexOk) return refused;
  MDB_cursor* c;
  int rc = CursorFor(h, x, &c);
  // Record numbers never reach UINT32_MAX nor 0, so these bounds pass over every
  // record of the key itself.
  if (rc == 0) {
    rc = after ? h.store->SeekAtLeast(c, key, UINT32_MAX, &scratch_)
               : h.store->SeekBelow(c, key, 0, &scratch_);
  }
  uint32_t record = 0;
  if (rc == 0) rc = IndexStore::Step(c, MDB_GET_CURRENT, &h.key, &record);
  if (rc != 0) return Fail(h, rc);
  return Positioned(h, record, true, record_no);
}

int16_t LmdbIndexEngine::Insert(Handle& h, const std::vector<std::string_view>& keys,
                                int32_t& record_no) {
  record_no = 0;
  if (keys.size() != h.count) return kIndexBadCommand;
  uint32_t record = 0;
  int rc = h.store->InsertKeys(keys, &record);
  if (rc == MDB_BAD_VALSIZE) return kIndexKeyTooLong;
  if (rc != 0) {
    if (IsCorruption(rc)) {
      h.store->MarkDamaged();
      return kIndexDamaged;
    }
    return kIndexStorageError;
  }
  record_no = static_cast<int32_t>(record);
  return kIndexOk;
}

int16_t LmdbIndexEngine::Delete(Handle& h, int32_t record,
                                const std::vector<std::string_view>& keys) {
  if (keys.size() != h.count) return kIndexBadCommand;
  bool missing = false;
  int rc = h.store->RemoveKeys(static_cast<uint32_t>(record), keys, &missing);
  if (rc != 0) {
    if (IsCorruption(rc)) {
      h.store->MarkDamaged();
      return kIndexDamaged;
    }
    return kIndexStorageError;
  }
  return missing ? kIndexKeyMissing : kIndexOk;
}

int16_t LmdbIndexEngine::Replace(Handle& h, int x, int32_t record, std::string_view old_key,
                                 std::string_view new_key) {
  if (x < 1 || static_cast<uint32_t>(x) > h.count) return kIndexBadIndex;
  if (old_key == new_key) return kIndexOk;
  bool missing = false;
  int rc = h.store->ReplaceKey(x, static_cast<uint32_t>(record), old_key, new_key, &missing);
  if (rc == MDB_BAD_VALSIZE) return kIndexKeyTooLong;
  if (rc != 0) {
    if (IsCorruption(rc)) {
      h.store->MarkDamaged();
      return kIndexDamaged;
    }
    return kIndexStorageError;
  }
  return missing ? kIndexKeyMissing : kIndexOk;
}

}  // namespace

IndexAnswer ScanIndex(IndexEngine& engine, int32_t f, int32_t x, std::string_view from,
                      const std::function<bool(int32_t record)>& visit) {
  IndexAnswer at = engine.Seek(f, x, from);
  while (at.ok()) {
    if (!visit(at.record)) return {kIndexOk, at.record};
    at = engine.Next(f);
  }
  if (at.status == kIndexNoKey) return {kIndexOk, 0};
  return at;
}

std::unique_ptr<IndexEngine> NewLmdbIndexEngine(RecordKeySource* key_source) {
  return std::make_unique<LmdbIndexEngine>(key_source);
}

}  // namespace qv
