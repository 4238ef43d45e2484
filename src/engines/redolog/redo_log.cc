/*
 * Encodes, checks and appends numbered records of file and index changes, so that after a crash
 * the ones whose effects may be missing can be read back for replay. The file is a header followed
 * by records padded to 8 bytes, each carrying a checksum, the log's epoch and the next sequence
 * number. A writer takes the writer lock, calls Refresh to load the header into header_, replays
 * what ReadPending returns, and then uses Append, MarkApplied and Reset, which keep header_ in
 * step with the file. Readers can parse the bytes without that state through ParseRedoLog and
 * PendingRedoRecords. The boot id in the header decides how far the applied mark can be believed.
 */
#include "engines/redolog/redo_log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace qv {

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'L', 'O', 'G', '/', '1', '\0'};
constexpr uint32_t kRecordMagic = 0x4F444552;  // "REDO" read as little-endian
// Record header layout: magic at 0, checksum at 4, epoch at 8, sequence at 16, payload length at
// 24, change count at 28. CheckRecord and EncodeRedoRecord both spell these offsets out, so they
// must change together.
constexpr size_t kRecordHeaderSize = 32;
constexpr size_t kBootIdSize = 40;
// The progress words (appended at 128, end at 136, applied at 144) lie past the checksummed bytes
// 16 to 127, so they can be rewritten on their own without computing the header checksum again.
constexpr uint64_t kAppendedOffset = 128;
constexpr uint64_t kAppliedOffset = 144;

// --- CRC-32C ---------------------------------------------------------------------------

std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Bits are shifted out at the low end, so the polynomial is in its reflected form, matching
    // the order the SSE4.2 instruction uses. Both paths must yield the same value, since a log may
    // be written by one and read by the other.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}

// Works on the raw register: Crc32c does the inversion before and after, for this version and the
// hardware one alike.
uint32_t Crc32cTable(uint32_t crc, const unsigned char* p, size_t n) {
  static const std::array<uint32_t, 256> table = MakeCrcTable();
  while (n--) crc = table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// The target attribute lets this one function use SSE4.2 while the rest of the file is built for
// the baseline CPU, so it may run only after the CPU check in Crc32c.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(uint32_t crc, const unsigned char* p,
                                                          size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t v;
    // memcpy because p can have any alignment.
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}
#endif

// --- Little-endian fields ----------------------------------------------------------------

