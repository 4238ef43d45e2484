/*
 * Stores the indexes of one index file as LMDB databases in an environment shared with other
 * stores, and finds, walks, inserts, removes and rebuilds their (key, record) entries. Reads go
 * through View, which hands out the open batch transaction or else a snapshot kept until
 * ReleaseView. Changes go through Write, which commits at once, or in batch mode runs them as a
 * child of the environment's batch transaction. Database handles are cached on first use and
 * forgotten when a batch ends uncommitted. Registered users are warned before their view or the
 * batch changes, and generation_ moves so that kept positions can be seen to be stale.
 */
#include "engines/indexengine/index_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engines/indexengine/index_store_raw.h"
#include "platform/os_path.h"

namespace qv {

namespace {

// Leads each stored LMDB key, so that an empty index key still makes a key of one byte: LMDB
// refuses keys of length zero.
constexpr char kKeyMarker = '\x01';
// Bounds the restarts of Write, each of which follows a change of the map's size.
constexpr int kMaxWriteAttempts = 64;
// Bytes a stored entry takes in a page besides its key: the record number, LMDB's node
// header and the page's pointer to it, rounded up.
constexpr uint64_t kNodeOverhead = 24;

// Most significant byte first, so that memcmp on stored record numbers gives their numeric order:
// 258 is stored as 00 00 01 02 and sorts after 255, 00 00 00 FF.
void PutU32(std::string* out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
               static_cast<char>(v >> 8), static_cast<char>(v)};
  out->append(b, 4);
}

// Reads byte by byte because a value inside an LMDB page need not be aligned for a uint32_t.
uint32_t GetU32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Borrows the bytes of s, which must outlive the MDB_val and stay unchanged while it is in use.
MDB_val Val(std::string_view s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}

// The batch of the whole process, shared by all stores; null outside batch mode. It is not owned
// here.
IndexBatch* g_batch = nullptr;

int PutMetaU32(MDB_txn* txn, MDB_dbi meta, std::string_view name, uint32_t v) {
  std::string data;
  PutU32(&data, v);
  MDB_val k = Val(name), d = Val(data);
  return mdb_put(txn, meta, &k, &d, 0);
}

// 0 with *v set, MDB_NOTFOUND, or an LMDB error; a value of the wrong size is damage.
int GetMetaU32(MDB_txn* txn, MDB_dbi meta, std::string_view name, uint32_t* v) {
  MDB_val k = Val(name), d;
  int rc = mdb_get(txn, meta, &k, &d);
  if (rc != 0) return rc;
  if (d.mv_size != 4) return MDB_CORRUPTED;
  *v = GetU32(d.mv_data);
  return 0;
}

int DelIgnoringMissing(MDB_txn* txn, MDB_dbi dbi, std::string_view name) {
  MDB_val k = Val(name);
  int rc = mdb_del(txn, dbi, &k, nullptr);
  return rc == MDB_NOTFOUND ? 0 : rc;
}

}  // namespace

// Orders the duplicates of one LMDB key, each made of the key bytes that did not fit there and a
// 4-byte record number. With tail "AB" and record 9 against tail "ABC" and record 1, the sizes are
// 6 and 7, the tails agree for 2 bytes and the shorter one sorts first. The record must be cut off
// before that comparison, or its bytes would be compared with key bytes.
int CompareIndexData(const MDB_val* a, const MDB_val* b) {
  const auto* pa = static_cast<const unsigned char*>(a->mv_data);
  const auto* pb = static_cast<const unsigned char*>(b->mv_data);
  size_t as = a->mv_size, bs = b->mv_size;
  // Equal sizes mean equally long tails, so a single memcmp compares the tail and then the
  // big-endian record.
  if (as == bs) return as == 0 ? 0 : std::memcmp(pa, pb, as);
  // Remaining key bytes first (shorter first on a common prefix), then the record.
  size_t ta = as >= 4 && bs >= 4 ? as - 4 : as;
  size_t tb = as >= 4 && bs >= 4 ? bs - 4 : bs;
  size_t n = std::min(ta, tb);
  int c = n == 0 ? 0 : std::memcmp(pa, pb, n);
  if (c != 0) return c;
  // The tails cannot be equally long here, since the sizes differ and both were cut by the same
  // amount.
  return ta < tb ? -1 : 1;
}

bool IsCorruption(int rc) {
  // MDB_BAD_TXN: every transaction here stops at its first error, so one found in the
  // error state was put there by LMDB itself, on meeting a page it could not use while
  // refreshing a database record (it reports nothing else at that point).
  return rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND || rc == MDB_PANIC ||
         rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_INCOMPATIBLE ||
         rc == MDB_BAD_TXN;
}

bool IsNotFound(int rc) { return rc == MDB_NOTFOUND; }

