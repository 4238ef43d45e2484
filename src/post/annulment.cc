#include "post/annulment.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "automation/automation_error.h"
#include "automation/error_numbers.h"
#include "automation/number_text.h"
#include "convert/currency.h"
#include "convert/dates.h"
#include "tableengine/table_engine.h"
#include "index/index_gateway.h"
#include "index/keys.h"
#include "index/records.h"
#include "index/schema.h"
#include "post/balances.h"
#include "state/process_state.h"
#include "tables/table_path.h"

namespace qv {

namespace {

// `text` fitted to the width of field `field` of file n.
std::string FitTo(int n, int field, std::string_view text) {
  const FileTable& t = FileTableOf(Process().Company, n);
  if (field < 1 || field > t.FieldCount) return std::string(text);
  return FitText(text, static_cast<size_t>(t.FieldWidth[field]));
}

// Strips blanks only, at both ends: " A 12 " becomes "A 12", and a text of nothing but blanks
// becomes empty.
std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return std::string();
  const size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

IndexAnswer Search(int index, int n, const std::string& key) {
  return IndexSearch(Process().Company, n, index, key);
}

IndexAnswer Next(int n) { return IndexNext(Process().Company, n); }

// The company-currency amount of journal (or analytic) record r: the stored double of
// code 6, so the amount taken out is bit for bit the amount posting stored.
double StoredAmount(int n, int32_t r) {
  const int i = FieldOf(Process().Company, n, kJournalCodeAmount);
  return i > 0 ? ReadDoubleField(Process().Company, n, r, i) : 0;
}

bool IsZeroAtCurrency(double value) {
  return RoundAmount(value, Process().Company.CurrencyDecimals[0]) == 0;
}

// What record r of file n holds, read from its stored bytes.
enum class Stored { kLive, kPastEnd, kNeverWritten, kAnnulled };

Stored StoredState(int n, int32_t r) {
  FileTable& t = FileTableOf(Process().Company, n);
  if (!t.data || r < 1 || t.RecordLength <= 0) return Stored::kPastEnd;
  const uint64_t offset = static_cast<uint64_t>(r - 1) * static_cast<uint64_t>(t.RecordLength);
  uint64_t size = 0;
  RetryFileStep([&] {
    auto s = t.data->Size();
    if (!s.ok()) return s.status();
    size = *s;
    return Status::Ok();
  });
  if (offset >= size) return Stored::kPastEnd;
  std::string bytes(static_cast<size_t>(std::min<uint64_t>(size - offset,
                                                           static_cast<uint64_t>(t.RecordLength))),
                    '\0');
  size_t got = 0;
  RetryFileStep([&] {
    auto read = t.data->ReadAt(offset, bytes.data(), bytes.size());
    if (!read.ok()) return read.status();
    got = *read;
    return Status::Ok();
  });
  bytes.resize(got);
  if (IsAnnulledImage(bytes)) return Stored::kAnnulled;
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; })) {
    return Stored::kNeverWritten;
  }
  return Stored::kLive;
}

// Takes journal line r (read into the journal's row) out of its account's totals.
void TakeOutJournalLine(int32_t r) {
  ReadRecord(Process().Company, kJournal, r);
  const FileTable& chart = FileTableOf(Process().Company, kChart);
  const std::string account =
      chart.FieldCount >= 1
          ? FitTo(kChart, kKeyField,
                  FileTableOf(Process().Company, kJournal).FieldValue[kJournalAccountField])
          : std::string();
  UpdateAccountBalances(account, -1, StoredAmount(kJournal, r));
}

