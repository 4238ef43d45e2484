// The rows an export writes, in one of three forms, streamed: each row goes out as it is
// given, so memory does not grow with the number of rows.
//
//   csv    a header row of the column names, then one row per record; fields separated
//          by ",", rows ended by CRLF (RFC 4180). A field holding a comma, a double
//          quote, a CR or a LF is written between double quotes, its double quotes
//          doubled; other fields are written as they are.
//   json   one array of objects: "[", one object per row (",\n" between them), "]".
//   jsonl  one object per line, ended by LF.
// In an object, members come in column order; a text column is a JSON string, an
// amount or count column a JSON number written as its decimal text (so "1234.50" keeps
// its places), and an empty amount or count is null.
//
// Cells are UTF-8 (every text the export reads is converted from Windows-1252); a cell
// that is not valid UTF-8 would make invalid JSON, so such bytes are replaced by U+FFFD
// in JSON strings.
//
// Errors: a failed write (a full disk, a closed pipe) is remembered and reported by
// Finish(), which also flushes.
//
// Thread-safety: one thread per writer.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class RowFormat { kCsv, kJson, kJsonLines };

// "csv", "json", "jsonl"; false for any other name.
bool ParseRowFormat(std::string_view name, RowFormat* format);

struct Column {
  const char* name;
  bool number;  // written as a JSON number (amounts, counts)
};

class RowWriter {
 public:
  RowWriter(std::FILE* out, RowFormat format, std::vector<Column> columns);

  // One row: one cell per column, in column order.
  void Row(const std::vector<std::string>& cells);
  // Ends the output (the closing "]" of json) and flushes; false when any write failed.
  bool Finish();

 private:
  void Put(std::string_view bytes);

  std::FILE* out_;
  RowFormat format_;
  std::vector<Column> columns_;
  std::string line_;
  size_t rows_ = 0;
  bool failed_ = false;
};

// A CSV field as written above.
void AppendCsvField(std::string& out, std::string_view cell);
// A JSON string literal of UTF-8 text (invalid bytes become U+FFFD).
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace qv
