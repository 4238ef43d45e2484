#include "transaction/write_transaction.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "automation/automation_error.h"
#include "company/installation.h"
#include "engines/indexengine/env_registry.h"
#include "engines/redolog/redo_log.h"
#include "platform/change_watch.h"
#include "platform/platform.h"
#include "state/process_state.h"
#include "transaction/file_wait.h"

namespace qv {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A log this process keeps open across calls (opening one reads its header), through the
// file system that was in effect when it was opened.
struct HeldLog {
  std::unique_ptr<RedoLog> log;
  FileSystem* files = nullptr;
  pid_t pid = 0;
  bool waiting = false;  // records appended by us since the last checkpoint we ran
  SteadyClock::time_point last_append;
};

std::map<std::string, HeldLog>& HeldLogs() {
  // Never destroyed: objects with static storage may commit while the process exits.
  static auto* logs = new std::map<std::string, HeldLog>();
  return *logs;
}

// The log at path, held open through files (the file system beneath any capture).
Result<HeldLog*> HeldLogAt(const std::string& path, FileSystem* files) {
  HeldLog& held = HeldLogs()[path];
  if (held.log && held.pid != ::getpid()) {
    // Inherited through fork(): its descriptor (and lock) belongs to the parent.
    static_cast<void>(held.log.release());
  }
  // Another file system in effect (a test's): the log is reached through it from now on.
  if (held.log && held.files != files) held.log.reset();
  if (!held.log) {
    auto opened = RedoLog::Open(*files, path, CurrentBootId());
    if (!opened.ok()) {
      HeldLogs().erase(path);
      return opened.status();
    }
    held.log = std::move(*opened);
    held.files = files;
    held.pid = ::getpid();
    held.waiting = false;
  }
  return &held;
}

// Pauses of a wait for a writer gate or the writer lock: short, since the lock is held
// for one member at a time and the next in turn should take it soon after it is let go.
constexpr WaitRule kWriterWaitRule{0, std::chrono::microseconds(100),
                                   std::chrono::milliseconds(5)};

bool Busy(const Status& s) {
  return s.error_number() == EAGAIN || s.error_number() == EACCES ||
         s.error_number() == EWOULDBLOCK;
}

// Takes the writer lock through the writer gates, outermost first (redo_log.h), within
// the wait bound (file_wait.h). A failure that is not a lock held elsewhere ends the wait
// at once. On failure no gate is left held; *timed_out tells a wait given up from another
// failure.
Status LockWriter(RedoLog& log, bool* timed_out = nullptr) {
  if (timed_out) *timed_out = false;
  FileWait wait(kWriterWaitRule);
  int held = 0;  // the gate held now; 0: none
  auto take = [&](const std::function<Status()>& attempt) {
    for (;;) {
      Status s = attempt();
      if (s.ok()) return s;
      if (!Busy(s)) return s;
      if (!wait.Again()) {
        if (timed_out) *timed_out = true;
        return s;
      }
    }
  };
  // Nobody waits at the innermost gate: this writer is next, it waits there itself.
  // Otherwise it queues from the outermost gate on.
  int k = kWriterGates;
  if (log.TryLockGate(1).ok()) {
    held = 1;
    k = 0;
  }
  for (; k >= 0; --k) {
    Status s = take([&] { return k > 0 ? log.TryLockGate(k) : log.TryLockWriter(); });
    if (held > 0) static_cast<void>(log.UnlockGate(held));
    held = 0;
    if (!s.ok()) return s;
    held = k;
  }
  return Status::Ok();
}

// Syncs every file and index the records since the last reset name, then resets the log.
// With the setting Durable at 0 nothing is synced (the system flushes in its own time):
// the log is only emptied.
// Files are reached through fs, the file system beneath any capture.
Status Checkpoint(RedoLog& log, FileSystem& fs) {
  if (!SettingsDurable()) return log.Reset();
  auto records = log.ReadSinceReset();
  if (!records.ok()) return records.status();
  std::set<std::string> files, indexes;
  for (const RedoRecord& r : *records) {
    for (const RedoChange& c : r.changes) {
      (c.kind == RedoChange::kFileWrite ? files : indexes).insert(c.path);
    }
  }
  // A file that cannot be synced keeps the log as it is: the records are what holds its
  // writes until they are known to be on the disk. Passed over are only a file that is
  // gone (nothing of it to keep) and an index that is damaged or not an index (rebuilt
  // from the synced records when next opened).
  for (const std::string& path : files) {
    auto file = fs.Open(path, OpenMode::kReadWrite);
    if (!file.ok() && file.status().error_number() == ENOENT) continue;
    if (!file.ok()) return file.status();
    Status s = (*file)->Sync();
    if (!s.ok()) return s;
  }
  // The indexes of a company share one environment: it is synced once.
  std::set<const IndexEnv*> synced;
  for (const std::string& path : indexes) {
    auto store = EnvRegistry::Global().Open(path);
    if (!store.ok()) {
      const int rc = store.status().error_number();
      if (rc == ENOENT || IsForeignFile(rc) || IsCorruption(rc)) continue;
      return store.status();
    }
    if ((*store)->damaged()) continue;
    if (!synced.insert(&(*store)->index_env()).second) continue;
    Status s = (*store)->Sync();
    if (!s.ok()) return s;
  }
  return log.Reset();
}

IndexChange::Kind IndexKind(RedoChange::Kind k) {
  return k == RedoChange::kIndexInsert   ? IndexChange::kInsert
         : k == RedoChange::kIndexRemove ? IndexChange::kRemove
                                         : IndexChange::kFloor;
}

// The batch of a replay: the stores that joined it, and whether it failed.
class ReplayBatch final : public IndexBatch {
 public:
  void Joined(IndexStore* store) override { joined.push_back(store); }
  void Left(IndexStore*) override { failed = AbandonedBatchResult(); }
  void Changed(IndexStore*, const IndexChange&) override {}
  void Failed(IndexStore*, int rc) override { failed = rc; }
  std::vector<IndexStore*> joined;
  int failed = 0;
};

// Replays the index changes of every target in one write transaction per company
// environment. False, with nothing of them committed, when any of them fails.
bool ReplayInOneCommit(
    const std::vector<std::pair<std::shared_ptr<IndexStore>, const std::vector<IndexChange>*>>&
        targets) {
  if (IndexStore::batch() != nullptr) return false;  // inside a member: its own batch
  ReplayBatch batch;
  IndexStore::SetBatch(&batch);
  int rc = 0;
  for (const auto& [store, changes] : targets) {
    if ((rc = store->Replay(*changes)) != 0) break;
  }
  IndexStore::SetBatch(nullptr);
  if (rc == 0 && batch.failed == 0) {
    for (IndexStore* store : batch.joined) {
      if ((rc = store->CommitBatch()) != 0) break;
    }
  }
  const bool ok = rc == 0 && batch.failed == 0;
  for (IndexStore* store : batch.joined) store->AbortBatch();  // no-op once committed
  return ok;
}

// Replays the pending records (file writes with pwrite, index changes idempotently), marks
// them applied and checkpoints. An index that is gone or damaged is left to the repair
// path of its next opening (rebuilt from the records, which are whole by then); any other
// failure leaves the records pending.
Status Recover(RedoLog& log, FileSystem& fs, size_t* replayed) {
  auto pending = log.ReadPending();
  if (!pending.ok()) return pending.status();
  if (replayed) *replayed = pending->size();
  std::map<std::string, std::unique_ptr<File>> files;
  std::map<std::string, std::vector<IndexChange>> indexes;
  std::vector<std::string> index_order;
  for (const RedoRecord& r : *pending) {
    for (const RedoChange& c : r.changes) {
      if (c.kind != RedoChange::kFileWrite) {
        auto [it, fresh] = indexes.try_emplace(c.path);
        if (fresh) index_order.push_back(c.path);
        it->second.push_back({IndexKind(c.kind), c.index, c.key, c.record});
        continue;
      }
      auto& file = files[c.path];
      if (!file) {
        auto opened = fs.Open(c.path, OpenMode::kReadWriteCreate);
        if (!opened.ok()) return opened.status();
        file = std::move(*opened);
      }
      Status s = file->WriteAt(c.offset, c.bytes.data(), c.bytes.size());
      if (!s.ok()) return s;
    }
  }
  // An index passed over is one that is gone, not an index or damaged: it is rebuilt
  // from the replayed records when next opened. Any other failure (a full disk, a map that
  // cannot grow) keeps the records pending: marking them applied would lose the index's
  // part of them.
  std::vector<std::pair<std::shared_ptr<IndexStore>, const std::vector<IndexChange>*>> targets;
  for (const std::string& path : index_order) {
    auto store = EnvRegistry::Global().Open(path);
    if (!store.ok()) {
      const int rc = store.status().error_number();
      if (rc == ENOENT || IsForeignFile(rc) || IsCorruption(rc)) continue;
      return store.status();
    }
    if ((*store)->damaged()) continue;
    targets.emplace_back(*store, &indexes[path]);
  }
  if (!ReplayInOneCommit(targets)) {
    // Each index on its own, in transactions that can grow the map (replaying again what
    // the batch may have left is harmless: replay is idempotent).
    for (const auto& [store, changes] : targets) {
      int rc = store->Replay(*changes);
      if (rc != 0 && IsCorruption(rc)) {
        store->MarkDamaged();
      } else if (rc != 0 && !IsNotFound(rc)) {
        return Status::Error(rc, "replay index " + store->path());
      }
    }
  }
  if (!pending->empty()) {
    Status s = log.MarkApplied(pending->back().sequence);
    if (!s.ok()) return s;
  }
  return Checkpoint(log, fs);
}

// Under the writer lock: recovers when records are pending, else checkpoints what waits.
Status CheckpointLocked(RedoLog& log, FileSystem& fs) {
  Status s = log.Refresh();
  if (!s.ok()) return s;
  if (log.HasPending()) return Recover(log, fs, nullptr);
  if (log.records_since_reset() == 0) return Status::Ok();
  return Checkpoint(log, fs);
}

[[noreturn]] void RaiseLogError(const std::string& path, const Status& s) {
  throw AutomationError(kErrPathFileAccess, kServerSource,
                        "Error de acceso a la ruta o el archivo: registro de cambios " + path +
                            ": " + s.ToString());
}

// The last look of ReplayBeforeReading that found nothing pending: the log's path and
// its directory's watch generation taken before the look (0: none, look every time).
struct QuietLook {
  std::string path;
  uint64_t watch = 0;
};

QuietLook& LastQuietLook() {
  static QuietLook look;
  return look;
}

const std::string& ProcessBootId() {
  static const std::string id = CurrentBootId();
  return id;
}

// Whether the header of the log at path shows records waiting, read through files (the
// descriptor this process holds when it has one, else a read-only opening). A missing
// log, a header of zeros and a header that cannot be read or parsed show none: the next
// writer opens the log under the lock and reports what is wrong with it.
bool HeaderShowsPending(FileSystem* files, const std::string& path) {
  auto held = HeldLogs().find(path);
  if (held != HeldLogs().end() && held->second.log && held->second.files == files &&
      held->second.pid == ::getpid()) {
    auto header = held->second.log->PeekHeader();
    return header.ok() && RedoHeaderPending(*header, ProcessBootId());
  }
  auto file = files->Open(path, OpenMode::kReadOnly);
  if (!file.ok()) return false;
  char bytes[kRedoHeaderSize];
  auto got = (*file)->ReadAt(0, bytes, sizeof bytes);
  if (!got.ok() || std::all_of(bytes, bytes + *got, [](char c) { return c == 0; })) return false;
  auto header = ParseRedoHeader(std::string_view(bytes, *got), path);
  return header.ok() && RedoHeaderPending(*header, ProcessBootId());
}

// The books' CompanyHeader read again from the header file (kept as it is when the file
// cannot be read).
void RereadCompanyHeader(Books& p) {
  auto file = Platform().files->Open(p.CompanyHeaderPath, OpenMode::kReadOnly);
  if (!file.ok()) return;
  std::string record(static_cast<size_t>(kHeaderRecordLength), '\0');
  auto got = (*file)->ReadAt(0, record.data(), record.size());
  if (got.ok() && *got > 0) p.CompanyHeader = std::move(record);
}

}  // namespace

