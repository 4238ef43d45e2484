/*
 * Each row is assembled in line_ and leaves through Put, the single place that writes to the
 * stream. Construction already emits the CSV header or the opening bracket, so rows follow it
 * directly, and Finish comes once, last. The stream is flushed but stays open for the caller.
 */
#include "tools/row_writer.h"

#include <nlohmann/json.hpp>

namespace qv {

bool ParseRowFormat(std::string_view name, RowFormat* format) {
  if (name == "csv") {
    *format = RowFormat::kCsv;
  } else if (name == "json") {
    *format = RowFormat::kJson;
  } else if (name == "jsonl") {
    *format = RowFormat::kJsonLines;
  } else {
    return false;
  }
  return true;
}

void AppendCsvField(std::string& out, std::string_view cell) {
  if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(cell);
    return;
  }
  out.push_back('"');
  for (char c : cell) {
    // The cell a"b comes out as "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += nlohmann::json(std::string(text))
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RowWriter::RowWriter(std::FILE* out, RowFormat format, std::vector<Column> columns)
    : out_(out), format_(format), columns_(std::move(columns)) {
  if (format_ == RowFormat::kCsv) {
    line_.clear();
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) line_.push_back(',');
      AppendCsvField(line_, columns_[i].name);
    }
    line_ += "\r\n";
    Put(line_);
  } else if (format_ == RowFormat::kJson) {
    Put("[");
  }
}

void RowWriter::Put(std::string_view bytes) {
  // After one short write all later output is dropped, so no row follows a gap.
  if (failed_) return;
  if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) failed_ = true;
}

void RowWriter::Row(const std::vector<std::string>& cells) {
  line_.clear();
  if (format_ == RowFormat::kCsv) {
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) line_.push_back(',');
      // A short row still gets its commas, leaving empty fields; cells beyond the columns are
      // ignored.
      if (i < cells.size()) AppendCsvField(line_, cells[i]);
    }
    line_ += "\r\n";
  } else {
    // The separator precedes the row because the last row is unknown until Finish.
    if (format_ == RowFormat::kJson) line_ += rows_ == 0 ? "\n" : ",\n";
    line_.push_back('{');
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) line_.push_back(',');
      AppendJsonString(line_, columns_[i].name);
      line_.push_back(':');
      const std::string_view cell = i < cells.size() ? std::string_view(cells[i]) : "";
      if (!columns_[i].number) {
        AppendJsonString(line_, cell);
      } else if (cell.empty()) {
        line_ += "null";
      } else {
        // Copied unquoted, so the caller must pass valid JSON number text.
        line_.append(cell);
      }
    }
    line_.push_back('}');
    if (format_ == RowFormat::kJsonLines) line_.push_back('\n');
  }
  ++rows_;
  Put(line_);
}

bool RowWriter::Finish() {
  if (format_ == RowFormat::kJson) Put(rows_ == 0 ? "]\n" : "\n]\n");
  // Buffered bytes may fail only when flushed, so failed_ is settled here.
  if (std::fflush(out_) != 0 || std::ferror(out_)) failed_ = true;
  return !failed_;
}

}  // namespace qv
