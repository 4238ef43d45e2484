// WriteTransaction: a writing member's changes made all-or-nothing and durable through
// the company's redo log (engines/redolog/redo_log.h, docs/redo-log-transactions.md).
//
// The log of a company lies beside its files: DataDirectory "QVLOG" CompanyNumber ".QVL".
// Every process of ours writing to the company shares it under the log's writer lock, so
// the log holds one total order of the changes of all of them.
//
// A WriteTransaction, constructed before the member opens any file:
//   1. takes the writer lock through the writer gates (engines/redolog/redo_log.h: the
//      writers of all processes take it in the order they came), pausing between tries
//      (100 us doubling up to 5 ms; never spinning) within the wait bound
//      (transaction/file_wait.h): a lock held past it (a hung process) ends the member with
//      one log line and automation error 70 "Archivo en uso por otro proceso: ...",
//      nothing read or written; then re-reads the log's header and, when records are
//      pending (a writer died between its append and the end of its commit, or the
//      machine restarted), replays them and checkpoints first: the member never
//      computes on half a change;
//   2. installs a CaptureFileSystem (every write held back, unlocks and closes deferred)
//      and an IndexBatch (one LMDB write transaction per index file, changes reported).
// Commit(): nothing captured: no record, no sync. Otherwise the space the member's writes
// need is reserved first (CaptureFileSystem::ReserveWrites, IndexStore::ReserveBatch; the
// log holds its own space ahead, written zeros): on a disk that cannot hold the member it
// fails there with error 75 and nothing written, so a refused member never applies later.
// Then the record (file writes, then index changes, each in the order made) is appended,
// synced unless the setting Durable is 0; the file writes are applied in order; the LMDB
// batches committed (unsynced); the record marked applied; the deferred unlocks and closes
// released; a checkpoint run when due (256 records or 8 MiB since the last); the writer
// lock released. A failure after the append is replayed at once; when that fails too the
// record stays pending: the next writer (any process) replays it.
// Destruction without Commit() (an exception in the member) writes nothing at all.
//
// The log, its replay and its checkpoint syncs reach the files through the file system in
// effect (Platform().files; under a running capture, the one beneath it), the same one the
// commit writes the member's files through, so a test's file system sees every write and
// sync that durability depends on. A log held open across calls is opened again when
// another file system has come into effect.
//
// With the setting RedoLog = "0", or no company open, a WriteTransaction does nothing and
// the member writes as it always did (synced at "K" unless Durable is 0).
//
// Checkpoint: under the writer lock, every data file and index file the records since the
// last reset name is synced (not with Durable = 0), then the log is reset. A file that is
// there and cannot be opened or synced fails the checkpoint and keeps the log; only a file
// that is gone, or an index that is damaged (rebuilt from its records), is passed over.
// Besides the count/size rule it runs at company close, at process exit
// (CheckpointRedoLogs) and when the socket server goes idle with records waiting more
// than 200 ms (RedoLogIdle).
//
// Thread-safety: the server's one thread; other processes are kept out by the lock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engines/indexengine/index_store.h"
#include "platform/capture_file_system.h"
#include "platform/platform.h"
#include "platform/status.h"
#include "state/books.h"

namespace qv {

class RedoLog;

inline constexpr uint64_t kCheckpointRecords = 256;
inline constexpr uint64_t kCheckpointBytes = uint64_t{8} << 20;
inline constexpr std::chrono::milliseconds kCheckpointIdle{200};

class WriteTransaction final : public IndexBatch {
 public:
  // Works on books: the capture it installs is the books' Capture while it runs.
  explicit WriteTransaction(Books& books);
  ~WriteTransaction() override;
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  bool active() const { return log_ != nullptr; }
  // Makes the member's changes durable and visible (see above). Raises AutomationError
  // (75) when the record cannot be written; nothing of the member is then applied.
  void Commit();

  void Joined(IndexStore* store) override;
  void Left(IndexStore* store) override;
  void Changed(IndexStore* store, const IndexChange& change) override;
  void Failed(IndexStore* store, int rc) override;

 private:
  void Abort();
  void Finish();

  Books& books_;
  RedoLog* log_ = nullptr;
  std::unique_ptr<CaptureFileSystem> capture_;
  std::unique_ptr<ScopedPlatform> platform_;
  FileSystem* base_ = nullptr;
  std::vector<IndexStore*> stores_;
  struct IndexEdit {
    std::string path;
    IndexChange change;
  };
  std::vector<IndexEdit> index_changes_;
  int failed_rc_ = 0;
  bool done_ = false;
};

// Whether a WriteTransaction on books is capturing now ("K" and the table engine then
// leave the syncing to the log).
bool RedoCaptureActive(const Books& books);
// The file system under the books' capture while one is active, else the platform's own.
// Nothing reaches it before the commit, so what it shows at a frame's start is what the
// capture shows then.
FileSystem* FilesUnderCapture(const Books& books);
// Whether a WriteTransaction on books is capturing now and holds writes to the file at
// path (as the writer named it): a copy kept from the file's bytes on disk is then not
// what the transaction sees, and the file is read through the capture.
bool CapturedWritesTo(const Books& books, const std::string& path);
// Whether the setting RedoLog leaves the log on (anything but "0").
bool RedoLogEnabled();
// The log of the books' company.
std::string RedoLogPath(const Books& books);
std::string RedoLogPathFor(const std::string& data_directory, const std::string& number);
// The machine's boot id, as the log records it.
std::string CurrentBootId();

// Checkpoints every log this process wrote to since its last checkpoint (company close,
// process exit); a log whose writer lock stays busy past the wait bound is left as it is
// (its records wait for the next writer).
void CheckpointRedoLogs();
// The socket server's idle hook: checkpoints logs whose records waited kCheckpointIdle;
// returns how long until it wants to be asked again (nullopt: nothing waits).
std::optional<std::chrono::milliseconds> RedoLogIdle();

// Before a call reads the open company (its opening, the frame of a call that does not
// write): a record a dead writer left pending is replayed first, so no reader sees half a
// member. The look is cheap: while the data directory's change watch (inside a watched
// span, with the real file system) shows nothing changed since the last look found nothing
// pending, no system call at all; else one read of the log's header (an open and a close
// too when this process holds no descriptor of it; a missing log has nothing pending and
// is never created here). Only when the header shows a record waiting is the writer lock
// taken (waiting for a live writer to finish its commit), the header read again under it
// and the records replayed and checkpointed; the books' company header record is
// then read again (a replayed record may have changed it) and, inside a watched span, the
// change watches polled, so what the call keeps from files sees the replayed writes.
// Nothing happens inside a running WriteTransaction (it replayed under its own lock), with
// no company open or with the setting RedoLog at "0". Raises AutomationError (75) when a
// pending record cannot be replayed: reading on would show half a member. Returns the
// number of records replayed.
size_t ReplayBeforeReading(Books& books);

// Replays the pending records of the log at path (waiting for its writer lock within the
// wait bound; the lock's failure when it is spent), syncs what they name and resets the
// log. *replayed: the number of records replayed.
Status RecoverRedoLog(const std::string& path, size_t* replayed);

// What `check` reports of a company's log.
struct RedoLogReport {
  bool exists = false;
  bool busy = false;      // another writer holds the lock: not inspected
  bool pending = false;   // records wait to be replayed
  size_t pending_records = 0;
  std::string damage;     // non-empty: the log is damaged (the error)
};
RedoLogReport InspectRedoLog(const std::string& path);

}  // namespace qv
