// The cells of an import row that need reading: dates and amounts (docs/import.md).
//
// Dates: YYYY-MM-DD, DD/MM/YYYY or DD/MM/YY, day and month of one or two digits in the
// last two; a two-digit year YY is 19YY from 80 on, else 20YY; a calendar date of the
// years 1980 to 2079 (what the members' DD/MM/YY form can hold).
// Amounts: an optional sign, digits, and a point before at most `places` decimals; no
// thousands separators, and a decimal comma refused rather than guessed at. The value is
// given in units of the last place (so an entry's sums are exact): at most 18 digits.
// Each refusal says why, naming the cell as it was written.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct Ymd {
  int y = 0, m = 0, d = 0;
  std::string Iso() const {
    char t[48];
    std::snprintf(t, sizeof t, "%04d-%02d-%02d", y, m, d);
    return t;
  }
  // DD/MM/YY, the form the members take.
  std::string Client() const {
    char t[48];
    std::snprintf(t, sizeof t, "%02d/%02d/%02d", d, m, y % 100);
    return t;
  }
};

// Whether s is one or more decimal digits and nothing else.
bool AllDigits(std::string_view s);

// The date a cell holds; nullopt with *why set when it holds none.
std::optional<Ymd> ParseDateCell(std::string_view s, std::string& why);

// The amount a cell holds in units of the last of `places` decimals; false with *why
// set (naming `column`) when it holds none.
bool ParseAmountCell(std::string_view s, int places, int64_t* units, std::string& why,
                     const char* column);

}  // namespace qv