// Both codes also count as damage in IsCorruption, so a caller that wants to tell the two cases
// apart has to ask this first.
bool IsForeignFile(int rc) { return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH; }

bool IsEarlierLayout(int rc) { return rc == MDB_VERSION_MISMATCH; }

// Put, SeekAtLeast, InsertKeys and ReplaceKey return this code themselves, before LMDB sees the
// key.
bool IsKeyTooLong(int rc) { return rc == MDB_BAD_VALSIZE; }

std::string StoreResultText(int rc) { return mdb_strerror(rc); }

// This code is one that IsCorruption accepts, so an abandoned batch is classed as damage.
int AbandonedBatchResult() { return MDB_PANIC; }

// Opens no database and reads nothing: handles are opened on first use, so an index that was never
// built shows up only then, as MDB_NOTFOUND.
std::unique_ptr<IndexStore> IndexStore::Attach(std::shared_ptr<IndexEnv> env,
                                               const std::string& path, dev_t dev, ino_t ino) {
  std::unique_ptr<IndexStore> store(new IndexStore());
  store->env_ = std::move(env);
  store->path_ = path;
  store->prefix_ = IndexDbPrefixFor(path);
  store->dev_ = dev;
  store->ino_ = ino;
  store->owner_ = ::getpid();
  const int max_key = store->env_->max_key();
  // LMDB limits both a key and a sorted duplicate to max_key bytes. One byte of the key goes to
  // the marker and four of the data to the record number: with a limit of 511, 510 key bytes fit
  // in the LMDB key and 507 more in the data.
  store->prefix_limit_ = static_cast<size_t>(max_key) - 1;
  store->tail_limit_ = static_cast<size_t>(max_key) - 4;
  // The environment keeps a bare pointer, which the destructor takes back with Detach.
  store->env_->Attach(store.get());
  return store;
}

IndexStore::~IndexStore() {
  // After fork() the environment belongs to the parent: leave it alone.
  if (::getpid() != owner_) return;
  if (joined_ && env_->batch_txn() != nullptr) {
    // Its part of the member goes with it: the member cannot be committed whole.
    env_->AbortBatch();
    if (g_batch != nullptr) g_batch->Left(this);
  }
  // The view has to end while the environment is still open; env_ is a member and so outlives this
  // body.
  if (view_ != nullptr) mdb_txn_abort(view_);
  env_->Detach(this);
}

// A stub replaced by a rename shows as another inode, one rewritten in place as another size or
// modification time.
bool IndexStore::SameStub(const struct stat& st) const {
  return st.st_dev == dev_ && st.st_ino == ino_ && st.st_size == stub_size_ &&
         st.st_mtim.tv_sec == stub_mtime_.tv_sec && st.st_mtim.tv_nsec == stub_mtime_.tv_nsec;
}

void IndexStore::NoteStub(const struct stat& st) {
  SetStubIdentity(st.st_dev, st.st_ino);
  stub_size_ = st.st_size;
  stub_mtime_ = st.st_mtim;
}

// Pass MDB_CREATE in flags to make a missing database; with 0 a missing one gives MDB_NOTFOUND.
int IndexStore::OpenIndexDb(MDB_txn* txn, int x, unsigned flags, MDB_dbi* dbi) const {
  const std::string name = prefix_ + "index." + std::to_string(x);
  int rc = mdb_dbi_open(txn, name.c_str(), flags | MDB_DUPSORT, dbi);
  if (rc != 0) return rc;
  unsigned actual = 0;
  rc = mdb_dbi_flags(txn, *dbi, &actual);
  if (rc != 0) return rc;
  // An existing database keeps the flags it was created with, whatever is asked for here, so they
  // are checked before a duplicate order is set on it.
  if ((actual & MDB_DUPSORT) == 0) return MDB_INCOMPATIBLE;
  // LMDB does not store the comparison function in the file. It has to be set before entries are
  // read or written, or they would be sought and placed in LMDB's default order.
  return mdb_set_dupsort(txn, *dbi, CompareIndexData);
}

// The batch transaction comes first so that readers see the batch's uncommitted edits. The
// transaction handed out still belongs to the store or the environment: callers must not end it.
int IndexStore::View(MDB_txn** txn) {
  if (env_->batch_txn() != nullptr) {
    *txn = env_->batch_txn();
    return 0;
  }
  if (view_live_) {
    *txn = view_;
    return 0;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    int rc;
    if (view_ != nullptr) {
      // A view that was reset earlier is renewed, which reuses its handle and reader slot.
      rc = mdb_txn_renew(view_);
      if (rc != 0) {
        // A handle that could not be renewed is given up, so the next attempt begins a new
        // transaction.
        mdb_txn_abort(view_);
        view_ = nullptr;
      }
    } else {
      MDB_txn* t = nullptr;
      rc = mdb_txn_begin(env_->env(), nullptr, MDB_RDONLY, &t);
      if (rc == 0) view_ = t;
    }
    if (rc == MDB_MAP_RESIZED) {  // another process grew the file
      if ((rc = env_->AdoptMapSize()) != 0) return rc;
      continue;
    }
    if (rc != 0) return rc;
    view_live_ = true;
    *txn = view_;
    return 0;
  }
  return MDB_MAP_RESIZED;
}