size_t ReplayBeforeReading(Books& p) {
  if (p.Capture != nullptr || p.CompanyNumber.empty()) return 0;
  const std::string path = RedoLogPath(p);
  FileSystem* files = Platform().files;
  const uint64_t watch =
      files == PosixFileSystem() && InWatchedSpan() ? WatchGeneration(p.DataDirectory) : 0;
  QuietLook& last = LastQuietLook();
  if (watch != 0 && last.watch == watch && last.path == path) return 0;
  last = QuietLook{};
  if (!RedoLogEnabled()) return 0;
  if (!HeaderShowsPending(files, path)) {
    last = QuietLook{path, watch};
    return 0;
  }
  auto held = HeldLogAt(path, files);
  if (!held.ok()) RaiseLogError(path, held.status());
  RedoLog& log = *(*held)->log;
  Status s = LockWriter(log);
  if (!s.ok()) RaiseLogError(path, s);
  size_t replayed = 0;
  s = log.Refresh();
  if (s.ok() && log.HasPending()) s = Recover(log, *files, &replayed);
  static_cast<void>(log.UnlockWriter());
  if (!s.ok()) RaiseLogError(path, s);
  if (replayed > 0) {
    RereadCompanyHeader(p);
    if (InWatchedSpan()) PollChangeWatches();
  }
  return replayed;
}

