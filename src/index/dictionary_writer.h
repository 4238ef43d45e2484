// Dictionary writer: turns a file description (title, fields, index segments) into the
// bytes of a ".QVa" dictionary, and writes them to disk.
//
// File format. A sequence of 33-byte entries; entry k starts at byte 33*k. Every byte
// not listed below is a blank (0x20). The file ends right after the last entry.
//
//   entry 0 (header)       bytes 0-1   number of field entries (count)
//                          bytes 8-30  title, 23 characters, blank padded
//   entries 1..count       bytes 4-5   declared size
//   (one per field)        bytes 6-7   storage type (DictFieldType)
//                          bytes 8-30  field name, 23 characters, blank padded; this is the
//                                      column name the table engine knows the field by
//                          bytes 31-32 field code, 0..40 (0 = no code, or an element of the
//                                      array column opened by the last coded field)
//   entries count+1..      bytes 0-1   "I" and chr(48 + index): "I1".."I9", "I:" for 10
//   (one per index         bytes 2-3   field number of the segment (1-based)
//    segment, in order)    bytes 4-5   first character of the segment in the field, 1 = first
//                          bytes 6-7   length of the segment in characters
//                          bytes 31-32 field code of the segment's field
//
// Two-character numbers. Readers decode them as d1*10 + d2 with d1 = byte1 - 48 and
// d2 = byte2 - 48 (a blank first byte means a one-digit number). Values 0..99 are written
// as two decimal digits with a leading zero ("07", "12"). Values from 100 up are written
// with a first byte past "9": chr(48 + v / 10) followed by the last digit, so 120 is "<0"
// and 250 is "I0" (the same rule makes a segment entry's "I1" read as 251). The largest
// value that fits is 2079 (first byte 0xFF).
//
// Texts (title and names) are Windows-1252 bytes; they are written as given, cut or
// padded to 23 bytes.
//
// Thread-safety: pure functions; WriteDictionary touches only its own file.
#pragma once

#include <string>
#include <vector>

#include "platform/status.h"

namespace qv {

// Storage types of a field (the record layer gives each its width).
struct DictFieldType {
  static constexpr int kText = 0;    // characters, width = declared size
  static constexpr int kInt16 = 1;   // 2 bytes
  static constexpr int kSingle = 2;  // 4 bytes, IEEE single
  static constexpr int kDouble = 3;  // 8 bytes, IEEE double
  static constexpr int kInt32 = 4;   // 4 bytes
  static constexpr int kDate = 5;    // 6 characters, the file form of a date
};

struct DictField {
  std::string name;  // Windows-1252, at most 23 bytes
  int type;          // DictFieldType
  int size;          // declared size; the width for text fields
  int code;          // 0..40
};

struct DictSegment {
  int index;     // 1..10
  int field;     // 1-based field number (0: the field with `code`)
  int start;     // first character within the field, 1 = first
  int length;    // characters
  int code = 0;  // written in bytes 31-32; readers use it when `field` is 0
};

struct DictionaryDef {
  std::string title;  // Windows-1252, at most 23 bytes
  std::vector<DictField> fields;
  std::vector<DictSegment> segments;  // in file order; the segments of one index in key order
};

inline constexpr int kDictEntrySize = 33;
inline constexpr int kDictTextSize = 23;
inline constexpr int kDictMaxNumber = 2079;

// Checks the limits every reader relies on: 1..99 fields, codes 0..40, index numbers
// 1..10, at most 5 segments per index, segment fields naming an existing field (or 0
// with a code), texts of at most 23 bytes, every number within 0..2079. The error's
// context names the offending item.
Status ValidateDictionary(const DictionaryDef& def);

// The .QVa bytes of a definition. Expects a definition ValidateDictionary accepts; out of
// that, texts are cut to 23 bytes and a number outside 0..2079 is written as blanks.
std::string EncodeDictionary(const DictionaryDef& def);

// Validates the definition, then writes its bytes to path through a temporary file in the
// same directory renamed over it, so a reader never sees a half-written dictionary.
Status WriteDictionary(const std::string& path, const DictionaryDef& def);

// The two-character form of a number as described above ("  " when out of range).
std::string EncodeDictNumber(int value);

}  // namespace qv
