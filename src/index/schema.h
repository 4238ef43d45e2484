// The schema of a company's books as the server knows it: the catalogue of data files,
// the dictionary field codes the server reads and writes by name, the stamp of an
// annulled record, and the one way to reach a file's field tables.
//
// Catalogue (number = record-layer handle = index engine handle = index of
// Books::Files; 7 is not used):
//   1 PLANC chart of accounts    2 EXTRA journal           3 DATOS customer data
//   4 IVA01 VAT register         5 EFECT portfolio         6 Presu budgets
//   8 Costo cost centres         9 PlanA alternative chart 10 Anali analytic journal
//
// Field codes are the dictionary's (bytes 31-32 of a field entry); a code names the
// field FieldByCode gives, and a code no field carries names field 0, which holds no
// text. A few fields are reached by their index instead: field 1 of every file is its
// key, field 2 of the journal its account, fields 2 and 3 of a chart its title and level.
//
// Thread-safety: constants, and accessors of the process-wide field tables, which only
// the server's one thread touches.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "state/field_tables.h"
#include "state/books.h"

namespace qv {

// Catalogue numbers.
inline constexpr int kChart = 1;
inline constexpr int kJournal = 2;
inline constexpr int kCustomerData = 3;
inline constexpr int kVatRegister = 4;
inline constexpr int kPortfolio = 5;
inline constexpr int kBudgets = 6;
inline constexpr int kCostCentres = 8;
inline constexpr int kAltChart = 9;
inline constexpr int kAnalytic = 10;

struct CatalogueFile {
  int number;
  std::string_view base;
};

// The data files in the order they are opened.
inline constexpr std::array<CatalogueFile, 9> kCatalogue = {{{kChart, "PLANC"},
                                                            {kJournal, "EXTRA"},
                                                            {kCustomerData, "DATOS"},
                                                            {kVatRegister, "IVA01"},
                                                            {kPortfolio, "EFECT"},
                                                            {kBudgets, "Presu"},
                                                            {kCostCentres, "Costo"},
                                                            {kAltChart, "PlanA"},
                                                            {kAnalytic, "Anali"}}};

// Field indexes reached without a code.
inline constexpr int kKeyField = 1;             // every file: the key of index 1
inline constexpr int kJournalDateField = 1;     // journal: entry date, file form
inline constexpr int kJournalAccountField = 2;  // journal: account
inline constexpr int kChartTitleField = 2;      // chart files: account title
inline constexpr int kChartLevelField = 3;      // chart files: account level

// Journal (file 2). The analytic journal (file 10) holds a copy of its journal line
// under the same codes, and the cost centre under kJournalCodeCostCentre.
inline constexpr int kJournalCodeDate = 1;           // entry date (field 1)
inline constexpr int kJournalCodeAccount = 2;        // account (field 2)
inline constexpr int kJournalCodeEntry = 3;          // entry number
inline constexpr int kJournalCodeDescription = 4;
inline constexpr int kJournalCodeSide = 5;           // line type: "1" debit, "2" credit
inline constexpr int kJournalCodeAmount = 6;         // amount in the company currency
inline constexpr int kJournalCodeCheck = 7;          // Punteo
inline constexpr int kJournalCodeDiario = 8;         // journal code: "1".."9", "A", "B", "C"
inline constexpr int kJournalCodeExchangeRate = 9;   // the company's ExchangeRate
inline constexpr int kJournalCodeEuros = 10;         // amount in euros
inline constexpr int kJournalCodeCurrency = 11;      // currency slot, one digit
inline constexpr int kJournalCodeEntryRate = 12;     // rate of the entry's currency
inline constexpr int kJournalCodeEntryAmount = 13;   // signed amount, entry's currency
inline constexpr int kJournalCodeChannel = 14;
inline constexpr int kJournalCodeUser = 15;
inline constexpr int kJournalCodeNotes = 16;         // the notes column of its table
inline constexpr int kJournalCodeAuxiliary = 17;     // the account's auxiliary code
inline constexpr int kJournalCodeAnalyticLink = 18;  // six digits; blank when none
inline constexpr int kJournalCodeCostCentre = 19;    // analytic journal only
inline constexpr int kJournalCodePostedOn = 20;      // date of posting, file form
inline constexpr int kJournalCodeReference = 22;

// Chart files (1, 8, 9): each total is a double; a side's 15 totals are the consecutive
// fields from its first, by period 0 (opening) .. 12 (December), 13, 14.
inline constexpr int kChartCodeAnalytic = 6;     // analytic flag: "1" analytic
inline constexpr int kChartCodeAuxiliary = 7;    // auxiliary code
inline constexpr int kChartCodeFirstDebit = 12;  // debit total of period 0
inline constexpr int kChartCodeFirstCredit = 13;  // credit total of period 0
inline constexpr int kChartPeriods = 15;
// Budgets (file 6): twelve consecutive month amounts from this code.
inline constexpr int kBudgetCodeFirstMonth = 3;

// Customer data (file 3).
inline constexpr int kCustomerCodeName = 2;
inline constexpr int kCustomerCodeTaxNumber = 3;

// VAT register (file 4).
inline constexpr int kVatCodeAccount = 1;        // customer or supplier account
inline constexpr int kVatCodeName = 2;
inline constexpr int kVatCodeTaxNumber = 3;
inline constexpr int kVatCodeInvoice = 5;        // invoice reference
inline constexpr int kVatCodeBase = 6;           // taxable base
inline constexpr int kVatCodeType = 7;           // VAT type, "00" or a two-character code
inline constexpr int kVatCodeEntry = 8;          // entry number
inline constexpr int kVatCodeVatAccount = 9;
inline constexpr int kVatCodeSeries = 10;        // SRTC
inline constexpr int kVatCodeInvoiceDate = 11;   // file form
inline constexpr int kVatCodeRegisterNumber = 12;  // ten digits
inline constexpr int kVatCodeRate = 13;          // VAT rate, percent
inline constexpr int kVatCodeSurchargeRate = 14;  // surcharge rate, percent
inline constexpr int kVatCodeTotal = 15;
inline constexpr int kVatCodeProrata = 16;
inline constexpr int kVatCodeQuota = 17;         // VAT amount
inline constexpr int kVatCodeSurcharge = 18;     // surcharge amount
inline constexpr int kVatCodeEntryDate = 21;     // file form

// Portfolio (file 5).
inline constexpr int kPortfolioCodeDueDate = 1;  // file form
inline constexpr int kPortfolioCodeAccount = 2;
inline constexpr int kPortfolioCodeTitle = 3;    // the account's chart title
inline constexpr int kPortfolioCodeNotes = 4;
inline constexpr int kPortfolioCodeCartera = 5;
inline constexpr int kPortfolioCodeAmount = 6;
inline constexpr int kPortfolioCodeEntryDate = 8;
inline constexpr int kPortfolioCodeEntry = 9;    // entry number

// A removed record: its keys taken out, its bytes blanked, and these first bytes.
inline constexpr std::string_view kAnnulledStamp = "ANULADO";

// Whether a record image (or its first bytes) carries the stamp.
inline bool IsAnnulledImage(std::string_view image) {
  return image.substr(0, kAnnulledStamp.size()) == kAnnulledStamp;
}

// Writes the stamp over the first bytes of image (all of it when shorter).
inline void StampAnnulled(std::string& image) {
  const size_t n = image.size() < kAnnulledStamp.size() ? image.size() : kAnnulledStamp.size();
  image.replace(0, n, kAnnulledStamp.substr(0, n));
}

// The field tables of file n (0..10) of the books.
inline FileTable& FileTableOf(Books& books, int n) {
  return books.Files[static_cast<size_t>(n)];
}
inline const FileTable& FileTableOf(const Books& books, int n) {
  return books.Files[static_cast<size_t>(n)];
}

// The index of the field with this code in file n; 0 when no field has it, or when n or
// code is outside the tables.
inline int FieldOf(const Books& books, int n, int code) {
  if (n < 0 || n >= kCatalogueSize || code < 0 || code > kMaxFieldCode) return 0;
  return FileTableOf(books, n).FieldByCode[static_cast<size_t>(code)];
}

// The text of field i of file n's row; empty for a file number outside 0..10 or a field
// outside 1..FieldCount.
inline const std::string& FieldText(const Books& books, int n, int i) {
  static const std::string kEmpty;
  if (n < 0 || n >= kCatalogueSize) return kEmpty;
  const FileTable& t = FileTableOf(books, n);
  if (i < 1 || i > t.FieldCount) return kEmpty;
  return t.FieldValue[static_cast<size_t>(i)];
}

// The text of the field with this code of file n's row; empty when no field has it.
inline const std::string& CodeText(const Books& books, int n, int code) {
  return FieldText(books, n, FieldOf(books, n, code));
}

}  // namespace qv