bool RedoCaptureActive(const Books& books) { return books.Capture != nullptr; }

FileSystem* FilesUnderCapture(const Books& books) {
  return books.Capture != nullptr ? books.CaptureBase : Platform().files;
}

bool CapturedWritesTo(const Books& books, const std::string& path) {
  return books.Capture != nullptr && books.Capture->HoldsWritesTo(path);
}

bool RedoLogEnabled() { return ReadSetting("RedoLog") != "0"; }

std::string RedoLogPathFor(const std::string& data_directory, const std::string& number) {
  return data_directory + "QVLOG" + number + ".QVL";
}

std::string RedoLogPath(const Books& books) {
  return RedoLogPathFor(books.DataDirectory, books.CompanyNumber);
}

std::string CurrentBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

WriteTransaction::WriteTransaction(Books& books) : books_(books) {
  if (books.CompanyNumber.empty() || !RedoLogEnabled()) return;
  const std::string path = RedoLogPath(books);
  auto held = HeldLogAt(path, Platform().files);
  if (!held.ok()) RaiseLogError(path, held.status());
  RedoLog& log = *(*held)->log;
  bool timed_out = false;
  Status s = LockWriter(log, &timed_out);
  if (!s.ok() && timed_out) RaiseFileInUse(s);
  if (!s.ok()) RaiseLogError(path, s);
  s = log.Refresh();
  // Half of another writer's change is replayed before this member reads anything.
  if (s.ok() && log.HasPending()) s = Recover(log, *Platform().files, nullptr);
  if (!s.ok()) {
    static_cast<void>(log.UnlockWriter());
    RaiseLogError(path, s);
  }
  log_ = &log;
  base_ = Platform().files;
  capture_ = std::make_unique<CaptureFileSystem>(base_);
  PlatformServices services = Platform();
  services.files = capture_.get();
  platform_ = std::make_unique<ScopedPlatform>(services);
  IndexStore::SetBatch(this);
  books.CaptureBase = base_;
  books.Capture = capture_.get();
}

