#include "convert/dates.h"

#include <cstring>
#include <optional>

#include "platform/platform.h"
#include "automation/automation_error.h"

namespace qv {

namespace {

// Offset between a decade digit and its letter ("0" + 17 = "A").
constexpr int kDecadeShift = 17;

unsigned char Code(char c) { return static_cast<unsigned char>(c); }

// Characters start..start+len-1 (numbered from 1) that exist; never reads past the end.
std::string_view Mid(std::string_view s, size_t start, size_t len) {
  // substr throws when the start lies past the end, and start - 1 would wrap for 0, so both are
  // turned away first; substr itself clips len.
  if (start < 1 || start > s.size()) return {};
  return s.substr(start - 1, len);
}

// The character at position pos (from 1), or code 0 past the end.
char At(std::string_view s, size_t pos) { return pos >= 1 && pos <= s.size() ? s[pos - 1] : '\0'; }

// Character arithmetic on byte codes, wrapping within a byte.
char Shift(char c, int delta) { return static_cast<char>(Code(c) + delta); }

// Byte-wise comparison by unsigned codes, as the year limits "80" and "60" are applied.
bool Below(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  // Skips memcmp for an empty text, whose data pointer may be null. Letters have higher codes than
  // digits, so a year such as "A5" is not below "80" and its letter is not shifted twice.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c < 0 || (c == 0 && a.size() < b.size());
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The integer written in a day or month's two characters: blanks around it and one sign
// allowed, at least one digit, nothing else.
std::optional<int> TwoCharNumber(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int value = 0;
  // At most two characters arrive here, so value cannot overflow. "-5" gives -5, which CheckDate's
  // range test then refuses.
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Needs v from 0 to 99; the callers pass days and months that CheckDate has accepted.
std::string TwoDigits(int v) {
  return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

bool IsYearChar(char c) { return IsDigit(c) || (c >= 'A' && c <= 'P'); }

struct DayMonth {
  int day;
  int month;
};

// The date check shared by the three accepted forms; nullopt refuses the date.
std::optional<DayMonth> CheckDate(std::string_view year, std::string_view month_text,
                                  std::string_view day_text) {
  if (year.size() != 2 || !IsYearChar(year[0]) || !IsYearChar(year[1])) return std::nullopt;
  const std::optional<int> month = TwoCharNumber(month_text);
  const std::optional<int> day = TwoCharNumber(day_text);
  if (!month || !day) return std::nullopt;
  if (*month < 1 || *month > 12) return std::nullopt;
  int last_day = 31;
  if (*month == 2) {
    last_day = 29;
  } else if (*month == 4 || *month == 6 || *month == 9 || *month == 11) {
    last_day = 30;
  }
  if (*day < 1 || *day > last_day) return std::nullopt;
  return DayMonth{*day, *month};
}

// File form YYMMDD -> DD<sep>MM<sep>YY.
std::string FileToClient(std::string_view s, char sep) {
  if (s[0] == '\0') return std::string{'0', '0', sep, '0', '0', sep, '0', '0'};
  std::string year;
  // Codes above 64 start at 'A'. For "A51231", 'A' (65) less 17 is '0' (48), so the year is "05"
  // and the result "31/12/05" with "/" as separator.
  if (Code(s[0]) > 64) {
    year = {Shift(s[0], -kDecadeShift), s[1]};
  } else {
    year = std::string(Mid(s, 1, 2));
  }
  std::string out(Mid(s, 5, 2));
  out += sep;
  out.append(Mid(s, 3, 2));
  out += sep;
  out += year;
  return out;
}

// DD?MM?YY -> file form; a year comparing below the limit gets its decade letter.
std::string ClientToFile(std::string_view s, std::string_view limit) {
  std::string out;
  // With the limit "80", "31/12/05" has the year "05", so '0' becomes 'A' and the result is
  // "A51231"; "31/12/99" keeps its digits and gives "991231". Characters 3 and 6 are skipped,
  // whatever they hold.
  if (Below(Mid(s, 7, 2), limit)) {
    out = {Shift(At(s, 7), kDecadeShift), At(s, 8)};
  } else {
    out = std::string(Mid(s, 7, 2));
  }
  out.append(Mid(s, 4, 2));
  out.append(Mid(s, 1, 2));
  return out;
}

std::string TodayCentury() {
  const std::string today = Platform().clock->TodayText();
  return std::string(Mid(today, 7, 2));
}

std::string Convert(std::string_view s, char sep, std::string_view limit) {
  switch (s.size()) {
    case 6:
      return FileToClient(s, sep);
    case 7: {
      std::string padded = "0";
      padded.append(s);
      return ClientToFile(padded, limit);
    }
    case 8:
      return ClientToFile(s, limit);
    case 9: {
      // The century comes from today's date, not from s: with a clock in the 2000s, "12-31-99"
      // plus one more character gives "31/12/2099". The ninth character is ignored.
      std::string out(Mid(s, 4, 2));
      out += sep;
      out.append(Mid(s, 1, 2));
      out += sep;
      out += TodayCentury();
      out.append(Mid(s, 7, 2));
      return out;
    }
    case 10: {
      // Month first, unlike ParseDate's ten-character form: "12-31-2005" gives "31/12/05".
      std::string out(Mid(s, 4, 2));
      out += sep;
      out.append(Mid(s, 1, 2));
      out += sep;
      out.append(Mid(s, 9, 2));
      return out;
    }
    default:
      return "ERROR";
  }
}

}  // namespace

[[noreturn]] void RefuseDate(std::string_view text) {
  std::string description = "Formato Fecha no v\xE1lido: ";
  description.append(text);
  description += "\nFormatos aceptados son: 31/12/99 o 991231";
  throw AutomationError(kErrDateFormat, kServerSource, std::move(description));
}

std::string ParseDate(std::string_view text, char sep) {
  std::string_view year;
  std::string_view month;
  std::string_view day;
  // A six-character text with the separator in it ("1/1/05") is a short client form, not
  // a file form: like every other form that is not accepted, it gives "" without an error.
  size_t form = text.size();
  if (form == 6 && text.find(sep) != std::string_view::npos) form = 0;
  switch (form) {
    case 6:
      year = Mid(text, 1, 2);
      month = Mid(text, 3, 2);
      day = Mid(text, 5, 2);
      break;
    case 8:
      day = Mid(text, 1, 2);
      month = Mid(text, 4, 2);
      year = Mid(text, 7, 2);
      break;
    case 10:
      day = Mid(text, 1, 2);
      month = Mid(text, 4, 2);
      year = Mid(text, 9, 2);
      break;
    default:
      return "";
  }
  const std::optional<DayMonth> checked = CheckDate(year, month, day);
  if (!checked) RefuseDate(text);

  if (text.size() == 6) {
    std::string out(year);
    if (out[0] >= '0' && out[0] <= '7') out[0] = Shift(out[0], kDecadeShift);
    out += TwoDigits(checked->month);
    out += TwoDigits(checked->day);
    return out;
  }
  std::string client = TwoDigits(checked->day);
  client += sep;
  client += TwoDigits(checked->month);
  client += sep;
  client.append(year);
  return ConvertDate(client, sep);
}

std::string ConvertDate(std::string_view text, char separator) {
  return Convert(text, separator, "80");
}

std::string ConvertDateFull(std::string_view s, char sep) {
  switch (s.size()) {
    case 6: {
      if (s[0] == '\0') return std::string{'0', '0', sep, '0', '0', sep, '0', '0', '0', '0'};
      std::string out(Mid(s, 5, 2));
      out += sep;
      out.append(Mid(s, 3, 2));
      out += sep;
      if (Code(s[0]) > 64) {
        out += "20";
        out += Shift(s[0], -kDecadeShift);
        out += s[1];
      } else {
        const bool digits = IsDigit(s[0]) && IsDigit(s[1]);
        const int value = digits ? (s[0] - '0') * 10 + (s[1] - '0') : 0;
        out += value < 81 ? "20" : "19";
        out.append(Mid(s, 1, 2));
      }
      return out;
    }
    case 7:
    case 9:
      return ConvertDate(s, sep);
    case 8: {
      std::string out(Mid(s, 7, 2));
      out.append(Mid(s, 4, 2));
      out.append(Mid(s, 1, 2));
      return out;
    }
    case 10: {
      const std::string_view century = Mid(s, 7, 2);
      std::string out;
      if (century == "19") {
        out = std::string(Mid(s, 9, 2));
      } else if (century == "20") {
        out = {Shift(At(s, 9), kDecadeShift), At(s, 10)};
      } else {
        return "";
      }
      out.append(Mid(s, 4, 2));
      out.append(Mid(s, 1, 2));
      return out;
    }
    default:
      return "ERROR";
  }
}

std::string ConvertConfigDate(std::string_view text) {
  std::string s(text);
  if (s.size() == 5) {
    s += '/';
    s.append(Mid(text, 4, 2));
  }
  switch (s.size()) {
    case 0:
      return "";
    case 2:
      // "05" gives "A5" and "59" gives "F9", while "60" and above keep their digits.
      if (Below(s, "60")) return std::string{Shift(s[0], kDecadeShift), s[1]};
      return s;
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
      // The lower limit matters for the years 60 to 79: "31/12/70" gives "701231" here but
      // "H01231" in ConvertDate.
      return Convert(s, '/', "60");
    default:
      return "ERROR";
  }
}

std::string TodayFileDate(char separator) {
  return ConvertDate(ConvertDate(Platform().clock->TodayText(), separator), separator);
}

}  // namespace qv
