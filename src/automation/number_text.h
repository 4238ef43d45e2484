// Number texts: the text form in which numeric record fields are shown, and the two
// ways the server reads a number back from a text.
//
// Every function here is independent of the process locale: "." is always the decimal
// point, whatever LC_NUMERIC says, and no function consults the C locale.
//
// Text form (NumberText), for a value rounded to 7 significant digits (single fields) or
// 15 (double fields):
//   - "0" for zero (negative zero included);
//   - "-" in front of negatives, never a blank or "+";
//   - no trailing zeros after the point and no point for whole values ("100");
//   - no zero before the point when the value lies strictly between -1 and 1
//     (".5", "-.25", ".0001");
//   - exponent form when the rounded value is below 1E-04 in magnitude, or has more integer
//     digits than significant digits: the digits with a point after the first one when
//     there are several, "E", the exponent's sign, at least two exponent digits
//     ("1E-05", "1.5E+16", "1.234568E+07", "1E+300").
//   Values that no record should hold (NaN, infinities, found only in damaged files) are
//   written "NaN", "Inf" and "-Inf"; read back by ParseNumberText they give 0.
//
// Reading a number:
//   - ParseNumberText, the reading of field texts when a record is written: blanks (space,
//     tab, CR, LF) are skipped everywhere, also between digits ("1 2.5" is 12.5); one
//     optional sign; digits with one optional "."; an optional exponent "E" or "D" (either
//     case) with an optional sign and digits. Reading stops at the first other character.
//     A text without digits gives 0. A magnitude beyond the double range gives an
//     infinity of the text's sign; one below the smallest double gives 0.
//   - LeadingNumber, the reading of a value that a text begins with (settings values, the
//     channel and user numbers): leading blanks (space, tab) are skipped, then the same
//     grammar with "E" only as exponent marker, but a blank inside the number ends it
//     ("1 2" is 1). A text that does not begin with a number gives 0.
//
// Integer fields: RoundToInt16 / RoundToInt32 take the integer nearest to a value, ties
// to the even neighbour (2.5 gives 2, 3.5 gives 4). A value beyond the type's range is
// clamped to its nearest end (70000 gives 32767) and NaN gives 0: a field never receives
// the wrapped bits of an out-of-range number. ToSingle narrows a value for a single
// field the same way: beyond the single range (infinities included) it is clamped to the
// largest single of its sign, NaN stays NaN, and every other value takes the nearest single.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

inline constexpr int kSingleDigits = 7;   // significant digits of single fields
inline constexpr int kDoubleDigits = 15;  // significant digits of double fields

// significant_digits is clamped to 1..17.
std::string NumberText(double value, int significant_digits);

double ParseNumberText(std::string_view text);
// ParseNumberText(NumberText(value, significant_digits)), without making the text when
// the value is whole cents (see NumberText's quick way).
double NumberTextValue(double value, int significant_digits);
double LeadingNumber(std::string_view text);
// 10^d: from a table of the powers a double holds exactly for 0 <= d <= 22 (the values
// pow gives), from pow otherwise.
double PowerOfTen(int d);

int16_t RoundToInt16(double value);
int32_t RoundToInt32(double value);
float ToSingle(double value);

}  // namespace qv