// Users are told while the transaction is still usable, so that they can read their positions out
// of its pages first. Calling this with no live view and no batch does nothing.
void IndexStore::ReleaseView() {
  if (env_->batch_txn() != nullptr) {
    // The batch transaction stays; its users re-seek their positions.
    for (ViewUser* user : view_users_) user->BeforeViewRelease();
    ++generation_;
    return;
  }
  if (!view_live_) return;
  for (ViewUser* user : view_users_) user->BeforeViewRelease();
  // Ends the snapshot, so that writers may reuse the pages it held, but keeps the handle for
  // mdb_txn_renew in View.
  mdb_txn_reset(view_);
  view_live_ = false;
  ++generation_;
}

void IndexStore::RemoveViewUser(ViewUser* user) {
  view_users_.erase(std::remove(view_users_.begin(), view_users_.end(), user), view_users_.end());
}

// A read transaction of its own, for publishing database handles (the view is released
// first: a snapshot that started before a handle was published cannot use it).
int IndexStore::BeginReadTxn(MDB_txn** txn) {
  // On success the caller owns the transaction and must commit it to keep the handles opened in
  // it, or abort it. Callers use this only when no batch transaction is open.
  ReleaseView();
  int rc = mdb_txn_begin(env_->env(), nullptr, MDB_RDONLY, txn);
  if (rc == MDB_MAP_RESIZED) {
    if ((rc = env_->AdoptMapSize()) != 0) return rc;
    // Tried once more only; a second resize in between is returned to the caller.
    rc = mdb_txn_begin(env_->env(), nullptr, MDB_RDONLY, txn);
  }
  return rc;
}

// A handle of 0 means not opened yet. The result is MDB_NOTFOUND when the index was never built in
// this environment.
int IndexStore::OpenMetaDbi() {
  if (meta_dbi_ != 0) return 0;
  const std::string name = prefix_ + "meta";
  // A separate read transaction would not see a database created in the uncommitted batch, so the
  // handle is opened in the batch itself; BatchEnded forgets it if the batch does not commit.
  if (env_->batch_txn() != nullptr) {
    return mdb_dbi_open(env_->batch_txn(), name.c_str(), 0, &meta_dbi_);
  }
  MDB_txn* txn = nullptr;
  int rc = BeginReadTxn(&txn);
  if (rc != 0) return rc;
  MDB_dbi dbi = 0;
  rc = mdb_dbi_open(txn, name.c_str(), 0, &dbi);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return rc;
  }
  if ((rc = mdb_txn_commit(txn)) != 0) return rc;  // publishes the handle
  meta_dbi_ = dbi;
  return 0;
}

int IndexStore::IndexDbi(int x, MDB_dbi* dbi) {
  // Index numbers start at 1, so slot 0 of index_dbis_ stays unused.
  if (x < 1 || x > kMaxIndexCount) return EINVAL;
  if (index_dbis_[x] != 0) {
    *dbi = index_dbis_[x];
    return 0;
  }
  if (env_->batch_txn() != nullptr) {
    // Opened in the batch transaction itself (an abort forgets it again).
    int rc = OpenIndexDb(env_->batch_txn(), x, 0, &index_dbis_[x]);
    if (rc != 0) {
      index_dbis_[x] = 0;
      return rc;
    }
    *dbi = index_dbis_[x];
    return 0;
  }
  MDB_txn* txn = nullptr;
  int rc = BeginReadTxn(&txn);
  if (rc != 0) return rc;
  MDB_dbi opened = 0;
  rc = OpenIndexDb(txn, x, 0, &opened);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return rc;
  }
  if ((rc = mdb_txn_commit(txn)) != 0) return rc;
  index_dbis_[x] = opened;
  *dbi = opened;
  return 0;
}

