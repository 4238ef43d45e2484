#include "post/posting.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "automation/automation_error.h"
#include "automation/number_text.h"
#include "company/header_file.h"
#include "convert/currency.h"
#include "convert/dates.h"
#include "tableengine/table_engine.h"
#include "index/company_files.h"
#include "index/currency_file.h"
#include "index/dictionary.h"
#include "index/index_gateway.h"
#include "index/keys.h"
#include "index/records.h"
#include "index/schema.h"
#include "transaction/write_transaction.h"
#include "post/balances.h"
#include "post/creation_lock.h"
#include "post/header_update.h"
#include "post/side_records.h"
#include "state/process_state.h"

namespace qv {

namespace {


constexpr const char* kVatWarningText =
    "Se produjo un error en el c\xE1lculo del IVA/IGIC\n"
    "Se ha grabado el apunte, pero debe comprobar el Tipo, la Base y el Total";

// Fits text into the field with this code (the field's width).
void Fit(int n, int code, std::string_view text) {
  const int i = FieldOf(Process().Company, n, code);
  if (i <= 0) return;
  FileTable& t = FileTableOf(Process().Company, n);
  t.FieldValue[i] = FitText(text, static_cast<size_t>(t.FieldWidth[i]));
}

// Puts text unchanged into the field with this code (numbers as their exact text).
void Set(int n, int code, std::string text) {
  const int i = FieldOf(Process().Company, n, code);
  if (i > 0) FileTableOf(Process().Company, n).FieldValue[i] = std::move(text);
}

std::string Exact(double v) { return NumberText(v, 17); }

// A whole number with at least `width` digits, "-" in front of negatives ("000" format).
std::string Digits(long long v, size_t width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return v < 0 ? "-" + s : s;
}

bool Blank(std::string_view s) { return s.empty() || s[0] == '\0' || s[0] == ' '; }

std::string JournalCode(const std::string& d) {
  if (d.size() == 1) {
    const char c = d[0];
    if ((c >= '1' && c <= '9') || (c >= 'A' && c <= 'C')) return d;
    if (c >= 'a' && c <= 'c') return std::string(1, static_cast<char>(c - 'a' + 'A'));
  } else if (!d.empty()) {
    // Compared as texts by character codes: "1".."9" holds every text from "1" up to
    // "9" itself ("10", "9"), "A".."C" those from "A" up to "C" ("Bx", "AB").
    if (d >= "1" && d <= "9") return std::string(1, d[0]);
    if (d >= "A" && d <= "C") return std::string(1, d[0]);
    if (d >= "a" && d <= "c") return std::string(1, static_cast<char>(d[0] - 'a' + 'A'));
  }
  return "1";
}

// Refuses the entry before anything is written when a line cannot be posted soundly.
void CheckLines(const std::vector<std::shared_ptr<ApunteClass>>& lines, const PostingContext& ctx) {
  const FileTable& journal = FileTableOf(Process().Company, kJournal);
  const size_t account_width =
      journal.FieldCount >= kJournalAccountField
          ? static_cast<size_t>(journal.FieldWidth[kJournalAccountField])
          : 0;
  const double rate = Process().EntryRate;
  for (size_t k = 0; k < lines.size(); ++k) {
    const ApunteClass& a = *lines[k];
    const std::string where = " en el apunte " + std::to_string(k + 1) + " (cuenta " + a.Cuenta + ")";
    const double converted = (rate == 0 || a.posted_as_stored) ? a.Importe : rate * a.Importe;
    if (!std::isfinite(a.Importe) || !std::isfinite(converted)) {
      throw AutomationError(kErrInvalidCall,
                            "Importe no v\xE1lido" + where + ": " + NumberText(a.Importe, 15) +
                                ". No se ha grabado el asiento");
    }
    const size_t used = a.Cuenta.find_last_not_of(' ') + 1;  // npos + 1 == 0
    if (account_width > 0 && used > account_width) {
      throw AutomationError(kErrInvalidCall,
                            "Cuenta demasiado larga" + where + ": admite " +
                                std::to_string(account_width) +
                                " caracteres. No se ha grabado el asiento");
    }
    // A document name that could not be stored safely is refused before any line.
    CheckAttachmentName(a, ctx);
  }
}

// Refuses, with error 5, an item of the entry lists that holds a text with a NUL (it would
// end the fixed-width field for every reader of the file) or an amount that is not a
// finite number.
template <typename T>
void CheckItems(const std::vector<std::shared_ptr<T>>& items, const std::string& what) {
  for (size_t k = 0; k < items.size(); ++k) {
    const T& item = *items[k];
    for (const FieldRef<T>& ref : T::Fields()) {
      const std::string* text = nullptr;
      if (const auto* s = std::get_if<std::string T::*>(&ref)) {
        text = &(item.**s);
      } else if (const auto* v = std::get_if<Variant T::*>(&ref)) {
        if ((item.**v).type() == VarType::kString) text = &(item.**v).str();
      } else if (const auto* d = std::get_if<double T::*>(&ref)) {
        if (!std::isfinite(item.**d)) {
          throw AutomationError(kErrInvalidCall, "Importe no v\xE1lido en " + what + " " +
                                                         std::to_string(k + 1) +
                                                         ". No se ha grabado el asiento");
        }
      }
      if (text != nullptr && text->find('\0') != std::string::npos) {
        throw AutomationError(kErrInvalidCall, "Car\xE1" "cter nulo en un texto de " + what +
                                                       " " + std::to_string(k + 1) +
                                                       ". No se ha grabado el asiento");
      }
    }
  }
}

// Refuses the entry before anything is written when a text holds a NUL, an amount is not
// finite, or the lines together would make an account's, a parent's or the header's total
// not finite: every total moves by at most the sum of the magnitudes of the lines' amounts
// in the company currency.
void CheckEntry(const EnlaceState& e) {
  for (const std::string* text : {&e.Fecha, &e.Numero, &e.User}) {
    if (text->find('\0') != std::string::npos) {
      throw AutomationError(kErrInvalidCall,
                            "Car\xE1" "cter nulo en la fecha, el n\xFAmero o el usuario del "
                            "asiento. No se ha grabado el asiento");
    }
  }
  CheckItems(e.colApuntes, "el apunte");
  CheckItems(e.colIva, "la l\xEDnea de IVA");
  CheckItems(e.colCartera, "el efecto");
  CheckItems(e.colAnalitica, "la l\xEDnea anal\xEDtica");

  const double rate = Process().EntryRate;
  double magnitude = 0;
  for (const auto& line : e.colApuntes) {
    const ApunteClass& a = *line;
    magnitude += std::fabs((rate == 0 || a.posted_as_stored) ? a.Importe : rate * a.Importe);
  }
  // An analytic line moves its cost centre's totals by its amount in the company currency.
  double analytic = 0;
  for (const auto& line : e.colAnalitica) {
    analytic += std::fabs(rate == 0 ? line->Importe : rate * line->Importe);
  }
  bool finite = std::isfinite(magnitude) && std::isfinite(analytic);
  std::unordered_set<std::string> seen;  // each account asked once, however many lines
  for (const auto& line : e.colApuntes) {
    if (!finite) break;
    if (!seen.insert(line->Cuenta).second) continue;
    finite = AccountTotalsStayFinite(line->Cuenta, magnitude);
  }
  std::unordered_set<std::string> centres;
  for (const auto& line : e.colAnalitica) {
    if (!finite) break;
    const std::string centre = line->CuentaAnalitica.ToString();
    if (!centres.insert(centre).second) continue;
    finite = CostCentreTotalsStayFinite(centre, analytic);
  }
  if (!finite) {
    throw AutomationError(kErrInvalidCall,
                          "Los importes del asiento dar\xED" "an un saldo que no es un n\xFAmero "
                          "finito. No se ha grabado el asiento");
  }
}

// Notes of the journal record `record`, through the journal's table, opened at first use.
class JournalNotes {
 public:
  void Write(int32_t record, const std::string& notes) {
    const Books& p = Process().Company;
    if (!table_.IsOpen()) table_.Open(p.DataDirectory + "EXTRA" + p.CompanyNumber + ".QVD");
    table_.GoToRecord(record);
    const int32_t row = table_.CurrentRow();
    if (row <= 0) return;  // the row was not found: the notes are dropped
    table_.Edit();
    // Notes are fitted to their field as every text the journal takes: a longer text is
    // cut, never a reason to stop an entry half written.
    const int field = FieldOf(Process().Company, kJournal, kJournalCodeNotes);
    const size_t width =
        field > 0 ? static_cast<size_t>(FileTableOf(Process().Company, kJournal).FieldWidth[field])
                  : 0;
    table_.SetValue(kJournalCodeNotes, 0, width > 0 ? FitText(notes, width) : notes);
    table_.Update();
  }

