/*
 * Turns a dictionary definition into fixed-size entries and replaces the file on disk in one step.
 * WriteDictionary runs validation first, then encodes everything in memory, and only then touches
 * the disk, so a rejected definition leaves no trace. The encoder itself reports no errors: it
 * cuts or blanks what does not fit, which is why the check has to come before it. Nothing is
 * shared between calls except the target path.
 */
#include "index/dictionary_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "platform/os_path.h"

namespace qv {

namespace {

constexpr int kMaxFields = 99;
constexpr int kMaxCode = 40;
constexpr int kMaxIndex = 10;
constexpr int kMaxSegmentsPerIndex = 5;

// Puts text at byte `at` of entry, cut or blank padded to `width` bytes.
void PutText(std::string& entry, size_t at, size_t width, const std::string& text) {
  for (size_t i = 0; i < width; ++i) entry[at + i] = i < text.size() ? text[i] : ' ';
}

// Relies on EncodeDictNumber giving exactly two characters even for a value out of range, so the
// entry keeps its length.
void PutNumber(std::string& entry, size_t at, int value) {
  const std::string n = EncodeDictNumber(value);
  entry[at] = n[0];
  entry[at + 1] = n[1];
}

// The upper limit comes from the first byte: 2079 / 10 = 207, and 48 + 207 = 255, the largest
// value a byte holds.
bool InRange(int v) { return v >= 0 && v <= kDictMaxNumber; }

Status Invalid(const std::string& what) { return Status::Error(EINVAL, "dictionary: " + what); }

}  // namespace

// Only the first character can pass "9": 345 gives 48 + 34 = 82 ("R") and then "5", which reads
// back as 34 * 10 + 5.
std::string EncodeDictNumber(int value) {
  if (!InRange(value)) return "  ";
  std::string out(2, '0');
  out[0] = static_cast<char>(48 + value / 10);
  out[1] = static_cast<char>(48 + value % 10);
  return out;
}

// Stops at the first problem found. Positions in messages count from 1, as field numbers in the
// file do.
Status ValidateDictionary(const DictionaryDef& def) {
  const int count = static_cast<int>(def.fields.size());
  if (count < 1 || count > kMaxFields) {
    return Invalid("field count " + std::to_string(count) + " outside 1..99");
  }
  if (def.title.size() > kDictTextSize) return Invalid("title longer than 23 bytes");
  for (int i = 0; i < count; ++i) {
    const DictField& f = def.fields[i];
    const std::string where = "field " + std::to_string(i + 1) + " (" + f.name + ")";
    if (f.name.size() > kDictTextSize) return Invalid(where + ": name longer than 23 bytes");
    if (f.code < 0 || f.code > kMaxCode) return Invalid(where + ": code outside 0..40");
    if (!InRange(f.type)) return Invalid(where + ": type out of range");
    if (f.size < 0 || f.size > kDictMaxNumber) return Invalid(where + ": size out of range");
  }
  std::map<int, int> per_index;
  for (size_t s = 0; s < def.segments.size(); ++s) {
    const DictSegment& g = def.segments[s];
    const std::string where = "segment " + std::to_string(s + 1);
    if (g.index < 1 || g.index > kMaxIndex) return Invalid(where + ": index outside 1..10");
    // Counted per index over the whole list, so segments of different indexes may be interleaved;
    // the sixth of one index fails.
    if (++per_index[g.index] > kMaxSegmentsPerIndex) {
      return Invalid(where + ": more than 5 segments in index " + std::to_string(g.index));
    }
    if (g.field < 0 || g.field > count) return Invalid(where + ": no such field");
    // Code 0 means no code, so it cannot identify a field when the field number is 0 too.
    if (g.field == 0 && (g.code < 1 || g.code > kMaxCode)) {
      return Invalid(where + ": neither field nor code");
    }
    if (g.code < 0 || g.code > kMaxCode) return Invalid(where + ": code outside 0..40");
    if (g.start < 1 || !InRange(g.start)) return Invalid(where + ": start out of range");
    if (g.length < 1 || !InRange(g.length)) return Invalid(where + ": length out of range");
  }
  return Status::Ok();
}

std::string EncodeDictionary(const DictionaryDef& def) {
  std::string out;
  out.reserve(kDictEntrySize * (1 + def.fields.size() + def.segments.size()));

  std::string entry(kDictEntrySize, ' ');
  PutNumber(entry, 0, static_cast<int>(def.fields.size()));
  PutText(entry, 8, kDictTextSize, def.title);
  out += entry;

  for (const DictField& f : def.fields) {
    // Blanks the reused buffer, so bytes of the previous entry cannot show through in unlisted
    // positions.
    entry.assign(kDictEntrySize, ' ');
    PutNumber(entry, 4, f.size);
    PutNumber(entry, 6, f.type);
    PutText(entry, 8, kDictTextSize, f.name);
    PutNumber(entry, 31, f.code);
    out += entry;
  }

  for (const DictSegment& g : def.segments) {
    entry.assign(kDictEntrySize, ' ');
    entry[0] = 'I';
    entry[1] = static_cast<char>(48 + (g.index >= 0 && g.index <= 207 ? g.index : 0));
    PutNumber(entry, 2, g.field);
    PutNumber(entry, 4, g.start);
    PutNumber(entry, 6, g.length);
    // The code always names the segment's field, so a reader may use either.
    int code = g.code;
    // An explicit code is kept. With field 3 and code 0, the code of fields[2] is written instead.
    if (code == 0 && g.field >= 1 && g.field <= static_cast<int>(def.fields.size())) {
      code = def.fields[g.field - 1].code;
    }
    PutNumber(entry, 31, code);
    out += entry;
  }
  return out;
}

Status WriteDictionary(const std::string& path, const DictionaryDef& def) {
  if (Status s = ValidateDictionary(def); !s.ok()) {
    return Status::Error(s.error_number(), path + ": " + s.context());
  }
  const std::string bytes = EncodeDictionary(def);
  // The process id keeps two processes writing the same dictionary from sharing a temporary file.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  const std::string os_tmp = OsPath(tmp);
  const int fd = ::open(os_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Error(errno, "create " + tmp);
  size_t done = 0;
  // write may accept only part of the bytes, so the loop resumes at done; an interrupted call is
  // repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close and unlink can overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(os_tmp.c_str());
      return Status::Error(err, "write " + tmp);
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so the final name is not given to data that failed to reach the
  // disk. close runs even when fsync fails, which releases the descriptor; the fsync error is the
  // one reported.
  const int sync_err = ::fsync(fd) != 0 ? errno : 0;
  const int close_err = ::close(fd) != 0 ? errno : 0;
  if (sync_err != 0 || close_err != 0) {
    ::unlink(os_tmp.c_str());
    return Status::Error(sync_err != 0 ? sync_err : close_err, "sync " + tmp);
  }
  // Until this succeeds, an existing dictionary at path is untouched.
  if (::rename(os_tmp.c_str(), OsPath(path).c_str()) != 0) {
    const int err = errno;
    ::unlink(os_tmp.c_str());
    return Status::Error(err, "rename " + tmp + " to " + path);
  }
  return Status::Ok();
}

}  // namespace qv
