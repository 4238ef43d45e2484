#include "read/entry_reader.h"

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "automation/automation_error.h"
#include "automation/number_text.h"
#include "company/company_paths.h"
#include "company/header_file.h"
#include "company/installation.h"
#include "convert/dates.h"
#include "tableengine/filter.h"
#include "tableengine/table_engine.h"
#include "index/index_gateway.h"
#include "index/records.h"
#include "index/schema.h"
#include "platform/file_names.h"
#include "platform/platform.h"
#include "entry/entry_builder.h"
#include "entry/entry_numbers.h"
#include "read/row_access.h"
#include "state/enlace_state.h"
#include "state/process_state.h"
#include "tables/table_path.h"

namespace qv {

namespace {

// A status the backward walk takes as a start besides 0 and 12 (this engine never
// answers it; kept for engines that do).
constexpr int16_t kIndexStatus15 = 15;

const HeaderField& CounterField() {
  static const HeaderField* f = FindHeaderField("DOCUMENTO");
  return *f;
}

// Releases the header's lock on every way out.
class HeaderLock {
 public:
  explicit HeaderLock(File* file) : file_(file) {}
  ~HeaderLock() {
    if (file_) (void)file_->Unlock(kHeaderLockOffset, kHeaderLockLength);
  }
  HeaderLock(const HeaderLock&) = delete;
  HeaderLock& operator=(const HeaderLock&) = delete;

