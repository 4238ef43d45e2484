// Dictionaries: the ".QVa" files that describe the layout and the indexes of a data file.
//
// The reader fills the layout part of a FileTable (field types, sizes, widths, offsets,
// codes, record length) and its index definitions (segments of every key). It also
// names the title of a file, which messages use.
//
// File format. A sequence of 33-byte entries; entry k starts at byte 33*k. Numbers are
// two-character numbers read with DictNumber. Bytes not listed are not read.
//
//   entry 0 (header)      bytes 0-1   number of fields, count (1..99)
//                         bytes 8-30  title of the file, 23 characters
//   entries 1..count      bytes 4-5   declared size
//   (fields, in order)    bytes 6-7   storage type (records.h)
//                         bytes 8-30  field name (the table engine's column name)
//                         bytes 31-32 field code, 0..40
//   entries count+1..     bytes 0-1   "I" and one character c: index number
//   (index segments,                  DictNumber("I" c) - 250, so "I1" is 1, "I:" is 10
//    in file order)       bytes 2-3   field number of the segment; 0 or blank: the field
//                                     whose code is in bytes 31-32
//                         bytes 4-5   first character of the segment in the field, 1 = first
//                         bytes 6-7   length of the segment in characters
//                         bytes 31-32 field code of the segment (used when bytes 2-3 give 0)
//
// Field entries are taken from the first 4000 bytes of the file. After them, an entry
// whose first byte is a control character (below 32, or 127), or the end of the file,
// ends the list of segments; an entry that begins with anything but "I" is skipped. A
// last entry shorter than 33 bytes is read as if blanks filled it out. The segments of
// one index are taken in file order, so they make its key in that order.
//
// Field widths: 2 for type 1; 4 for types 2, 4 and 6; 8 for types 3, 7 and 80..85; 6 for
// type 5; the declared size for any other type. Offsets are the running sum of the
// widths; FieldOffset[count+1] = RecordLength + 1.
//
// What the reader accepts. A dictionary that is missing, empty, or whose header gives
// fewer than 1 field counts as missing: "TABLA <base> inexistente", and the process ends.
// A dictionary the record layer could not use safely is damaged: "TABLA <base> dañada",
// and the process ends too. Damaged means: more than 99 fields, field entries cut off
// by the end of the file, a record length of 0, or a record longer than 32766 bytes
// (offsets are 16-bit). Entries that are merely out of range are ignored, so a
// dictionary with one odd entry still opens: a field code above 40 leaves that field
// without a code; a segment with an index number outside 1..10, or a sixth and later
// segment of one index, is skipped; a segment that names no existing field (a field
// number above the count, or a code no field has) cuts from field 0, which never holds
// a text, so it adds nothing to the key; a start below 1 counts as 1.
//
// Where dictionaries are. base & ".QVa" in Process().CurrentDirectory (the installation
// directory; empty means the working directory), found without regard to case.
//
// Cache. Parsed dictionaries are kept per directory and base name, with the file found
// for them, and reused while that file keeps its device, inode, size, modification and
// change times, so a changed or replaced dictionary takes effect at the next opening;
// when the file is gone it is looked for again. After PollDictionaryWatches (a frame's
// start), an entry read under a watch of its directory that has seen no event since is
// reused without the stat. A file read while its times were less
// than two seconds old is read again at its next use (times move in steps, so a second
// write in the same step could leave them unchanged). The cache is used only with the
// real file system (tests that replace Platform().files always read through it). Within
// a DictionaryReuseScope a file already checked since the scope began is not checked
// again: one opening of a data file stats its dictionary once, however many of its
// steps (field tables, index key widths, an index rebuilt from the records) read it.
//
// Thread-safety: the server's one thread; the cache has no lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "state/field_tables.h"
#include "state/books.h"

