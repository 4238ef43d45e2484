#include "post/side_records.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "automation/automation_error.h"
#include "automation/number_text.h"
#include "automation/variant.h"
#include "company/installation.h"
#include "convert/currency.h"
#include "convert/dates.h"
#include "index/index_gateway.h"
#include "index/keys.h"
#include "index/records.h"
#include "index/schema.h"
#include "platform/os_path.h"
#include "platform/platform.h"
#include "post/balances.h"
#include "read/vat_types.h"
#include "state/process_state.h"

namespace qv {

namespace {

constexpr size_t kRegisterDigits = 10;

size_t WidthOf(int n, int i) {
  const FileTable& t = FileTableOf(Process().Company, n);
  return i >= 1 && i <= t.FieldCount ? static_cast<size_t>(t.FieldWidth[i]) : 0;
}

// Places text into field i of file n's row: a text field takes it fitted to its width,
// a numeric field takes it unchanged (the record writer parses it).
void PutField(int n, int i, std::string_view text) {
  FileTable& t = FileTableOf(Process().Company, n);
  if (i < 1 || i > t.FieldCount) return;
  t.FieldValue[i] =
      IsNumericType(t.FieldType[i]) ? std::string(text) : FitText(text, WidthOf(n, i));
}
void Put(int n, int code, std::string_view text) {
  PutField(n, FieldOf(Process().Company, n, code), text);
}
void PutAmount(int n, int code, double value) { Put(n, code, NumberText(value, kDoubleDigits)); }
void PutRate(int n, int code, float value) { Put(n, code, NumberText(value, kSingleDigits)); }

std::string Get(int n, int code) {
  const int i = FieldOf(Process().Company, n, code);
  const FileTable& t = FileTableOf(Process().Company, n);
  return i >= 1 && i <= t.FieldCount ? t.FieldValue[i] : std::string();
}

// The row of file n as an empty record: blanks in text fields, zero in numeric ones.
void BlankRow(int n) {
  FileTable& t = FileTableOf(Process().Company, n);
  for (int i = 1; i <= t.FieldCount; ++i) {
    t.FieldValue[i] =
        IsNumericType(t.FieldType[i]) ? std::string("0") : std::string(WidthOf(n, i), ' ');
  }
}

// An exact search of index 1 of file n for `text` fitted to the width of field 1 of that
// file (the key of index 1 of the chart and of the customer data); the record when
// found, else 0.
int32_t FindByCode(int n, std::string_view text) {
  const IndexAnswer found = IndexSearch(Process().Company, n, 1, FitText(text, WidthOf(n, 1)));
  return found.ok() ? found.record : 0;
}

std::string TrimBlanks(std::string_view s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::string();
  const size_t last = s.find_last_not_of(' ');
  return std::string(s.substr(first, last - first + 1));
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A type number with at least two digits ("05", "105").
std::string TwoDigits(int32_t n) {
  std::string digits = std::to_string(n < 0 ? -static_cast<int64_t>(n) : n);
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return n < 0 ? "-" + digits : digits;
}

// An explicit NumeroOrden: a number of digits only is right-aligned with zeros to the
// register number's width (so it sorts with the numbers the register hands out); any
// other text is stored as given.
std::string ExplicitRegisterNumber(const std::string& text) {
  const size_t width =
      WidthOf(kVatRegister, FieldOf(Process().Company, kVatRegister, kVatCodeRegisterNumber));
  if (AllDigits(text) && text.size() < width) return std::string(width - text.size(), '0') + text;
  return text;
}

// The type number and code 7 text of a VAT line's TipoIva, or error 50011.
struct VatType {
  int32_t number = 0;
  std::string code;
  VatTypeRates rates;
};

VatType ResolveVatType(const std::string& t) {
  VatType type;
  if (t.size() == 1) {
    type.number = RoundToInt32(ParseNumberText(t));
    type.code = TwoDigits(type.number);
  } else if (t.size() >= 3) {
    type.number = FindVatTypeByRate(t);
    type.code = TwoDigits(type.number);
  } else {
    type.number = ValTIVA(t);
    type.code = t;
  }
  std::optional<VatTypeRates> rates;
  if (type.number >= 1) rates = ReadVatType(type.number);
  if (!rates) throw AutomationError(kErrUnknownVat, std::string(kUnknownVatText) + t);
  type.rates = *rates;
  return type;
}

struct VatAmounts {
  double base = 0;
  double total = 0;
  double vat = 0;
  double surcharge = 0;
};

VatAmounts ComputeVatAmounts(const VatTypeRates& rates, double given_base, double given_total,
                             int16_t digits, bool& warning) {
  const double c = rates.rate;
  const double s = rates.surcharge;
  const double t = given_total;
  VatAmounts out;
  if (given_base == 0) {
    const float p = rates.rate + rates.surcharge;  // single precision, as the types file
    const double b = RoundAmount(t / (static_cast<double>(p) * 0.01 + 1), digits);
    double q = RoundAmount(c * b * 0.01, digits);
    const double k = RoundAmount(s * b * 0.01, digits);
    if (b + q + k != t) q = t - b - k;
    out = {b, t, q, k};
  } else {
    const double b = given_base;
    double q = RoundAmount(c * b * 0.01, digits);
    const double k = RoundAmount(s * b * 0.01, digits);
    double total = b + q + k;
    if (t != 0 && total != t) {
      const double d = total - t;
      if (d > kVatTolerance || d < -kVatTolerance) warning = true;
      q = t - (b + k);
      total = t;
    }
    out = {b, total, q, k};
  }
  return out;
}

// Name (code 2) and tax number (code 3) of the VAT record from the customer data of
// its account (code 1), else from the chart (title, no tax number), else empty.
void LookUpNameAndTaxNumber() {
  const std::string account = Get(kVatRegister, kVatCodeAccount);
  if (const int32_t data = FindByCode(kCustomerData, account); data != 0) {
    ReadRecord(Process().Company, kCustomerData, data);
    Put(kVatRegister, kVatCodeName, Get(kCustomerData, kCustomerCodeName));
    Put(kVatRegister, kVatCodeTaxNumber, Get(kCustomerData, kCustomerCodeTaxNumber));
  } else if (const int32_t chart = FindByCode(kChart, account); chart != 0) {
    ReadRecord(Process().Company, kChart, chart);
    Put(kVatRegister, kVatCodeName,
        FileTableOf(Process().Company, kChart).FieldValue[kChartTitleField]);
    Put(kVatRegister, kVatCodeTaxNumber, "");
  } else {
    Put(kVatRegister, kVatCodeName, "");
    Put(kVatRegister, kVatCodeTaxNumber, "");
  }
}

// The due date of a portfolio item in file form. A date that does not come out as a
// valid file-form date is refused with the date error, so no record holds "ERROR" or a
// month 13 as its due date. An empty due date is the empty stored date.
std::string DueDate(const std::string& text) {
  if (text.empty()) return std::string(6, '\0');
  std::string converted;
  if (text.size() == 10) {
    converted = ConvertDateFull(text, Process().Start.DateSeparator);
  } else if (text.find(Process().Start.DateSeparator) != std::string::npos) {
    converted = ConvertDate(text, Process().Start.DateSeparator);
  } else {
    converted = ConvertDate(ConvertDate(text, Process().Start.DateSeparator),
                            Process().Start.DateSeparator);
  }
  bool valid = converted.size() == 6;
  if (valid) {
    try {
      valid = !ParseDate(converted, Process().Start.DateSeparator).empty();
    } catch (const AutomationError&) {
      valid = false;
    }
  }
  if (!valid) RefuseDate(text);
  return converted;
}

// The invoice date of a VAT line in file form; empty for an empty text. A text ParseDate
// refuses, or passes over without a date (a length it does not take: "1/04/05"), raises
// the date error: an invoice date given is never stored as blanks.
std::string InvoiceDate(const std::string& text) {
  if (text.empty()) return std::string();
  std::string parsed = ParseDate(text, Process().Start.DateSeparator);
  if (parsed.empty()) RefuseDate(text);
  return parsed;
}

bool ContainsPdf(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper.find(".PDF") != std::string::npos;
}

// The name the copy of an attachment takes: entry date, entry number and account as the
// journal line holds them (fitted to its fields), then ".pdf".
// Without the journal's layout (no frame) the texts are taken whole, so the check of
// the name never passes a text that a field would have cut short.
std::string AttachmentName(std::string_view date, std::string_view number,
                           std::string_view account) {
  const auto fit = [](std::string_view text, int i) {
    return FileTableOf(Process().Company, kJournal).FieldCount > 0
               ? FitText(text, WidthOf(kJournal, i))
               : std::string(text);
  };
  return fit(date, kJournalDateField) +
         fit(number, FieldOf(Process().Company, kJournal, kJournalCodeEntry)) +
         fit(account, kJournalAccountField) + ".pdf";
}

// Refuses a composed name that would leave the company's folder or is no file name:
// one holding "/" or "\", "..", NUL or another control character.
void RequireSafeName(const std::string& name) {
  bool safe = name.find("..") == std::string::npos;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) safe = false;
  }
  if (!safe) {
    std::string shown;
    for (unsigned char c : name) shown += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    throw AutomationError(kErrBadFileName, kRuntimeSource,
                          std::string(kBadAttachmentNameText) + shown);
  }
}

// The folder the company's attachments go to: its header path without the extension.
std::string AttachmentFolder() {
  const std::string& header = Process().Company.CompanyHeaderPath;
  return header.substr(0, header.size() >= 4 ? header.size() - 4 : 0);
}

// The permission bits of the company's files, which its attachments take: those of its
// header file; owner only when the header cannot be looked at.
uint32_t CompanyFileMode() {
  struct stat st;
  const std::string& header = Process().Company.CompanyHeaderPath;
  if (header.find('\0') != std::string::npos || ::stat(OsPath(header).c_str(), &st) != 0) {
    return 0600;
  }
  return static_cast<uint32_t>(st.st_mode) & 0666;
}

}  // namespace

