// The configuration members: the fields of the open company's header file by name, and
// the values of its configuration text by key (layout in company/header_file.h).
//
// Config (get) is ReadHeaderField, Config (let) is WriteHeaderField, LeerConfig lists
// everything. All of them take the open company's Books (state/books.h) and work on the
// file named by its CompanyHeaderPath, never on its CompanyHeader: a value written here
// reaches CompanyHeader and the state derived from it at the next opening of the company.
// Each access is one short open, read or write, close, under the header retry rule; only
// WriteConfigText takes a lock (the header's first byte, when the Books' LockingEnabled
// is set), held from reading the text to writing it back.
//
// Field texts (ReadHeaderField):
//   text      its bytes as stored, blanks kept
//   byte      decimal ("0".."255")
//   int16/32  decimal, with "-" when negative
//   single    the number's text form with 7 significant digits (automation/number_text.h)
//   double    the same with 15 significant digits
//   date      client form DD/MM/YY (ConvertConfigDate); a date of code 0 bytes "00/00/00"
//   password  always empty text; the stored bytes are never read
// A field beyond the end of the file reads as bytes of code 0.
//
// Field writes (WriteHeaderField); a value that cannot be written writes nothing:
//   text      the value cut or padded with blanks to the field's width
//   numbers   the value as a number: blanks around it allowed, "." as decimal point, an
//             optional exponent "E" or "D"; the empty value is 0. Integers and bytes are
//             rounded to the nearest whole number (ties to even) and must fit their kind
//             (a byte 0..255); singles must fit a single. Anything else writes nothing.
//   date      the empty value stores "no date" (six bytes of code 0); a date DD/MM/YY or
//             YYMMDD that the date parser accepts is stored in file form (years below
//             "60" get their decade letter); any other value writes nothing
//   password  never written (a tool sets passwords: company/password.h)
//
// Configuration text writes (WriteConfigText): the key is stored in upper case. A key
// that is empty or holds "=", a line break, the end mark (code 26) or code 0, and a
// value that holds a line break, the end mark or code 0, write nothing: they would
// break the text's lines apart. The header file must exist; it is never created here.
// When the lock cannot be had within the retry rule, nothing is written.
//
// Thread-safety: the server's one thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct Books;

inline constexpr const char* kConfigNoCompanyText = "No hay una empresa abierta";

// The 70 names LeerConfig lists first, in order: every header field except the two
// passwords, and the configuration key "RecalcularPresupuesto".
std::span<const std::string_view> LeerConfigNames();

// The text of a header field, or the value of a configuration key when the name (in
// upper case) is no field; kConfigNoCompanyText when no company is open; empty text when
// the file cannot be read.
std::string ReadHeaderField(const Books& books, std::string_view name);

// Writes a header field, or a configuration value when the name is no field. Does
// nothing when no company is open. A date field's value is in client form with
// `separator` (the session's date separator).
void WriteHeaderField(const Books& books, char separator, std::string_view name,
                      std::string_view value);

// Sets key=value in the configuration text of the header at path (empty: the books'
// CompanyHeaderPath). An empty value removes the key.
void WriteConfigText(const Books& books, std::string_view key, std::string_view value,
                     const std::string& path = "");

// The configuration text that replaces old_text when key (upper case) is set to value:
// the first line whose first characters are the key becomes "KEY=value" (or the line is
// added at the end); then every line that holds "=" and a value after it is kept, blanks
// around it removed, unless the text built so far already contains its "KEY="; lines
// end with carriage return and line feed; the end mark follows; bytes of code 0 pad the
// result to the length of old_text when it is shorter.
std::string RebuildConfigText(std::string_view old_text, std::string_view key,
                              std::string_view value);

// The items of LeerConfig: "NAME\tvalue" for each of LeerConfigNames(), then one item per
// distinct key of the configuration text ("=" replaced by a tab). A key that occurs in an
// earlier key's "KEY=" ending is skipped (after AKEY=1, a line KEY=2 is not listed).
// Throws AutomationError with a file error (company/company_paths.h) when the header file
// cannot be opened.
std::vector<std::string> LeerConfig(const Books& books);

}  // namespace qv
