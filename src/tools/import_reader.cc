/*
 * Pulls bytes from a stdio stream and turns them into rows whose cells sit at fixed column
 * positions, whatever order the input used. For CSV the constructor consumes the header and fills
 * header_, which NextCsv then uses to send each field to its cell; JSON lines find their cell by
 * member name. Both paths count lines in line_, which stands at the line of the next unread byte
 * between rows. A bad row is handed out with its problem set and the stream left at the next row,
 * while a bad header stops all reading.
 */
#include "tools/import_reader.h"

#include <nlohmann/json.hpp>

namespace qv {

namespace {

// Indexed by ImportColumn: a name's position here is the index of its cell, so the two lists must
// keep the same order.
constexpr const char* kNames[kColumnCount] = {
    "type",    "key",          "date",     "account", "description", "debit",    "credit",
    "journal", "vat_account",  "invoice",  "invoice_date", "vat_type", "series", "base",
    "total",   "due_date",     "cartera",  "amount",  "notes"};

// Longest JSON line read; the bytes beyond are dropped and the row refused.
constexpr size_t kMaxJsonLine = 1 << 20;

// The match is exact, case included, so "Date" is unknown. The result is also an index into
// present_ and ImportRow::cells.
int ColumnOf(std::string_view name) {
  for (int c = 0; c < kColumnCount; ++c) {
    if (name == kNames[c]) return c;
  }
  return -1;
}

std::string Trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const size_t last = s.find_last_not_of(" \t");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

std::span<const char* const> ImportColumnNames() { return kNames; }

ImportFormat DetectImportFormat(std::string_view start) {
  if (start.substr(0, 3) == "\xEF\xBB\xBF") start.remove_prefix(3);
  // The line ends are skipped too, so leading blank lines do not hide the "{". A start holding
  // only blanks counts as CSV.
  const size_t at = start.find_first_not_of(" \t\r\n");
  return at != std::string_view::npos && start[at] == '{' ? ImportFormat::kJsonLines
                                                          : ImportFormat::kCsv;
}

bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC. The bound is tested
    // first, so a sequence cut off at the end is refused, not read past.
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 has a valid shape but spells 0, and F4
    // 90 80 80 lies above 10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

ImportReader::ImportReader(std::FILE* in, ImportFormat format) : in_(in), format_(format) {
  if (format_ == ImportFormat::kJsonLines) {
    for (bool& p : present_) p = true;
    return;
  }
  // A byte order mark before the header is no part of it.
  const int b0 = getc_unlocked(in_);
  if (b0 == 0xEF) {
    // The third byte is read only after a matching second. These reads bypass Get(), as the mark
    // holds no line end to count.
    const int b1 = getc_unlocked(in_), b2 = b1 == 0xBB ? getc_unlocked(in_) : EOF;
    if (b1 != 0xBB || b2 != 0xBF) {
      // Not a mark: the bytes are the header's (a bad header, refused below as unknown).
      columns_problem_ = "header row: the file does not begin with a column name";
      return;
    }
  } else if (b0 != EOF) {
    // One byte of pushback is all stdio guarantees. It is enough here, and Get() will count the
    // byte if it is a line end.
    std::ungetc(b0, in_);
  }
  std::string problem;
  // The header: the first row that is not blank.
  for (;;) {
    if (!ReadCsvRecord(problem)) {
      columns_problem_ = "the file is empty: a header row naming the columns comes first";
      return;
    }
    if (fields_.size() == 1 && Trimmed(fields_[0]).empty() && problem.empty()) continue;
    break;
  }
  if (!problem.empty()) {
    columns_problem_ = "header row: " + problem;
    return;
  }
  for (std::string& f : fields_) {
    std::string name = Trimmed(f);
    const int c = ColumnOf(name);
    // A name that is not UTF-8 is shown as "?" to keep the message itself valid. An empty name, as
    // a trailing comma leaves, is refused here too.
    if (!IsUtf8(name) || c < 0) {
      columns_problem_ = "header row: unknown column \"" + (IsUtf8(name) ? name : "?") +
                         "\" (the columns are described in docs/import.md)";
      return;
    }
    if (present_[c]) {
      columns_problem_ = "header row: column \"" + name + "\" is named twice";
      return;
    }
    present_[c] = true;
    header_.push_back(c);
  }
}

// Counts the line end as it is consumed, so code that reads past this method must count it or push
// it back.
int ImportReader::Get() {
  const int c = getc_unlocked(in_);
  if (c == '\n') ++line_;
  if (c == EOF && std::ferror(in_)) read_error_ = true;
  return c;
}

// Reads one record byte by byte, with `quoted` telling whether commas and line ends are data. A
// field that is too long does not stop the reading: the record is consumed to its end so that the
// next call starts on a fresh row.
bool ImportReader::ReadCsvRecord(std::string& problem) {
  fields_.clear();
  fields_.emplace_back();
  bool any = false, quoted = false, field_started = false;
  size_t overlong = 0;  // 1-based number of the first field too long; 0 when none
  auto append = [&](char c) {
    std::string& f = fields_.back();
    if (f.size() < kMaxFieldBytes) {
      f.push_back(c);
    } else if (overlong == 0) {
      overlong = fields_.size();
    }
  };
  auto finish = [&] {
    if (overlong != 0 && problem.empty()) {
      problem = "field " + std::to_string(overlong) + " is longer than " +
                std::to_string(kMaxFieldBytes) + " bytes";
    }
  };
  for (;;) {
    int c = Get();
    if (c == EOF) {
      if (!any) return false;
      problem = quoted ? "the file ends inside a quoted field (it may have been cut)"
                       : "the last row has no line end (the file may have been cut)";
      return true;
    }
    any = true;
    if (quoted) {
      if (c != '"') {
        append(static_cast<char>(c));
        continue;
      }
      // Looks ahead without Get(): a line end after the closing quote is pushed back and counted
      // once, when the loop reads it again. A doubled quote stays inside the field, so "a""b" in
      // quotes yields one quote between a and b.
      const int next = getc_unlocked(in_);
      if (next == '"') {
        append('"');
        continue;
      }
      quoted = false;
      if (next == EOF) {
        problem = "the last row has no line end (the file may have been cut)";
        return true;
      }
      std::ungetc(next, in_);
      continue;
    }
    if (c == ',') {
      fields_.emplace_back();
      field_started = false;
      continue;
    }
    if (c == '\r') {
      // CRLF ends the row, with its LF counted by hand as Get() did not see it. A CR followed by
      // anything else is kept as data.
      const int next = getc_unlocked(in_);
      if (next == '\n') {
        ++line_;
        finish();
        return true;
      }
      if (next != EOF) std::ungetc(next, in_);
      append('\r');
      continue;
    }
    if (c == '\n') {
      finish();
      return true;
    }
    // A quote opens a quoted field only as its first byte. field_started stays set after the
    // closing quote, so a later quote in the same field is plain text, even if the field is still
    // empty.
    if (c == '"' && !field_started && fields_.back().empty()) {
      quoted = true;
      field_started = true;
      continue;
    }
    field_started = true;
    append(static_cast<char>(c));
  }
}

bool ImportReader::Next(ImportRow& row) {
  // False here does not mean the end of the file, so callers need to look at columns_problem() as
  // well.
  if (!columns_problem_.empty()) return false;
  return format_ == ImportFormat::kCsv ? NextCsv(row) : NextJson(row);
}

bool ImportReader::NextCsv(ImportRow& row) {
  for (;;) {
    row.cells.assign(kColumnCount, "");
    row.problem.clear();
    // Taken before the read, since a quoted field may carry line_ several lines on. Each blank row
    // skipped sets it afresh.
    row.line = line_;
    if (!ReadCsvRecord(row.problem)) return false;
    if (fields_.size() == 1 && Trimmed(fields_[0]).empty() && row.problem.empty()) continue;
    if (row.problem.empty() && fields_.size() != header_.size()) {
      row.problem = std::to_string(fields_.size()) + " fields where the header names " +
                    std::to_string(header_.size()) + " columns";
    }
    // Cells are filled even for a row with a problem, as far as both lists reach, and the first
    // problem found is the one kept.
    for (size_t i = 0; i < fields_.size() && i < header_.size(); ++i) {
      if (row.problem.empty() && !IsUtf8(fields_[i])) {
        row.problem = std::string("column \"") + kNames[header_[i]] +
                      "\" is not UTF-8 (a Windows-1252 file? convert it to UTF-8 first)";
      }
      row.cells[static_cast<size_t>(header_[i])] = Trimmed(fields_[i]);
    }
    return true;
  }
}

bool ImportReader::NextJson(ImportRow& row) {
  std::string text;
  for (;;) {
    row.cells.assign(kColumnCount, "");
    row.problem.clear();
    row.line = line_;
    text.clear();
    bool overlong = false, ended = false;
    int c;
    // Runs to the line end even once the text is full, so the rest of a long line is not taken for
    // the next row.
    while ((c = Get()) != EOF) {
      if (c == '\n') {
        ended = true;
        break;
      }
      if (text.size() < kMaxJsonLine) {
        text.push_back(static_cast<char>(c));
      } else {
        overlong = true;
      }
    }
    if (!ended && text.empty()) return false;
    if (row.line == 1 && text.substr(0, 3) == "\xEF\xBB\xBF") text.erase(0, 3);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // Trailing blanks without a line end count as the end of the file, not as a cut row.
    if (Trimmed(text).empty()) {
      if (!ended) return false;
      continue;
    }
    if (!ended) {
      row.problem = "the last line has no line end (the file may have been cut)";
    } else if (overlong) {
      row.problem = "the line is longer than " + std::to_string(kMaxJsonLine) + " bytes";
    } else if (!IsUtf8(text)) {
      row.problem = "the line is not UTF-8 (a Windows-1252 file? convert it to UTF-8 first)";
    }
    if (!row.problem.empty()) return true;
    // With exceptions turned off, bad JSON comes back as a discarded value, so one broken line
    // does not end the import.
    nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
      row.problem = "the line is not a JSON object";
      return true;
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
      const int col = ColumnOf(it.key());
      if (col < 0) {
        row.problem = "unknown column \"" + it.key() + "\" (the columns are described in "
                      "docs/import.md)";
        return true;
      }
      const nlohmann::json& v = it.value();
      std::string& cell = row.cells[static_cast<size_t>(col)];
      if (v.is_string()) {
        cell = Trimmed(v.get<std::string>());
        if (cell.size() > kMaxFieldBytes) {
          row.problem = "column \"" + it.key() + "\" is longer than " +
                        std::to_string(kMaxFieldBytes) + " bytes";
          return true;
        }
      } else if (v.is_number()) {
        // dump() writes the number anew, so 12.50 arrives in the cell as 12.5.
        cell = v.dump();
      } else if (!v.is_null()) {
        row.problem = "column \"" + it.key() + "\" holds neither a text nor a number";
        return true;
      }
    }
    return true;
  }
}

}  // namespace qv
