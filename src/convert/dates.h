// Dates: the client form, the file form, and the conversions between them.
//
// File form: six characters Y1 Y2 M M D D. Years 1980-1999 keep their two digits
// ("991231" is 31 December 1999). From 2000 on, Y1 is a decade letter, the character 17
// codes above the decade digit ("A" 2000-2009 ... "H" 2070-2079), and Y2 the year's last
// digit ("A51231" is 31 December 2005), so six-character keys sort in date order across
// 2000. An empty stored date is six bytes of code 0.
//
// Client form: DD/MM/YY, separated by the session's date separator ("/"), which the
// conversions that read or write the client form take as their argument `separator`
// (written "/" below).
//
// Texts are the server's Windows-1252 bytes; lengths count bytes and character codes
// are compared as unsigned bytes. Characters are numbered from 1 below.
//
// ParseDate(text), by length:
//   6  file form YYMMDD: checked; a first character "0".."7" becomes its decade letter.
//      A six-character text holding the separator ("1/1/05") is no file form: "", no
//      error, as for the other forms that are not taken.
//   8  DD/MM/YY: checked; then ConvertDate.
//   10 DD/MM/YYYY: checked with the last two year digits (the century is dropped, so
//      "31/12/1975" is read as 2075); then ConvertDate of DD/MM/YY.
//   other lengths: empty text, no error.
//   Check: both year characters are digits or capitals "A".."P"; month 1..12; day from 1
//   to 31, 30 (April, June, September, November) or 29 (February, any year). Day and
//   month are read from their two characters: blanks around them and one sign are
//   allowed (" 5" is 5); anything else refuses the date. The result always writes day
//   and month with two digits.
//   A refused date raises AutomationError kErrDateFormat with the server's source and
//   the description "Formato Fecha no válido: <text>\nFormatos aceptados son: 31/12/99 o
//   991231" (Windows-1252).
//
// ConvertDate(text), by length (never raises; lengths it does not handle give "ERROR"):
//   6  file form -> client form; a letter year (code above 64) is written back as digit
//      17 codes lower plus Y2; a first byte of code 0 gives "00/00/00".
//   7  D/MM/YY -> file form, as the eight-character form of the day with a leading zero
//      (so a year below the limit gets its decade letter like the eight-character form).
//   8  DD/MM/YY -> file form; years comparing below "80" get their decade letter.
//   9  any -> characters 4-5, sep, 1-2, sep, the first two digits of today's year,
//      characters 7-8.
//   10 month first (MM/DD/YYYY, or the clock's mm-dd-yyyy) -> client form DD/MM/YY.
//
// ConvertDateFull(text), four-digit years:
//   6  file form -> DD/MM/YYYY: a letter year gives "20" and its digit; a digit year
//      below 81 gives "20YY", else "19YY". A first byte of code 0 gives "00/00/0000".
//   7, 9  as ConvertDate.
//   8  DD/MM/YY -> YYMMDD without a decade letter.
//   10 DD/MM/YYYY -> file form for centuries "19" and "20"; any other century gives "".
//
// ConvertConfigDate(text), the company header's date field; always writes "/":
//   5  becomes the text, "/", its characters 4-5, then is converted as 8 characters.
//   0  ""; 2: a year text below "60" gets its decade letter ("05" gives "A5").
//   6, 7, 8, 9, 10  as ConvertDate, with "60" instead of "80" as the decade-letter limit.
//   1, 3, 4, above 10: "ERROR".
//
// Today's date comes from Platform().clock ("mm-dd-yyyy").
//
// Thread-safety: reads only its arguments and Platform().clock; any thread the platform
// services allow.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The file form of a client's date; "" for lengths it does not take. Throws
// AutomationError for a refused date.
std::string ParseDate(std::string_view text, char separator);
// Raises the error ParseDate raises for a refused date, naming text.
[[noreturn]] void RefuseDate(std::string_view text);

std::string ConvertDate(std::string_view text, char separator);
std::string ConvertDateFull(std::string_view text, char separator);
std::string ConvertConfigDate(std::string_view text);

// Today in file form: ConvertDate applied twice to the clock's text.
std::string TodayFileDate(char separator);

}  // namespace qv