WriteTransaction::~WriteTransaction() {
  if (log_ != nullptr && !done_) Abort();
}

void WriteTransaction::Joined(IndexStore* store) { stores_.push_back(store); }

void WriteTransaction::Left(IndexStore* store) {
  stores_.erase(std::remove(stores_.begin(), stores_.end(), store), stores_.end());
  // Its part of the member is gone: the member as a whole cannot be committed.
  failed_rc_ = AbandonedBatchResult();
}

void WriteTransaction::Changed(IndexStore* store, const IndexChange& change) {
  index_changes_.push_back({store->path(), change});
}

void WriteTransaction::Failed(IndexStore*, int rc) { failed_rc_ = rc; }

void WriteTransaction::Abort() {
  IndexStore::SetBatch(nullptr);
  books_.Capture = nullptr;
  books_.CaptureBase = nullptr;
  for (IndexStore* store : stores_) store->AbortBatch();
  stores_.clear();
  platform_.reset();
  capture_->Release();
  static_cast<void>(log_->UnlockWriter());
  done_ = true;
}

void WriteTransaction::Finish() {
  platform_.reset();
  capture_->Release();
  HeldLog& held = HeldLogs()[log_->path()];
  if (log_->records_since_reset() >= kCheckpointRecords ||
      log_->bytes_since_reset() >= kCheckpointBytes) {
    Status s = Checkpoint(*log_, *base_);
    if (!s.ok()) {
      Platform().messages->Show(kApplicationTitle, "No se pudo asegurar " + s.ToString(),
                                MessageLevel::kExclamation);
    }
  }
  held.waiting = log_->records_since_reset() > 0;
  static_cast<void>(log_->UnlockWriter());
  done_ = true;
}

