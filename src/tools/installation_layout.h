// The contents of a fresh installation directory: the dictionaries of the nine catalogue
// files and of the document links table, the two currency files and the VAT types file.
//
// Everything here is data and pure encoding; nothing touches the disk (init.h writes the
// files). docs/files.md lists every field, width, code and index defined here and gives
// the reasons for the widths; the two must be changed together.
//
// Field widths follow the product's customs: account and cost-centre codes 12 characters
// (so the ten-character codes that account creation generates fit), titles and
// descriptions 40, entry numbers 6, analytic links 6, references 12, tax numbers 15,
// amounts and totals 8-byte doubles, dates the 6-character file form (storage type 5).
//
// Currency files ("Moneda.qvf", "Moneda1.qvf"; format in index/currency_file.h): every
// byte the format does not use is a blank; a free record has a blank name and code,
// rate 0 and decimals "0".
// "Moneda.qvf" keeps pesetas as the base: record 1 pesetas (0 decimals, rate 1), record 2
// euros (2 decimals, rate 166.386). "Moneda1.qvf" keeps euros as the base: record 1 euros
// (2 decimals, rate 1), record 2 pesetas (0 decimals, rate 1/166.386). Records 3 to 10 are
// free, ready for the currencies that posting registers.
//
// VAT types file ("IVA03.QVF"): one 33-byte record per type, record n = type n.
//   offset  size  content
//        0    25  description, blank padded
//       25     4  VAT rate in percent, IEEE single, little-endian
//       29     4  equivalence surcharge rate in percent, IEEE single, little-endian
//
// Thread-safety: pure functions over constant data.
#pragma once

#include <string>
#include <vector>

#include "index/dictionary_writer.h"

namespace qv {

// The version the laid-out installation declares (default value of the "Version" subkey).
inline constexpr char kInstalledVersion[] = "5";

inline constexpr int kVatRecordSize = 33;
inline constexpr double kPesetasPerEuro = 166.386;

// One dictionary of the installation: base name ("PLANC") and definition. The file is
// base + ".QVa".
struct InstalledDictionary {
  std::string base;
  DictionaryDef def;
};

// The ten dictionaries, in catalogue order (PLANC, EXTRA, DATOS, IVA01, EFECT, Presu,
// Costo, PlanA, Anali), then GUID1.
const std::vector<InstalledDictionary>& InstallationDictionaries();

// The definition of one base name (exact spelling), or null.
const DictionaryDef* InstalledDictionaryFor(const std::string& base);

struct CurrencyEntry {
  std::string name;  // at most 22 bytes
  std::string code;  // 3 bytes
  double rate;
  int decimals;  // 0..9
};

// The bytes of a currency file holding these entries as records 1.., the rest free.
std::string EncodeCurrencyFile(const std::vector<CurrencyEntry>& entries);

struct VatType {
  std::string description;  // at most 25 bytes
  float rate;
  float surcharge;
};

// The VAT types of the installation, type 1 first.
const std::vector<VatType>& InstallationVatTypes();
std::string EncodeVatTypesFile(const std::vector<VatType>& types);

// One file of the installation directory and its bytes.
struct InstalledFile {
  std::string name;
  std::string bytes;
};

// Every file init lays out in the installation directory: the ten dictionaries,
// "Moneda.qvf", "Moneda1.qvf" and "IVA03.QVF".
std::vector<InstalledFile> InstallationFiles();

}  // namespace qv
