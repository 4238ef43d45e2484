/*
 * Moves records between the data files and their rows of field texts. A record is found by its
 * number and fixed length, its bytes are decoded by field type into FieldValue, and writing
 * encodes them back. Reads start from an image of an empty record, so bytes beyond the end of the
 * file come out as empty fields and not as an error. The Image functions and ReadField work on raw
 * bytes and leave the current row alone, while ReadRecord, ReadKeyFields and WriteField change it.
 * File access goes through shared retry steps, which wait while a failure may pass and raise it
 * otherwise.
 */
#include "index/records.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "automation/number_text.h"
#include "transaction/file_wait.h"
#include "index/schema.h"
#include "platform/platform.h"
#include "state/process_state.h"

namespace qv {

namespace {

// One rule for reading, writing, locking and unlocking, so they all wait alike.
constexpr WaitRule kRecordWaitRule{500, std::chrono::milliseconds(1),
                                    std::chrono::milliseconds(100)};

// The unsigned integer of the same size as T.
template <typename T>
using Bits = std::conditional_t<sizeof(T) == 2, uint16_t,
                                std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;

// Puts the number together from its lowest byte up, so neither the machine's byte order nor the
// alignment of p matters. The bytes 2C 01 read as int16_t give 300. The caller must make sure that
// sizeof(T) bytes are there.
template <typename T>
T LoadLittle(const char* p) {
  Bits<T> u = 0;
  for (size_t k = 0; k < sizeof(T); ++k) {
    u = static_cast<Bits<T>>(u | static_cast<Bits<T>>(static_cast<unsigned char>(p[k])) << (8 * k));
  }
  return std::bit_cast<T>(u);
}

// The reverse of LoadLittle: 300 as int16_t is stored as 2C 01.
template <typename T>
void StoreLittle(T value, char* p) {
  auto u = std::bit_cast<Bits<T>>(value);
  for (size_t k = 0; k < sizeof(T); ++k) p[k] = static_cast<char>((u >> (8 * k)) & 0xFF);
}

// The types stored as a four-byte float; those of the next function are stored as an eight-byte
// double.
bool IsSingleType(int type) { return type == 2 || type == 6; }
bool IsDoubleType(int type) { return type == 3 || type == 7 || (type >= 80 && type <= 85); }

// The open table of file n, or null when n names no open data file.
FileTable* OpenTable(Books& books, int n) {
  // A table without a positive record length counts as not open, which keeps the offset arithmetic
  // and the remainder in CompletePartialRecord meaningful.
  if (n < 1 || n >= kCatalogueSize) return nullptr;
  FileTable& t = FileTableOf(books, n);
  if (!t.data || t.RecordLength <= 0) return nullptr;
  return &t;
}

bool ValidField(const FileTable& t, int i) { return i >= 1 && i <= t.FieldCount; }

// Record 3 of a file with length 100 starts at byte 200. Needs r >= 1, since a smaller number
// would wrap to a huge offset. Both factors are widened first, so the product does not overflow 32
// bits.
uint64_t RecordStart(const FileTable& t, int32_t r) {
  return static_cast<uint64_t>(r - 1) * static_cast<uint64_t>(t.RecordLength);
}

// Reads `image.size()` bytes at offset under the retry rule; bytes past the end of the
// file keep what `image` held. The bytes land in a scratch buffer first, so a failed
// or short read never leaves partial bytes over the image's own.
void ReadInto(File& file, uint64_t offset, std::string& image) {
  // Kept between calls and only ever grown, so it may be longer than the image and hold bytes of
  // earlier reads; only the first n bytes are used.
  static thread_local std::string got;
  if (got.size() < image.size()) got.resize(image.size());
  size_t n = 0;
  // The first try outside the retry loop: a read that succeeds at once (nearly every
  // one) costs no step object.
  auto first = file.ReadAt(offset, got.data(), image.size());
  if (first.ok()) {
    n = std::min(*first, image.size());
  } else if (WaitCannotCure(first.status())) {
    RaiseFileAccess(first.status());
  } else {
    // The 1 counts the try already made above, so a read gets no more tries than other steps.
    RetryFileStepAfter(1, [&] {
      auto read = file.ReadAt(offset, got.data(), image.size());
      if (!read.ok()) return read.status();
      n = std::min(*read, image.size());
      return Status::Ok();
    });
  }
  // Only what was read replaces the image: if 60 bytes of a 100-byte record exist, the last 40
  // stay those of the empty record.
  std::memcpy(image.data(), got.data(), n);
}

constexpr int kPartialRecordSettleMs = 20;

// A write that starts past the end of a file ending in a partial record would leave the
// rest of that record as zero bytes, which reads as NULs in its text fields instead of
// the blanks it read as until then. So the partial record is completed first with the
// tail of the empty record image: it keeps reading exactly as it did.
//
// Another process of ours may be writing that very record at this moment: a write that
// extends a file can be seen half done (the size grows page by page). Such a write ends
// within microseconds while a cut file stays cut, so the record is completed only when
// the file still ends in it, at the same size, a moment later; otherwise the blanks could
// land over the other writer's bytes.
void CompletePartialRecord(FileTable& t, uint64_t offset) {
  const auto length = static_cast<uint64_t>(t.RecordLength);
  if (length == 0) return;
  auto file_size = [&t] {
    uint64_t size = 0;
    RetryFileStep([&] {
      auto got = t.data->Size();
      if (!got.ok()) return got.status();
      size = *got;
      return Status::Ok();
    });
    return size;
  };
  const uint64_t size = file_size();
  const uint64_t part = size % length;
  // With length 100 and size 250, a write at 300 first needs bytes 50 to 99 of the empty image at
  // 250. A write at 200 or 250 starts inside or right at the end of the file and leaves no gap.
  if (part == 0 || offset <= size) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(kPartialRecordSettleMs));
  if (file_size() != size) return;
  const std::string tail = EmptyRecordImage(t).substr(static_cast<size_t>(part));
  RetryFileStep([&] { return t.data->WriteAt(size, tail.data(), tail.size()); });
}

void WriteBytes(FileTable& t, uint64_t offset, std::string_view bytes) {
  CompletePartialRecord(t, offset);
  RetryFileStep([&] { return t.data->WriteAt(offset, bytes.data(), bytes.size()); });
  // Reached only once the write step has returned, so it marks a write that went through.
  t.written = true;
}

void ReportNotOpen(int n, const char* what) {
  Platform().messages->Show(kApplicationTitle,
                            std::string(what) + ": archivo " + std::to_string(n) + " no abierto",
                            MessageLevel::kExclamation);
}

// Shared by LockFields and UnlockFields, so both work out the same byte range from the same
// arguments. An empty range is skipped and no request is made.
void SetLock(Books& books, int n, int32_t r, int first, int last, bool lock) {
  FileTable* t = OpenTable(books, n);
  if (!t || r < 1) return;
  ByteRange range = LockRange(*t, r, first, last);
  if (range.length == 0) return;
  if (lock) {
    RetryFileStep([&] { return t->data->Lock(range.offset, range.length); });
    return;
  }
  // A failed unlock is shown and work goes on, unlike a failed lock, which RetryFileStep raises.
  Status s = RetryReleaseStep([&] { return t->data->Unlock(range.offset, range.length); });
  if (!s.ok()) {
    Platform().messages->Show(kApplicationTitle, FileInUseText(s), MessageLevel::kExclamation);
  }
}

}  // namespace

