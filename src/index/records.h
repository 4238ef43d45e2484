// Records and fields: the fixed-length records of the data files, decoded into and
// encoded from the row of field texts of each catalogue file (FileTable::FieldValue).
//
// A data file is a sequence of records of RecordLength bytes without any header; record
// r (1 = first) starts at byte (r-1)*RecordLength. Field i occupies FieldWidth[i] bytes
// at FieldOffset[i] of the record.
//
// Storage types (numbers little-endian; texts Windows-1252 bytes, one byte per character):
//
//   type          width     stored as               text form in FieldValue
//   1             2         signed 16-bit integer   decimal integer, "-" for negatives
//   4             4         signed 32-bit integer   decimal integer
//   2, 6          4         IEEE single             NumberText, 7 significant digits
//   3, 7, 80..85  8         IEEE double             NumberText, 15 significant digits
//   5             6         characters (a date)     the characters as stored
//   any other     declared  characters              the characters as stored
//
// Writing parses the text of a numeric field with ParseNumberText (blanks skipped, "."
// decimal point, exponent "E" or "D", no number gives 0); integers take the nearest
// value, ties to even, clamped to the type's range. Text fields are written as their
// text cut or padded with blanks to the field's width, so a write never reaches another
// field's bytes, whatever the row holds.
//
// Reading past the end of the file (the file's length is not a multiple of the record
// length, or the record lies beyond the end) reads the bytes that are there; the rest of
// the record reads as an empty record: blanks in text fields, zero in numeric ones.
//
// Writing never leaves a partial record behind a gap: a write that starts past the end
// of a file whose length is not a multiple of the record length first completes the last
// (partial) record with the tail of the empty record image, so that record keeps reading
// as it did (blanks, not NUL bytes, in its text fields), as `reindex` completes it.
//
// Retry rule. Every file step of these operations (a read, a write, a lock, an unlock)
// is tried until it succeeds, within the wait bound (transaction/file_wait.h): a failure is
// retried at once; from the 501st failure of one call on, each failure first waits before
// the next try, 1 ms doubling up to 100 ms, so a lock held for long never burns a core.
// Once the bound has passed since the first failure, the call gives up: one log line
// "Archivo en uso por otro proceso: <the last failure>" (exclamation) and automation
// error 70 raised, the step not tried again. An unlock that keeps failing is not
// raised (it may run on a way out; the lock ends with the file's closing at the frame's
// end): its one line is logged and the call returns.
//
// Locks. LockFields/UnlockFields take and release an exclusive byte-range lock (an
// open-file-description lock, seen by every other descriptor and process) over the
// bytes of record r from the first byte of field `first` up to FieldOffset[last+1]:
// through the last byte of field `last`, and one byte further when `last` is the last
// field (FieldOffset[count+1] is RecordLength + 1). Each lock is released by the unlock
// with the same arguments.
//
// Operations on a file number outside 1..10, a field outside 1..FieldCount, a record
// number below 1 or a file that is not open read nothing and write nothing (a write to a
// file that is not open is logged).
//
// Thread-safety: the server's one thread; the field tables are process-wide.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "state/field_tables.h"
#include "platform/status.h"
#include "state/books.h"

