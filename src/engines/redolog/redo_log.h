// RedoLog: a company's redo log, the file that makes a writing member all-or-nothing and
// durable with one sync.
//
// A writing member first appends what it will write (a RedoRecord: every file range and
// every index change, in order) and syncs the log once; only then does it change the
// company's files. A record that is whole in the log is replayed after its writer dies,
// so the files never keep half a member; a record that is torn (its writer died while
// appending it) was never acknowledged and never reached the files, and is dropped.
// The record files keep their formats: programs that do not know the log never see it.
//
// File format (all numbers little-endian). One log per company, "QVLOG" nn ".QVL" beside
// the company's files, shared by every process of ours that writes the company.
//
//   Header, bytes 0..511 (one sector, written whole by Reset and creation):
//     offset  size  field
//     0       8     magic, the ASCII bytes "QVLOG/1" and a NUL
//     8       4     CRC-32C of bytes 16..127
//     12      4     zero
//     16      8     epoch: 1 for a new log, one more at every Reset. Only records of the
//                   header's epoch belong to the log; older ones are ignored leftovers.
//     24      8     base sequence: the sequence number of the epoch's first record
//     32      40    boot id of the machine when the epoch began (text, NUL-padded)
//     72      56    zero
//   Progress fields, outside the checksum: each is an aligned 8-byte word written alone,
//   so a write of one never tears another.
//     128     8     appended: sequence of the last record appended (base - 1 when none)
//     136     8     end: byte offset just past the last record appended (512 when none)
//     144     8     applied: sequence of the last record whose changes are in the files
//     152     360   zero
//
//   Records from byte 512 on, one after another, each starting at a multiple of 8:
//     offset  size  field
//     0       4     record magic 0x4F444552 (the bytes "REDO")
//     4       4     CRC-32C of bytes 8..(32 + payload length - 1)
//     8       8     epoch (the header's)
//     16      8     sequence (the previous record's plus one; the first is the base)
//     24      4     payload length in bytes
//     28      4     number of changes
//     32      ...   payload, then zero bytes up to the next multiple of 8
//   Payload:
//     2 bytes path count P, then P paths, each as 2 bytes length + the path's bytes
//     the changes, each 1 byte kind + 2 bytes path number (0..P-1), then by kind:
//       1 file write    8 offset, 4 length n, n bytes
//       2 index insert  4 index number, 4 record number, 4 key length k, k key bytes
//       3 index remove  same as insert
//       4 index floor   4 record number (the file's next record number is at least it)
//   The file beyond the last record holds zeros or leftovers of earlier epochs: it is
//   preallocated with written zeros in steps of 1 MiB, so an append within it changes no
//   file size and its sync writes no metadata.
//
// Reading. Records are taken from byte 512 while each one is valid (magic, epoch, the
// expected sequence, a payload inside the file that parses whole, the checksum). The
// first invalid one ends the log: a record torn by a writer that died while appending
// it looks exactly like that, and it was never synced, acknowledged or applied. Damage
// is a valid record of the epoch with a later sequence somewhere after that end: a
// record in the middle of the log was lost, and no record after it may be applied, so
// reading fails naming the file. A header whose magic is not ours or whose checksum
// fails makes opening fail the same way; nothing is written to such a file.
// A record whose sequence lies beyond the header's appended word was written by a writer
// that died before its progress words and its sync: never acknowledged, never applied, so
// never pending (the next append writes over it). Every reader of the log (replay,
// `check`, `recover`) counts the pending records this one way.
//
// Ordering that makes the log safe (the writer holds the writer lock throughout):
//   Append: the record, then the progress words appended and end, then fdatasync; when
//   any of them fails, zeros over the record's first 8 bytes and the old progress words,
//   then fdatasync, before the failure is returned.
//   The member then writes the files, then MarkApplied (no sync). A checkpoint syncs
//   every file the epoch's records name, then Reset (a new epoch, synced).
// A process that dies before Append's sync returns left no change in the files; one that
// dies after it left a record whose appended > applied: the next writer replays it. After
// a reboot the page cache that held applied but unsynced writes may be gone, so every
// record of the epoch is replayed (the boot id tells); replay rewrites the same bytes, so
// replaying an applied record again changes nothing.
//
// Writer lock. An open-file-description byte lock of the log file at kWriterLockOffset,
// far beyond any data. Our processes hold it from before reading anything a member will
// change until after its last file write, so writers are totally ordered, the log has one
// writer at a time, and a dead writer's record is replayed before anyone reads its half.
//
// Writer gates. kWriterGates more byte locks of the log file, gate k at
// kWriterLockOffset + k (the bytes right after the writer lock's), that make the writer
// lock's hand-over first come, first served between processes. A process that wants the
// writer lock first tries gate 1: free, nobody is waiting, and it waits for the writer
// lock holding gate 1 (one lock more than the writer lock alone). Otherwise it takes gate
// kWriterGates, then each lower gate in turn, then the writer lock, letting each gate go
// as soon as it holds the next one: at most one process waits at each gate, in the order
// they came, and the holder of the writer lock holds no gate. So a writer that lets the
// lock go and wants it again at once queues behind every process already waiting (up to
// kWriterGates + 1 writers in all are served in strict turn; more than that race for the
// outermost gate only). Locks are taken in one order (higher gates first, the writer lock
// last), so no two processes wait for each other. A dead process's gates go with its
// descriptor, like its writer lock. A program that takes the writer lock without the
// gates (check, an idle checkpoint) stays correct; it only jumps the queue once.
//
// Thread-safety: one thread. Open, TryLockWriter and TryLockGate may be called at any
// time; every other call only while this process holds the writer lock (Refresh first
// after taking it: another process may have appended or reset since).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/status.h"