// Records of one entry in file n: search `index` with date + number, read while the
// fields of date_code / number_code still hold them. date_code 0 names field 1.
std::vector<int32_t> CollectEntryRecords(int n, int index, int date_code, int number_code,
                                         std::string_view date, std::string_view number,
                                         std::vector<std::string>* links) {
  std::vector<int32_t> records;
  const int date_field = date_code == 0 ? 1 : FieldOf(Process().Company, n, date_code);
  const int number_field = FieldOf(Process().Company, n, number_code);
  if (date_field <= 0 || number_field <= 0) return records;
  const std::string d = FitTo(n, date_field, date);
  const std::string num = FitTo(n, number_field, number);
  std::vector<bool> seen;
  for (IndexAnswer at = Search(index, n, d + num); at.ok(); at = Next(n)) {
    const int32_t r = at.record;
    ReadRecord(Process().Company, n, r);
    const FileTable& t = FileTableOf(Process().Company, n);
    if (t.FieldValue[static_cast<size_t>(number_field)] != num ||
        t.FieldValue[static_cast<size_t>(date_field)] != d) {
      break;
    }
    if (std::find(records.begin(), records.end(), r) != records.end()) break;
    records.push_back(r);
    if (links) links->push_back(CodeText(Process().Company, n, kJournalCodeAnalyticLink));
  }
  return records;
}

[[noreturn]] void RaiseAnnulIndexError(int16_t status) {
  throw AutomationError(kErrAnnulIndex, kServerSource,
                        "Se ha producido un error de indexados No. " + std::to_string(status) +
                            " Se debe reindexar los datos de Veltrano");
}

// An entry that lines of a reference belong to: date (file form) and number, as stored.
struct EntryKey {
  std::string date;
  std::string number;
  // Lets std::find recognise an entry already listed, so its VAT and portfolio rows are handled
  // once however many lines it has.
  bool operator==(const EntryKey&) const = default;
};

// Whether an error of the table engine says the books could not be read or written (a
// file in use past the wait bound, a failed access, an index that refused a change): the
// step did not do what the member reports as done, so the error goes on to the client and
// the member's writes are not committed.
bool IsStorageFailure(const AutomationError& e) {
  return e.number() == kErrPermissionDenied || e.number() == kErrPathFileAccess ||
         e.number() == kErrTableStorage;
}