// Gives MDB_NOTFOUND when the databases are missing or carry another format tag, which means there
// is no usable index. Once the tag matches, a missing or misshapen value is damage instead.
int IndexStore::LoadMeta(Meta* meta) {
  int rc = OpenMetaDbi();
  if (rc != 0) return rc;
  // Drops the old snapshot so that the values come from the newest commit.
  ReleaseView();
  MDB_txn* txn = nullptr;
  if ((rc = View(&txn)) != 0) return rc;
  MDB_val k = Val("format"), d;
  rc = mdb_get(txn, meta_dbi_, &k, &d);
  if (rc != 0) return rc;
  if (std::string_view(static_cast<const char*>(d.mv_data), d.mv_size) != kFormatTag) {
    return MDB_NOTFOUND;
  }
  *meta = Meta();
  if ((rc = GetMetaU32(txn, meta_dbi_, "count", &meta->count)) != 0 ||
      (rc = GetMetaU32(txn, meta_dbi_, "key_length", &meta->key_length)) != 0 ||
      (rc = GetMetaU32(txn, meta_dbi_, "next_record", &meta->next_record)) != 0) {
    return rc == MDB_NOTFOUND ? MDB_CORRUPTED : rc;
  }
  // Keeps later loops over the indexes inside arrays sized by kMaxIndexCount.
  if (meta->count > kMaxIndexCount) return MDB_CORRUPTED;
  // Widths are optional: Rebuild deletes them when it does not know them, so their absence is not
  // damage. When present they take four bytes an index, 12 bytes for three indexes.
  k = Val("widths");
  rc = mdb_get(txn, meta_dbi_, &k, &d);
  if (rc == 0) {
    if (d.mv_size != 4 * size_t{meta->count}) return MDB_CORRUPTED;
    for (uint32_t i = 0; i < meta->count; ++i) {
      meta->widths.push_back(static_cast<int>(GetU32(static_cast<char*>(d.mv_data) + 4 * i)));
    }
    meta->widths_known = true;
  } else if (rc != MDB_NOTFOUND) {
    return rc;
  }
  return 0;
}

// Splits the key between LMDB key and data. With prefix_limit_ 510, a key of 600 bytes gives an
// LMDB key of 511 bytes (marker and 510) and data of 94 (the other 90 and the record). Keys that
// share their first 510 bytes become duplicates of one LMDB key. The buffers are overwritten by
// the next call with the same Scratch.
void IndexStore::Encode(std::string_view key, uint32_t record, Scratch* s) const {
  size_t head = std::min(key.size(), prefix_limit_);
  s->key.assign(1, kKeyMarker);
  s->key.append(key.data(), head);
  s->data.assign(key.data() + head, key.size() - head);
  PutU32(&s->data, record);
}

// Leaves the cursor on the first entry at or after (key, record), or returns MDB_NOTFOUND when all
// entries lie before it.
int IndexStore::SeekAtLeast(MDB_cursor* c, std::string_view key, uint32_t record,
                            Scratch* s) {
  if (key.size() > max_key_size()) return MDB_BAD_VALSIZE;
  Encode(key, record, s);
  MDB_val k = Val(s->key), d = Val(s->data);
  // Looks only among the duplicates of exactly this LMDB key, so MDB_NOTFOUND does not yet mean
  // the end of the index.
  int rc = mdb_cursor_get(c, &k, &d, MDB_GET_BOTH_RANGE);
  if (rc != MDB_NOTFOUND) return rc;
  // No entry of this LMDB key at or after (key, record): the next LMDB key's first one.
  k = Val(s->key);
  rc = mdb_cursor_get(c, &k, &d, MDB_SET_RANGE);
  if (rc != 0) return rc;
  // Landing on the same LMDB key means that all its duplicates lie below the target. With entries
  // (A,1), (A,2), (B,1) and target (A,3), the range search stops at A and this step moves on to
  // (B,1).
  if (k.mv_size == s->key.size() && std::memcmp(k.mv_data, s->key.data(), k.mv_size) == 0) {
    rc = mdb_cursor_get(c, &k, &d, MDB_NEXT_NODUP);
  }
  return rc;
}

// Finds the last entry strictly before (key, record) by stepping back from the first one not below
// it. If there is none at or after, the whole index lies below and its last entry is the answer.
// MDB_NOTFOUND means that nothing lies below, an empty index included.
int IndexStore::SeekBelow(MDB_cursor* c, std::string_view key, uint32_t record, Scratch* s) {
  int rc = SeekAtLeast(c, key, record, s);
  MDB_val k, d;
  if (rc == 0) return mdb_cursor_get(c, &k, &d, MDB_PREV);
  if (rc == MDB_NOTFOUND) return mdb_cursor_get(c, &k, &d, MDB_LAST);
  return rc;
}

// Undoes Encode: drops the marker and appends the data without its record number. A key that
// fitted whole has data of just 4 bytes and nothing is appended.
void IndexStore::DecodeKey(const MDB_val& k, const MDB_val& d, std::string* key) {
  key->assign(static_cast<const char*>(k.mv_data) + 1, k.mv_size - 1);
  if (d.mv_size > 4) key->append(static_cast<const char*>(d.mv_data), d.mv_size - 4);
}

// On any error, including MDB_NOTFOUND at either end, key and record keep their former values.
int IndexStore::Step(MDB_cursor* c, int op, std::string* key, uint32_t* record) {
  MDB_val k, d;
  int rc = StepRaw(c, static_cast<MDB_cursor_op>(op), &k, &d);
  if (rc != 0) return rc;
  DecodeKey(k, d, key);
  *record = DecodeRecord(d);
  return 0;
}