bool IsNumericType(int type) {
  return type == 1 || type == 4 || IsSingleType(type) || IsDoubleType(type);
}

// "ABCDE" at width 3 gives "ABC", and "AB" at width 4 gives "AB" with two blanks after it.
std::string FitText(std::string_view text, size_t width) {
  std::string out(text.substr(0, std::min(text.size(), width)));
  out.resize(width, ' ');
  return out;
}

std::string DecodeField(int type, std::string_view bytes) {
  std::string out;
  DecodeFieldInto(type, bytes, out);
  return out;
}

// Writes into `out` so that its storage can be reused. Bytes too few for a numeric type are copied
// as they are, as for a text field.
void DecodeFieldInto(int type, std::string_view bytes, std::string& out) {
  if ((type == 1 && bytes.size() >= 2) || (type == 4 && bytes.size() >= 4)) {
    // Enough for the longest value, "-2147483648", which takes 11 characters.
    char buf[16];
    const int32_t v = type == 1 ? LoadLittle<int16_t>(bytes.data()) : LoadLittle<int32_t>(bytes.data());
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.assign(buf, static_cast<size_t>(res.ptr - buf));
  } else if (IsSingleType(type) && bytes.size() >= 4) {
    out = NumberText(LoadLittle<float>(bytes.data()), kSingleDigits);
  } else if (IsDoubleType(type) && bytes.size() >= 8) {
    out = NumberText(LoadLittle<double>(bytes.data()), kDoubleDigits);
  } else {
    out.assign(bytes);
  }
}

