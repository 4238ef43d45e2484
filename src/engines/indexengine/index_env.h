// IndexEnv: the LMDB environment that holds every index of one company, and the names
// that tie an index file (".QVC") to it.
//
// Files. For the index file DIR/NAME (NAME = base + company number nn + ".QVC"):
//   DIR/QVIDXnn.QVX        the company's environment, opened with MDB_NOSUBDIR; nn is the
//                          last two characters of NAME before its extension, upper-cased
//                          (the whole part before the extension when it is shorter than
//                          three characters). LMDB's lock file lies beside it, "-lock".
//   DIR/NAME               the index's stub, 8 + n + 1 + 17 bytes of ours:
//                            bytes 0-7    the ASCII "QVIDX/2\n"
//                            then         the file name of the environment (n bytes,
//                                         "QVIDXnn.QVX"), "\n"
//                            then         the environment's identity when the index was
//                                         built in it: 16 lower-case hexadecimal digits,
//                                         "\n"
//                          It says that the index lives in that environment; its presence
//                          is the index's presence (a deleted stub is a missing index, as
//                          a deleted index file was), and other programs of ours tell it
//                          from an index file of the earlier layout (an LMDB environment
//                          of its own: its first page is LMDB's meta page, magic
//                          0xBEEFC0DE at byte 16). Anything else is not an index of ours.
// Inside the environment each index file N (its file name upper-cased) owns the named
// databases "N/meta" and "N/index.<x>", whose contents are those of index_store.h. The
// plain database "QVIDX" holds the key "id": 8 random bytes written once, when the
// environment is made, so a stub tells the environment its index was built in from one
// made since (a stub of the same identity whose index is not sound there means the
// environment cannot be trusted: EnvRegistry::Remove).
//
// One IndexEnv per environment file per process (EnvRegistry hands them out): LMDB
// forbids opening one environment twice in a process. Every IndexStore of the company
// shares it. Each store keeps a read snapshot of its own (a reader slot each: the
// environment is opened with room for kIndexEnvReaders of them); growing the map needs
// every transaction of the process on the environment closed, so the environment
// releases the views of all its stores first (their users are told, as for a store's own
// release).
//
// Batch mode (index_store.h) lives here: ONE write transaction per environment and batch,
// so a writing member commits once per company whatever the number of index files it
// changed. Damage is the environment's: a store of a damaged environment is damaged.
//
// Thread-safety: as IndexStore (one thread at a time; other processes are serialised by
// LMDB's writer lock).
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

struct MDB_env;
struct MDB_txn;

namespace qv {

class IndexStore;

inline constexpr char kIndexStubTag[] = "QVIDX/2\n";
inline constexpr unsigned kIndexEnvDatabases = 1024;
// Reader slots: each process holds one per index file of the company it reads (a store's
// view keeps its slot), so this allows some 370 processes on a company of 11 files; the
// lock file takes 64 bytes a slot.
inline constexpr unsigned kIndexEnvReaders = 4094;

// The environment of the index file at index_path (see Files above).
std::string IndexEnvPathFor(const std::string& index_path);
// The prefix of the databases of the index file at index_path: its name upper-cased, "/".
std::string IndexDbPrefixFor(const std::string& index_path);
// The bytes of the stub of the index file at index_path, built in the environment id.
std::string IndexStubFor(const std::string& index_path, uint64_t id);
// Reads the stub at index_path: 0 when it is this layout's stub for its place (*id: the
// environment's identity it names, when id is given); errno (ENOENT: no file,
// EACCES/EPERM) when it cannot be read; MDB_VERSION_MISMATCH when it is an index file of
// the earlier layout; MDB_INVALID for anything else (empty included).
int ReadIndexStub(const std::string& index_path, uint64_t* id = nullptr);
// Writes the stub at index_path (a temporary file renamed over it). Returns 0 or errno.
int WriteIndexStub(const std::string& index_path, uint64_t id);

class IndexEnv {
 public:
  // Opens (create = false: the file must exist) the environment at path. An existing file
  // is verified first (index_verify.h).
  static Result<std::unique_ptr<IndexEnv>> Open(const std::string& path, bool create,
                                                size_t initial_map_size);
  ~IndexEnv();
  IndexEnv(const IndexEnv&) = delete;
  IndexEnv& operator=(const IndexEnv&) = delete;

  MDB_env* env() const { return env_; }
  const std::string& path() const { return path_; }
  dev_t device() const { return dev_; }
  ino_t inode() const { return ino_; }
  unsigned page_size() const { return page_size_; }
  // mdb_env_get_maxkeysize.
  int max_key() const { return max_key_; }
  // The environment's identity (see Files above).
  uint64_t id() const { return id_; }
  // False when the file is shorter than its own metadata says (truncated).
  bool SizeIsConsistent(uint64_t file_size);

  void MarkDamaged() { damaged_ = true; }
  bool damaged() const { return damaged_; }
  void MarkUnreadable() { damaged_ = unreadable_ = true; }
  bool unreadable() const { return unreadable_; }
  // See IndexStore: the modification time and transaction id last verified or written.
  void NoteVerified(const struct timespec& mtime);
  void NoteOwnCommit();
  bool ModifiedSinceVerified(const struct timespec& mtime) const;
  bool CommittedSinceVerified();

  // The stores of this environment (each attaches itself for its life).
  void Attach(IndexStore* store) { stores_.push_back(store); }
  void Detach(IndexStore* store);
  // Tells every store that a write of the batch is about to change the transaction.
  void BeforeBatchWrite();
  // Releases every store's view: before the map changes size.
  void ReleaseViews();
  // After MDB_MAP_RESIZED: adopts the size another process gave the map.
  int AdoptMapSize();
  // Doubles the map.
  int GrowMap();

  // --- Batch mode --------------------------------------------------------------------
  MDB_txn* batch_txn() const { return batch_txn_; }
  int BeginBatch();
  // Counts an edit made in the batch and the bytes it stored (for ReserveBatch).
  void CountEdit(uint64_t bytes) {
    ++batch_edits_;
    batch_bytes_ += bytes;
  }
  // See IndexStore::ReserveBatch.
  int ReserveBatch();
  int CommitBatch();
  void AbortBatch();

  bool touched() const { return touched_; }
  void Touch() { touched_ = true; }
  Status Sync();

 private:
  IndexEnv() = default;
  uint64_t LastTxnId();
  int LoadOrMakeId();
  void EndBatch();

  MDB_env* env_ = nullptr;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  pid_t owner_ = 0;
  unsigned page_size_ = 0;
  int max_key_ = 0;
  uint64_t id_ = 0;
  bool damaged_ = false;
  bool unreadable_ = false;
  struct timespec verified_mtime_ = {0, 0};
  uint64_t verified_txnid_ = 0;
  bool touched_ = false;
  std::vector<IndexStore*> stores_;
  MDB_txn* batch_txn_ = nullptr;
  uint64_t batch_edits_ = 0;
  uint64_t batch_bytes_ = 0;
  uint64_t reserved_end_ = 0;
};

}  // namespace qv