void WriteTransaction::Commit() {
  if (log_ == nullptr || done_) return;
  IndexStore::SetBatch(nullptr);
  books_.Capture = nullptr;
  books_.CaptureBase = nullptr;
  const std::string path = log_->path();
  if (failed_rc_ != 0) {
    Abort();
    RaiseLogError(path, Status::Error(failed_rc_, "index batch"));
  }

  RedoRecord record;
  for (const CaptureFileSystem::Write& w : capture_->writes()) {
    RedoChange c;
    c.kind = RedoChange::kFileWrite;
    c.path = w.path;
    c.offset = w.offset;
    c.bytes = w.bytes;
    record.changes.push_back(std::move(c));
  }
  for (const IndexEdit& e : index_changes_) {
    RedoChange c;
    c.kind = e.change.kind == IndexChange::kInsert   ? RedoChange::kIndexInsert
             : e.change.kind == IndexChange::kRemove ? RedoChange::kIndexRemove
                                                     : RedoChange::kIndexFloor;
    c.path = e.path;
    c.index = e.change.index;
    c.key = e.change.key;
    c.record = e.change.record;
    record.changes.push_back(std::move(c));
  }

  if (!record.changes.empty()) {
    // The space every write of the member needs is allocated before its record exists:
    // a full disk fails the member here, with nothing of it anywhere.
    Status s = capture_->ReserveWrites();
    for (IndexStore* store : stores_) {
      if (!s.ok()) break;
      int rc = store->ReserveBatch();
      if (rc != 0) s = Status::Error(rc, "reserve index " + store->path());
    }
    if (!s.ok()) {
      Abort();
      RaiseLogError(path, s);
    }
    s = log_->Append(&record, SettingsDurable());
    if (!s.ok()) {
      Abort();
      RaiseLogError(path, s);
    }
    HeldLog& held = HeldLogs()[path];
    held.last_append = SteadyClock::now();
    s = capture_->ApplyWrites();
    for (IndexStore* store : stores_) {
      if (!s.ok()) break;
      int rc = store->CommitBatch();
      if (rc != 0) s = Status::Error(rc, "commit index " + store->path());
    }
    if (s.ok()) s = log_->MarkApplied(record.sequence);
    if (!s.ok()) {
      // The record is in the log: replaying it now finishes the member.
      for (IndexStore* store : stores_) store->AbortBatch();
      stores_.clear();
      platform_.reset();
      capture_->Release();
      Status replayed = Recover(*log_, *base_, nullptr);
      static_cast<void>(log_->UnlockWriter());
      done_ = true;
      if (!replayed.ok()) RaiseLogError(path, s);
      return;
    }
  } else {
    // Nothing to log; a batch opened without a logical change (an index built again from
    // its records) is committed as it is.
    for (IndexStore* store : stores_) static_cast<void>(store->CommitBatch());
  }
  stores_.clear();
  Finish();
}

