// VAT types: the numbered rates of the VAT types file, and the VAT register question
// "does this invoice already stand in the register".
//
// VAT types file: the path ResolveFile("IVA_DIR", "IVA03.QVF") gives (company/
// installation.h). Record n (1-based, 33 bytes) is VAT type n:
//   offset  size  content
//        0    25  description, Windows-1252, blank padded
//       25     4  VAT rate in percent, IEEE single, little-endian
//       29     4  equivalence surcharge rate in percent, IEEE single, little-endian
// A record that lies wholly beyond the end of the file holds no type. One that the end
// of the file cuts short keeps the bytes there; the rest of it reads as blanks in the
// description and zero bytes in the rates.
//
// Type codes: two characters, "01".."99" for types 1..99; from 100 on a letter and a
// digit, the letter giving the tens from 100 (A 100, B 110, ...) and the digit the units.
//
//   TiposIva(index)         a new TipoIvaClass of record `index`: Tipo is the index with at
//                           least two digits ("03", "105", "-01"), Descripción the 25
//                           characters, Cuota and Recargo the two singles widened. Needs
//                           no open company and touches no data file. A record that holds
//                           no type (beyond the end of the file, or an index below 1)
//                           gives the blank description and zero rates. A file that
//                           cannot be opened or read raises kErrPathFileAccess (75) with
//                           the description kVatFileUnreadableText + the path: a client
//                           never receives the values of another type or made-up rates.
//   ValTIVA(code)           the type number of a code; 0 for a text that is not two
//                           characters long. A first character of code 65 ("A") or above
//                           gives (code - 65) * 10 + 100 + the digit of the second
//                           character (0 when it is no digit); otherwise the number the
//                           text holds (blanks skipped, "." decimal point, rounded to the
//                           nearest whole number, halves to even; 0 without a number).
//   FindVatTypeByRate(rate) the first type among 1..300 whose VAT rate plus surcharge rate,
//                           added in single precision, equals the rate (the number of the
//                           text, narrowed to a single); 0 when none does or the file
//                           cannot be read. Records beyond the end of the file hold no
//                           type and match no rate, not even 0.
//   ReadVatType(n)          the two rates of type n as stored (singles); nullopt when
//                           record n holds no type (n below 1, or wholly beyond the end
//                           of the file). A file that cannot be opened or read raises
//                           like TiposIva. Posting reads the rates of a VAT line here.
//   ExisteIva(reference)    the record number of the first record of the VAT register
//                           (file 4) whose invoice field (code 5) holds the text anywhere
//                           (FieldScan, exact); 0 when none does. Runs in the frame of a
//                           data member (Enlace::Call).
//
// The file's bytes (up to 64 KiB) are kept from one call to the next and answer these
// members while the watches of the file's directory and of the per-user data folder
// (platform/change_watch.h), taken before the file was resolved and read, have not
// moved: the path ResolveFile gave is then still its answer and the file holds the same
// bytes, so such a call makes no system call but the watches' poll (none inside a
// watched span). Another program's change (the file rewritten, replaced, removed) moves a
// watch and is read from the next call. Where a directory cannot be watched, under a file
// system other than the real one, for an empty file, or one found only through
// ResolveFile's fallback, every call resolves and reads the file as it is then.
//
// Thread-safety: the server's one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "automation/data_holders.h"
#include "automation/variant.h"

namespace qv {

inline constexpr const char* kVatTypesFileName = "IVA03.QVF";
inline constexpr const char* kVatTypesSetting = "IVA_DIR";
inline constexpr const char* kVatFileUnreadableText = "Archivo de tipos de IVA no disponible: ";
inline constexpr int kVatTypeSearchLimit = 300;

struct VatTypeRates {
  float rate = 0;       // VAT rate, percent
  float surcharge = 0;  // equivalence surcharge rate, percent
};

std::shared_ptr<TipoIvaClass> TiposIva(int32_t index);
std::optional<VatTypeRates> ReadVatType(int32_t n);
int32_t ValTIVA(std::string_view code);
int32_t FindVatTypeByRate(std::string_view rate);
int32_t ExisteIva(std::string_view reference);

}  // namespace qv
