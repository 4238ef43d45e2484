// IndexStore: one index file (".QVC") as named databases of its company's LMDB
// environment (index_env.h), and the format of those databases.
//
// Format. The index file N (its file name upper-cased, e.g. "PLANC01.QVC") owns these
// named databases of the environment ("N/" is the store's prefix):
//
//   "N/meta"     plain key/value pairs; every number is an unsigned 32-bit big-endian
//                value (4 bytes):
//     "format"       the 7 ASCII bytes "QVIDX/1". Written last, in the transaction that
//                    builds the index, so an index without it is unfinished or foreign.
//     "count"        number of indexes (index numbers 1..count).
//     "key_length"   longest key, as given when the file was created (informative).
//     "widths"       count numbers: width in bytes of the key of index 1, 2, ...; absent
//                    when the widths were not known at creation.
//     "next_record"  the record number the next insertion receives (1 = first). Only
//                    ever grows: record numbers are never handed out twice.
//   "N/index.<x>" x = 1..count in decimal ("N/index.1"), MDB_DUPSORT: the keys of index x.
//                An index key K (any bytes, empty included) of record r is stored as
//       LMDB key   byte 0x01, then the first min(|K|, P) bytes of K
//       LMDB data  the remaining bytes of K (K[P..], empty unless |K| > P), then r as
//                  4 bytes big-endian
//                with P = M - 1 and M = mdb_env_get_maxkeysize() (511 in LMDB's default
//                build, so P = 510). The leading byte makes the empty key storable.
//                Keys are limited to P + (M - 4) bytes (1017 by default): the data of
//                a sorted-duplicates database is limited to M bytes too.
//                Order: LMDB keys compare as bytes (shorter first on a common prefix);
//                duplicates compare by CompareIndexData: the remaining key bytes the
//                same way, then the record number. Together this is the order of
//                (K compared as bytes, shorter first; then r ascending), so equal keys
//                come in record order. Every program that opens the environment must
//                install CompareIndexData on every "index.<x>" database (this class does).
// The index file itself is a stub naming the environment (index_env.h). The earlier
// layout kept the same databases, unprefixed ("meta", "index.<x>"), in an environment
// of the index file's own.
//
// Process and thread rules. EnvRegistry hands out one IndexStore per file per process,
// all of one company on the company's one IndexEnv. A store's users share one read
// snapshot, the view: View() starts it when needed and it lasts until
// ReleaseView(), a write through this store, or growth of the map, each of which
// advances view_generation() so cursors know to be renewed and re-positioned. Nobody
// may keep another LMDB transaction of the environment open across a call into this
// class: growing the map requires that no transaction of the process be active (the
// environment releases the views of all its stores first). All
// calls come from one thread at a time. Writes run in LMDB write transactions, which
// serialise every process that shares the file; they are committed without syncing
// (MDB_NOSYNC): Sync() forces them to disk.
//
// Batch mode. While a batch (IndexBatch, installed with SetBatch) is in effect, the first
// write through any store of a company opens ONE write transaction on the company's
// environment, the batch transaction, and every later write of the batch through any of
// its stores runs in a child transaction of it (a failed write leaves the batch as it
// was). The batch transaction stays open until CommitBatch() or AbortBatch() of any of
// those stores (the others' calls then find nothing left to do): nothing of it is seen by
// others before, and it holds LMDB's writer lock of the environment, so record numbers
// handed out inside it are the file's next ones. View() of every store of the company
// answers the batch transaction, so searches see the batch's own changes; view users of
// every store of the company are told before each write (their positions are re-sought)
// and before the batch ends
// (cursors opened in it are closed: BeforeBatchEnd). Each InsertKeys/RemoveKeys/ReplaceKey
// also reports its logical change (IndexChange) to the batch, in order. The map is grown
// before the batch opens when more than half of it is used; a map that fills inside a
// batch fails the write with MDB_MAP_FULL (it cannot grow while a transaction is open).
// ReserveBatch() allocates ahead, past the environment's end, the pages the batch's
// commit may add to it, so that on a full disk the commit's failure is known before the
// writer logs the change (LMDB writes its pages itself: nothing of ours sees them).
// Rebuild while the company has no batch transaction open is committed at once, outside
// the batch: building an index from the records in the files is no change of a member
// (it is what opening a company with a missing index does before the member writes
// anything). While one is open (LMDB allows one write transaction per environment) the
// rebuild runs in it, reports no change and is committed with the member; a member that
// is given up takes it along, and the next opening builds the index again.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engines/indexengine/index_engine.h"
#include "engines/indexengine/index_env.h"
#include "platform/status.h"