void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Store32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Store64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Starts from the last byte, the most significant one: 34 12 gives 0x12, then 0x1234. n may be at
// most 8.
uint64_t LoadLE(const char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// A bounded reader over a payload; every Take fails once the bytes run out.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool Take(size_t n, std::string_view* out) {
    // Compared by subtraction, as pos_ never passes the size; pos_ + n could wrap for a huge n
    // read from a damaged length.
    if (n > s_.size() - pos_) return false;
    *out = s_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool Num(int n, uint64_t* v) {
    std::string_view b;
    if (!Take(static_cast<size_t>(n), &b)) return false;
    *v = LoadLE(b.data(), n);
    return true;
  }
  bool done() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Reads the path table first, then the changes, which name their path by its number in that table.
// A false return may leave out->changes partly filled, so CheckRecord decodes into a local record
// and moves it out only on success.
bool DecodePayload(std::string_view payload, uint32_t change_count, RedoRecord* out) {
  Reader r(payload);
  uint64_t path_count = 0;
  if (!r.Num(2, &path_count)) return false;
  std::vector<std::string> paths;
  // The count comes from 2 bytes, so even a damaged one reserves room for 65535 strings at most.
  paths.reserve(path_count);
  for (uint64_t i = 0; i < path_count; ++i) {
    uint64_t len = 0;
    std::string_view p;
    if (!r.Num(2, &len) || len > kRedoMaxPath || !r.Take(len, &p)) return false;
    paths.emplace_back(p);
  }
  // Each change takes at least 7 bytes: a count beyond what the payload can hold is
  // damage, and must not reserve memory for it.
  if (change_count > payload.size() / 7 + 1) return false;
  out->changes.clear();
  out->changes.reserve(change_count);
  for (uint32_t i = 0; i < change_count; ++i) {
    RedoChange c;
    uint64_t kind = 0, path_no = 0, a = 0, b = 0, len = 0;
    std::string_view bytes;
    if (!r.Num(1, &kind) || !r.Num(2, &path_no) || path_no >= paths.size()) return false;
    c.path = paths[path_no];
    switch (kind) {
      case RedoChange::kFileWrite:
        if (!r.Num(8, &a) || !r.Num(4, &len) || !r.Take(len, &bytes)) return false;
        c.offset = a;
        c.bytes.assign(bytes);
        break;
      case RedoChange::kIndexInsert:
      case RedoChange::kIndexRemove:
        if (!r.Num(4, &a) || !r.Num(4, &b) || !r.Num(4, &len) || !r.Take(len, &bytes)) {
          return false;
        }
        c.index = static_cast<uint32_t>(a);
        c.record = static_cast<uint32_t>(b);
        c.key.assign(bytes);
        break;
      case RedoChange::kIndexFloor:
        if (!r.Num(4, &b)) return false;
        c.record = static_cast<uint32_t>(b);
        break;
      default:
        return false;
    }
    c.kind = static_cast<RedoChange::Kind>(kind);
    out->changes.push_back(std::move(c));
  }
  // Bytes left over after the last change mean the counts and the payload disagree, so the record
  // is refused.
  return r.done();
}

// Rounds up to a multiple of 8: 45 gives 48, and 48 stays 48.
uint64_t Padded(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

enum class RecordCheck { kValid, kInvalid };

// Checks the record at offset o of the log's bytes; on success fills *rec and *size (its
// padded length). want_sequence = 0 accepts any sequence above min_sequence.
RecordCheck CheckRecord(std::string_view bytes, uint64_t o, uint64_t epoch, uint64_t want_sequence,
                        uint64_t min_sequence, RedoRecord* rec, uint64_t* size) {
  // The first test keeps bytes.size() - o from wrapping; the later length checks rely on this one
  // having passed.
  if (o > bytes.size() || bytes.size() - o < kRecordHeaderSize) return RecordCheck::kInvalid;
  const char* p = bytes.data() + o;
  // The epoch test is what retires old records: Reset leaves their bytes in place, and they stop
  // being valid because the header's epoch has moved on.
  if (LoadLE(p, 4) != kRecordMagic || LoadLE(p + 8, 8) != epoch) return RecordCheck::kInvalid;
  const uint64_t sequence = LoadLE(p + 16, 8);
  if (want_sequence != 0 ? sequence != want_sequence : sequence <= min_sequence) {
    return RecordCheck::kInvalid;
  }
  const uint64_t payload_len = LoadLE(p + 24, 4);
  if (payload_len > kRedoMaxPayload || payload_len > bytes.size() - o - kRecordHeaderSize) {
    return RecordCheck::kInvalid;
  }
  // The padding up to the next multiple of 8 is part of the record as written: zeros.
  const uint64_t padded = Padded(kRecordHeaderSize + payload_len);
  if (padded > bytes.size() - o) return RecordCheck::kInvalid;
  for (uint64_t i = kRecordHeaderSize + payload_len; i < padded; ++i) {
    if (p[i] != 0) return RecordCheck::kInvalid;
  }
  const uint32_t crc = static_cast<uint32_t>(LoadLE(p + 4, 4));
  // The checksum runs from the epoch to the end of the payload, leaving out the magic, itself and
  // the padding. With a 13-byte payload it covers 24 + 13 = 37 bytes, and the 3 bytes that pad 45
  // to 48 are covered by the zero test above.
  if (Crc32c(0, p + 8, kRecordHeaderSize - 8 + payload_len) != crc) return RecordCheck::kInvalid;
  RedoRecord r;
  r.sequence = sequence;
  const auto change_count = static_cast<uint32_t>(LoadLE(p + 28, 4));
  if (!DecodePayload(bytes.substr(o + kRecordHeaderSize, payload_len), change_count, &r)) {
    return RecordCheck::kInvalid;
  }
  *rec = std::move(r);
  *size = padded;
  return RecordCheck::kValid;
}

Status Damaged(const std::string& path, const std::string& what) {
  return Status::Error(EBADMSG, "registro de rehacer dañado " + path + ": " + what);
}

// Cuts or zero-fills the id to its fixed field. ParseRedoHeader ends it at the first zero byte, so
// an id compares equal after a round trip if it fits in 40 bytes and holds no zero byte.
std::string BootIdField(const std::string& boot_id) {
  std::string f = boot_id.substr(0, kBootIdSize);
  f.resize(kBootIdSize, '\0');
  return f;
}

}  // namespace

// The inversion at both ends lets a checksum be continued: passing the result for one block as crc
// for the next gives the checksum of the two joined.
uint32_t Crc32c(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
#if defined(__x86_64__)
  static const bool hardware = __builtin_cpu_supports("sse4.2");
  crc = hardware ? Crc32cHardware(crc, p, n) : Crc32cTable(crc, p, n);
#else
  crc = Crc32cTable(crc, p, n);
#endif
  return ~crc;
}

std::string EncodeRedoHeader(const RedoHeader& h) {
  std::string s(kRedoHeaderSize, '\0');
  std::memcpy(s.data(), kMagic, 8);
  Store64(s.data() + 16, h.epoch);
  Store64(s.data() + 24, h.base);
  const std::string boot = BootIdField(h.boot_id);
  std::memcpy(s.data() + 32, boot.data(), kBootIdSize);
  // Taken once the epoch, base and boot id are in place, since it covers them and the zeros up to
  // byte 127. The progress words stored next are outside it.
  Store32(s.data() + 8, Crc32c(0, s.data() + 16, 112));
  Store64(s.data() + kAppendedOffset, h.appended);
  Store64(s.data() + kAppendedOffset + 8, h.end);
  Store64(s.data() + kAppliedOffset, h.applied);
  return s;
}

Result<RedoHeader> ParseRedoHeader(std::string_view bytes, const std::string& path) {
  if (bytes.size() < kRedoHeaderSize || std::memcmp(bytes.data(), kMagic, 8) != 0) {
    return Damaged(path, "no es un registro de rehacer");
  }
  if (LoadLE(bytes.data() + 8, 4) != Crc32c(0, bytes.data() + 16, 112)) {
    return Damaged(path, "cabecera");
  }
  RedoHeader h;
  h.epoch = LoadLE(bytes.data() + 16, 8);
  h.base = LoadLE(bytes.data() + 24, 8);
  h.boot_id.assign(bytes.data() + 32, kBootIdSize);
  // strlen stops at the string's own terminator when the id fills all 40 bytes.
  h.boot_id.resize(std::strlen(h.boot_id.c_str()));
  h.appended = LoadLE(bytes.data() + kAppendedOffset, 8);
  h.end = LoadLE(bytes.data() + kAppendedOffset + 8, 8);
  h.applied = LoadLE(bytes.data() + kAppliedOffset, 8);
  // A base of 0 would make base - 1 wrap below, and CheckRecord takes a wanted sequence of 0 to
  // mean any sequence.
  if (h.base == 0) return Damaged(path, "cabecera");
  // The progress words are hints: keep them inside what the header allows, so a stale
  // or damaged word can neither skip records nor point outside the log.
  h.appended = std::max(h.appended, h.base - 1);
  // With base 10, an appended word of 4 is raised to 9, meaning no records; with appended 12, an
  // applied word of 30 is lowered to 12.
  h.applied = std::clamp(h.applied, h.base - 1, h.appended);
  if (h.end < kRedoHeaderSize || h.end % 8 != 0) h.end = kRedoHeaderSize;
  return h;
}

// Builds the changes and the path table side by side, then joins them with the table first, as
// DecodePayload expects. Each distinct path is stored once: changes to a, b and a carry the
// numbers 0, 1 and 0. The views in paths and path_no point into record, which must stay unchanged
// during the call.
Result<std::string> EncodeRedoRecord(uint64_t epoch, const RedoRecord& record) {
  std::vector<std::string_view> paths;
  std::unordered_map<std::string_view, uint16_t> path_no;
  std::string payload;
  std::string changes;
  for (const RedoChange& c : record.changes) {
    if (c.path.size() > kRedoMaxPath) return Status::Error(EINVAL, "ruta demasiado larga " + c.path);
    auto [it, inserted] = path_no.try_emplace(c.path, static_cast<uint16_t>(paths.size()));
    if (inserted) {
      // Both the path numbers and the table's count are 16 bits wide, so a record can name 65535
      // files and the next one is refused.
      if (paths.size() == 0xFFFF) return Status::Error(EINVAL, "demasiados archivos en un registro");
      paths.push_back(c.path);
    }
    changes.push_back(static_cast<char>(c.kind));
    Put16(changes, it->second);
    switch (c.kind) {
      case RedoChange::kFileWrite:
        if (c.bytes.size() > kRedoMaxPayload) return Status::Error(EINVAL, "escritura demasiado larga");
        Put64(changes, c.offset);
        Put32(changes, static_cast<uint32_t>(c.bytes.size()));
        changes += c.bytes;
        break;
      case RedoChange::kIndexInsert:
      case RedoChange::kIndexRemove:
        if (c.key.size() > kRedoMaxPayload) return Status::Error(EINVAL, "clave demasiado larga");
        Put32(changes, c.index);
        Put32(changes, c.record);
        Put32(changes, static_cast<uint32_t>(c.key.size()));
        changes += c.key;
        break;
      case RedoChange::kIndexFloor:
        Put32(changes, c.record);
        break;
      default:
        return Status::Error(EINVAL, "cambio desconocido");
    }
    // Checked after each change so that an oversized record is given up early; the total is
    // checked again once the path table is added.
    if (changes.size() > kRedoMaxPayload) return Status::Error(EINVAL, "registro demasiado largo");
  }
  Put16(payload, static_cast<uint16_t>(paths.size()));
  for (std::string_view p : paths) {
    Put16(payload, static_cast<uint16_t>(p.size()));
    payload += p;
  }
  payload += changes;
  if (payload.size() > kRedoMaxPayload) return Status::Error(EINVAL, "registro demasiado largo");
  if (record.changes.size() > UINT32_MAX) return Status::Error(EINVAL, "demasiados cambios");

  std::string s;
  s.reserve(Padded(kRecordHeaderSize + payload.size()));
  Put32(s, kRecordMagic);
  Put32(s, 0);  // checksum, filled below
  Put64(s, epoch);
  Put64(s, record.sequence);
  Put32(s, static_cast<uint32_t>(payload.size()));
  Put32(s, static_cast<uint32_t>(record.changes.size()));
  s += payload;
  // Must come before the padding is added: CheckRecord computes the checksum over the unpadded
  // length.
  Store32(s.data() + 4, Crc32c(0, s.data() + 8, s.size() - 8));
  s.resize(Padded(s.size()), '\0');
  return s;
}

// Walks the records from the header's base, each of which must carry the next sequence number, and
// then searches what follows for a sign that the walk stopped too early. The appended word plays
// no part here; PendingOf applies it.
Result<ParsedRedoLog> ParseRedoLog(std::string_view bytes, const std::string& path) {
  Result<RedoHeader> header = ParseRedoHeader(bytes, path);
  if (!header.ok()) return header.status();
  ParsedRedoLog log;
  log.header = *header;
  uint64_t o = kRedoHeaderSize;
  uint64_t sequence = log.header.base;
  for (;;) {
    RedoRecord rec;
    uint64_t size = 0;
    if (CheckRecord(bytes, o, log.header.epoch, sequence, 0, &rec, &size) != RecordCheck::kValid) {
      break;
    }
    log.records.push_back(std::move(rec));
    o += size;
    ++sequence;
  }
  log.end = o;
  // The first invalid record ends the log. A valid record of the epoch further on means
  // the invalid one was not a torn tail but a lost record in the middle.
  for (uint64_t p = o; p + kRecordHeaderSize <= bytes.size(); p += 8) {
    if (LoadLE(bytes.data() + p, 4) != kRecordMagic) continue;
    RedoRecord rec;
    uint64_t size = 0;
    if (CheckRecord(bytes, p, log.header.epoch, 0, sequence - 1, &rec, &size) ==
        RecordCheck::kValid) {
      return Damaged(path, "registro " + std::to_string(sequence) + " perdido en el byte " +
                               std::to_string(o));
    }
  }
  return log;
}

// --- RedoLog ------------------------------------------------------------------------------

Result<std::unique_ptr<RedoLog>> RedoLog::Open(FileSystem& fs, const std::string& path,
                                               const std::string& boot_id) {
  // Nothing is read from the log yet. header_ and file_size_ are loaded by Refresh, which must run
  // under the writer lock before the first Append.
  Result<std::unique_ptr<File>> file = fs.Open(path, OpenMode::kReadWriteCreate);
  if (!file.ok()) return file.status();
  std::unique_ptr<RedoLog> log(new RedoLog());
  log->file_ = std::move(*file);
  log->path_ = path;
  log->boot_id_ = boot_id;
  return log;
}

RedoLog::~RedoLog() = default;

Status RedoLog::TryLockWriter() { return file_->Lock(kWriterLockOffset, 1); }
Status RedoLog::UnlockWriter() { return file_->Unlock(kWriterLockOffset, 1); }
// Gate k locks the single byte k places after the writer lock's byte, so gates 1 to kWriterGates
// exclude neither each other nor the writer. The range test keeps a bad k from locking the
// writer's byte or one beyond the gates.
Status RedoLog::TryLockGate(int k) {
  if (k < 1 || k > kWriterGates) return Status::Error(EINVAL, "writer gate " + path_);
  return file_->Lock(kWriterLockOffset + static_cast<uint64_t>(k), 1);
}
Status RedoLog::UnlockGate(int k) {
  if (k < 1 || k > kWriterGates) return Status::Error(EINVAL, "writer gate " + path_);
  return file_->Unlock(kWriterLockOffset + static_cast<uint64_t>(k), 1);
}

Status RedoLog::Refresh() {
  char buf[kRedoHeaderSize];
  Result<size_t> got = file_->ReadAt(0, buf, sizeof buf);
  if (!got.ok()) return got.status();
  Result<uint64_t> size = file_->Size();
  if (!size.ok()) return size.status();
  // Taken anew each time because another process may have grown the file; Preallocate starts
  // writing zeros at this size.
  file_size_ = *size;
  // An empty file, or one holding nothing but zeros where the header goes, is a log whose
  // creator died before its header reached the file: it holds no record, and the writer
  // lock the caller holds makes this process its creator now.
  if (std::all_of(buf, buf + *got, [](char c) { return c == 0; })) {
    header_ = RedoHeader{};
    header_.boot_id = boot_id_;
    // Space first, header last: if the process dies in between, the header area is still zeros and
    // the next Refresh begins the creation again.
    Status s = Preallocate(kRedoPreallocStep);
    if (s.ok()) s = WriteHeader(true);
    return s;
  }
  Result<RedoHeader> h = ParseRedoHeader(std::string_view(buf, *got), path_);
  if (!h.ok()) return h.status();
  header_ = *h;
  return Status::Ok();
}

// In the same boot a record is pending until it is marked applied. After a reboot, applied writes
// may have been lost from the system's cache, so every record since the reset counts. With base 10
// and appended and applied both 12, the answer is no in the same boot and yes in a later one.
bool RedoHeaderPending(const RedoHeader& h, const std::string& boot_id) {
  if (h.boot_id != boot_id) return h.appended >= h.base;
  return h.appended > h.applied;
}

bool RedoLog::HasPending() const { return RedoHeaderPending(header_, boot_id_); }

// Reads the header without touching header_ and without creating anything, unlike Refresh. A blank
// log is answered with an empty header of this boot.
Result<RedoHeader> RedoLog::PeekHeader() {
  char buf[kRedoHeaderSize];
  Result<size_t> got = file_->ReadAt(0, buf, sizeof buf);
  if (!got.ok()) return got.status();
  if (std::all_of(buf, buf + *got, [](char c) { return c == 0; })) {
    RedoHeader empty;
    empty.boot_id = boot_id_;
    return empty;
  }
  return ParseRedoHeader(std::string_view(buf, *got), path_);
}

Result<ParsedRedoLog> RedoLog::ReadWhole() {
  Result<uint64_t> size = file_->Size();
  if (!size.ok()) return size.status();
  std::string bytes(*size, '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    Result<size_t> got = file_->ReadAt(done, bytes.data() + done, bytes.size() - done);
    if (!got.ok()) return got.status();
    // Nothing more to read although Size promised it: the file got shorter in the meantime, and
    // the bytes read so far are parsed.
    if (*got == 0) break;
    done += *got;
  }
  bytes.resize(done);
  return ParseRedoLog(bytes, path_);
}

namespace {

// The records of a parsed log that replay must apply (see ReadPending).
std::vector<RedoRecord> PendingOf(ParsedRedoLog& log, const std::string& boot_id) {
  const bool all = log.header.boot_id != boot_id;
  std::vector<RedoRecord> out;
  for (RedoRecord& r : log.records) {
    // Past appended: its writer died before the progress words, so before the sync.
    if (r.sequence > log.header.appended) break;
    // With applied 11 and appended 13, records 12 and 13 are returned in the same boot, and all
    // from base to 13 after a reboot.
    if (all || r.sequence > log.header.applied) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Result<std::vector<RedoRecord>> PendingRedoRecords(std::string_view bytes, const std::string& path,
                                                   const std::string& boot_id) {
  const std::string_view head = bytes.substr(0, kRedoHeaderSize);
  // Blank bytes, or none at all, are a log not yet created, which ParseRedoHeader would report as
  // damage.
  if (std::all_of(head.begin(), head.end(), [](char c) { return c == 0; })) {
    return std::vector<RedoRecord>{};
  }
  Result<ParsedRedoLog> log = ParseRedoLog(bytes, path);
  if (!log.ok()) return log.status();
  return PendingOf(*log, boot_id);
}

Result<std::vector<RedoRecord>> RedoLog::ReadPending() {
  Result<ParsedRedoLog> log = ReadWhole();
  if (!log.ok()) return log.status();
  // Takes over the header that was read together with these records, so that HasPending and Append
  // afterwards agree with them.
  header_ = log->header;
  return PendingOf(*log, boot_id_);
}

// Returns every valid record of the epoch, applied ones and those past the appended word included,
// and leaves header_ as it was.
Result<std::vector<RedoRecord>> RedoLog::ReadSinceReset() {
  Result<ParsedRedoLog> log = ReadWhole();
  if (!log.ok()) return log.status();
  return std::move(log->records);
}

// Writes the record at header_.end, then the progress words, then syncs if asked. header_ changes
// last, so until success it still describes the log without this record, which is what Withdraw
// restores. With appended 41 and end 8192, a record of 72 bytes gets sequence 42 and moves end to
// 8264.
Status RedoLog::Append(RedoRecord* record, bool sync) {
  if (header_.boot_id != boot_id_) {
    // The epoch began in an earlier boot. With records in it, they must be replayed
    // first (HasPending says so); without, a new epoch of this boot begins, so that a
    // record appended now is never taken for one that lost its writes in a reboot.
    if (records_since_reset() > 0) {
      return Status::Error(EAGAIN, "registro de rehacer pendiente " + path_);
    }
    Status s = Reset();
    if (!s.ok()) return s;
  }
  record->sequence = header_.appended + 1;
  Result<std::string> bytes = EncodeRedoRecord(header_.epoch, *record);
  if (!bytes.ok()) return bytes.status();
  const uint64_t at = header_.end;
  Status s = Preallocate(at + bytes->size());
  if (!s.ok()) return s;
  s = file_->WriteAt(at, bytes->data(), bytes->size());
  char progress[16];
  Store64(progress, record->sequence);
  Store64(progress + 8, at + bytes->size());
  // The appended and end words are adjacent, so one 16-byte write sets both. It follows the
  // record's write because PendingOf stops at appended: a writer that dies between the two leaves
  // a record that is not replayed.
  if (s.ok()) s = file_->WriteAt(kAppendedOffset, progress, sizeof progress);
  if (s.ok() && sync) s = Sync();
  if (!s.ok()) {
    // The caller reports the member as failed: its record must never be replayed.
    Status withdrawn = Withdraw(at);
    if (!withdrawn.ok()) {
      return Status::Error(s.error_number(), s.context() + "; the record could not be withdrawn (" +
                                                 withdrawn.ToString() + ")");
    }
    return s;
  }
  header_.appended = record->sequence;
  header_.end = at + bytes->size();
  return Status::Ok();
}

// Relies on header_ not having been advanced yet for the record at this offset. It syncs even if
// the append was not meant to, so that the withdrawal itself outlasts a crash.
Status RedoLog::Withdraw(uint64_t at) {
  // Zeros over the record's magic and checksum end the log before it; the progress words
  // get back what the header says.
  const char zeros[8] = {};
  Status s = file_->WriteAt(at, zeros, sizeof zeros);
  char progress[16];
  Store64(progress, header_.appended);
  Store64(progress + 8, header_.end);
  if (s.ok()) s = file_->WriteAt(kAppendedOffset, progress, sizeof progress);
  if (s.ok()) s = Sync();
  return s;
}

// Left unsynced because losing this word does no harm: if only the process dies, the system still
// holds the write, and after a reboot the boot id differs and replay ignores applied.
Status RedoLog::MarkApplied(uint64_t sequence) {
  char word[8];
  Store64(word, sequence);
  Status s = file_->WriteAt(kAppliedOffset, word, sizeof word);
  if (s.ok()) header_.applied = std::max(header_.applied, sequence);
  return s;
}

// Empties the log by rewriting the header alone, so the caller must no longer need its records.
// Sequence numbers continue across epochs: from epoch 3 with appended 41, the new header has epoch
// 4, base 42, and appended and applied both 41.
Status RedoLog::Reset() {
  RedoHeader next;
  next.epoch = header_.epoch + 1;
  next.base = header_.appended + 1;
  next.boot_id = boot_id_;
  next.appended = next.base - 1;
  next.applied = next.base - 1;
  next.end = kRedoHeaderSize;
  const RedoHeader old = header_;
  // WriteHeader encodes header_, so the new one is put in place first and taken back if the write
  // or sync fails.
  header_ = next;
  Status s = WriteHeader(true);
  if (!s.ok()) header_ = old;
  return s;
}

Status RedoLog::WriteHeader(bool sync) {
  const std::string h = EncodeRedoHeader(header_);
  Status s = file_->WriteAt(0, h.data(), h.size());
  if (!s.ok()) return s;
  return sync ? Sync() : Status::Ok();
}

Status RedoLog::Preallocate(uint64_t needed_end) {
  if (needed_end <= file_size_) return Status::Ok();
  // Rounds up to a whole number of steps: one byte more than a step gives two steps.
  const uint64_t target =
      (needed_end + kRedoPreallocStep - 1) / kRedoPreallocStep * kRedoPreallocStep;
  static const std::string zeros(64 * 1024, '\0');
  // Starts at the present end of the file, so existing bytes are not overwritten. The zeros hold
  // no record magic, so a parse ends at them.
  for (uint64_t at = file_size_; at < target;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), target - at));
    Status s = file_->WriteAt(at, zeros.data(), n);
    if (!s.ok()) return s;
    at += n;
  }
  // The new length reaches the disk now, so the appends' syncs that follow write data
  // alone.
  Status s = Sync();
  if (!s.ok()) return s;
  // Recorded only after the sync, so a failed attempt is repeated from the same offset by the next
  // call.
  file_size_ = target;
  return Status::Ok();
}

Status RedoLog::Sync() {
  // Counts attempts, failed ones included.
  ++syncs_;
  return file_->Sync();
}

}  // namespace qv
