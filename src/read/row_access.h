// Small readers of the current row of a catalogue file, shared by the chart and extract
// readers, on top of FieldText / CodeText (index/schema.h).
//
// The row is Process().Company.Files[n].FieldValue, filled by ReadRecord / ReadKeyFields. A code
// that no field carries names field 0, whose text is always empty, so reading it gives
// the empty text (and the number 0) rather than another field's value.
//
// Thread-safety: the server's one thread; reads the process-wide field tables.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "automation/number_text.h"
#include "index/schema.h"
#include "state/process_state.h"

namespace qv {

// The number a field text holds ("." decimal point; no number gives 0).
inline double FieldNumber(int n, int i) {
  return ParseNumberText(FieldText(Process().Company, n, i));
}

// The whole number a text holds, rounded half to even and limited to 0..255, for the
// Byte properties of the data holders; a text without a number gives 0.
inline uint8_t ByteOfText(std::string_view text) {
  const double v = std::nearbyint(ParseNumberText(text));
  if (!(v > 0)) return 0;
  return v >= 255 ? 255 : static_cast<uint8_t>(v);
}

// text without blanks at either end.
inline std::string TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace qv