namespace qv {

struct RedoChange {
  enum Kind : uint8_t { kFileWrite = 1, kIndexInsert = 2, kIndexRemove = 3, kIndexFloor = 4 };
  Kind kind = kFileWrite;
  std::string path;     // the data or header file, or the index file (".QVC") it changes
  uint64_t offset = 0;  // kFileWrite: byte offset in the file
  std::string bytes;    // kFileWrite: the bytes written there
  uint32_t index = 0;   // kIndexInsert/kIndexRemove: index number (1..)
  std::string key;      // kIndexInsert/kIndexRemove: the key's bytes
  uint32_t record = 0;  // kIndexInsert/kIndexRemove: the record; kIndexFloor: next record >= it

  bool operator==(const RedoChange&) const = default;
};

struct RedoRecord {
  uint64_t sequence = 0;            // set by Append
  std::vector<RedoChange> changes;  // in the order made; replay applies them in this order

  bool operator==(const RedoRecord&) const = default;
};

inline constexpr uint64_t kRedoHeaderSize = 512;
inline constexpr uint64_t kRedoPreallocStep = uint64_t{1} << 20;
inline constexpr uint64_t kWriterLockOffset = uint64_t{1} << 62;
inline constexpr int kWriterGates = 3;
// Longest path a record can name, and largest record payload accepted (a member writes
// a few kilobytes; a payload beyond this is damage, not a record).
inline constexpr size_t kRedoMaxPath = 4096;
inline constexpr uint32_t kRedoMaxPayload = uint32_t{1} << 30;

// CRC-32C (Castagnoli) of data, continuing from crc (0 to start).
uint32_t Crc32c(uint32_t crc, const void* data, size_t n);

// What the header says (see the format above).
struct RedoHeader {
  uint64_t epoch = 1;
  uint64_t base = 1;
  std::string boot_id;
  uint64_t appended = 0;
  uint64_t end = kRedoHeaderSize;
  uint64_t applied = 0;
};

// The parts of the format, for the log and its tests and fuzz target.
std::string EncodeRedoHeader(const RedoHeader& h);
// The record's bytes, padded to a multiple of 8. Fails (EINVAL) on a path longer than
// kRedoMaxPath, more than 65535 paths or a payload beyond kRedoMaxPayload.
Result<std::string> EncodeRedoRecord(uint64_t epoch, const RedoRecord& record);

// A log's contents read from its bytes: the header, and every valid record of the epoch
// from byte 512 in order. Fails (EBADMSG, context naming `path`) on a header that is not
// a log's or fails its checksum, and on damage (a valid later record after the end).
struct ParsedRedoLog {
  RedoHeader header;
  std::vector<RedoRecord> records;
  uint64_t end = kRedoHeaderSize;  // just past the last valid record
};
Result<ParsedRedoLog> ParseRedoLog(std::string_view bytes, const std::string& path);
// The records ReadPending would return from a log whose bytes these are, read without
// writing anything (for tools that only look): a new log, empty or with a header of zeros,
// holds none.
Result<std::vector<RedoRecord>> PendingRedoRecords(std::string_view bytes, const std::string& path,
                                                   const std::string& boot_id);
// The header alone (bytes holds at least its 512 bytes).
Result<RedoHeader> ParseRedoHeader(std::string_view bytes, const std::string& path);
// Whether a log with this header holds records to replay on the machine whose boot id is
// boot_id: appended > applied, or an epoch begun in another boot that holds records.
bool RedoHeaderPending(const RedoHeader& h, const std::string& boot_id);

class RedoLog {
 public:
  // Opens the log file at path, creating an empty file when absent; the first Refresh
  // under the writer lock writes a new log's header and 1 MiB of zeros, synced. boot_id is
  // the machine's current boot id (/proc/sys/kernel/random/boot_id). The FileSystem must
  // outlive the log.
  static Result<std::unique_ptr<RedoLog>> Open(FileSystem& fs, const std::string& path,
                                               const std::string& boot_id);
  ~RedoLog();
  RedoLog(const RedoLog&) = delete;
  RedoLog& operator=(const RedoLog&) = delete;