void CheckpointRedoLogs() {
  for (auto& [path, held] : HeldLogs()) {
    if (!held.log || held.pid != ::getpid() || !held.waiting) continue;
    if (!LockWriter(*held.log).ok()) continue;
    Status s = CheckpointLocked(*held.log, *Platform().files);
    static_cast<void>(held.log->UnlockWriter());
    if (s.ok()) held.waiting = false;
  }
}

std::optional<std::chrono::milliseconds> RedoLogIdle() {
  std::optional<std::chrono::milliseconds> next;
  std::optional<SteadyClock::time_point> now;
  for (auto& [path, held] : HeldLogs()) {
    // Called at every turn of the server's loop: it reads the clock only while records
    // wait, and makes no system call until a checkpoint is due (the pid, which tells a log
    // this process opened from one a fork inherited, is asked only then).
    if (!held.log || !held.waiting) continue;
    if (!now) now = SteadyClock::now();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(*now - held.last_append);
    if (waited < kCheckpointIdle) {
      const auto left = kCheckpointIdle - waited;
      next = next ? std::min(*next, left) : left;
      continue;
    }
    if (held.pid != ::getpid()) continue;
    // Only when the lock is free: a busy writer checkpoints itself.
    if (!held.log->TryLockWriter().ok()) {
      next = next ? std::min(*next, kCheckpointIdle) : kCheckpointIdle;
      continue;
    }
    Status s = CheckpointLocked(*held.log, *Platform().files);
    static_cast<void>(held.log->UnlockWriter());
    held.waiting = !s.ok();
    if (held.waiting) next = next ? std::min(*next, kCheckpointIdle) : kCheckpointIdle;
  }
  return next;
}

Status RecoverRedoLog(const std::string& path, size_t* replayed) {
  if (replayed) *replayed = 0;
  auto opened = RedoLog::Open(*Platform().files, path, CurrentBootId());
  if (!opened.ok()) return opened.status();
  RedoLog& log = **opened;
  Status s = LockWriter(log);
  if (!s.ok()) return s;
  s = log.Refresh();
  if (s.ok() && log.HasPending()) s = Recover(log, *Platform().files, replayed);
  static_cast<void>(log.UnlockWriter());
  return s;
}

RedoLogReport InspectRedoLog(const std::string& path) {
  RedoLogReport report;
  if (PosixFileSystem()->FileSize(path) < 0) return report;
  report.exists = true;
  auto opened = RedoLog::Open(*PosixFileSystem(), path, CurrentBootId());
  if (!opened.ok()) {
    report.damage = opened.status().ToString();
    return report;
  }
  RedoLog& log = **opened;
  if (!log.TryLockWriter().ok()) {
    report.busy = true;
    return report;
  }
  // Read only: `check` never writes, not even the header of a log whose creator died.
  Result<std::string> bytes = PosixFileSystem()->ReadAll(path);
  if (!bytes.ok()) {
    report.damage = bytes.status().ToString();
  } else {
    auto pending = PendingRedoRecords(*bytes, path, CurrentBootId());
    if (!pending.ok()) {
      report.damage = pending.status().ToString();
    } else {
      report.pending_records = pending->size();
      report.pending = !pending->empty();
    }
  }
  static_cast<void>(log.UnlockWriter());
  return report;
}

}  // namespace qv