// Visits entries in key order, and in record order for equal keys. The view passed to visit is
// valid only during that call. The callback must not write through this store or release its view,
// since the cursor stands in that transaction.
int IndexStore::ForEachEntry(int x,
                             const std::function<void(std::string_view, uint32_t)>& visit) {
  MDB_dbi dbi;
  int rc = IndexDbi(x, &dbi);
  if (rc != 0) return rc;
  ReleaseView();
  MDB_txn* txn = nullptr;
  if ((rc = View(&txn)) != 0) return rc;
  MDB_cursor* c = nullptr;
  if ((rc = mdb_cursor_open(txn, dbi, &c)) != 0) return rc;
  std::string key;
  uint32_t record = 0;
  for (rc = Step(c, MDB_FIRST, &key, &record); rc == 0;
       rc = Step(c, MDB_NEXT, &key, &record)) {
    visit(key, record);
  }
  mdb_cursor_close(c);
  // Frees the snapshot at once, so that a long walk does not go on holding old pages.
  ReleaseView();
  // MDB_NOTFOUND is the normal end of the walk, and also what an empty index gives at its first
  // step.
  return rc == MDB_NOTFOUND ? 0 : rc;
}

void IndexStore::SetBatch(IndexBatch* batch) { g_batch = batch; }

IndexBatch* IndexStore::batch() { return g_batch; }

void IndexStore::ForgetDbis() {
  meta_dbi_ = 0;
  std::fill(index_dbis_.begin(), index_dbis_.end(), 0);
}

// Positions taken in the store's own snapshot do not hold in the batch transaction, so they are
// marked stale.
void IndexStore::BatchBegan() { ++generation_; }

void IndexStore::BatchWrite() {
  // Positions kept as pointers into the transaction's pages are read before it changes.
  for (ViewUser* user : view_users_) user->BeforeViewRelease();
  ++generation_;
}

void IndexStore::BatchEnding() {
  // Two passes, so that all users have saved their positions before the first is told that the
  // batch ends.
  for (ViewUser* user : view_users_) user->BeforeViewRelease();
  for (ViewUser* user : view_users_) user->BeforeBatchEnd();
}

void IndexStore::BatchEnded(bool committed) {
  ++generation_;
  joined_ = false;
  // Database handles opened inside a transaction that did not commit are gone with it.
  if (!committed) ForgetDbis();
}

// The greatest depth among the databases opened so far, and at least 1. Databases not yet opened,
// or whose statistics cannot be read, are not counted.
uint64_t IndexStore::TreeDepth(MDB_txn* txn) {
  uint64_t depth = 1;
  MDB_stat st;
  for (MDB_dbi dbi : index_dbis_) {
    if (dbi != 0 && mdb_stat(txn, dbi, &st) == 0) depth = std::max<uint64_t>(depth, st.ms_depth);
  }
  if (meta_dbi_ != 0 && mdb_stat(txn, meta_dbi_, &st) == 0) {
    depth = std::max<uint64_t>(depth, st.ms_depth);
  }
  return depth;
}

// Runs body in a child transaction, so that a failing change is undone alone and the batch's
// earlier edits stay. The batch transaction is begun by the first write that needs it.
int IndexStore::WriteInBatch(const std::function<int(MDB_txn*)>& body) {
  if (env_->batch_txn() == nullptr) {
    int rc = env_->BeginBatch();
    if (rc != 0) return rc;
  }
  if (!joined_) {
    joined_ = true;
    if (g_batch != nullptr) g_batch->Joined(this);
  }
  // Must come before the child begins: LMDB does not allow the parent transaction to be used while
  // a child is open, and users may still need to read their positions from it.
  env_->BeforeBatchWrite();
  env_->CountEdit(0);  // the body's metadata writes
  MDB_txn* child = nullptr;
  int rc = mdb_txn_begin(env_->env(), env_->batch_txn(), 0, &child);
  if (rc == 0) {
    rc = body(child);
    if (rc == 0) {
      // Merges the child into the batch transaction; nothing is durable until that one commits.
      rc = mdb_txn_commit(child);
    } else {
      mdb_txn_abort(child);
    }
  }
  // Unlike Write, this cannot grow the map and try again, because growing needs the batch
  // transaction closed, so the batch is told instead.
  if (rc == MDB_MAP_FULL && g_batch != nullptr) g_batch->Failed(this, rc);
  return rc;
}

void IndexStore::Report(const IndexChange& change) {
  if (joined_ && g_batch != nullptr) g_batch->Changed(this, change);
}

