// Company creation: a new header file with the first free company number.
//
// CreateCompanyHeader builds a new 182-byte header record from the defaults and a switch
// text, picks the first free company number of the target directory, and writes the
// record to a header name that does not exist yet. The company's data files are not
// created. Two members lead here: CrearEmpresa, and OpenCompany with a Password that
// begins with "/C".
//
// Switch text: parts separated by "/"; a part "L:value" sets, by its letter L (either
// case), the header field below from the first characters of value (cut or padded with
// blanks to the field's width); other parts, "C" among them, set nothing.
//   A  AÑO                 2 characters
//   N  NIVEL               5 characters
//   X  AUX                 4 characters
//   M  ARCHIVOMONEDABASE   1 character, read as a number, stored as a byte
//   P  APERTURA            2 characters
//
// Defaults (before the switches): ARCHIVOMONEDABASE 1; AÑO the last two digits of today's
// year; NIVEL "12340"; AUX "0010"; APERTURA "01"; APUNTES, PAGINAS, CARGOSA, ABONOSA,
// CARGOSD, ABONOSD 0; BORRADOR "0"; LINEAS "66"; COMPRIMIDO "15"; CHECK "0"; PASSWORD1
// and PASSWORD2 four blanks (no password); AUTOMATICO "0"; AVISOS "0"; DOCUMENTO "000001";
// VERSION the number of the product's version setting (the default value of the subkey
// "Version"; 0 when absent). Every other byte of the record is code 0: a new company
// never inherits the values of a company opened before it.
//
// Names: ".QVT" is appended unless the name ends with it (any case); the name is then
// placed by the rules of company_paths.h, except that a relative name needs a data
// directory. When a file of that name exists (in any case), the header is written to
// "<name without .QVT>~<n>.QVt" with the first n from 1 for which no file exists. An
// existing file is never overwritten.
//
// Company number: the first NN from "01" to "99" that no file of the directory takes: a
// data file named by five characters, NN and an optional extension, or a header file
// ("*.QVT") whose first two bytes are NN, hidden files (".X.QVT") included. (Counting
// headers keeps two companies created one after another, before either has data files,
// from sharing a number.)
//
// State after a creation: no company is open in the Books given (CompanyNumber is empty);
// their CompanyHeader holds the new record; CompanyHeaderPath is unchanged (the
// "/C" opening sets it to the new path itself). So nothing written afterwards can mix
// one company's values into another company's files: every writer needs an open company,
// and the client opens the new company with OpenCompany and the returned path. A failed
// creation writes no file and changes no state.
//
// Errors (AutomationError, source "QVOLE41"):
//   50012 "RUTA= <DATOS_DIR>"  no directory for the new company (a bare or relative name
//                              and no data directory), or a relative name with a ".."
//                              component ("RUTA= <name>")
//   50011 "No hay espacio en el directorio <dir>  para crear otra empresa"
//                              all 99 numbers are taken
//   a file error (company_paths.h)  the file cannot be created or written
//
// Thread-safety: the thread of the session the Books belong to.
#pragma once

#include <string>
#include <string_view>

namespace qv {

struct Books;

inline constexpr std::string_view kDefaultYearText = "Actual: Formato= 04";
inline constexpr std::string_view kDefaultLevels = "12345";
inline constexpr std::string_view kDefaultAuxiliaries = "0010";
inline constexpr std::string_view kDefaultBaseCurrency = "1";
inline constexpr std::string_view kDefaultOpeningMonth = "01";

// CrearEmpresa: the year is today's (año of 5 or more characters, the default text
// included), the last two characters of año (3 or 4 characters), or año itself; then
// CreateCompanyHeader(books, nombre, "/A:<year> /N:<niveles> /X:<auxiliares> /M:<moneda_base>
// /P:<mes_apertura>"). Returns the new header's path; the caller refreshes its company
// list (LoadEmpresas).
std::string CrearEmpresa(Books& books, std::string_view nombre,
                         std::string_view año = kDefaultYearText,
                         std::string_view niveles = kDefaultLevels,
                         std::string_view auxiliares = kDefaultAuxiliaries,
                         std::string_view moneda_base = kDefaultBaseCurrency,
                         std::string_view mes_apertura = kDefaultOpeningMonth);

// Writes a new header file; returns its path.
std::string CreateCompanyHeader(Books& books, std::string_view name, std::string_view switches);

// The header record of a new company before its number is known: defaults, then switches.
std::string NewHeaderRecord(std::string_view switches);

// The first free two-digit company number of dir (which ends with "/").
std::string NewCompanyNumber(const std::string& dir);

// path, or its first variant "<base>~<n>.QVt" that names no existing file.
std::string UniqueHeaderPath(const std::string& path);

}  // namespace qv
