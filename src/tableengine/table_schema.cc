/*
 * Translates between the raw bytes of a table's records and the typed values and filter conditions
 * the table engine works with, guided by the dictionary's layout. Names and column numbers are
 * first resolved to a field index, and the field's kind then picks how its bytes are read, stored
 * or compared. A parsed filter has to go through Bind, which checks it and converts each value
 * once, before Matches can test record images against it. Decode and Key share one mutable scratch
 * table, so these const calls must not run on two threads at once for the same object.
 */
#include "tableengine/table_schema.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "convert/dates.h"
#include "automation/number_text.h"
#include "index/records.h"
#include "automation/automation_error.h"
#include "index/schema.h"
#include "state/process_state.h"

namespace qv {

namespace {

// Load and Put copy bytes in the host's own order, so on a big-endian machine every number would
// be read and written with its bytes reversed.
static_assert(std::endian::native == std::endian::little, "record numbers are little-endian");

bool IsSingleType(int type) { return type == 2 || type == 6; }
bool IsDoubleType(int type) { return type == 3 || type == 7 || (type >= 80 && type <= 85); }

template <typename T>
T Load(std::string_view bytes) {
  // Stays zero when the field has fewer bytes than T. The copy goes through memcpy because a field
  // may start at an offset that is not aligned for T.
  T value{};
  if (bytes.size() >= sizeof(T)) std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

template <typename T>
void Put(T value, char* out) {
  std::memcpy(out, &value, sizeof(T));
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A number as a client writes one: sign, digits with one optional ".", an optional
// exponent ("E" or "D"); blanks at either end only.
bool IsNumberText(std::string_view text) {
  std::string_view s = Trim(text);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false, point = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      digits = true;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // At least one digit is required, so an empty text, a lone sign and "." are refused here.
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e' || s[i] == 'D' || s[i] == 'd')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t first = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // An exponent letter needs digits after it: "1E" and "1E+" are refused.
    if (i == first) return false;
  }
  // The whole text must have been consumed. "-1.5E3" ends exactly at its size and passes; "1.2.3"
  // stops at the second point, with i at 3 of 5, and fails.
  return i == s.size();
}

// The file form of a date value, or throws.
std::string DateValue(const std::string& column, std::string_view text, int32_t error) {
  std::string_view v = Trim(text);
  std::string form;
  try {
    form = ParseDate(v, Process().Start.DateSeparator);
  } catch (const AutomationError&) {
    // A parse failure becomes an empty form, so it meets the length test below and is reported
    // with the column's name and the caller's error number.
    form.clear();
  }
  if (form.size() != 6) {
    TableFail(error, "Fecha no v\xE1lida para la columna " + column + ": \"" +
                         std::string(v.substr(0, 40)) + "\"");
  }
  return form;
}

// Whether a filter value is the client form of the empty date: blanks, zero bytes and
// separators only (ConvertDate of six blanks gives "  /  /  ", which the filter's grammar
// trims to "/  /"), or "00/00/00" (ConvertDate of six zero bytes).
bool IsBlankDateValue(std::string_view v) {
  if (v == "00/00/00") return true;
  // The length is given explicitly because the set contains a zero byte, which would otherwise end
  // the literal. An empty value counts as blank too, since no other character is found in it.
  return v.find_first_not_of(std::string_view(" \t\0/", 4)) == std::string_view::npos;
}

std::string Shown(std::string_view v) {
  return v.size() > 40 ? std::string(v.substr(0, 40)) + "..." : std::string(v);
}

}  // namespace

// Callers rely on this never returning: FieldByName and FieldOfColumn end with it and have no
// return statement after it.
void TableFail(int32_t number, std::string description) {
  throw AutomationError(number, kTableEngineSource, std::move(description));
}

bool IsLiveImage(std::string_view image) {
  if (IsAnnulledImage(image)) return false;
  // An empty image has no nonzero byte either, so it is not a row.
  return image.find_first_not_of('\0') != std::string_view::npos;
}

TableSchema::TableSchema(std::string table, std::shared_ptr<const ParsedDictionary> dict)
    : table_(std::move(table)), dict_(std::move(dict)) {
  // Sets up scratch_ from the layout before Decode can use it. The dictionary is dereferenced
  // here, so the pointer must not be null.
  ApplyLayout(dict_->layout, scratch_);
}

FieldKind TableSchema::Kind(int field) const {
  int type = dict_->layout.FieldType[field];
  if (IsNumericType(type)) return FieldKind::kNumber;
  return type == 5 ? FieldKind::kDate : FieldKind::kText;
}

std::string TableSchema::Title() const {
  std::string_view t = Trim(dict_->title);
  return ProperCase(t);
}

int TableSchema::FieldByName(std::string_view name) const {
  std::string_view wanted = Trim(name);
  for (int i = 1; i <= field_count(); ++i) {
    // Fields without a name are passed over, so a blank name matches nothing and ends in the
    // error. When two fields share a name, the lower index wins.
    if (!dict_->FieldName[i].empty() && EqualNoCase(dict_->FieldName[i], wanted)) return i;
  }
  TableFail(kErrTableColumn, "La tabla " + table_ + " no tiene la columna \"" + Shown(wanted) + "\"");
}

int TableSchema::FieldOfColumn(int column, int element) const {
  // Code 0 marks the further elements of an array column, so column 0 must be turned away before
  // the search, where it would match those fields.
  if (column >= 1 && column <= kMaxFieldCode) {
    int first = 0;
    for (int i = 1; i <= field_count(); ++i) {
      if (dict_->FieldCode[i] == column) first = i;  // the last field with the code, as FieldByCode
    }
    if (first > 0) {
      // Counts the run of code 0 fields after the first. With codes 1, 2, 0, 0, 3, column 2 starts
      // at field 2 and has 3 elements: element 2 is field 4, and element 3 is refused.
      int elements = 1;
      while (first + elements <= field_count() && dict_->FieldCode[first + elements] == 0) ++elements;
      if (element >= 0 && element < elements) return first + element;
      TableFail(kErrTableColumn, "La columna " + std::to_string(column) + " de la tabla " + table_ +
                                     " no tiene el elemento " + std::to_string(element) + " (tiene " +
                                     std::to_string(elements) + ")");
    }
  }
  TableFail(kErrTableColumn,
            "La tabla " + table_ + " no tiene la columna " + std::to_string(column));
}

double TableSchema::Number(std::string_view image, int field) const {
  int type = dict_->layout.FieldType[field];
  std::string_view b = Bytes(image, field);
  if (type == 1) return Load<int16_t>(b);
  if (type == 4) return Load<int32_t>(b);
  if (IsSingleType(type)) return Load<float>(b);
  if (IsDoubleType(type)) return Load<double>(b);
  // Reached by text fields as well, since the kind is not checked here: they give the number their
  // text begins with.
  return LeadingNumber(b);
}

std::string TableSchema::DateKey(std::string_view image, int field) const {
  std::string_view b = Bytes(image, field);
  if (b.find_first_not_of(std::string_view("\0 ", 2)) == std::string_view::npos) return "";
  std::string key(b);
  // Moves the decades 0 to 7 to the letters A to H, which sort after the digits 8 and 9. "250314"
  // becomes "C50314" and so compares above "991231"; a key that already starts with a letter is
  // left alone.
  if (key[0] >= '0' && key[0] <= '7') key[0] = static_cast<char>(key[0] + 17);
  return key;
}

TableValue TableSchema::Value(std::string_view image, int field) const {
  switch (Kind(field)) {
    case FieldKind::kNumber:
      return TableValue::Number(Number(image, field));
    case FieldKind::kDate: {
      std::string key = DateKey(image, field);
      // The empty date is answered here as an empty text, because ConvertDate would give
      // separators for it.
      return TableValue::Text(key.empty() ? std::string()
                                          : ConvertDate(key, Process().Start.DateSeparator));
    }
    case FieldKind::kText:
      break;
  }
  return TableValue::Text(std::string(Bytes(image, field)));
}

// Every check comes before the write to the field, so a refused value leaves the image as it was.
// The image must already be long enough to hold the field, as the bytes are written in place.
void TableSchema::Store(std::string& image, int field, const TableValue& value) const {
  const FileTable& t = dict_->layout;
  const std::string& name = dict_->FieldName[field];
  const auto width = static_cast<size_t>(t.FieldWidth[field]);
  char* out = image.data() + t.FieldOffset[field];
  switch (Kind(field)) {
    case FieldKind::kText: {
      std::string text = value.AsText();
      std::string_view kept = TrimRight(text);
      if (kept.size() > width) {
        TableFail(kErrTableValue, "Valor demasiado largo para la columna " + name + " de la tabla " +
                                      table_ + " (" + std::to_string(kept.size()) +
                                      " caracteres, m\xE1ximo " + std::to_string(width) + ")");
      }
      std::string fitted = FitText(kept, width);
      std::memcpy(out, fitted.data(), width);
      return;
    }
    case FieldKind::kDate: {
      if (value.is_number) {
        TableFail(kErrTableValue, "La columna " + name + " de la tabla " + table_ + " espera una fecha");
      }
      // A blank text is stored as blanks across the whole field, which DateKey reads back as the
      // empty date.
      std::string form = Trim(value.text).empty() ? std::string(width, ' ') : DateValue(name, value.text, kErrTableValue);
      std::memcpy(out, form.data(), std::min(width, form.size()));
      return;
    }
    case FieldKind::kNumber:
      break;
  }
  double number = value.number;
  if (!value.is_number) {
    // The full syntax is checked before parsing, so a text that merely begins with a number, such
    // as "12abc", is refused.
    if (!IsNumberText(value.text)) {
      TableFail(kErrTableValue, "La columna " + name + " de la tabla " + table_ +
                                    " espera un n\xFAmero: \"" + Shown(value.text) + "\"");
    }
    number = ParseNumberText(value.text);
  }
  int type = t.FieldType[field];
  // Infinities and NaN are refused for every numeric type, doubles included; the tests below add
  // the limits of the narrower types.
  bool fits = std::isfinite(number);
  if (type == 1) fits = fits && number >= -32768.5 && number <= 32767.5;
  if (type == 4) fits = fits && number >= -2147483648.5 && number <= 2147483647.5;
  if (IsSingleType(type)) fits = fits && std::fabs(number) <= std::numeric_limits<float>::max();
  if (!fits) {
    TableFail(kErrTableValue, "Valor fuera del rango de la columna " + name + " de la tabla " + table_);
  }
  if (type == 1) {
    Put(RoundToInt16(number), out);
  } else if (type == 4) {
    Put(RoundToInt32(number), out);
  } else if (IsSingleType(type)) {
    Put(ToSingle(number), out);
  } else {
    Put(number, out);
  }
}

std::vector<BoundCondition> TableSchema::Bind(const ParsedFilter& filter) const {
  if (!filter.ok()) TableFail(kErrTableFilter, "Filtro no v\xE1lido: " + filter.error);
  std::vector<BoundCondition> bound;
  for (const FilterCondition& c : filter.conditions) {
    BoundCondition b;
    b.field = FieldByName(c.name);
    b.op = c.op;
    b.kind = Kind(b.field);
    const std::string& name = dict_->FieldName[b.field];
    // A date column's blank value may come in the client form of the empty date, as a
    // filter built from a stored blank date writes it.
    const bool blank =
        c.value.empty() || (b.kind == FieldKind::kDate && IsBlankDateValue(c.value));
    if (blank && c.op != FilterOp::kEqual) {
      TableFail(kErrTableFilter, "Filtro no v\xE1lido: la condici\xF3n sobre " + name +
                                     " compara con un valor vac\xEDo");
    }
    switch (b.kind) {
      case FieldKind::kText: {
        const auto width = static_cast<size_t>(layout().FieldWidth[b.field]);
        if (c.value.size() > width) {
          TableFail(kErrTableFilter, "Filtro no v\xE1lido: valor demasiado largo para la columna " +
                                         name + " (" + std::to_string(c.value.size()) +
                                         " caracteres, m\xE1ximo " + std::to_string(width) + ")");
        }
        b.bytes = FitText(c.value, width);
        break;
      }
      case FieldKind::kDate:
        // For a blank value bytes stays empty, which is how Matches recognises a condition on the
        // empty date.
        if (!blank) b.bytes = DateValue(name, c.value, kErrTableFilter);
        break;
      case FieldKind::kNumber:
        if (!IsNumberText(c.value)) {
          TableFail(kErrTableFilter, "Filtro no v\xE1lido: la columna " + name +
                                         " espera un n\xFAmero: \"" + Shown(c.value) + "\"");
        }
        b.number = ParseNumberText(c.value);
        // A stored single is widened to double when read, so the filter value must lose the same
        // precision. Otherwise "=0.1" would never equal a stored 0.1, whose single form differs
        // from the double one.
        if (IsSingleType(layout().FieldType[b.field])) b.number = ToSingle(b.number);
        break;
    }
    bound.push_back(std::move(b));
  }
  return bound;
}

bool TableSchema::Matches(std::string_view image, const std::vector<BoundCondition>& conditions) const {
  // All conditions must hold, and the first that fails ends the test. An empty list matches any
  // image.
  for (const BoundCondition& c : conditions) {
    int order = 0;
    switch (c.kind) {
      case FieldKind::kText:
        order = Bytes(image, c.field).compare(c.bytes);
        break;
      case FieldKind::kDate: {
        std::string key = DateKey(image, c.field);
        // Handled before the byte comparison, where an empty string would sort below every date
        // and wrongly satisfy an "at most" condition.
        if (c.bytes.empty() || key.empty()) {
          // The empty date equals only the blank value and is ordered with no date.
          if (c.op != FilterOp::kEqual || key.empty() != c.bytes.empty()) return false;
          continue;
        }
        order = key.compare(c.bytes);
        break;
      }
      case FieldKind::kNumber: {
        double v = Number(image, c.field);
        order = v < c.number ? -1 : (v > c.number ? 1 : 0);
        // A NaN compares neither below nor above the value, so order is 0 at this point and the
        // row would match any condition without this test.
        if (std::isnan(v)) return false;
        break;
      }
    }
    bool ok = c.op == FilterOp::kEqual ? order == 0 : (c.op == FilterOp::kAtLeast ? order >= 0 : order <= 0);
    if (!ok) return false;
  }
  return true;
}

FieldRow TableSchema::Decode(std::string_view image) const {
  DecodeFields(scratch_, image, field_count());
  // Returned by value, since the next call overwrites scratch_.
  return scratch_.FieldValue;
}

std::string TableSchema::Key(int x, std::string_view image) const {
  FieldRow row = Decode(image);
  return KeyOf(dict_->layout, x, row);
}

bool TableSchema::WholeFieldSegment(int x, int s) const {
  const FileTable& t = dict_->layout;
  int f = t.SegmentField[x][s];
  // Segment starts count from 1. Numeric fields are excluded because their key bytes are not the
  // bytes stored in the record.
  return f >= 1 && f <= t.FieldCount && Kind(f) != FieldKind::kNumber && t.SegmentStart[x][s] == 1 &&
         t.SegmentLength[x][s] == t.FieldWidth[f];
}

int TableSchema::FixedKeyWidth(int x) const {
  const FileTable& t = dict_->layout;
  int width = 0;
  for (int s = 1; s <= t.KeySegments[x] && s <= kMaxSegments; ++s) {
    int f = t.SegmentField[x][s];
    if (f < 1 || f > t.FieldCount) continue;
    // A single numeric segment makes the whole width unknown; segments that name no valid field
    // add nothing.
    if (Kind(f) == FieldKind::kNumber) return -1;
    // A segment counts only the bytes its field has left from its start. For a 12-byte field,
    // start 5 and length 10, 12 - 4 leaves 8, so 8 is added; a start below 1 is taken as 1, and
    // one past the field's end adds 0.
    int available = t.FieldWidth[f] - (std::max<int>(1, t.SegmentStart[x][s]) - 1);
    width += std::clamp<int>(t.SegmentLength[x][s], 0, std::max(0, available));
  }
  return width;
}

std::string TableValue::AsText() const {
  return is_number ? NumberText(number, kDoubleDigits) : text;
}

double TableValue::AsNumber() const { return is_number ? number : LeadingNumber(text); }

}  // namespace qv