// Applies recorded changes again in their order, all in one Write. Entries already present or
// already gone are accepted, so changes that did reach the index do no harm.
int IndexStore::Replay(const std::vector<IndexChange>& changes) {
  int rc = OpenMetaDbi();
  if (rc != 0) return rc;  // MDB_NOTFOUND: never built in this environment
  std::vector<MDB_dbi> dbis(kMaxIndexCount + 1, 0);
  for (const IndexChange& c : changes) {
    if (c.kind == IndexChange::kFloor) continue;
    if (c.index < 1 || c.index > kMaxIndexCount) return EINVAL;
    // Handles are opened before Write, once per index, because outside a batch opening one takes a
    // transaction of its own.
    if (dbis[c.index] != 0) continue;
    rc = IndexDbi(static_cast<int>(c.index), &dbis[c.index]);
    if (rc != 0) return rc == MDB_NOTFOUND ? MDB_CORRUPTED : rc;
  }
  return Write([&](MDB_txn* txn) {
    for (const IndexChange& c : changes) {
      int r = 0;
      if (c.kind == IndexChange::kInsert) {
        r = Put(txn, dbis[c.index], c.key, c.record, &scratch_);
      } else if (c.kind == IndexChange::kRemove) {
        r = Del(txn, dbis[c.index], c.key, c.record, &scratch_);
        if (r == MDB_NOTFOUND) r = 0;
      } else {
        uint32_t next = 0;
        r = GetMetaU32(txn, meta_dbi_, "next_record", &next);
        // A floor only raises the counter: a floor of 8 turns 5 into 8 but leaves 12 alone.
        if (r == 0 && next < c.record) r = PutMetaU32(txn, meta_dbi_, "next_record", c.record);
      }
      if (r != 0) return r;
    }
    return 0;
  });
}

// Outside batch mode, body may run several times, each time in a new transaction after the last
// was aborted. It must therefore set its results afresh on each run and keep no partial state.
int IndexStore::Write(const std::function<int(MDB_txn*)>& body) {
  if (g_batch != nullptr && !outside_batch_) return WriteInBatch(body);
  for (int attempt = 0; attempt < kMaxWriteAttempts; ++attempt) {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_->env(), nullptr, 0, &txn);
    if (rc == MDB_MAP_RESIZED) {  // another process grew the file
      if ((rc = env_->AdoptMapSize()) != 0) return rc;
      continue;
    }
    if (rc != 0) return rc;
    rc = body(txn);
    if (rc == 0) {
      rc = mdb_txn_commit(txn);
    } else {
      mdb_txn_abort(txn);
    }
    // The transaction has ended by now, committed or aborted, as it must before the map can change
    // size.
    if (rc == MDB_MAP_FULL) {
      if ((rc = env_->GrowMap()) != 0) return rc;
      continue;
    }
    if (rc == 0) {
      // The old snapshot predates this commit, so it is dropped and the next View sees the change.
      ReleaseView();
      env_->NoteOwnCommit();
    }
    return rc;
  }
  return MDB_MAP_FULL;
}

// Storing a pair that is already there succeeds and changes nothing. In a batch, a key of 20 bytes
// is counted as 44 bytes towards the reserve.
int IndexStore::Put(MDB_txn* txn, MDB_dbi dbi, std::string_view key, uint32_t record,
                    Scratch* s) {
  if (key.size() > max_key_size()) return MDB_BAD_VALSIZE;
  if (env_->batch_txn() != nullptr) env_->CountEdit(key.size() + kNodeOverhead);
  Encode(key, record, s);
  MDB_val k = Val(s->key), d = Val(s->data);
  int rc = mdb_put(txn, dbi, &k, &d, MDB_NODUPDATA);
  return rc == MDB_KEYEXIST ? 0 : rc;
}

int IndexStore::Del(MDB_txn* txn, MDB_dbi dbi, std::string_view key, uint32_t record,
                    Scratch* s) {
  // A key too long to be stored cannot be in the index, so it is reported as missing and not as an
  // error.
  if (key.size() > max_key_size()) return MDB_NOTFOUND;
  if (env_->batch_txn() != nullptr) env_->CountEdit(0);
  Encode(key, record, s);
  MDB_val k = Val(s->key), d = Val(s->data);
  return mdb_del(txn, dbi, &k, &d);
}