std::string NextRegisterNumber(std::string_view series) {
  const int series_field = FieldOf(Process().Company, kVatRegister, kVatCodeSeries);
  const int number_field = FieldOf(Process().Company, kVatRegister, kVatCodeRegisterNumber);
  const std::string fitted = FitText(series, WidthOf(kVatRegister, series_field));
  const IndexAnswer near = IndexSearch(Process().Company, 
      kVatRegister, 3,
      fitted + FitText(std::string(kRegisterDigits, '9'), WidthOf(kVatRegister, number_field)));
  int64_t n = 1;
  const int32_t r = near.record;
  if (r != 0) {
    ReadRecord(Process().Company, kVatRegister, r);
    if (FileTableOf(Process().Company, kVatRegister).FieldValue[series_field] == fitted) {
      // A stored text that holds no number in range (damaged, "1E999") counts as 0.
      const double last =
          ParseNumberText(FileTableOf(Process().Company, kVatRegister).FieldValue[number_field]);
      n = (last > -1e15 && last < 1e15 ? static_cast<int64_t>(last) : 0) + 1;
    }
  }
  const std::string digits = std::string(kRegisterDigits - 1, '0') + std::to_string(n);
  return digits.substr(digits.size() - kRegisterDigits);
}

void PostVatLines(EnlaceState& e, PostingContext& ctx) {
  // The register number shared by consecutive items of one invoice and series; none
  // before the first item, so the first item always gets a number of its own.
  std::optional<std::pair<std::string, std::string>> previous;  // invoice, series
  std::string shared_number;
  for (const std::shared_ptr<IVAClass>& item : e.colIva) {
    std::string number;
    if (!item->NumeroOrden.empty()) {
      number = ExplicitRegisterNumber(item->NumeroOrden);
    } else {
      if (!previous || previous->first != item->Factura || previous->second != item->SRTC) {
        shared_number = NextRegisterNumber(item->SRTC);
        previous.emplace(item->Factura, item->SRTC);
      }
      number = shared_number;
    }

    BlankRow(kVatRegister);
    Put(kVatRegister, kVatCodeEntryDate, ctx.date);
    Put(kVatRegister, kVatCodeEntry, ctx.number);
    Put(kVatRegister, kVatCodeAccount, item->CuentaClienteProveedor);
    if (item->Titulo.empty() || item->NIF.empty()) LookUpNameAndTaxNumber();
    if (!item->Titulo.empty()) Put(kVatRegister, kVatCodeName, item->Titulo);
    if (!item->NIF.empty()) Put(kVatRegister, kVatCodeTaxNumber, item->NIF);
    Put(kVatRegister, kVatCodeInvoice, item->Factura);

    const VatType type = ResolveVatType(item->TipoIva);
    const VatAmounts amounts =
        ComputeVatAmounts(type.rates, item->Base, item->Total, Process().Start.CurrencyDigits,
                          ctx.vat_warning);
    PutAmount(kVatRegister, kVatCodeBase, amounts.base);
    PutAmount(kVatRegister, kVatCodeTotal, amounts.total);
    PutAmount(kVatRegister, kVatCodeQuota, amounts.vat);
    PutAmount(kVatRegister, kVatCodeSurcharge, amounts.surcharge);
    Put(kVatRegister, kVatCodeProrata,
        item->Prorata != 0 ? std::to_string(item->Prorata) : std::string());

    Put(kVatRegister, kVatCodeType, type.code);
    Put(kVatRegister, kVatCodeVatAccount, item->CuentaIVA.ToString());
    Put(kVatRegister, kVatCodeSeries, item->SRTC);
    Put(kVatRegister, kVatCodeInvoiceDate, InvoiceDate(item->FechaFactura));
    Put(kVatRegister, kVatCodeRegisterNumber, number);
    PutRate(kVatRegister, kVatCodeRate, type.rates.rate);
    PutRate(kVatRegister, kVatCodeSurchargeRate, type.rates.surcharge);
    InsertRecord(Process().Company, kVatRegister);
  }
}