// Gives exactly `width` bytes. A numeric field wider than its number keeps zero bytes after it;
// one too narrow for its number is stored as text instead.
std::string EncodeField(int type, std::string_view text, size_t width) {
  std::string out(width, '\0');
  if (type == 1 && width >= 2) {
    StoreLittle(RoundToInt16(ParseNumberText(text)), out.data());
  } else if (type == 4 && width >= 4) {
    StoreLittle(RoundToInt32(ParseNumberText(text)), out.data());
  } else if (IsSingleType(type) && width >= 4) {
    StoreLittle(ToSingle(ParseNumberText(text)), out.data());
  } else if (IsDoubleType(type) && width >= 8) {
    StoreLittle(ParseNumberText(text), out.data());
  } else {
    out = FitText(text, width);
  }
  return out;
}

std::string EmptyRecordImage(const FileTable& t) {
  // The prepared image is used only when its size matches the record length; otherwise it is built
  // afresh.
  if (!t.EmptyImage.empty() && t.EmptyImage.size() == static_cast<size_t>(std::max(0, t.RecordLength))) {
    return t.EmptyImage;
  }
  // Blanks everywhere, then zero bytes over the numeric fields, so that an empty record decodes to
  // blank texts and zeros.
  std::string image(static_cast<size_t>(std::max(0, t.RecordLength)), ' ');
  for (int i = 1; i <= t.FieldCount; ++i) {
    if (IsNumericType(t.FieldType[i])) {
      std::fill_n(image.begin() + t.FieldOffset[i], t.FieldWidth[i], '\0');
    }
  }
  return image;
}

// Same image as EmptyRecordImage, but assigned into the caller's string, which saves an allocation
// when that string is used again and again.
void AssignEmptyImage(const FileTable& t, std::string* image) {
  if (t.EmptyImage.size() == static_cast<size_t>(std::max(0, t.RecordLength))) {
    image->assign(t.EmptyImage);
  } else {
    *image = EmptyRecordImage(t);
  }
}

// Decodes fields 1 to `last`; later fields keep the texts they had. The image must reach the start
// of every field decoded, because substr throws when the offset lies past its end.
void DecodeFields(FileTable& t, std::string_view image, int last) {
  // Into the row's own strings: a text field reuses the storage its last value had.
  for (int i = 1; i <= last && i <= t.FieldCount; ++i) {
    DecodeFieldInto(t.FieldType[i],
                    image.substr(static_cast<size_t>(t.FieldOffset[i]),
                                 static_cast<size_t>(t.FieldWidth[i])),
                    t.FieldValue[i]);
  }
}

// Joins the fields in order without looking at FieldOffset, so the bytes land in the right places
// only while each field starts where the one before it ends.
std::string EncodeRecord(const FileTable& t) {
  std::string image;
  image.reserve(static_cast<size_t>(std::max(0, t.RecordLength)));
  for (int i = 1; i <= t.FieldCount; ++i) {
    image += EncodeField(t.FieldType[i], t.FieldValue[i], static_cast<size_t>(t.FieldWidth[i]));
  }
  return image;
}

void RetryFileStep(const std::function<Status()>& step) { RetryFileStepAfter(0, step); }

// `failures` is the number of tries the caller has already made. The step runs again from its
// beginning after a failure, so it must be one that can be repeated.
void RetryFileStepAfter(int failures, const std::function<Status()>& step) {
  FileWait wait(kRecordWaitRule, failures);
  for (;;) {
    Status s = step();
    if (s.ok()) return;
    // Asked before waiting, so that an error which time cannot mend is raised at once.
    if (WaitCannotCure(s)) RaiseFileAccess(s);
    if (!wait.Again()) RaiseFileInUse(s);
  }
}

// For giving something back: the last status is returned instead of raised, and the caller decides
// what to do with it.
Status RetryReleaseStep(const std::function<Status()>& step) {
  FileWait wait(kRecordWaitRule);
  for (;;) {
    Status s = step();
    if (s.ok() || WaitCannotCure(s) || !wait.Again()) return s;
  }
}

// With no open file or r below 1 the row keeps its old texts. A record past the end of the file
// fills it with empty fields.
void ReadRecord(Books& books, int n, int32_t r) {
  FileTable* t = OpenTable(books, n);
  if (!t || r < 1) return;
  static thread_local std::string image;
  AssignEmptyImage(*t, &image);
  ReadInto(*t->data, RecordStart(*t, r), image);
  DecodeFields(*t, image, t->FieldCount);
}

void WriteRecord(Books& books, int n, int32_t r) {
  FileTable* t = OpenTable(books, n);
  if (!t) {
    ReportNotOpen(n, "WriteRecord");
    return;
  }
  if (r < 1) return;
  WriteBytes(*t, RecordStart(*t, r), EncodeRecord(*t));
}