// LMDB's handles, named here so that users of this header do without LMDB's own header,
// which only the engine's sources include (index_store_raw.h).
struct MDB_env;
struct MDB_txn;
struct MDB_cursor;
struct MDB_val;

namespace qv {

// LMDB's database handle type (MDB_dbi).
using IndexDbiHandle = unsigned int;

inline constexpr size_t kDefaultInitialMapSize = size_t{64} << 20;
// Index numbers a file may define (the databases an environment is opened for).
inline constexpr int kMaxIndexCount = 60;
inline constexpr char kFormatTag[] = "QVIDX/1";

// Dupsort comparison of the "index.<x>" databases (see the format above).
int CompareIndexData(const MDB_val* a, const MDB_val* b);

// What a store's result means. Results are 0, an errno value or an LMDB code.
// Whether the result says the file is damaged.
bool IsCorruption(int rc);
// No such entry, or (LoadMeta) a file that is unfinished or not ours.
bool IsNotFound(int rc);
// Not an index file: not an LMDB environment, or one of another LMDB version; an index
// file of the earlier layout (an environment of its own) included.
bool IsForeignFile(int rc);
// An index file of the earlier layout (EnvRegistry::Open).
bool IsEarlierLayout(int rc);
// A key longer than max_key_size().
bool IsKeyTooLong(int rc);
// The text of a result, for messages.
std::string StoreResultText(int rc);
// The result a batch reports when a store left it with its transaction open.
int AbandonedBatchResult();

class IndexStore;

// A logical change of an index file, as a redo log keeps it. Replay (IndexStore::Replay)
// is idempotent: kInsert stores (key, record) in index x when absent, kRemove deletes it
// when present, kFloor raises next_record to at least record (the number after the
// record an insertion handed out).
struct IndexChange {
  enum Kind : uint8_t { kInsert = 2, kRemove = 3, kFloor = 4 };
  Kind kind = kInsert;
  uint32_t index = 0;
  std::string key;
  uint32_t record = 0;
};

// The transaction that batches index writes (see Batch mode above).
class IndexBatch {
 public:
  virtual ~IndexBatch() = default;
  // store opened its batch transaction (once per store and batch).
  virtual void Joined(IndexStore* store) = 0;
  // store is being destroyed with its batch transaction open (it aborted it).
  virtual void Left(IndexStore* store) = 0;
  // A change made in store's batch transaction.
  virtual void Changed(IndexStore* store, const IndexChange& change) = 0;
  // A write of the batch failed in a way that makes the batch unusable (MDB_MAP_FULL).
  virtual void Failed(IndexStore* store, int rc) = 0;
};

class IndexStore {
 public:
  struct Meta {
    uint32_t count = 0;
    uint32_t key_length = 0;
    std::vector<int> widths;  // empty when unknown (or count == 0)
    bool widths_known = false;
    uint32_t next_record = 1;
  };

  // What a (re)build of the file's contents is made of.
  struct BuildPlan {
    uint32_t count = 0;
    uint32_t key_length = 0;
    std::vector<int> widths;
    bool widths_known = false;
    uint32_t min_next_record = 1;  // allocation never starts below this
    RecordKeySource* source = nullptr;
    std::string source_path;  // the path to name to the source
  };

  // The store of the index file at path (its stub's device and inode given, 0 when it
  // has none yet) on its company's environment.
  static std::unique_ptr<IndexStore> Attach(std::shared_ptr<IndexEnv> env,
                                            const std::string& path, dev_t dev, ino_t ino);
  ~IndexStore();
  IndexStore(const IndexStore&) = delete;
  IndexStore& operator=(const IndexStore&) = delete;