// Gives the new record the next free number and stores keys[x-1] in index x. Entries and counter
// change in one transaction, so a failure leaves neither behind. *record is meaningful only when
// the result is 0.
int IndexStore::InsertKeys(const std::vector<std::string_view>& keys, uint32_t* record) {
  if (keys.size() > kMaxIndexCount) return EINVAL;
  for (std::string_view k : keys) {
    if (k.size() > max_key_size()) return MDB_BAD_VALSIZE;
  }
  MDB_dbi dbis[kMaxIndexCount + 1];
  int rc = OpenMetaDbi();
  for (size_t x = 1; rc == 0 && x <= keys.size(); ++x) rc = IndexDbi(static_cast<int>(x), &dbis[x]);
  // The caller expects a built index here, so a missing database counts as damage.
  if (rc != 0) return rc == MDB_NOTFOUND ? MDB_CORRUPTED : rc;
  rc = Write([&](MDB_txn* txn) {
    uint32_t next = 0;
    int r = GetMetaU32(txn, meta_dbi_, "next_record", &next);
    if (r != 0) return r == MDB_NOTFOUND ? MDB_CORRUPTED : r;
    // Record numbers run from 1 to 2147483647. Using the last one stores 2147483648 as the
    // counter, and the next insertion stops here.
    if (next == 0 || next > static_cast<uint32_t>(INT32_MAX)) return EOVERFLOW;
    for (size_t x = 1; x <= keys.size(); ++x) {
      if ((r = Put(txn, dbis[x], keys[x - 1], next, &scratch_)) != 0) return r;
    }
    if ((r = PutMetaU32(txn, meta_dbi_, "next_record", next + 1)) != 0) return r;
    *record = next;
    return 0;
  });
  // Reported only after the write succeeded. For record 7 the floor is 8, so a replay does not
  // hand out 7 again.
  if (rc == 0 && joined_) {
    for (size_t x = 1; x <= keys.size(); ++x) {
      Report({IndexChange::kInsert, static_cast<uint32_t>(x), std::string(keys[x - 1]), *record});
    }
    Report({IndexChange::kFloor, 0, std::string(), *record + 1});
  }
  return rc;
}

// Goes on past entries that are absent: *missing is set and the other keys are still removed in
// the same transaction.
int IndexStore::RemoveKeys(uint32_t record, const std::vector<std::string_view>& keys,
                           bool* missing) {
  if (keys.size() > kMaxIndexCount) return EINVAL;
  MDB_dbi dbis[kMaxIndexCount + 1];
  for (size_t x = 1; x <= keys.size(); ++x) {
    int rc = IndexDbi(static_cast<int>(x), &dbis[x]);
    if (rc != 0) return rc == MDB_NOTFOUND ? MDB_CORRUPTED : rc;
  }
  int rc = Write([&](MDB_txn* txn) {
    *missing = false;
    for (size_t x = 1; x <= keys.size(); ++x) {
      int r = Del(txn, dbis[x], keys[x - 1], record, &scratch_);
      if (r == MDB_NOTFOUND) {
        *missing = true;
      } else if (r != 0) {
        return r;
      }
    }
    return 0;
  });
  if (rc == 0 && joined_) {
    for (size_t x = 1; x <= keys.size(); ++x) {
      Report({IndexChange::kRemove, static_cast<uint32_t>(x), std::string(keys[x - 1]), record});
    }
  }
  return rc;
}

// Removes and inserts in one transaction, so no reader sees the record without a key. An absent
// old key sets *missing, but the new key is stored all the same.
int IndexStore::ReplaceKey(int x, uint32_t record, std::string_view old_key,
                           std::string_view new_key, bool* missing) {
  if (new_key.size() > max_key_size()) return MDB_BAD_VALSIZE;
  MDB_dbi dbi;
  int rc = IndexDbi(x, &dbi);
  if (rc != 0) return rc == MDB_NOTFOUND ? MDB_CORRUPTED : rc;
  rc = Write([&](MDB_txn* txn) {
    int r = Del(txn, dbi, old_key, record, &scratch_);
    *missing = r == MDB_NOTFOUND;
    if (r != 0 && r != MDB_NOTFOUND) return r;
    return Put(txn, dbi, new_key, record, &scratch_);
  });
  if (rc == 0 && joined_) {
    const auto ux = static_cast<uint32_t>(x);
    // The removal goes first: if both keys are equal, replaying them the other way round would
    // delete the entry just stored.
    Report({IndexChange::kRemove, ux, std::string(old_key), record});
    Report({IndexChange::kInsert, ux, std::string(new_key), record});
  }
  return rc;
}