void WriteRecordImage(Books& books, int n, int32_t r, std::string_view image) {
  FileTable* t = OpenTable(books, n);
  if (!t) {
    ReportNotOpen(n, "WriteRecord");
    return;
  }
  if (r < 1) return;
  // An image longer than the record is cut, so it cannot run into the next record; a shorter one
  // writes just its own bytes.
  WriteBytes(*t, RecordStart(*t, r), image.substr(0, static_cast<size_t>(t->RecordLength)));
}

// Writes the bytes of one field and no others, so changes made meanwhile to other fields of the
// record survive. The row's text is updated as well: fitted to the width for a text field, kept as
// given for a numeric one.
void WriteField(Books& books, int n, int32_t r, int i, std::string_view text) {
  FileTable* t = OpenTable(books, n);
  if (!t) {
    ReportNotOpen(n, "WriteField");
    return;
  }
  if (r < 1 || !ValidField(*t, i)) return;
  auto width = static_cast<size_t>(t->FieldWidth[i]);
  int type = t->FieldType[i];
  t->FieldValue[i] = IsNumericType(type) ? std::string(text) : FitText(text, width);
  WriteBytes(*t, RecordStart(*t, r) + static_cast<uint64_t>(t->FieldOffset[i]),
             EncodeField(type, t->FieldValue[i], width));
}

// first = 0 means the whole record, and last = 0 means the field `first` alone. Arguments that
// name no field give an empty range.
ByteRange LockRange(const FileTable& t, int32_t r, int first, int last) {
  if (t.FieldCount < 1 || r < 1) return {};
  if (first == 0) {
    first = 1;
    last = t.FieldCount;
  } else if (last == 0) {
    last = first;
  }
  if (first < 1 || first > t.FieldCount || last < first) return {};
  last = std::min<int>(last, t.FieldCount);
  uint64_t start = RecordStart(t, r);
  uint64_t from = start + static_cast<uint64_t>(t.FieldOffset[first]);
  // Relies on FieldOffset having an entry after the last field, equal to the end of the record.
  // With offsets 0, 10, 30 and length 100, field 2 of record 2 covers bytes 110 to 129: from 110,
  // length 20.
  uint64_t to = start + static_cast<uint64_t>(t.FieldOffset[last + 1]);
  return {from, to - from};
}

void LockFields(Books& books, int n, int32_t r, int first, int last) {
  SetLock(books, n, r, first, last, true);
}

void UnlockFields(Books& books, int n, int32_t r, int first, int last) {
  SetLock(books, n, r, first, last, false);
}

void ReadKeyFields(Books& books, int n, int32_t r) {
  FileTable* t = OpenTable(books, n);
  if (!t || r < 1) return;
  int last = std::min<int>(3, t->FieldCount);
  std::string image = EmptyRecordImage(*t);
  // Cut after the third field, or the last one if there are fewer, so the read fetches no more
  // than is decoded.
  image.resize(static_cast<size_t>(t->FieldOffset[last] + t->FieldWidth[last]));
  ReadInto(*t->data, RecordStart(*t, r), image);
  DecodeFields(*t, image, last);
}

// Reads the whole record into `image` but decodes only the first three fields into the row; a
// caller takes the others from the image. The image is empty when nothing could be read.
void ReadKeyFields(Books& books, int n, int32_t r, std::string* image) {
  FileTable* t = OpenTable(books, n);
  if (!t || r < 1) {
    image->clear();
    return;
  }
  *image = EmptyRecordImage(*t);
  ReadInto(*t->data, RecordStart(*t, r), *image);
  DecodeFields(*t, *image, std::min<int>(3, t->FieldCount));
}

void DecodeRecordImage(Books& books, int n, std::string_view image) {
  FileTable* t = OpenTable(books, n);
  // An image shorter than a record is refused, and the row stays as it was.
  if (!t || image.size() < static_cast<size_t>(t->RecordLength)) return;
  DecodeFields(*t, image, t->FieldCount);
}

std::string ReadRecordImage(Books& books, int n, int32_t r) {
  std::string image;
  ReadRecordImage(books, n, r, &image);
  return image;
}

void ReadRecordImage(Books& books, int n, int32_t r, std::string* image) {
  image->clear();
  if (n < 1 || n >= kCatalogueSize) return;
  // Filled before asking whether the file is open, so a closed file or r below 1 gives the empty
  // record.
  AssignEmptyImage(FileTableOf(books, n), image);
  FileTable* t = OpenTable(books, n);
  if (t && r >= 1) ReadInto(*t->data, RecordStart(*t, r), *image);
}