 private:
  TableEngine table_{Process().Company};
};

void PostJournalLine(EnlaceState& e, PostingContext& ctx, ApunteClass& a, JournalNotes& notes) {
  Session& p = Process();
  ClearRow(kJournal);
  FileTable& journal = FileTableOf(Process().Company, kJournal);
  if (journal.FieldCount >= kJournalDateField) {
    journal.FieldValue[kJournalDateField] = FitText(ctx.date, 6);
  }
  Fit(kJournal, kJournalCodeEntry, ctx.number);

  // The type rule. The object keeps stating the signed amount it was posted with.
  double signed_amount = a.Importe;
  if (!a.posted_as_stored) {
    switch (a.Tipo) {
      case 2: signed_amount = -signed_amount; break;
      case 3:
        signed_amount = -signed_amount;
        a.Tipo = 1;
        a.Importe = -a.Importe;
        break;
      case 4:
        a.Tipo = 2;
        a.Importe = -a.Importe;
        break;
      default: break;
    }
  }
  if (journal.FieldCount >= kJournalAccountField) {
    journal.FieldValue[kJournalAccountField] =
        FitText(a.Cuenta, static_cast<size_t>(journal.FieldWidth[kJournalAccountField]));
  }
  Fit(kJournal, kJournalCodeDescription, a.Descripción);
  Fit(kJournal, kJournalCodeSide, std::to_string(a.Tipo));

  double euros = 0;  // stays 0 when there is no exchange rate to convert with
  double company = 0;
  std::string slot = ctx.currency_slot;
  double line_rate = p.EntryRate;
  if (a.posted_as_stored) {
    // Already in the company currency: converted at rate 1 into currency 1.
    slot = "0";
    line_rate = 1;
    CalcularMoneda(p.Company, 0, signed_amount, euros, company);
  } else {
    CalcularMoneda(p.Company, p.EntryRate, signed_amount, euros, company);
  }
  Set(kJournal, kJournalCodeAmount, Exact(company));
  Set(kJournal, kJournalCodeExchangeRate, Exact(p.Company.ExchangeRate));
  Set(kJournal, kJournalCodeEuros, Exact(euros));
  Set(kJournal, kJournalCodeCurrency, slot);
  Set(kJournal, kJournalCodeEntryRate, Exact(line_rate));
  Set(kJournal, kJournalCodeEntryAmount, Exact(signed_amount));
  Fit(kJournal, kJournalCodeCheck, std::to_string(a.Punteo));
  Fit(kJournal, kJournalCodeChannel, a.Canal == "N" ? ctx.channel_text : a.Canal);
  Fit(kJournal, kJournalCodeUser, e.User);
  Fit(kJournal, kJournalCodePostedOn, TodayFileDate(p.Start.DateSeparator));
  Fit(kJournal, kJournalCodeDiario, JournalCode(a.Diario));
  Fit(kJournal, kJournalCodeReference, a.Referencia);

  // The account, created once whatever the number of processes.
  const std::string account = journal.FieldCount >= kJournalAccountField
                                   ? journal.FieldValue[kJournalAccountField]
                                   : a.Cuenta;
  const int32_t chart_record = FindOrCreateRecord(kChart, account, [] {
    FileTable& chart = FileTableOf(Process().Company, kChart);
    if (chart.FieldCount >= kChartTitleField) {
      chart.FieldValue[kChartTitleField] =
          FitText("Cuenta Sin T\xEDtulo", static_cast<size_t>(chart.FieldWidth[kChartTitleField]));
    }
    if (chart.FieldCount >= kChartLevelField) {
      chart.FieldValue[kChartLevelField] =
          FitText("0", static_cast<size_t>(chart.FieldWidth[kChartLevelField]));
    }
    Fit(kChart, kChartCodeAnalytic, "0");
  });
  const std::string chart_key = FileTableOf(Process().Company, kChart).FieldValue[kKeyField];
  // One read of the account's record gives both its code-7 text and its analytic flag.
  const std::string chart_image = ReadRecordImage(Process().Company, kChart, chart_record);
  const FileTable& chart = FileTableOf(Process().Company, kChart);
  const int auxiliary = FieldOf(Process().Company, kChart, kChartCodeAuxiliary);
  const int analytic_flag = FieldOf(Process().Company, kChart, kChartCodeAnalytic);
  Fit(kJournal, kJournalCodeAuxiliary,
      auxiliary > 0 ? ImageField(chart, chart_image, auxiliary) : "");
  const std::string flag = analytic_flag > 0 ? ImageField(chart, chart_image, analytic_flag) : "";
  bool analytic = false;
  if (chart_record > 0 && flag == "1") {
    // The link is taken before the journal record is written: a lock that cannot be had
    // stops the posting with nothing of this line written.
    const std::string link = NextAnalyticLink();
    Fit(kJournal, kJournalCodeAnalyticLink, link);
    ctx.analytic_links.emplace_back(account, 0);
    analytic = ParseNumberText(link) > 0;
  } else {
    Fit(kJournal, kJournalCodeAnalyticLink, "");
  }

  const int32_t record = InsertRecord(Process().Company, kJournal);
  if (analytic) ctx.analytic_links.back().second = record;

  // Totals at once, with the amount written in code 6.
  UpdateAccountBalances(chart_key, +1, company);

  if (!a.Notas.empty()) notes.Write(record, a.Notas);
  if (!a.ArchivoImagen.empty()) CopyAttachment(a);
}

}  // namespace

std::string ResolveCurrencySlot() {
  Session& p = Process();
  if (p.EntryCurrency.empty()) p.EntryCurrency = std::string(3, '\0');
  if (Blank(p.EntryCurrency)) {
    p.EntryRate = 1.0;
    return "0";
  }
  for (size_t i = 0; i < p.Company.CurrencyCode.size(); ++i) {
    if (p.Company.CurrencyCode[i] == p.EntryCurrency)
      return std::string(1, static_cast<char>('0' + i));
  }
  return RegisterCurrency(Process().Company, p.EntryCurrency, p.EntryRate);
}

std::string NextAnalyticLink() {
  std::string link;
  const bool done = UpdateHeaderRecord(HeaderWait::kBounded, [&](std::string& record) {
    double n = ParseNumberText(RecordField(record, "CONTADORANALITICA")) + 1;
    link = Digits(static_cast<long long>(n), 6);
    if (IndexSearch(Process().Company, kAnalytic, 3, link).ok()) {
      const int32_t last_record = IndexLast(Process().Company, kAnalytic, 3).record;
      const int i = FieldOf(Process().Company, kAnalytic, kJournalCodeAnalyticLink);
      const std::string last = i > 0 ? ReadField(Process().Company, kAnalytic, last_record, i) : "";
      link = Digits(static_cast<long long>(ParseNumberText(last)) + 1, 6);
    }
    SetRecordText(record, "CONTADORANALITICA", link);
  });
  if (!done) {
    throw AutomationError(kErrPermissionDenied,
                          "Archivo en uso por otro proceso: no se pudo bloquear la cabecera de "
                          "la empresa para el contador de anal\xEDtica. No se ha grabado el apunte");
  }
  return link;
}

int16_t GrabarAsiento(EnlaceState& e) {
  if (!e.EntryInProgress) return 0;
  PostingContext ctx;
  {
    // Inside a capturing write transaction each data file opens at its first use, the
    // files read directly (not through the record cache), as the posting writes them.
    CompanyFilesScope files(Process().Company, RedoCaptureActive(Process().Company)
                                                     ? FrameOpening::kAtFirstUseWriting
                                                     : FrameOpening::kAtStart);
    ctx.date = e.Fecha;
    ctx.number = e.Numero;
    ctx.channel_text = Digits(e.Channel, 3);
    ctx.currency_slot = ResolveCurrencySlot();
    // The lists may not change while they are posted, but the objects in them may be
    // read and changed by the steps (the type rule).
    const std::vector<std::shared_ptr<ApunteClass>> lines = e.colApuntes;
    CheckLines(lines, ctx);
    CheckInvoiceDates(e);
    CheckEntry(e);
    JournalNotes notes;
    for (const auto& line : lines) PostJournalLine(e, ctx, *line, notes);
    PostVatLines(e, ctx);
    PostPortfolioItems(e, ctx);
    PostAnalyticLines(e, ctx);
  }
  e.ClearEntry();
  if (ctx.vat_warning) throw AutomationError(kErrVatTolerance, kVatWarningText);
  return 0;
}

}  // namespace qv
