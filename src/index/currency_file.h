// The company's currency file: its format, its reading into the process's currency
// table, and the registration of a new currency in it.
//
// File: "Moneda1.qvf" when the company header's byte ARCHIVOMONEDABASE (offset 172,
// position 173 counted from 1) is 1, else "Moneda.qvf"; found in place as the other
// shared files are (company/installation.h: ConceptFileInPlace) and kept in
// books.CurrencyFilePath. Ten records of 64 bytes, record i (1..10) from byte
// 64 * (i - 1), no header:
//   offset  size  content
//        0     1  not read; a blank in the files the installation lays out
//        1    22  currency name, blank padded
//       23     3  currency code ("PTA", "EUR"); blank in a free record
//       26    29  not read; blanks in the files the installation lays out
//       55     8  exchange rate, IEEE double, little-endian: units of the file's base
//                 currency (record 1) worth one unit of this currency
//       63     1  decimals of the currency, one digit
// A record is free when its name and its code are each empty, blank, or begin with a
// NUL byte.
//
// Reading (ReadCurrencyTable, FillCurrencyTable): record i gives CurrencyCode[i-1] (its
// three code bytes as stored) and CurrencyDecimals[i-1] (its decimals digit; any other
// byte gives 0); record 2 gives ExchangeRate, with a stored 0.006 (to 3 decimals) read
// as 1/166.386 (convert/currency.h). Bytes missing from a short or absent file read as
// zero bytes.
//
// Registration (RegisterCurrency): under a lock of the file's 640 bytes (taken with the
// retry rule of index/records.h, released before returning), the ten records are read
// again; a record that already carries the code (registered by another process since
// this one read the table) is taken as it is; else the first free record takes the
// code as its name (fitted to 22 bytes), the code (fitted to 3 bytes) and the rate,
// written as one 64-byte record. Nothing else of the record changes.
//
// Thread-safety: the server's one thread; reads and writes the process-wide currency
// table. Other processes share the file: the registration's lock keeps two of them from
// taking the same free record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include "state/books.h"

namespace qv {

inline constexpr const char* kCurrencyFileName = "Moneda.qvf";
inline constexpr const char* kEuroCurrencyFileName = "Moneda1.qvf";

inline constexpr size_t kCurrencyRecordSize = 64;
inline constexpr size_t kCurrencyRecordCount = 10;
inline constexpr size_t kCurrencyFileSize = kCurrencyRecordSize * kCurrencyRecordCount;
inline constexpr size_t kCurrencyNameOffset = 1;
inline constexpr size_t kCurrencyNameWidth = 22;
inline constexpr size_t kCurrencyCodeOffset = 23;
inline constexpr size_t kCurrencyCodeWidth = 3;
inline constexpr size_t kCurrencyRateOffset = 55;
inline constexpr size_t kCurrencyDecimalsOffset = 63;

// Whether the open company keeps its currency table in kEuroCurrencyFileName.
bool UsesEuroCurrencyFile(const Books& books);
// The file name the open company's header selects.
const char* CurrencyFileName(const Books& books);

// Reads the open company's currency file in place: returns its path ("" when it is not
// found) and leaves its first kCurrencyFileSize bytes, at most, in *bytes.
std::string ReadCurrencyFile(Books& books, std::string* bytes);
// Sets CurrencyCode, CurrencyDecimals and ExchangeRate from the file's bytes (padded
// with zero bytes to kCurrencyFileSize).
void FillCurrencyTable(Books& books, std::string bytes);
// ReadCurrencyFile, then CurrencyFilePath and FillCurrencyTable (OpenCompanyFiles does,
// after the data files).
void ReadCurrencyTable(Books& books);

// Writes name (fitted to kCurrencyNameWidth), code (fitted to kCurrencyCodeWidth) and
// rate into record `record` (0-based) of bytes, which holds at least that record.
void PutCurrencyEntry(std::string& bytes, size_t record, std::string_view name,
                      std::string_view code, double rate);

// Registers `code` with `rate` in the file at CurrencyFilePath (see above) and returns
// the record's slot, "0".."9"; CurrencyCode of the slot takes the code fitted to three
// bytes. Returns "" when there is no file, it cannot be opened, or no record is free.
std::string RegisterCurrency(Books& books, const std::string& code, double rate);

}  // namespace qv
