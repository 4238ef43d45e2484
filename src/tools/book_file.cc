/*
 * Reads a company's data file as fixed-length records and turns their fields into UTF-8 text,
 * numbers and ISO dates. The constructor takes the layout from the dictionary and derives the
 * record count from the file size; both ways of reading records then fill one shared buffer. The
 * images they hand out are views into that buffer, and the field readers take such an image with a
 * code or index. Free functions at the end format dates and amounts without touching a file.
 */
#include "tools/book_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "index/company_files.h"
#include "index/dictionary.h"
#include "index/records.h"
#include "index/schema.h"
#include "platform/codepage.h"
#include "platform/platform.h"
#include "tools/check.h"
#include "state/process_state.h"

namespace qv {

namespace {

constexpr size_t kChunkBytes = 1 << 20;
// Records read at once when records are asked for by number.
constexpr int64_t kWindowRecords = 64;

std::string_view TrimBlanks(std::string_view s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

}  // namespace

// Each early return leaves file_ null and records_ at 0, so later reads yield no records;
// problem() tells a failure from a file that was never used.
BookFile::BookFile(std::string_view base) {
  auto dict = LoadDictionary(Process().Company, std::string(base));
  if (dict->problem != DictionaryProblem::kNone) {
    problem_ = "dictionary " + Cp1252ToUtf8(DictionaryPath(std::string(base))) +
               " cannot be read";
    return;
  }
  ApplyLayout(dict->layout, layout_);
  // A length of 0 marks an unusable layout; it is tested before each division by length_.
  length_ = layout_.RecordLength > 0 ? static_cast<size_t>(layout_.RecordLength) : 0;
  const std::string path = CompanyFilePath(Process().Company, base, ".QVd");
  if (!Platform().files->Exists(path)) return;  // never used: no records
  auto opened = Platform().files->Open(path, OpenMode::kReadOnly);
  if (!opened.ok()) {
    problem_ = Cp1252ToUtf8(path) + ": " + opened.status().ToString();
    return;
  }
  file_ = std::move(*opened);
  auto size = file_->Size();
  if (!size.ok()) {
    problem_ = Cp1252ToUtf8(path) + ": " + size.status().ToString();
    file_.reset();
    return;
  }
  // Whole division leaves out a partial last record: 1050 bytes at length 100 give 10 records. The
  // count is fixed here, so records appended later are not seen.
  if (length_ > 0) records_ = static_cast<int64_t>(*size / length_);
}

int BookFile::Field(int code) const {
  // Field indexes start at 1, which frees 0 to mean "no such field" for the callers.
  if (code < 0 || code > kMaxFieldCode) return 0;
  return layout_.FieldByCode[static_cast<size_t>(code)];
}

size_t BookFile::Width(int code) const {
  const int i = Field(code);
  return i > 0 ? static_cast<size_t>(layout_.FieldWidth[i]) : 0;
}

// Takes a 0-based first record and needs an open file and a nonzero length_. It overwrites chunk_,
// so views handed out earlier are no longer valid.
bool BookFile::ReadChunk(int64_t first, int64_t count) {
  chunk_.resize(static_cast<size_t>(count) * length_);
  size_t got = 0;
  Status status = Status::Ok();
  auto read = file_->ReadAt(static_cast<uint64_t>(first) * length_, chunk_.data(), chunk_.size());
  if (read.ok()) {
    got = *read;
  } else {
    status = read.status();
  }
  if (!status.ok()) {
    problem_ = Cp1252ToUtf8(file_->path()) + ": " + status.ToString();
    // The buffer has already been resized and may be partly overwritten; a count of 0 keeps Record
    // from serving it as the old window.
    chunk_count_ = 0;
    return false;
  }
  chunk_first_ = first;
  // A short read counts only its complete records.
  chunk_count_ = static_cast<int64_t>(got / length_);
  return true;
}

bool BookFile::ForEachLive(const std::function<bool(int64_t, std::string_view)>& visit) {
  if (!file_ || length_ == 0) return true;
  // Records of 512 bytes give 2048 per chunk; the minimum of 1 keeps the loop advancing when a
  // record is longer than a chunk.
  const int64_t per_chunk = std::max<int64_t>(1, static_cast<int64_t>(kChunkBytes / length_));
  for (int64_t first = 0; first < records_; first += per_chunk) {
    if (!ReadChunk(first, std::min(per_chunk, records_ - first))) return false;
    for (int64_t k = 0; k < chunk_count_; ++k) {
      // The view lasts only during the visit, so visit must copy what it keeps. It must not call
      // Record on this same object, which could refill the buffer being walked.
      std::string_view image(chunk_.data() + static_cast<size_t>(k) * length_, length_);
      if (IsAnnulledImage(image) || IsUnwrittenRecord(image)) continue;
      if (!visit(first + k + 1, image)) return true;
    }
  }
  return true;
}

std::string_view BookFile::Record(int64_t r) {
  if (!file_ || length_ == 0 || r < 1 || r > records_) return {};
  const int64_t at = r - 1;
  if (at < chunk_first_ || at >= chunk_first_ + chunk_count_) {
    // The record just after the window: a walk in record order, read in whole chunks.
    const bool next = at == chunk_first_ + chunk_count_ && chunk_count_ > 0;
    // Record 1 loads records 1 to 64; asking next for 65 continues the window and loads about 1
    // MiB, while a jump to 500 loads just 64 records again.
    const int64_t window =
        next ? std::max<int64_t>(kWindowRecords, static_cast<int64_t>(kChunkBytes / length_))
             : kWindowRecords;
    if (!ReadChunk(at, std::min(window, records_ - at))) return {};
    if (chunk_count_ == 0) return {};
  }
  // Valid until the next Record or ForEachLive call that has to read.
  return std::string_view(chunk_.data() + static_cast<size_t>(at - chunk_first_) * length_,
                          length_);
}

std::string BookFile::Text(std::string_view image, int code) const {
  return TextAt(image, Field(code));
}

std::string BookFile::TextAt(std::string_view image, int i) const {
  std::string out;
  TextAtInto(image, i, &out);
  return out;
}

void BookFile::TextInto(std::string_view image, int code, std::string* out) const {
  TextAtInto(image, Field(code), out);
}

void BookFile::TextAtInto(std::string_view image, int i, std::string* out) const {
  out->clear();
  if (i <= 0 || i > layout_.FieldCount) return;
  // Passed as storage for the field's text, so it must outlive the view that may point into it.
  std::string scratch;
  std::string_view text = ImageText(layout_, image, i, &scratch);
  // NULs are no text: an empty field of a record some writer filled with zero bytes.
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  text = TrimBlanks(text);
  // Plain ASCII is the same in both encodings, so it is copied straight into the storage out
  // already has.
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    out->assign(text);
  } else {
    *out = Cp1252ToUtf8(text);
  }
}

std::string_view BookFile::Raw(std::string_view image, int code) const {
  const int i = Field(code);
  return i > 0 ? ImageBytes(layout_, image, i) : std::string_view();
}

double BookFile::Number(std::string_view image, int code) const {
  const int i = Field(code);
  if (i <= 0) return 0;
  const double v = ImageNumber(layout_, image, i);
  // Stored bytes can form a NaN or an infinity; 0 is returned instead, so one bad field cannot
  // spoil a sum.
  return std::isfinite(v) ? v : 0;
}

std::string BookFile::IsoDate(std::string_view image, int code) const {
  return IsoOfFileDate(Raw(image, code));
}

void BookFile::IsoDateInto(std::string_view image, int code, std::string* out) const {
  IsoOfFileDateInto(Raw(image, code), out);
}

std::string IsoOfFileDate(std::string_view stored) {
  std::string out;
  IsoOfFileDateInto(stored, &out);
  return out;
}

bool IsoOfFileDateInto(std::string_view stored, std::string* out) {
  out->clear();
  // Indexes without a bounds check, so it may be called only once the size is known to be 6.
  auto digit = [&](size_t i) { return stored[i] >= '0' && stored[i] <= '9'; };
  if (stored.size() != 6) return false;
  for (size_t i = 1; i < 6; ++i) {
    if (!digit(i)) return false;
  }
  int year = stored[1] - '0';
  if (digit(0)) {
    year += 10 * (stored[0] - '0');
    // "24" becomes 2024 and "85" becomes 1985.
    year += year >= 80 ? 1900 : 2000;
  } else if (stored[0] >= 'A' && stored[0] <= 'P') {
    // The letter counts decades from 2000: "B5" is 2000 + 10 + 5 = 2015.
    year += 2000 + 10 * (stored[0] - 'A');
  } else {
    return false;
  }
  const int month = (stored[2] - '0') * 10 + (stored[3] - '0');
  const int day = (stored[4] - '0') * 10 + (stored[5] - '0');
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  // The extra day applies only to February of a leap year: 290200-style day 29 passes for 2000 but
  // not for 2100.
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  auto digit_of = [](int v) { return static_cast<char>('0' + v % 10); };
  const char iso[10] = {digit_of(year / 1000), digit_of(year / 100), digit_of(year / 10),
                        digit_of(year),        '-',       stored[2], stored[3], '-',
                        stored[4],             stored[5]};
  // The array has no terminating NUL, hence the explicit size.
  out->assign(iso, sizeof iso);
  return true;
}

std::string DecimalText(double value, int places) {
  std::string out;
  DecimalTextInto(value, places, &out);
  return out;
}

void DecimalTextInto(double value, int places, std::string* out) {
  out->clear();
  if (!std::isfinite(value)) {
    out->push_back('0');
    return;
  }
  // Keeps the index inside kScale, whose last entry is for 9 places.
  places = std::clamp(places, 0, 9);
  static constexpr double kScale[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  const double scaled = std::round(value * kScale[places]);
  // Below this limit, which lies under 2 to the 53rd, a double holds each whole number exactly and
  // the cast to int64_t cannot overflow.
  if (std::fabs(scaled) >= 9e15) {
    // Beyond exact whole numbers: printf's rounding of the value itself.
    char text[400];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    out->assign(text);
    return;
  }
  // The cast also drops a negative zero: -0.004 with 2 places rounds to -0, becomes 0 and prints
  // as "0.00".
  auto units = static_cast<int64_t>(scaled);
  if (units < 0) {
    out->push_back('-');
    units = -units;
  }
  char digits[32];
  int n = 0;
  // Digits come out last first, and the loop goes on until there is one before the point: 0.05
  // with 2 places is 5 units, collected as 5, 0, 0 and written back as "0.05".
  do {
    digits[n++] = static_cast<char>('0' + units % 10);
    units /= 10;
  } while (units > 0 || n <= places);
  for (int k = n - 1; k >= 0; --k) {
    out->push_back(digits[k]);
    if (k == places && places > 0) out->push_back('.');
  }
}

}  // namespace qv
