// Filter texts of the table engine: parsing into conditions, without knowledge of any
// table (the engine binds the names to its columns).
//
// Grammar (names and values are Windows-1252 bytes):
//   filter     := "" | blanks | condition { " AND " condition }
//   condition  := name op value
//   op         := "=" | "=>" | "=<"
// " AND " is matched without regard to case ("and", "And"), with one or more blanks on
// either side. The name is everything before the first "=", blanks at either end removed;
// it must not be empty and must not end in ">" or "<" (">=" and "<=" are not operators
// of this grammar, and taking them for a name would only hide the mistake). After "=", a
// ">" or "<" makes the operator "=>" or "=<"; the value is the rest, blanks at either end
// removed (it may be empty: a blank value). Names may hold blanks, "/", "(" and ")"
// ("ASIENTO (DOC) CONTABLE", "CUOTA IVA/IGIC").
//
// A text that does not fit the grammar (a condition without "=", an empty name, an empty
// condition between two " AND ", a text longer than kMaxFilterLength) is refused with a
// reason; nothing is guessed.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr size_t kMaxFilterLength = 4096;

enum class FilterOp { kEqual, kAtLeast, kAtMost };

struct FilterCondition {
  std::string name;   // as written, blanks at either end removed
  FilterOp op = FilterOp::kEqual;
  std::string value;  // blanks at either end removed; may be empty
};

struct ParsedFilter {
  std::vector<FilterCondition> conditions;  // empty: every row
  std::string error;                        // non-empty: the text does not parse
  bool ok() const { return error.empty(); }
};

ParsedFilter ParseFilter(std::string_view text);

// Case-insensitive comparison of Windows-1252 texts (ASCII and accented letters).
bool EqualNoCase(std::string_view a, std::string_view b);

}  // namespace qv