  const std::string& path() const { return path_; }
  // The prefix of this file's database names ("PLANC01.QVC/").
  const std::string& prefix() const { return prefix_; }
  // The company's environment, for tools and measurements that read it directly; the
  // rules above apply to whatever they do with it.
  MDB_env* env() const { return env_->env(); }
  IndexEnv& index_env() const { return *env_; }
  const std::shared_ptr<IndexEnv>& shared_env() const { return env_; }
  // The stub's identity (0 before the stub is written).
  dev_t device() const { return dev_; }
  ino_t inode() const { return ino_; }
  void SetStubIdentity(dev_t dev, ino_t ino) {
    dev_ = dev;
    ino_ = ino;
  }
  // Whether the stub as stat gives it is the one this store was found through: the same
  // file, size and modification time (another program's write over it changes those).
  bool SameStub(const struct stat& st) const;
  void NoteStub(const struct stat& st);
  // The longest index key that can be stored.
  size_t max_key_size() const { return prefix_limit_ + tail_limit_; }

  // Damage seen by any user of the environment; a damaged one is never used again.
  void MarkDamaged() { env_->MarkDamaged(); }
  bool damaged() const { return env_->damaged(); }
  // Damage found by verification (index_verify.h): LMDB may fault on any page of the
  // environment, so nothing of it may be read any more, its metadata included.
  void MarkUnreadable() { env_->MarkUnreadable(); }
  bool unreadable() const { return env_->unreadable(); }

  // --- Reading -----------------------------------------------------------------------
  // The shared read snapshot (see above). Returns an LMDB result.
  int View(MDB_txn** txn);
  // Starts the view now, so that the reads that follow share one snapshot.
  int HoldView() {
    MDB_txn* txn = nullptr;
    return View(&txn);
  }
  void ReleaseView();
  // Users whose cursors sit in the view are told just before it is released, while
  // their cursors can still be read (to keep what they need of their position).
  class ViewUser {
   public:
    virtual ~ViewUser() = default;
    virtual void BeforeViewRelease() = 0;
    // The batch transaction is about to end: close every cursor opened in it.
    virtual void BeforeBatchEnd() {}
  };
  void AddViewUser(ViewUser* user) { view_users_.push_back(user); }
  void RemoveViewUser(ViewUser* user);
  uint64_t view_generation() const { return generation_; }
  // The metadata as of a fresh snapshot. MDB_NOTFOUND: unfinished or not ours.
  int LoadMeta(Meta* meta);
  // The database of index x (1..kMaxIndexCount), opened on first use. MDB_NOTFOUND when
  // the environment has none (the index was never built there).
  int IndexDbi(int x, IndexDbiHandle* dbi);

  // Cursor positioning over encoded entries. Each returns 0 with the cursor on the
  // entry, MDB_NOTFOUND, or another LMDB result. scratch holds encoded search keys.
  struct Scratch {
    std::string key, data;
  };
  // First entry >= (key, record).
  int SeekAtLeast(MDB_cursor* c, std::string_view key, uint32_t record, Scratch* s);
  // Last entry < (key, record).
  int SeekBelow(MDB_cursor* c, std::string_view key, uint32_t record, Scratch* s);
  // Moves the cursor (op: an MDB_cursor_op: MDB_GET_CURRENT, MDB_NEXT, MDB_FIRST, ...)
  // and decodes the entry there. The raw step of a walk is StepRaw (index_store_raw.h).
  static int Step(MDB_cursor* c, int op, std::string* key, uint32_t* record);
  static void DecodeKey(const MDB_val& k, const MDB_val& d, std::string* key);
  // Calls visit for every entry of index x in order, in a snapshot of its own.
  int ForEachEntry(int x, const std::function<void(std::string_view, uint32_t)>& visit);