 private:
  File* file_;
};

// The key parts of the current entry in index 1 of the journal.
struct EntryKey {
  std::string date;
  std::string number;
};

EntryKey KeyOfCurrentEntry(const EnlaceState& e) {
  const FileTable& t = FileTableOf(Process().Company, kJournal);
  const int number_field = FieldOf(Process().Company, kJournal, kJournalCodeEntry);
  return {FitText(e.Fecha, static_cast<size_t>(t.FieldWidth[kJournalDateField])),
          FitText(e.Numero, static_cast<size_t>(t.FieldWidth[static_cast<size_t>(number_field)]))};
}

// Makes the entry of the journal row just read current.
void TakeEntryOfCurrentRecord(EnlaceState& e) {
  e.Fecha = FieldText(Process().Company, kJournal, kJournalDateField);
  e.Numero = CodeText(Process().Company, kJournal, kJournalCodeEntry);
}

// The first (or last) entry by journal index 1, date and number.
void ReadFirstOrLast(EnlaceState& e, bool first) {
  const IndexAnswer at = first ? IndexFirst(Process().Company, kJournal, 1)
                               : IndexLast(Process().Company, kJournal, 1);
  if (!at.ok()) {
    e.ClearEntry();
    return;
  }
  ReadRecord(Process().Company, kJournal, at.record);
  TakeEntryOfCurrentRecord(e);
  LeerAsiento(e);
}

void ReadNeighbour(EnlaceState& e, bool forward) {
  const EntryKey key = KeyOfCurrentEntry(e);
  IndexAnswer at = IndexSearch(Process().Company, kJournal, 1, key.date + key.number);
  const auto step = [forward] {
    return forward ? IndexNext(Process().Company, kJournal)
                   : IndexPrevious(Process().Company, kJournal);
  };
  if (forward) {
    // 12 names the greatest key below the current entry's: step past it first.
    if (at.status == kIndexBelow) at = step();
    if (at.status == kIndexAbove) at.status = kIndexOk;
  } else if (at.status == kIndexBelow || at.status == kIndexStatus15) {
    at.status = kIndexOk;
  }
  // The date and number are among the first three fields in the product's layout: only
  // their bytes are read while walking the current entry's lines.
  const bool key_fields_suffice = FieldOf(Process().Company, kJournal, kJournalCodeEntry) <= 3;
  while (at.ok()) {
    if (key_fields_suffice) {
      ReadKeyFields(Process().Company, kJournal, at.record);
    } else {
      ReadRecord(Process().Company, kJournal, at.record);
    }
    if (FieldText(Process().Company, kJournal, kJournalDateField) != key.date ||
        CodeText(Process().Company, kJournal, kJournalCodeEntry) != key.number) {
      TakeEntryOfCurrentRecord(e);
      LeerAsiento(e);
      return;
    }
    at = step();
  }
  e.ClearEntry();
}

// The whole number a column holds, rounded half to even and limited to 0..255 (a text
// without a number gives 0), for the Byte properties: a damaged stored value never stops
// the reading of an entry.
uint8_t ByteOfValue(const TableValue& v) {
  if (!v.is_number) return ByteOfText(v.text);
  const double r = std::nearbyint(v.number);
  if (!(r > 0)) return 0;
  return r >= 255 ? 255 : static_cast<uint8_t>(r);
}

// Opens the company's table `base`, visits every row the filter selects and closes it.
// The filter is made of a date in the form the engine takes and the current entry
// number: a filter the table refuses (a number longer than the table's column, a text
// that breaks the filter's grammar) names no stored entry, and gives no rows, as an
// entry that does not exist does.
void ReadTable(std::string_view base, const std::string& filter,
               const std::function<void(TableEngine&)>& visit) {
  TableEngine table(Process().Company);
  table.Open(CompanyTablePath(Process().Company, base));
  try {
    table.SetFilter(filter);
  } catch (const AutomationError& err) {
    if (err.number() == kErrTableFilter || err.number() == kErrTableValue) return;
    throw;
  }
  for (table.MoveFirst(); !table.IsEnd(); table.MoveNext()) visit(table);
  table.Close();
}

}  // namespace

void SetFecha(EnlaceState& e, const Variant& value) {
  const std::string text = value.ToString();
  std::string parsed = ParseDate(text, Process().Start.DateSeparator);
  if (parsed.empty() && !text.empty()) RefuseDate(text);
  e.Fecha = std::move(parsed);
}

std::string FechaText(const EnlaceState& e) {
  std::string f = e.Fecha;
  if (!f.empty() && static_cast<unsigned char>(f[0]) > 64) f[0] = static_cast<char>(f[0] - 17);
  return f;
}

void SetNumero(EnlaceState& e, const Variant& value) {
  std::string text = value.ToString();
  if (!text.empty()) {
    e.Numero = std::move(text);
    return;
  }
  e.Numero.clear();
  e.Numero = ReserveEntryNumber(e.Fecha);
}

std::string ReserveEntryNumber(const std::string& fecha) {
  const std::string& path = Process().Company.CompanyHeaderPath;
  const std::string real = ResolveCase(path);
  HeaderRetry retry;
  Status failure = Status::Ok();
  // Runs one step under the retry rule, keeping its last failure.
  auto run = [&](const std::function<Status()>& step) {
    return retry.Run([&] {
      Status s = step();
      if (!s.ok()) failure = s;
      return s;
    });
  };

  std::unique_ptr<File> file;
  if (path.empty() || !run([&] {
        auto opened = Platform().files->Open(real, OpenMode::kReadWrite);
        if (!opened.ok()) return opened.status();
        file = std::move(*opened);
        return Status::Ok();
      })) {
    throw FileAutomationError(failure, real, kServerSource);
  }

  File* locked = nullptr;
  if (Process().Company.LockingEnabled) {
    if (!run([&] { return file->Lock(kHeaderLockOffset, kHeaderLockLength); })) {
      throw AutomationError(kErrPermissionDenied, kServerSource, kEntryNumberLockedText);
    }
    locked = file.get();
  }
  HeaderLock unlock(locked);

  std::string record(static_cast<size_t>(kHeaderRecordLength), '\0');
  if (!run([&] {
        auto got = file->ReadAt(0, record.data(), record.size());
        return got.ok() ? Status::Ok() : got.status();
      })) {
    throw FileAutomationError(failure, real, kServerSource);
  }

  const HeaderField& counter = CounterField();
  const int32_t last = EntryCounterValue(RecordField(record, counter.name));
  // Going round, any earlier entry may hold the numbers ahead; otherwise only an entry of
  // the same date can clash (date and number name an entry).
  JournalEntryNumbers journal(Process().Company,
                              last == kEntryNumberCount - 1 ? std::nullopt
                                                            : std::optional<std::string>(fecha),
                              Process().Start.DateSeparator);
  const std::optional<int32_t> next =
      FirstFreeEntryNumber(last, [&](int32_t n) { return journal.Used(n); });
  if (!next) throw AutomationError(kErrOverflow, kServerSource, kNoFreeEntryNumberText);
  const std::string number = EntryNumberText(*next);
  if (!run([&] {
        return file->WriteAt(static_cast<uint64_t>(counter.offset), number.data(), number.size());
      })) {
    throw FileAutomationError(failure, real, kServerSource);
  }
  // Synced under the lock: the next holder reads a counter that is on the disk. Not
  // retried: a sync that failed may have lost the write, and a second one would not say.
  if (SettingsDurable()) {
    if (Status synced = file->Sync(); !synced.ok()) {
      throw FileAutomationError(synced, real, kServerSource);
    }
  }
  SetRecordText(record, counter.name, number);
  Process().Company.CompanyHeader = std::move(record);
  return number;
}

std::optional<std::string> EntryFilter(std::string_view date_column,
                                       std::string_view number_column, const std::string& fecha,
                                       const std::string& numero) {
  std::vector<FilterCondition> conditions;
  if (!fecha.empty()) {
    conditions.push_back({std::string(date_column), FilterOp::kEqual,
                          ConvertDate(fecha, Process().Start.DateSeparator)});
  }
  conditions.push_back({std::string(number_column), FilterOp::kEqual, numero});
  return LiteralFilter(conditions);
}

void LeerAsiento(EnlaceState& e) {
  e.ClearEntry();
  if (e.Fecha.empty() && e.Numero.empty()) return;
  // Número is compared as a literal of the entry columns; a number the filter cannot
  // carry names no stored entry.
  const std::optional<std::string> journal = EntryFilter("Fecha", "Asiento", e.Fecha, e.Numero);
  const std::optional<std::string> vat =
      EntryFilter("FECHA CONTABLE", "ASIENTO (DOC) CONTABLE", e.Fecha, e.Numero);
  const std::optional<std::string> portfolio =
      EntryFilter("FECHA CONTABLE", "ASIENTO CONTABLE", e.Fecha, e.Numero);
  if (!journal || !vat || !portfolio) return;

  ReadTable("EXTRA", *journal, [&](TableEngine& t) {
    ApunteArgs a;
    a.Cuenta = t.GetValue(2).AsText();
    a.Descripción = t.GetValue(4).AsText();
    a.Tipo = ByteOfValue(t.GetValue(5));
    a.Importe = t.GetValue(6).AsNumber();
    a.Diario = t.GetValue(8).AsText();
    a.Punteo = Variant::Byte(ByteOfValue(t.GetValue(7)));
    a.Canal = t.GetValue(14).AsText();
    a.Referencia = t.GetValue(22).AsText();
    AñadirApunte(e, std::move(a))->posted_as_stored = true;
  });

  ReadTable("IVA01", *vat, [&](TableEngine& t) {
    IvaArgs a;
    a.CuentaClienteProveedor = t.GetValue(1).AsText();
    a.CuentaIVA = t.GetValue(9).AsText();
    a.Factura = t.GetValue(5).AsText();
    a.FechaFactura = t.GetValue(11).AsText();
    a.TipoIva = t.GetValue(7).AsText();
    a.SRTC = t.GetValue(10).AsText();
    a.Base = t.GetValue(6).AsNumber();
    a.Total = t.GetValue(15).AsNumber();
    a.Prorata = std::to_string(ByteOfValue(t.GetValue(16)));
    a.Titulo = t.GetValue(2).AsText();
    a.NIF = t.GetValue(3).AsText();
    a.NumeroOrden = t.GetValue(12).AsText();
    AñadirIVA(e, std::move(a));
  });

  ReadTable("EFECT", *portfolio, [&](TableEngine& t) {
    CarteraArgs a;
    a.FechaVencimiento = t.GetValue(1).AsText();
    a.Cuenta = t.GetValue(2).AsText();
    a.Cartera = t.GetValue(5).AsText();
    a.Notas = t.GetValue(4).AsText();
    a.Importe = t.GetValue(6).AsNumber();
    AñadirCartera(e, std::move(a));
  });

  e.EntryInProgress = false;
}

void LeerPrimerAsiento(EnlaceState& e) { ReadFirstOrLast(e, true); }
void LeerUltimoAsiento(EnlaceState& e) { ReadFirstOrLast(e, false); }
void LeerProximoAsiento(EnlaceState& e) { ReadNeighbour(e, true); }
void LeerAnteriorAsiento(EnlaceState& e) { ReadNeighbour(e, false); }

}  // namespace qv
