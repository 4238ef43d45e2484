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

// The filter text, conditions joined by " AND ", that ParseFilter reads back as exactly
// `conditions`: each value compared as a literal of its column, whatever it holds. Each
// condition is written name, operator, value; a blank follows "=>" and "=<", and follows
// "=" when the value begins with ">" or "<", so that no value changes the operator.
// Blanks at either end of a value are dropped, as the grammar drops them.
// nullopt when the grammar cannot carry some value (one holding the joiner " AND "): the
// caller then selects no row rather than a condition of the value's making. A text longer
// than kMaxFilterLength is returned as it is, for SetFilter to refuse.
std::optional<std::string> LiteralFilter(const std::vector<FilterCondition>& conditions);

// Case-insensitive comparison of Windows-1252 texts (ASCII and accented letters).
bool EqualNoCase(std::string_view a, std::string_view b);

}  // namespace qv