// Text fields are compared with their filling blanks, so "AB" does not match a field of width 4
// that holds "AB" and two blanks. Numeric fields are compared by their decoded text.
bool ImageFieldIs(const FileTable& t, std::string_view image, int i, std::string_view text) {
  if (!ValidField(t, i)) return text.empty();
  if (IsNumericType(t.FieldType[i])) return ImageField(t, image, i) == text;
  return ImageBytes(t, image, i) == text;
}

// The order is that of texts, also for numeric fields: "10" is below "9".
bool ImageFieldBelow(const FileTable& t, std::string_view image, int i, std::string_view bound) {
  if (!ValidField(t, i)) return std::string_view() < bound;
  if (IsNumericType(t.FieldType[i])) return ImageField(t, image, i) < bound;
  return ImageBytes(t, image, i) < bound;
}

std::string_view ImageBytes(const FileTable& t, std::string_view image, int i) {
  if (!ValidField(t, i)) return {};
  // The offset is held to the image's size because substr throws beyond it; a short image gives an
  // empty or shortened view. The view points into the image and lasts no longer than it.
  return image.substr(std::min(image.size(), static_cast<size_t>(t.FieldOffset[i])),
                      static_cast<size_t>(t.FieldWidth[i]));
}

std::string ImageField(const FileTable& t, std::string_view image, int i) {
  if (!ValidField(t, i)) return "";
  return DecodeField(t.FieldType[i], ImageBytes(t, image, i));
}

// A double is taken straight from its stored bytes, with no detour through text; other types are
// decoded and parsed.
double ImageDouble(const FileTable& t, std::string_view image, int i) {
  if (!ValidField(t, i)) return 0;
  if (!IsDoubleType(t.FieldType[i])) return ParseNumberText(ImageField(t, image, i));
  const std::string_view bytes = ImageBytes(t, image, i);
  return bytes.size() >= 8 ? LoadLittle<double>(bytes.data()) : 0;
}

// The view points into `image` for a text field and into `scratch` for a numeric one, so it holds
// only until either is changed or reused.
std::string_view ImageText(const FileTable& t, std::string_view image, int i, std::string* scratch) {
  if (!ValidField(t, i)) return {};
  if (!IsNumericType(t.FieldType[i])) return ImageBytes(t, image, i);
  DecodeFieldInto(t.FieldType[i], ImageBytes(t, image, i), *scratch);
  return *scratch;
}

double ImageNumber(const FileTable& t, std::string_view image, int i) {
  if (!ValidField(t, i)) return 0;
  const std::string_view bytes = ImageBytes(t, image, i);
  if (IsDoubleType(t.FieldType[i]) && bytes.size() >= 8) {
    // Goes through NumberTextValue at kDoubleDigits, where ImageDouble returns the stored value
    // unchanged; the two are not interchangeable.
    return NumberTextValue(LoadLittle<double>(bytes.data()), kDoubleDigits);
  }
  if (!IsNumericType(t.FieldType[i])) return ParseNumberText(bytes);
  return ParseNumberText(DecodeField(t.FieldType[i], bytes));
}

std::string ReadField(Books& books, int n, int32_t r, int i) {
  if (n < 1 || n >= kCatalogueSize) return "";
  const FileTable& table = FileTableOf(books, n);
  if (!ValidField(table, i)) return "";
  // The field's part of the empty record stands in when the file is closed or ends before the
  // field.
  std::string image = EmptyRecordImage(table).substr(static_cast<size_t>(table.FieldOffset[i]),
                                                     static_cast<size_t>(table.FieldWidth[i]));
  FileTable* t = OpenTable(books, n);
  if (t && r >= 1) {
    ReadInto(*t->data, RecordStart(*t, r) + static_cast<uint64_t>(t->FieldOffset[i]), image);
  }
  return DecodeField(table.FieldType[i], image);
}

double ReadDoubleField(Books& books, int n, int32_t r, int i) {
  if (n < 1 || n >= kCatalogueSize) return 0;
  const FileTable& table = FileTableOf(books, n);
  if (!ValidField(table, i)) return 0;
  if (!IsDoubleType(table.FieldType[i])) return ParseNumberText(ReadField(books, n, r, i));
  FileTable* t = OpenTable(books, n);
  if (!t || r < 1) return 0;
  // Zero bytes decode to 0, the answer for a field that lies past the end of the file.
  std::string image(8, '\0');
  ReadInto(*t->data, RecordStart(*t, r) + static_cast<uint64_t>(t->FieldOffset[i]), image);
  return LoadLittle<double>(image.data());
}

}  // namespace qv