namespace qv {

// Whether a storage type holds a number (1, 2, 3, 4, 6, 7, 80..85).
bool IsNumericType(int type);

// `text` cut or padded with blanks on the right to `width` bytes.
std::string FitText(std::string_view text, size_t width);

// Text form of a stored field (bytes holds exactly the field's width).
std::string DecodeField(int type, std::string_view bytes);
// The same into out, reusing its storage.
void DecodeFieldInto(int type, std::string_view bytes, std::string& out);
// Stored bytes of a field text (`width` bytes).
std::string EncodeField(int type, std::string_view text, size_t width);

// Record image of an empty record: blanks in text fields, zero bytes in numeric ones.
std::string EmptyRecordImage(const FileTable& t);
// The same into *image, reusing its storage (a copy of t.EmptyImage when it is made).
void AssignEmptyImage(const FileTable& t, std::string* image);
// Decodes fields 1..last of a record image (at least FieldOffset[last] + FieldWidth[last]
// bytes) into t.FieldValue.
void DecodeFields(FileTable& t, std::string_view image, int last);
// Encodes the whole row of t (RecordLength bytes).
std::string EncodeRecord(const FileTable& t);

// Runs `step` under the retry rule above until it returns success; raises error 70 when
// the wait bound is spent.
void RetryFileStep(const std::function<Status()>& step);
// The same for a step that already failed `failures` times in this call.
void RetryFileStepAfter(int failures, const std::function<Status()>& step);
// The same for a release (an unlock): never raises; the last failure when the bound is
// spent, logging nothing.
Status RetryReleaseStep(const std::function<Status()>& step);

// Reads record r of file n into FieldValue(n, 1..FieldCount); r < 1 changes nothing.
void ReadRecord(Books& books, int n, int32_t r);
// Writes FieldValue(n, 1..FieldCount) as record r (r >= 1).
void WriteRecord(Books& books, int n, int32_t r);
// Writes a whole record image (RecordLength bytes; longer images are cut) as record r.
void WriteRecordImage(Books& books, int n, int32_t r, std::string_view image);
// Sets field i of the row to text (cut or padded to the field's width for text fields)
// and writes that field alone into record r.
void WriteField(Books& books, int n, int32_t r, int i, std::string_view text);

// first = 0: fields 1..FieldCount; last = 0: field `first` alone.
void LockFields(Books& books, int n, int32_t r, int first = 0, int last = 0);
void UnlockFields(Books& books, int n, int32_t r, int first = 0, int last = 0);
// The byte range [offset, offset+length) that LockFields(n, r, first, last) covers.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};
ByteRange LockRange(const FileTable& t, int32_t r, int first, int last);

// The stored bytes of record r of file n, RecordLength bytes read in one step: bytes
// past the end of the file read as the empty record's. The row is not changed. A file
// number outside 1..10 gives the empty text; a file that is not open or r < 1 gives the
// empty record image (as ReadField reads every field of it). The readers that look at a
// few fields of many records take the image once and decode from it (ImageField,
// ImageDouble), instead of one read per field.
std::string ReadRecordImage(Books& books, int n, int32_t r);
// The same into *image, whose storage is reused from one record to the next.
void ReadRecordImage(Books& books, int n, int32_t r, std::string* image);
// Whether field i of a record image holds exactly `text` as ImageField would give it:
// compared in place for a text field, decoded for a numeric one.
bool ImageFieldIs(const FileTable& t, std::string_view image, int i, std::string_view text);
// Whether the text form of field i is below `bound` (as ImageField(...) < bound).
bool ImageFieldBelow(const FileTable& t, std::string_view image, int i, std::string_view bound);
// Field i of a record image of file n as ReadField(n, r, i) gives it; the text form of
// field 0, and of a field outside 1..FieldCount, is empty.
std::string ImageField(const FileTable& t, std::string_view image, int i);
// The bytes of field i of the image, undecoded (empty outside 1..FieldCount).
std::string_view ImageBytes(const FileTable& t, std::string_view image, int i);
// The number held by field i of a record image, as ReadDoubleField(n, r, i) gives it.
double ImageDouble(const FileTable& t, std::string_view image, int i);
// Field i of a record image in its text form, as ImageField gives it: a text field's
// bytes in the image itself, a numeric field's text made in *scratch (the view lives as
// long as the image and *scratch are left alone).
std::string_view ImageText(const FileTable& t, std::string_view image, int i, std::string* scratch);
// The number the text form of field i holds, ParseNumberText(ImageField(t, image, i)),
// without making the text of a double field that holds whole cents.
double ImageNumber(const FileTable& t, std::string_view image, int i);

// Reads fields 1, 2 and 3 of record r (those that exist) into the row, leaving the
// others as they are; only their bytes are read.
void ReadKeyFields(Books& books, int n, int32_t r);
// The same from one read of the whole record, whose image is left in *image so that
// DecodeRecordImage can fill the rest of the row without reading the record again (a
// walk that tests the key fields of many records and lists a few). When nothing is
// read (file not open, r < 1) the row is not changed and *image is emptied.
void ReadKeyFields(Books& books, int n, int32_t r, std::string* image);
// Decodes a whole record image of file n into its row, as ReadRecord does after its
// read; an empty image changes nothing.
void DecodeRecordImage(Books& books, int n, std::string_view image);
// The text form of field i of record r, read alone; the row is not changed.
std::string ReadField(Books& books, int n, int32_t r, int i);
// The number held by field i of record r, read alone (the eight bytes of a double field).
double ReadDoubleField(Books& books, int n, int32_t r, int i);

}  // namespace qv