namespace qv {

// The two-character number of the dictionary: d1 = code of the first character - 48,
// d2 = that of the second - 48; d1 < 0 gives d2 when d2 > 0, else 0; otherwise d2 < 0
// gives d1; otherwise d1*10 + d2. Characters above "9" count on ("I1" is 251). A text
// shorter than two characters reads as if blanks filled it out.
int DictNumber(std::string_view two);

// Width in the record of a field of the given storage type and declared size.
int16_t FieldWidthOf(int type, int declared_size);

enum class DictionaryProblem { kNone, kMissing, kDamaged };

// A parsed dictionary: the layout and index definitions of a FileTable (no row values
// besides blanks, no open file), or the reason it cannot be used.
struct ParsedDictionary {
  DictionaryProblem problem = DictionaryProblem::kNone;
  std::string reason;  // what is damaged, for logs and tools
  std::string title;   // bytes 8-30 of the header, as stored
  FileTable layout;    // FieldValue[1..count] = blanks of each width
  // Per field 1..count: its name (bytes 8-30, blanks at either end removed) and its code
  // (bytes 31-32; -1 when above 40). Index 0 is unused.
  std::array<std::string, kMaxFields + 2> FieldName{};
  std::array<int16_t, kMaxFields + 2> FieldCode{};
};

// Parses dictionary bytes (pure; no file access).
std::shared_ptr<const ParsedDictionary> ParseDictionary(std::string_view bytes);

// Path of the dictionary of base (resolved without regard to case; the exact name when
// no file matches).
std::string DictionaryPath(const std::string& base);

// Reads and parses the dictionary of base, through the cache. A file that cannot be
// read gives kMissing.
std::shared_ptr<const ParsedDictionary> LoadDictionary(const Books& books, const std::string& base);

// Within a DictionaryReuseScope: takes in the change watches' events
// (platform/change_watch.h), after which, until the outermost scope ends, a cached
// dictionary whose directory's watch generation is the one taken before its file was last
// looked at is used without a stat. A frame calls it at its start; so a change made by
// another program before that takes effect in that call.
void PollDictionaryWatches();

// Drops every cached dictionary.
void ClearDictionaryCache();

// While one lives, LoadDictionary hands out a cached dictionary that was checked against
// its file since the outermost scope began without checking it again. Scopes nest; the
// outermost one marks a new period. Keep a scope short (one opening of one data file):
// a dictionary changed during it takes effect at the next one.
class DictionaryReuseScope {
 public:
  DictionaryReuseScope();
  ~DictionaryReuseScope();
  DictionaryReuseScope(const DictionaryReuseScope&) = delete;
  DictionaryReuseScope& operator=(const DictionaryReuseScope&) = delete;
};

// Copies the layout and index definitions of `from` into `to` and sets every field text
// of `to` to blanks of its width. The open data file of `to` is kept.
void ApplyLayout(const FileTable& from, FileTable& to);

// Loads the dictionary of base into books.Files[n] (layout, blank row, index
// definitions). Missing or damaged: the message above, and the process ends.
void LoadFieldTables(Books& books, int n, const std::string& base);

// Loads only the index definitions of base into books.Files[n], whose field tables
// must already hold the same dictionary's layout. Missing or damaged: as above.
void LoadIndexDefinitions(Books& books, int n, const std::string& base);

// (longest key, number of indexes) of file n: the largest sum of segment lengths over
// indexes 1..IndexCount, and IndexCount.
struct IndexSizes {
  int length = 0;
  int count = 0;
};
IndexSizes IndexCreationSizes(Books& books, int n);
IndexSizes IndexCreationSizes(const FileTable& table);

// The title of file n (bytes 8-30 of the dictionary of FileBaseName(n)), trimmed and in
// ProperCase; empty when the dictionary cannot be read.
std::string FileTitle(Books& books, int n);

// Lower-cases the text, then upper-cases its first character and every character that
// follows a blank (Windows-1252 letters included): "PLAN CONTABLE" -> "Plan Contable".
std::string ProperCase(std::string_view text);

}  // namespace qv
