// Read-only access to the catalogue files of the company a tool opened
// (tools/check.h OpenCompanyForTool): the export and the import read the books through
// it without the server's record layer, so they take no lock and open nothing for
// writing.
//
// A BookFile is one data file (BASEnn.QVd) with the layout of its dictionary (BASE.QVa
// of the installation). Records are read in chunks of about 1 MiB in record order, or
// one at a time by number through a small read-ahead window, so memory stays a few
// chunks whatever the file's size. Annulled records ("ANULADO") and records never
// written (all zero bytes) are skipped by ForEachLive; a trailing partial record is not
// read. Fields are reached by their dictionary code (index/schema.h):
//   Text      the field's text form, trailing blanks cut, converted to UTF-8;
//   Raw       the stored bytes, as they are (Windows-1252, blanks kept);
//   Number    a double field's value (the eight bytes); a text field's number text;
//   IsoDate   a date field's file form as YYYY-MM-DD, "" when it holds no calendar date.
// A code the dictionary does not carry reads as the empty text and 0. TextAt reaches a
// field by its index instead (the key, a chart's title and level).
//
// A server posting meanwhile may be caught between two records of one entry: what is
// read is each record as it stood when its chunk was read.
//
// Thread-safety: one thread per BookFile; reads the process-wide company state of a tool
// when opened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "state/field_tables.h"

namespace qv {

class BookFile {
 public:
  // Opens catalogue file `base` ("EXTRA") of the open company. A file never used (no
  // data file) opens with no records; a dictionary or data file that cannot be read
  // gives a problem().
  explicit BookFile(std::string_view base);

  const std::string& problem() const { return problem_; }
  int64_t records() const { return records_; }
  const FileTable& layout() const { return layout_; }
  // The field index of a code, 0 when none.
  int Field(int code) const;
  // The width of the field with this code, 0 when none.
  size_t Width(int code) const;

  // Calls visit(record number, image) for every live record in record order; stops
  // early when visit returns false. Returns false when a read failed (problem() says).
  bool ForEachLive(const std::function<bool(int64_t, std::string_view)>& visit);
  // The image of record r (1-based), empty when it is past the end or cannot be read.
  std::string_view Record(int64_t r);

  std::string Text(std::string_view image, int code) const;
  // The same into *out, reusing its storage (the export's rows).
  void TextInto(std::string_view image, int code, std::string* out) const;
  // Text of the field with this index (the fields reached without a code).
  std::string TextAt(std::string_view image, int field) const;
  void TextAtInto(std::string_view image, int field, std::string* out) const;
  std::string_view Raw(std::string_view image, int code) const;
  double Number(std::string_view image, int code) const;
  std::string IsoDate(std::string_view image, int code) const;
  void IsoDateInto(std::string_view image, int code, std::string* out) const;

 private:
  bool ReadChunk(int64_t first, int64_t count);

  FileTable layout_;
  std::unique_ptr<File> file_;
  size_t length_ = 0;
  int64_t records_ = 0;
  std::string problem_;
  std::string chunk_;         // records chunk_first_ .. chunk_first_ + chunk_count_ - 1
  int64_t chunk_first_ = 0;   // 0-based
  int64_t chunk_count_ = 0;
};

// The ISO form of a date's file form (YYMMDD, convert/dates.h; a decade letter "A".."P"
// or digits "00".."79" are 2000-2159, "80".."99" 1980-1999); "" when it holds no
// calendar date.
std::string IsoOfFileDate(std::string_view stored);
// The same into *out (emptied when there is no date); false when there is none.
bool IsoOfFileDateInto(std::string_view stored, std::string* out);

// An amount as a decimal text with `places` decimals, rounded half away from zero; never
// "-0".
std::string DecimalText(double value, int places);
// The same into *out, reusing its storage.
void DecimalTextInto(double value, int places, std::string* out);

}  // namespace qv
