#include "index/dictionary.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>

#include "state/message_texts.h"
#include "index/records.h"
#include "index/schema.h"
#include "transaction/write_transaction.h"
#include "platform/change_watch.h"
#include "platform/file_names.h"
#include "platform/file_stat.h"
#include "platform/os_path.h"
#include "platform/platform.h"
#include "state/process_state.h"

namespace qv {

namespace {

constexpr size_t kEntry = 33;
constexpr size_t kFieldArea = 4000;        // field entries are read from these bytes only
constexpr size_t kMaxDictionary = 1 << 20;  // bytes read of a dictionary; the rest is ignored
constexpr int kMaxRecordLength = 32766;    // FieldOffset[count+1] = length + 1 is 16-bit

bool IsControl(unsigned char c) { return c < 32 || c == 127; }

// Bytes [from, from+2) of an entry as a two-character number.
int EntryNumber(std::string_view entry, size_t from) { return DictNumber(entry.substr(from, 2)); }

std::shared_ptr<ParsedDictionary> Problem(DictionaryProblem problem, std::string reason,
                                          std::string title) {
  auto parsed = std::make_shared<ParsedDictionary>();
  parsed->problem = problem;
  parsed->reason = std::move(reason);
  parsed->title = std::move(title);
  return parsed;
}

void ParseSegments(std::string_view bytes, int count, FileTable& t) {
  for (size_t at = kEntry * static_cast<size_t>(count + 1); at < bytes.size(); at += kEntry) {
    std::string entry(bytes.substr(at, kEntry));
    entry.resize(kEntry, ' ');
    auto first = static_cast<unsigned char>(entry[0]);
    if (IsControl(first)) break;
    if (first != 'I') continue;
    int x = EntryNumber(entry, 0) - 250;
    if (x < 1 || x > kMaxIndexes || t.KeySegments[x] >= kMaxSegments) continue;
    int s = ++t.KeySegments[x];
    int field = EntryNumber(entry, 2);
    if (field <= 0) {
      int code = EntryNumber(entry, 31);
      field = code <= kMaxFieldCode ? t.FieldByCode[code] : 0;
    }
    if (field > t.FieldCount) field = 0;
    t.SegmentField[x][s] = static_cast<int16_t>(field);
    t.SegmentStart[x][s] = static_cast<int16_t>(std::max(1, EntryNumber(entry, 4)));
    t.SegmentLength[x][s] = static_cast<int16_t>(EntryNumber(entry, 6));
    t.IndexCount = static_cast<int16_t>(std::max<int>(t.IndexCount, x));
  }
}

struct CacheEntry {
  std::string path;
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime;
  timespec ctime;  // moves also when a writer puts the old modification time back
  bool settled;    // read when its times were settled: equal stamps mean equal bytes
  std::shared_ptr<const ParsedDictionary> parsed;
  uint64_t checked_in = 0;  // reuse period the entry was last checked in; 0: none
  uint64_t watch = 0;       // the directory's watch generation before the stat; 0: none
};

// The reuse period in which the change watches were polled (PollDictionaryWatches): only
// then does an unchanged watch generation stand for an unchanged file.
uint64_t polled_period = 0;

// Reuse periods (DictionaryReuseScope): the current one, and how many scopes are open.
// Period 0 is never current, so a fresh entry is never taken as checked.
uint64_t reuse_period = 0;
int reuse_depth = 0;

uint64_t CurrentReusePeriod() { return reuse_depth > 0 ? reuse_period : 0; }

std::map<std::string, CacheEntry>& Cache() {
  static std::map<std::string, CacheEntry> cache;
  return cache;
}

bool SameFile(const CacheEntry& e, const struct stat& st) {
  return e.settled && e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
         e.mtime.tv_sec == st.st_mtim.tv_sec && e.mtime.tv_nsec == st.st_mtim.tv_nsec &&
         e.ctime.tv_sec == st.st_ctim.tv_sec && e.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

std::shared_ptr<const ParsedDictionary> Missing() {
  static const std::shared_ptr<const ParsedDictionary> missing =
      Problem(DictionaryProblem::kMissing, "missing", "");
  return missing;
}

std::shared_ptr<const ParsedDictionary> ReadAndParse(const std::string& path) {
  auto bytes = Platform().files->ReadAll(path, kMaxDictionary);
  if (!bytes.ok()) return Missing();
  return ParseDictionary(*bytes);
}

[[noreturn]] void DictionaryFatal(const std::string& base, const ParsedDictionary& d) {
  std::string text = IndexMessage(kMsgTable) + " " + base + " ";
  if (d.problem == DictionaryProblem::kMissing) {
    text += IndexMessage(kMsgMissing);
  } else {
    text += "da\xF1" "ada (" + d.reason + ")";
  }
  Platform().messages->Fatal(kApplicationTitle, text);
  std::abort();  // Fatal never returns
}

const ParsedDictionary& LoadUsable(Books& books, const std::string& base,
                                   std::shared_ptr<const ParsedDictionary>& hold) {
  hold = LoadDictionary(books, base);
  if (hold->problem != DictionaryProblem::kNone) DictionaryFatal(base, *hold);
  return *hold;
}

void CopyIndexDefinitions(const FileTable& from, FileTable& to) {
  to.IndexCount = from.IndexCount;
  to.KeySegments = from.KeySegments;
  to.SegmentField = from.SegmentField;
  to.SegmentStart = from.SegmentStart;
  to.SegmentLength = from.SegmentLength;
}

unsigned char LowerCp1252(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
  if (c == 0x8A || c == 0x8C || c == 0x8E) return static_cast<unsigned char>(c + 16);
  if (c == 0x9F) return 0xFF;
  return c;
}

unsigned char UpperCp1252(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 32);
  if (c == 0x9A || c == 0x9C || c == 0x9E) return static_cast<unsigned char>(c - 16);
  if (c == 0xFF) return 0x9F;
  return c;
}

}  // namespace

int DictNumber(std::string_view two) {
  int d1 = (two.size() > 0 ? static_cast<unsigned char>(two[0]) : ' ') - 48;
  int d2 = (two.size() > 1 ? static_cast<unsigned char>(two[1]) : ' ') - 48;
  if (d1 < 0) return d2 > 0 ? d2 : 0;
  if (d2 < 0) return d1;
  return d1 * 10 + d2;
}

int16_t FieldWidthOf(int type, int declared_size) {
  switch (type) {
    case 1:
      return 2;
    case 2:
    case 4:
    case 6:
      return 4;
    case 3:
    case 7:
      return 8;
    case 5:
      return 6;
    default:
      if (type >= 80 && type <= 85) return 8;
      return static_cast<int16_t>(declared_size);
  }
}

std::shared_ptr<const ParsedDictionary> ParseDictionary(std::string_view bytes) {
  std::string title(bytes.substr(std::min<size_t>(8, bytes.size()), 23));
  if (bytes.empty()) return Problem(DictionaryProblem::kMissing, "empty", title);
  int count = DictNumber(bytes.substr(0, 2));
  if (count < 1) return Problem(DictionaryProblem::kMissing, "no fields", title);
  if (count > kMaxFields) {
    return Problem(DictionaryProblem::kDamaged, "m\xE1s de 99 campos", title);
  }
  std::string_view fields = bytes.substr(0, std::min(bytes.size(), kFieldArea));
  if (fields.size() < kEntry * static_cast<size_t>(count + 1)) {
    return Problem(DictionaryProblem::kDamaged, "campos incompletos", title);
  }

  auto parsed = std::make_shared<ParsedDictionary>();
  parsed->title = title;
  FileTable& t = parsed->layout;
  t.FieldCount = static_cast<int16_t>(count);
  int pos = 0;
  for (int i = 1; i <= count; ++i) {
    std::string_view entry = fields.substr(kEntry * static_cast<size_t>(i), kEntry);
    int size = EntryNumber(entry, 4);
    int type = EntryNumber(entry, 6);
    int code = EntryNumber(entry, 31);
    int16_t width = FieldWidthOf(type, size);
    t.FieldType[i] = static_cast<int16_t>(type);
    t.FieldDeclaredSize[i] = static_cast<int16_t>(size);
    t.FieldWidth[i] = width;
    t.FieldOffset[i] = static_cast<int16_t>(std::min(pos, kMaxRecordLength + 1));
    t.FieldValue[i] = std::string(static_cast<size_t>(width), ' ');
    pos += width;
    if (code <= kMaxFieldCode) t.FieldByCode[code] = static_cast<int16_t>(i);
    parsed->FieldCode[i] = static_cast<int16_t>(code <= kMaxFieldCode ? code : -1);
    std::string_view name = entry.substr(8, 23);
    size_t first = name.find_first_not_of(' ');
    if (first != std::string_view::npos) {
      parsed->FieldName[i] = std::string(name.substr(first, name.find_last_not_of(' ') - first + 1));
    }
  }
  if (pos == 0) return Problem(DictionaryProblem::kDamaged, "registro de longitud 0", title);
  if (pos > kMaxRecordLength) {
    return Problem(DictionaryProblem::kDamaged, "registro de m\xE1s de 32766 bytes", title);
  }
  t.FieldOffset[count + 1] = static_cast<int16_t>(pos + 1);
  t.RecordLength = pos;
  ParseSegments(bytes, count, t);
  t.EmptyImage = EmptyRecordImage(t);
  return parsed;
}

std::string DictionaryPath(const std::string& base) {
  const std::string& dir = Process().CurrentDirectory;
  std::string name = base + ".QVa";
  auto found = FindFileNoCase(dir, name);
  return dir + (found ? *found : name);
}

std::shared_ptr<const ParsedDictionary> LoadDictionary(const Books& books,
                                                       const std::string& base) {
  // Inside a write transaction over the real files the cache is kept as outside it: the
  // dictionaries are not written through the capture, and one not found on disk is
  // looked up through the capture, uncached.
  if (FilesUnderCapture(books) != PosixFileSystem())
    return ReadAndParse(DictionaryPath(base));
  const bool captured = Platform().files != PosixFileSystem();

  // Keyed by directory and base name, so a hit costs one stat and no directory search.
  // The key's storage is kept from one call to the next (nothing here calls back in).
  static std::string key;
  key.assign(Process().CurrentDirectory);
  key += '\0';
  key += base;
  const uint64_t period = CurrentReusePeriod();
  struct stat st;
  auto it = Cache().find(key);
  if (it != Cache().end()) {
    CacheEntry& e = it->second;
    if (period != 0 && e.checked_in == period) return e.parsed;
    if (period != 0 && polled_period == period && e.watch != 0 &&
        WatchGeneration(Process().CurrentDirectory) == e.watch) {
      e.checked_in = period;
      return e.parsed;
    }
    if (::stat(OsPath(e.path).c_str(), &st) == 0 && SameFile(e, st)) {
      e.checked_in = period;
      return e.parsed;
    }
  }
  // The watch is in place before the file is looked at, so a change after this moves it.
  const uint64_t watch = WatchGeneration(Process().CurrentDirectory);
  std::string path = DictionaryPath(base);
  if (::stat(OsPath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Cache().erase(key);
    return captured ? ReadAndParse(path) : Missing();
  }
  // The file is read after the stat: if it changes in between, the next stat differs
  // from the one kept and the dictionary is read again.
  auto parsed = ReadAndParse(path);
  Cache()[key] = CacheEntry{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim,
                            st.st_ctim, TimesSettled(st), parsed, period, watch};
  return parsed;
}

void PollDictionaryWatches() {
  if (reuse_depth == 0) return;
  // A watched span polled at its start, which was this call's start.
  if (!InWatchedSpan()) PollChangeWatches();
  polled_period = reuse_period;
}

void ClearDictionaryCache() { Cache().clear(); }

DictionaryReuseScope::DictionaryReuseScope() {
  if (reuse_depth++ == 0) ++reuse_period;
}

DictionaryReuseScope::~DictionaryReuseScope() { --reuse_depth; }

namespace {

// Sets every field text of `to` to the one of `from` (blanks of each width). Every frame
// applies the layouts again: texts already equal (the blanks of a row not used since) are
// left as they are, the others take their storage again.
void BlankRow(const FileTable& from, FileTable& to) {
  for (size_t i = 0; i < to.FieldValue.size(); ++i) {
    if (to.FieldValue[i] != from.FieldValue[i]) to.FieldValue[i].assign(from.FieldValue[i]);
  }
}

}  // namespace

void ApplyLayout(const FileTable& from, FileTable& to) {
  to.LayoutSource.reset();
  to.FieldCount = from.FieldCount;
  to.RecordLength = from.RecordLength;
  BlankRow(from, to);
  to.FieldType = from.FieldType;
  to.FieldDeclaredSize = from.FieldDeclaredSize;
  to.FieldWidth = from.FieldWidth;
  to.FieldOffset = from.FieldOffset;
  to.FieldByCode = from.FieldByCode;
  CopyIndexDefinitions(from, to);
  AssignEmptyImage(from, &to.EmptyImage);
}

void LoadFieldTables(Books& books, int n, const std::string& base) {
  std::shared_ptr<const ParsedDictionary> hold;
  const FileTable& layout = LoadUsable(books, base, hold).layout;
  FileTable& to = books.Files.at(static_cast<size_t>(n));
  // The same parsed dictionary as last time: only the row goes back to blanks.
  if (to.LayoutSource == hold) {
    BlankRow(layout, to);
    return;
  }
  ApplyLayout(layout, to);
  to.LayoutSource = hold;
}

void LoadIndexDefinitions(Books& books, int n, const std::string& base) {
  std::shared_ptr<const ParsedDictionary> hold;
  CopyIndexDefinitions(LoadUsable(books, base, hold).layout,
                       books.Files.at(static_cast<size_t>(n)));
}

IndexSizes IndexCreationSizes(const FileTable& t) {
  IndexSizes sizes;
  sizes.count = t.IndexCount;
  for (int x = 1; x <= t.IndexCount && x <= kMaxIndexes; ++x) {
    int length = 0;
    for (int s = 1; s <= t.KeySegments[x] && s <= kMaxSegments; ++s) {
      length += t.SegmentLength[x][s];
    }
    sizes.length = std::max(sizes.length, length);
  }
  return sizes;
}

IndexSizes IndexCreationSizes(Books& books, int n) {
  return IndexCreationSizes(books.Files.at(static_cast<size_t>(n)));
}

std::string FileTitle(Books& books, int n) {
  if (n < 0 || n >= kCatalogueSize) return "";
  const std::string& base = FileTableOf(books, n).FileBaseName;
  if (base.empty()) return "";
  auto parsed = LoadDictionary(books, base);
  std::string_view title = parsed->title;
  size_t first = title.find_first_not_of(' ');
  if (first == std::string_view::npos) return "";
  size_t last = title.find_last_not_of(' ');
  return ProperCase(title.substr(first, last - first + 1));
}

std::string ProperCase(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    bool word_start = i == 0 || out[i - 1] == ' ';
    out[i] = static_cast<char>(word_start ? UpperCp1252(c) : LowerCp1252(c));
  }
  return out;
}

}  // namespace qv