  // The writer lock. TryLockWriter never waits: EAGAIN when another descriptor holds it.
  Status TryLockWriter();
  Status UnlockWriter();
  // Writer gate k, 1..kWriterGates (see above); TryLockGate never waits: EAGAIN when
  // another descriptor holds it.
  Status TryLockGate(int k);
  Status UnlockGate(int k);

  // Re-reads the header (one read). An empty file, or one whose header bytes are all zero
  // (its creator died before writing them), becomes a new empty log.
  Status Refresh();
  // After Refresh: whether records wait to be replayed (appended > applied, or the epoch
  // began in another boot and holds records).
  bool HasPending() const;
  // The records to replay, in order: those after applied up to appended, or every record
  // of the epoch up to appended when it began in another boot. A torn tail is dropped;
  // damage fails naming the file.
  Result<std::vector<RedoRecord>> ReadPending();
  // Every valid record of the epoch (what a checkpoint must make durable).
  Result<std::vector<RedoRecord>> ReadSinceReset();
  // The header as the file holds it now, read without the writer lock and without
  // changing this log's state (one read): a cheap look at whether records wait. Another
  // writer may be moving it; only a Refresh under the lock says what is pending. A header
  // of zeros (a log whose creator died before writing it) reads as a new empty log.
  Result<RedoHeader> PeekHeader();

  // Writes record after the last one, then the progress words; sync: then fdatasync.
  // Sets record->sequence. When a write or the sync fails, the record is withdrawn before
  // the failure is returned (zeros over its start and the old progress words, synced), so
  // no one ever replays a record its writer reported as failed, and nothing is counted as
  // appended. Should the withdrawal fail too, the error says so: the record may then still
  // be replayed.
  Status Append(RedoRecord* record, bool sync);
  // Notes, without syncing, that records up to sequence are in the files.
  Status MarkApplied(uint64_t sequence);
  // Empties the log: a new epoch that begins in this boot, everything before it applied,
  // synced. Call only when every file the old epoch's records name has been synced.
  Status Reset();

  uint64_t records_since_reset() const { return header_.appended + 1 - header_.base; }
  uint64_t bytes_since_reset() const { return header_.end - kRedoHeaderSize; }
  // fdatasync calls made by this log (measurements report syncs per member).
  uint64_t syncs() const { return syncs_; }
  const std::string& path() const { return path_; }
  const RedoHeader& header() const { return header_; }

 private:
  RedoLog() = default;
  Status WriteHeader(bool sync);
  Status Withdraw(uint64_t at);
  Status Preallocate(uint64_t needed_end);
  Status Sync();
  Result<ParsedRedoLog> ReadWhole();

  std::unique_ptr<File> file_;
  std::string path_;
  std::string boot_id_;
  RedoHeader header_;
  uint64_t file_size_ = 0;
  uint64_t syncs_ = 0;
};

}  // namespace qv