  // --- Writing -----------------------------------------------------------------------
  // Runs body in a write transaction and commits it; when the map is full, grows it
  // (doubling) and runs body again in a new transaction, so body must only depend on
  // what it reads through txn. Returns body's or LMDB's result.
  int Write(const std::function<int(MDB_txn*)>& body);
  // Allocates the next record number and stores keys[x-1] in index x for x = 1..size.
  int InsertKeys(const std::vector<std::string_view>& keys, uint32_t* record);
  // Removes keys[x-1] of record from index x; *missing tells whether any was absent.
  int RemoveKeys(uint32_t record, const std::vector<std::string_view>& keys, bool* missing);
  // Replaces old_key of record by new_key in index x (new_key is stored even when
  // old_key was absent, so the record stays findable; *missing tells).
  int ReplaceKey(int x, uint32_t record, std::string_view old_key, std::string_view new_key,
                 bool* missing);
  // Empties the file and fills it from plan.source; writes the metadata last, in the
  // same transaction. A source failure is returned as EIO.
  int Rebuild(const BuildPlan& plan);
  // Replays logical changes (IndexChange) in one write transaction; applying them twice
  // gives what applying them once gave.
  int Replay(const std::vector<IndexChange>& changes);

  // --- Batch mode (see above) ----------------------------------------------------------
  // The batch in effect for every store of the process (null: none).
  static void SetBatch(IndexBatch* batch);
  static IndexBatch* batch();
  // Whether the company's batch transaction is open (View() answers it).
  bool in_batch() const { return env_->batch_txn() != nullptr; }
  // Allocates the pages the batch transaction's commit may append to the environment (see
  // Batch mode): an upper bound from the edits made in the batch, the depth of its trees,
  // the pages in use and the bytes the batch stored, allocated from the end of the pages
  // in use (fallocate, size kept) 128 KiB further; no call while what was allocated
  // before covers it. ENOSPC when the disk cannot hold them; 0 when no batch is open or
  // the file system cannot allocate ahead. Nothing of the contents or size changes.
  int ReserveBatch() { return env_->ReserveBatch(); }
  // Commits / aborts the company's batch transaction (no-op when none is open).
  int CommitBatch() { return env_->CommitBatch(); }
  void AbortBatch() { env_->AbortBatch(); }

  // Whether anything was committed to the environment since its last Sync().
  bool touched() const { return env_->touched(); }
  // Syncs the environment (every index of the company).
  Status Sync() { return env_->Sync(); }

 private:
  friend class IndexEnv;
  IndexStore() = default;
  int OpenMetaDbi();
  int Put(MDB_txn* txn, IndexDbiHandle dbi, std::string_view key, uint32_t record, Scratch* s);
  int Del(MDB_txn* txn, IndexDbiHandle dbi, std::string_view key, uint32_t record, Scratch* s);
  void Encode(std::string_view key, uint32_t record, Scratch* s) const;
  int OpenIndexDb(MDB_txn* txn, int x, unsigned flags, IndexDbiHandle* dbi) const;
  int BeginReadTxn(MDB_txn** txn);
  int WriteInBatch(const std::function<int(MDB_txn*)>& body);
  void Report(const IndexChange& change);
  void ForgetDbis();
  // Told by the environment: its batch transaction began; a write of the batch is about
  // to change it (through any store); it is about to end; it ended (committed or not).
  void BatchBegan();
  void BatchWrite();
  void BatchEnding();
  void BatchEnded(bool committed);
  // The depth of the deepest tree of this store in txn.
  uint64_t TreeDepth(MDB_txn* txn);

  std::shared_ptr<IndexEnv> env_;
  std::string path_;
  std::string prefix_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t stub_size_ = -1;
  struct timespec stub_mtime_ = {0, 0};
  pid_t owner_ = 0;
  size_t prefix_limit_ = 0;  // P
  size_t tail_limit_ = 0;    // M - 4
  IndexDbiHandle meta_dbi_ = 0;  // 0: not open yet
  std::vector<IndexDbiHandle> index_dbis_ =
      std::vector<IndexDbiHandle>(kMaxIndexCount + 1, 0);
  MDB_txn* view_ = nullptr;
  std::vector<ViewUser*> view_users_;
  bool view_live_ = false;
  uint64_t generation_ = 1;
  Scratch scratch_;
  bool joined_ = false;         // this store reported Joined() to the batch in effect
  bool outside_batch_ = false;  // Rebuild while the company has no batch open
};

}  // namespace qv
