// The rows of an import file (the format is described in docs/import.md): CSV with a
// header row, or JSON lines, read one row at a time from a stream.
//
// CSV (RFC 4180): fields separated by ",", rows by LF or CRLF; a field that begins with
// a double quote runs to the next lone double quote, "" standing for one, and may hold
// commas and line ends. The first row names the columns. A UTF-8 byte order mark before
// it is skipped. Blank rows are skipped.
// JSON lines: one object per line whose members are columns, each a string, a number
// (taken as its JSON text) or null (empty); blank lines are skipped.
//
// Every row carries the line its first byte is on (1-based), and a problem when it
// cannot be used, with the reader going on at the next row:
//   - the row holds bytes that are not UTF-8 (a Windows-1252 file, most likely);
//   - a field is longer than kMaxFieldBytes (the bytes beyond are dropped, not kept);
//   - a CSV row holds more or fewer fields than the header names;
//   - a JSON line is not an object, holds an array or an object as a member value, or
//     names a column the header list does not know;
//   - the last row ends without a line end (the file was cut while it was written: the
//     row may be cut too), or inside a quoted field.
// The columns are those of kImportColumns; a CSV header naming any other, or a name
// twice, is a problem of the file, reported by columns_problem() before any row.
//
// Memory: one row, its fields at most kMaxFieldBytes each.
//
// Thread-safety: one thread per reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr size_t kMaxFieldBytes = 64 * 1024;

// The columns an import row may have, in this order in ImportRow::cells.
enum ImportColumn {
  kColType, kColKey, kColDate, kColAccount, kColDescription, kColDebit, kColCredit,
  kColJournal, kColVatAccount, kColInvoice, kColInvoiceDate, kColVatType, kColSeries,
  kColBase, kColTotal, kColDueDate, kColCartera, kColAmount, kColNotes, kColumnCount
};
std::span<const char* const> ImportColumnNames();

struct ImportRow {
  int64_t line = 0;
  std::vector<std::string> cells;  // kColumnCount cells, "" for a column not given
  std::string problem;             // empty when the row can be used
};

enum class ImportFormat { kCsv, kJsonLines };

// JSON lines when the file's first byte that is not a blank or a line end is "{",
// else CSV.
ImportFormat DetectImportFormat(std::string_view start);

class ImportReader {
 public:
  // Reads from `in`, which stays the caller's; CSV reads its header row at once.
  ImportReader(std::FILE* in, ImportFormat format);

  // The problem of the CSV header (unknown or repeated names, no header); empty when
  // none. Rows are not read when there is one.
  const std::string& columns_problem() const { return columns_problem_; }
  // Which columns the file holds (a CSV header's, or every column for JSON lines).
  bool HasColumn(ImportColumn c) const { return present_[c]; }

  // The next row; false at the end of the file (or of a read error: read_error()).
  bool Next(ImportRow& row);
  bool read_error() const { return read_error_; }

 private:
  int Get();
  // One CSV record into fields_; false at the end of the file with nothing read.
  bool ReadCsvRecord(std::string& problem);
  bool NextCsv(ImportRow& row);
  bool NextJson(ImportRow& row);

  std::FILE* in_;
  ImportFormat format_;
  std::string columns_problem_;
  std::vector<int> header_;  // column of each CSV field, -1 when not known
  bool present_[kColumnCount] = {};
  std::vector<std::string> fields_;
  int64_t line_ = 1;
  bool read_error_ = false;
  bool first_ = true;
};

// Whether bytes are valid UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view bytes);

}  // namespace qv