// Empties the databases and fills them from the plan's source, if it has one, in a single
// transaction: until it commits, other processes read the former contents. The stub is dealt with
// afterwards.
int IndexStore::Rebuild(const BuildPlan& plan) {
  if (plan.count > kMaxIndexCount) return EINVAL;
  bool widths_known = plan.widths_known && plan.widths.size() == plan.count;
  MDB_dbi meta = 0;
  std::vector<MDB_dbi> opened;
  // A file built from its records is committed at once, outside any batch, unless the
  // company's batch transaction is open (see Batch mode): the records it is built from
  // are those in the files.
  outside_batch_ = env_->batch_txn() == nullptr;
  const std::string meta_name = prefix_ + "meta";
  // No device and inode noted means that the store has no stub yet.
  const bool fresh = dev_ == 0 && ino_ == 0;
  int rc = Write([&](MDB_txn* txn) {
    int r = mdb_dbi_open(txn, meta_name.c_str(), MDB_CREATE, &meta);
    if (r != 0) return r;
    // A missing counter leaves this at 1, the first record number.
    uint32_t old_next = 1, old_count = 0;
    r = GetMetaU32(txn, meta, "next_record", &old_next);
    if (r != 0 && r != MDB_NOTFOUND) return r;
    // A new index file (no stub yet) starts its counter from the records alone, as a new
    // environment of its own did: what its databases held before belongs to the file it
    // replaces.
    if (fresh) old_next = 1;
    r = GetMetaU32(txn, meta, "count", &old_count);
    if (r != 0 && r != MDB_NOTFOUND) return r;
    if ((r = DelIgnoringMissing(txn, meta, "format")) != 0) return r;

    // Covers indexes that the new plan no longer has: going from 5 indexes to 2 empties all five
    // databases and refills the first two.
    uint32_t top = std::min<uint32_t>(std::max(plan.count, old_count), kMaxIndexCount);
    opened.assign(top + 1, 0);
    for (uint32_t x = 1; x <= top; ++x) {
      if ((r = OpenIndexDb(txn, static_cast<int>(x), MDB_CREATE, &opened[x])) != 0) return r;
      // Zero empties the database but keeps it and its handle.
      if ((r = mdb_drop(txn, opened[x], 0)) != 0) return r;
    }

    uint64_t next = std::max<uint64_t>(old_next, plan.min_next_record);
    if (plan.source != nullptr) {
      int put_rc = 0;
      uint64_t last_seen = 0;
      auto visit = [&](int32_t record_no, const std::vector<std::string>& keys) {
        // After a failed Put the remaining records are passed over, since the callback returns
        // nothing that could stop the source.
        if (put_rc != 0 || record_no <= 0) return;
        last_seen = std::max<uint64_t>(last_seen, static_cast<uint64_t>(record_no));
        size_t n = std::min<size_t>(keys.size(), plan.count);
        for (size_t x = 1; x <= n && put_rc == 0; ++x) {
          put_rc = Put(txn, opened[x], keys[x - 1], static_cast<uint32_t>(record_no), &scratch_);
        }
      };
      Result<int32_t> records = plan.source->ForEachRecord(plan.source_path, visit);
      // Checked before the source's own result, so that MDB_MAP_FULL reaches Write, which then
      // grows the map and runs the whole build again.
      if (put_rc != 0) return put_rc;
      if (!records.ok()) return EIO;
      // The counter ends above the old one, the plan's minimum, the number the source returned and
      // the highest record visited: with 50, 10, 120 and 118 it becomes 121.
      next = std::max<uint64_t>(next, static_cast<uint64_t>(std::max(*records, 0)) + 1);
      next = std::max<uint64_t>(next, last_seen + 1);
    }
    // One past the largest record number is still allowed: it marks a full counter, which
    // InsertKeys refuses.
    if (next > static_cast<uint64_t>(INT32_MAX) + 1) return EOVERFLOW;

    if ((r = PutMetaU32(txn, meta, "count", plan.count)) != 0 ||
        (r = PutMetaU32(txn, meta, "key_length", plan.key_length)) != 0 ||
        (r = PutMetaU32(txn, meta, "next_record", static_cast<uint32_t>(next))) != 0) {
      return r;
    }
    if (widths_known) {
      std::string w;
      for (int width : plan.widths) PutU32(&w, static_cast<uint32_t>(std::max(width, 0)));
      MDB_val k = Val("widths"), d = Val(w);
      if ((r = mdb_put(txn, meta, &k, &d, 0)) != 0) return r;
    } else if ((r = DelIgnoringMissing(txn, meta, "widths")) != 0) {
      return r;
    }
    // This tag is what makes LoadMeta accept the databases as a built index.
    MDB_val k = Val("format"), d = Val(kFormatTag);
    return mdb_put(txn, meta, &k, &d, 0);
  });
  outside_batch_ = false;
  if (rc != 0) return rc;
  // Handles are kept only after success, because those opened in an aborted transaction are no
  // longer valid.
  meta_dbi_ = meta;
  for (size_t x = 1; x < opened.size(); ++x) index_dbis_[x] = opened[x];
  uint64_t named = 0;
  if (fresh || ReadIndexStub(path_, &named) != 0 || named != env_->id()) {
    // A new index file: its stub takes its place once its databases are built. A stub
    // that names another environment than the one it was built in now is written anew.
    if ((rc = WriteIndexStub(path_, env_->id())) != 0) return rc;
    struct stat st;
    // Notes the new file's identity, so that SameStub recognises it and a later Rebuild does not
    // take the index for a new one.
    if (::stat(OsPath(path_).c_str(), &st) != 0) return errno;
    NoteStub(st);
  }
  return 0;
}

}  // namespace qv