void CheckInvoiceDates(const EnlaceState& e) {
  for (const std::shared_ptr<IVAClass>& item : e.colIva) (void)InvoiceDate(item->FechaFactura);
}

void CheckPortfolioDates(const EnlaceState& e) {
  for (const std::shared_ptr<CarteraClass>& item : e.colCartera)
    (void)DueDate(item->FechaVencimiento);
}

void PostPortfolioItems(EnlaceState& e, PostingContext& ctx) {
  CheckPortfolioDates(e);
  for (const std::shared_ptr<CarteraClass>& item : e.colCartera) {
    Put(kPortfolio, kPortfolioCodeEntryDate, ctx.date);
    Put(kPortfolio, kPortfolioCodeEntry, ctx.number);
    Put(kPortfolio, kPortfolioCodeDueDate, DueDate(item->FechaVencimiento));
    Put(kPortfolio, kPortfolioCodeAccount, item->Cuenta);
    if (const int32_t chart = FindByCode(kChart, Get(kPortfolio, kPortfolioCodeAccount));
        chart != 0) {
      ReadRecord(Process().Company, kChart, chart);
      Put(kPortfolio, kPortfolioCodeTitle,
          FileTableOf(Process().Company, kChart).FieldValue[kChartTitleField]);
    } else {
      Put(kPortfolio, kPortfolioCodeTitle, "");
    }
    Put(kPortfolio, kPortfolioCodeCartera, item->Cartera);
    Put(kPortfolio, kPortfolioCodeNotes, item->Notas);
    PutAmount(kPortfolio, kPortfolioCodeAmount, item->Importe);
    InsertRecord(Process().Company, kPortfolio);
  }
}