// Runs step, ignoring the errors it raises except storage failures; true when it ran
// through.
template <typename Step>
bool Ignoring(Step&& step) {
  try {
    step();
    return true;
  } catch (const AutomationError& e) {
    if (IsStorageFailure(e)) throw;
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

// The VAT rows of the listed entries (see the header). Errors are ignored throughout,
// storage failures excepted.
void RemoveVatRows(const std::vector<EntryKey>& entries, std::string_view referencia,
                   double vat_sum) {
  TableEngine table(Process().Company);
  table.Open(CompanyTablePath(Process().Company, "IVA01"));
  const std::string wanted = Trim(referencia);
  const double vat_magnitude =
      std::fabs(RoundAmount(vat_sum, Process().Company.CurrencyDecimals[0]));
  for (const EntryKey& entry : entries) {
    const std::string date = ConvertDate(entry.date, Process().Start.DateSeparator);
    const bool filtered =
        Ignoring([&] {
          table.SetFilter("FECHA CONTABLE = " + date + " AND ASIENTO (DOC) CONTABLE  = " +
                          entry.number);
        }) ||
        Ignoring([&] {
          table.SetFilter("FECHA CONTABLE = " + date + " AND ASIENTO CONTABLE  = " + entry.number);
        });
    if (!filtered) continue;
    double quota = 0;
    Ignoring([&] { quota = table.SumColumn("CUOTA IVA/IGIC"); });
    const double quota_magnitude =
        std::fabs(RoundAmount(quota, Process().Company.CurrencyDecimals[0]));
    if (vat_magnitude < quota_magnitude) {
      // Only part of the entry's VAT goes: the rows whose invoice holds the reference.
      if (!Ignoring([&] { table.MoveFirst(); })) continue;
      for (;;) {
        bool end = true;
        if (!Ignoring([&] { end = table.IsEnd(); }) || end) break;
        std::string invoice;
        Ignoring([&] { invoice = Trim(table.GetValue(5).AsText()); });
        if (invoice.find(wanted) != std::string::npos) {
          Ignoring([&] { table.Delete(table.CurrentRow()); });
        }
        if (!Ignoring([&] { table.MoveNext(); })) break;
      }
    } else {
      Ignoring([&] { table.Delete(-1); });
    }
  }
  Ignoring([&] { table.Close(); });
}

// The portfolio rows of the listed entries; errors ignored only when `ignore_errors`.
void RemovePortfolioRows(const std::vector<EntryKey>& entries, bool ignore_errors) {
  TableEngine table(Process().Company);
  auto step = [&](auto&& f) { return ignore_errors ? Ignoring(f) : (f(), true); };
  if (!step([&] { table.Open(CompanyTablePath(Process().Company, "EFECT")); })) return;
  for (const EntryKey& entry : entries) {
    const std::string filter =
        "FECHA CONTABLE = " + ConvertDate(entry.date, Process().Start.DateSeparator) +
        " AND ASIENTO CONTABLE = " + entry.number;
    if (!step([&] { table.SetFilter(filter); })) continue;
    step([&] { table.Delete(-1); });
  }
  step([&] { table.Close(); });
}

}  // namespace

bool RowIsAnnulled(int n) {
  const FileTable& t = FileTableOf(Process().Company, n);
  std::string head;
  for (int i = 1; i <= t.FieldCount && head.size() < kAnnulledStamp.size(); ++i) {
    if (IsNumericType(t.FieldType[static_cast<size_t>(i)])) break;
    head += t.FieldValue[static_cast<size_t>(i)];
  }
  return IsAnnulledImage(head);
}

void RemoveAnalyticLines(std::string_view link) {
  if (ParseNumberText(link) == 0) return;
  const FileTable& t = FileTableOf(Process().Company, kAnalytic);
  const int link_field = FieldOf(Process().Company, kAnalytic, kJournalCodeAnalyticLink);
  if (!t.data || link_field <= 0) return;
  const std::string key = FitTo(kAnalytic, link_field, link);

  std::vector<int32_t> lines;
  for (IndexAnswer at = Search(3, kAnalytic, key); at.ok(); at = Next(kAnalytic)) {
    const int32_t r = at.record;
    if (std::find(lines.begin(), lines.end(), r) != lines.end()) break;
    ReadRecord(Process().Company, kAnalytic, r);
    if (RowIsAnnulled(kAnalytic)) continue;  // a stale key: nothing left to take out
    if (t.FieldValue[static_cast<size_t>(link_field)] != key) break;
    lines.push_back(r);
  }
  std::sort(lines.begin(), lines.end());
  for (int32_t r : lines) {
    ReadRecord(Process().Company, kAnalytic, r);
    if (RowIsAnnulled(kAnalytic)) continue;
    UpdateCostCentreBalances(-1, CodeText(Process().Company, kAnalytic, kJournalCodeCostCentre));
    if (DeleteRecord(Process().Company, kAnalytic, r) != 0) break;
  }
}

void AnularAsiento(EnlaceState& e, std::string_view fecha, std::string_view numero) {
  const std::string date = ParseDate(fecha, Process().Start.DateSeparator);
  // A number cut to the field would name another entry ("0000031" is not 000003).
  const int number_field = FieldOf(Process().Company, kJournal, kJournalCodeEntry);
  const size_t used = numero.find_last_not_of(' ') + 1;  // npos + 1 == 0
  if (numero.find('\0') != std::string_view::npos ||
      (number_field > 0 &&
       used > static_cast<size_t>(FileTableOf(Process().Company, kJournal)
                                      .FieldWidth[static_cast<size_t>(number_field)]))) {
    throw AutomationError(kErrInvalidCall,
                          "N\xFAmero de asiento no v\xE1lido: no cabe en su campo o contiene un "
                          "car\xE1" "cter nulo. No se ha anulado nada");
  }

  std::vector<std::string> links;
  const std::vector<int32_t> lines =
      CollectEntryRecords(kJournal, 1, 0, kJournalCodeEntry, date, numero, &links);
  const std::vector<int32_t> vat = CollectEntryRecords(kVatRegister, 4, kVatCodeEntryDate,
                                                       kVatCodeEntry, date, numero, nullptr);
  const std::vector<int32_t> portfolio =
      CollectEntryRecords(kPortfolio, 2, kPortfolioCodeEntryDate, kPortfolioCodeEntry, date,
                          numero, nullptr);

  bool failed = false;
  int16_t failed_status = 0;
  auto remove = [&](int n, int32_t r) {
    const int16_t status = DeleteRecord(Process().Company, n, r);
    if (status != 0 && !failed) {
      failed = true;
      failed_status = status;
    }
  };
  for (auto r = lines.rbegin(); r != lines.rend(); ++r) {
    TakeOutJournalLine(*r);
    remove(kJournal, *r);
  }
  for (auto r = vat.rbegin(); r != vat.rend(); ++r) remove(kVatRegister, *r);
  for (auto r = portfolio.rbegin(); r != portfolio.rend(); ++r) remove(kPortfolio, *r);
  for (const std::string& link : links) RemoveAnalyticLines(link);

  if (failed) RaiseAnnulIndexError(failed_status);
  e.EntryInProgress = true;  // directly: the lists keep what they hold
}

bool AnularApuntePorRegistro(int32_t registro, bool incluir_analitica) {
  if (registro < 1 || !FileTableOf(Process().Company, kJournal).data) return false;
  if (StoredState(kJournal, registro) != Stored::kLive) return false;
  TakeOutJournalLine(registro);
  if (incluir_analitica) {
    const int link_field = FieldOf(Process().Company, kJournal, kJournalCodeAnalyticLink);
    if (link_field > 0)
      RemoveAnalyticLines(ReadField(Process().Company, kJournal, registro, link_field));
  }
  (void)DeleteRecord(Process().Company, kJournal, registro);
  return true;
}

bool AnularApuntePorReferencia(std::string_view referencia, bool incluir_iva) {
  const std::string wanted = Trim(referencia);
  if (wanted.empty()) return false;
  const int ref_field = FieldOf(Process().Company, kJournal, kJournalCodeReference);
  const int number_field = FieldOf(Process().Company, kJournal, kJournalCodeEntry);
  if (ref_field <= 0 || number_field <= 0 || !FileTableOf(Process().Company, kJournal).data)
    return true;

  // The lines of the reference, and the entries they belong to, in index order.
  std::vector<int32_t> lines;
  std::vector<EntryKey> entries;
  const std::string key = FitTo(kJournal, ref_field, referencia);
  for (IndexAnswer at = Search(4, kJournal, key); at.ok(); at = Next(kJournal)) {
    const int32_t r = at.record;
    if (Trim(ReadField(Process().Company, kJournal, r, ref_field)) != wanted) break;
    if (std::find(lines.begin(), lines.end(), r) != lines.end()) break;
    lines.push_back(r);
    EntryKey entry{ReadField(Process().Company, kJournal, r, 1),
                   ReadField(Process().Company, kJournal, r, number_field)};
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) {
      entries.push_back(std::move(entry));
    }
  }

  double vat_sum = 0;
  double total = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const int32_t r = *it;
    const int link_field = FieldOf(Process().Company, kJournal, kJournalCodeAnalyticLink);
    if (link_field > 0) RemoveAnalyticLines(ReadField(Process().Company, kJournal, r, link_field));
    TakeOutJournalLine(r);
    const double amount = StoredAmount(kJournal, r);
    const std::string account =
        FileTableOf(Process().Company, kJournal).FieldValue[kJournalAccountField];
    if (account.rfind("477", 0) == 0 || account.rfind("472", 0) == 0) vat_sum += amount;
    total += amount;
    (void)DeleteRecord(Process().Company, kJournal, r);
  }

  const bool vat_step = incluir_iva && !IsZeroAtCurrency(vat_sum);
  if (vat_step) RemoveVatRows(entries, referencia, vat_sum);
  RemovePortfolioRows(entries, vat_step);
  return IsZeroAtCurrency(total);
}

}  // namespace qv
