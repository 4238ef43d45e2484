// TableSchema: one table's dictionary as the table engine sees it: fields by name and by
// column, the value of a field in a record image, the encoding of a value into one, and
// filter conditions bound to fields and evaluated on record images.
//
// Field kinds: numeric storage types (records.h) are numbers; type 5 is a date (the
// six-character file form of convert/dates.h); every other type is text. Comparisons:
//   text    the stored bytes against the value padded with blanks to the field's width,
//           byte by byte (unsigned): trailing blanks never matter, and the order is the
//           order of index keys built from the field;
//   date    the file form, a year written with two digits below 80 taken with its decade
//           letter, so bytes compare in date order; a field of blanks or zero bytes is
//           the empty date, which equals only a blank value and is neither at least nor
//           at most any date; on a date column the client forms of the empty date
//           ("  /  /  ", "00/00/00": what ConvertDate gives for blanks and zero bytes)
//           are blank values too;
//   number  the stored value against the value (single fields at single precision).
//
// Every refusal raises AutomationError (source kTableEngineSource) through TableFail.
//
// Thread-safety: immutable after construction, except the decoding scratch (one thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tableengine/filter.h"
#include "tableengine/table_engine.h"
#include "index/dictionary.h"
#include "index/keys.h"

namespace qv {

[[noreturn]] void TableFail(int32_t number, std::string description);

enum class FieldKind { kText, kDate, kNumber };

struct BoundCondition {
  int field = 0;
  FilterOp op = FilterOp::kEqual;
  FieldKind kind = FieldKind::kText;
  std::string bytes;   // text: the padded value; date: the file form ("" for a blank value)
  double number = 0;   // number: the value
};

class TableSchema {
 public:
  TableSchema(std::string table, std::shared_ptr<const ParsedDictionary> dict);

  const FileTable& layout() const { return dict_->layout; }
  const std::string& table() const { return table_; }
  int field_count() const { return dict_->layout.FieldCount; }
  FieldKind Kind(int field) const;
  // The title of the table (dictionary header), trimmed and in proper case.
  std::string Title() const;

  // The field named `name` (case-insensitive, blanks at either end ignored); throws for
  // an unknown name.
  int FieldByName(std::string_view name) const;
  // The field of element `element` of column `column`; throws when there is none.
  int FieldOfColumn(int column, int element) const;

  std::string_view Bytes(std::string_view image, int field) const {
    const FileTable& t = dict_->layout;
    return image.substr(static_cast<size_t>(t.FieldOffset[field]),
                        static_cast<size_t>(t.FieldWidth[field]));
  }
  TableValue Value(std::string_view image, int field) const;
  double Number(std::string_view image, int field) const;
  // The date of a date field in comparable form ("" for the empty date).
  std::string DateKey(std::string_view image, int field) const;
  // Writes value into the field's bytes of image; throws when the field refuses it.
  void Store(std::string& image, int field, const TableValue& value) const;

  std::vector<BoundCondition> Bind(const ParsedFilter& filter) const;
  bool Matches(std::string_view image, const std::vector<BoundCondition>& conditions) const;

  // The field texts of a record image, as the record layer decodes them (for keys).
  FieldRow Decode(std::string_view image) const;
  // Key of index x of a record image.
  std::string Key(int x, std::string_view image) const;
  // Whether segment s of index x cuts a whole text or date field (its key bytes are the
  // field's bytes).
  bool WholeFieldSegment(int x, int s) const;
  // Width of index x's key when every segment cuts a whole text or date field; -1 else.
  int FixedKeyWidth(int x) const;

 private:
  std::string table_;
  std::shared_ptr<const ParsedDictionary> dict_;
  mutable FileTable scratch_;
};

// Whether a record image is a row: not annulled ("ANULADO") and not zero bytes only.
bool IsLiveImage(std::string_view image);

}  // namespace qv