void PostAnalyticLines(EnlaceState& e, PostingContext& ctx) {
  FileTable& journal = FileTableOf(Process().Company, kJournal);
  double euros = 0;  // kept from item to item when no exchange rate is loaded
  for (const std::shared_ptr<AnaliticaClass>& item : e.colAnalitica) {
    const std::string account = TrimBlanks(item->CuentaContable);
    int32_t record = -1;
    for (const auto& [linked, r] : ctx.analytic_links) {
      if (TrimBlanks(linked) == account) {
        record = r;
        break;
      }
    }
    if (record < 0) {
      throw AutomationError(kErrAnalyticLine, std::string(kAnalyticLineText) +
                                                  item->CuentaContable + kAnalyticLineTextEnd);
    }
    ReadRecord(Process().Company, kJournal, record);
    const int last = std::min<int>(journal.FieldCount, kMaxFieldCode);
    for (int code = 1; code <= last; ++code) {
      const int from = FieldOf(Process().Company, kJournal, code);
      if (from > 0) Put(kAnalytic, code, journal.FieldValue[from]);
    }
    if (!TrimBlanks(item->Descripción).empty()) {
      Put(kAnalytic, kJournalCodeDescription, item->Descripción);
    }
    Put(kAnalytic, kJournalCodeCostCentre, item->CuentaAnalitica.ToString());

    // Signed like the journal line; a line of another type leaves the amount as given.
    const double amount =
        TrimBlanks(Get(kAnalytic, kJournalCodeSide)) == "2" ? -item->Importe : item->Importe;
    double company_amount = 0;
    CalcularMoneda(Process().Company, Process().EntryRate, amount, euros, company_amount);
    PutAmount(kAnalytic, kJournalCodeAmount, company_amount);
    PutAmount(kAnalytic, kJournalCodeExchangeRate, Process().Company.ExchangeRate);
    PutAmount(kAnalytic, kJournalCodeEuros, euros);
    PutAmount(kAnalytic, kJournalCodeEntryRate, Process().EntryRate);
    PutAmount(kAnalytic, kJournalCodeEntryAmount, amount);
    InsertRecord(Process().Company, kAnalytic);
    UpdateCostCentreBalances(+1, Get(kAnalytic, kJournalCodeCostCentre));
  }
}

void CheckAttachmentName(const ApunteClass& line, const PostingContext& ctx) {
  if (line.ArchivoImagen.empty() || !ContainsPdf(line.ArchivoImagen)) return;
  RequireSafeName(AttachmentName(ctx.date, ctx.number, line.Cuenta));
  // A sparse or huge file would fill the company's disk with its copy.
  const int64_t size = Platform().files->FileSize(line.ArchivoImagen);
  const uint64_t most = MaxAttachmentBytes();
  if (size > 0 && static_cast<uint64_t>(size) > most) {
    throw AutomationError(kErrInvalidCall, kRuntimeSource,
                          std::string(kAttachmentTooLargeText) + line.ArchivoImagen + " (" +
                              std::to_string(size) + " bytes; " + std::to_string(most) +
                              " como m\xE1ximo). No se ha grabado el asiento");
  }
}

void CopyAttachment(const ApunteClass& line) {
  const std::string& source = line.ArchivoImagen;
  if (source.empty()) return;
  if (!ContainsPdf(source)) throw AutomationError(kErrNotPdf, kRuntimeSource, kNotPdfText);
  const FileTable& journal = FileTableOf(Process().Company, kJournal);
  const std::string name =
      AttachmentName(journal.FieldValue[kJournalDateField], Get(kJournal, kJournalCodeEntry),
                     journal.FieldValue[kJournalAccountField]);
  RequireSafeName(name);
  // Only a regular file is copied: a FIFO or device of that name would block the
  // server's one thread, and a directory is no document. A missing or unreadable file
  // is skipped without a word, as the product does.
  if (Platform().files->FileSize(source) < 0) return;
  const std::string folder = AttachmentFolder();
  MakeDirectories(folder);
  FileSystem::CopyOptions options;
  options.mode = CompanyFileMode();
  options.max_bytes = MaxAttachmentBytes();
  const Status copied = Platform().files->CopyFile(source, folder + "/" + name, options);
  if (!copied.ok()) {
    Platform().messages->Show(kApplicationTitle,
                              "No se pudo copiar el documento adjunto: " + copied.ToString(),
                              MessageLevel::kExclamation);
  }
}

}  // namespace qv
