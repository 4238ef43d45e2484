#include "read/entry_reader.h"

#include <functional>
#include <memory>
#include <utility>

#include "automation/automation_error.h"
#include "automation/number_text.h"
#include "company/company_paths.h"
#include "company/header_file.h"
#include "convert/dates.h"
#include "index/index_gateway.h"
#include "index/records.h"
#include "platform/file_names.h"
#include "platform/platform.h"
#include "read/row_access.h"
#include "state/enlace_state.h"
#include "state/process_state.h"

namespace qv {

namespace {

constexpr int kJournal = 2;
constexpr int kDateField = 1;   // field 1 of the journal
constexpr int kNumberCode = 3;  // the entry number's field code in the journal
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
  const FileTable& t = FileTableOf(kJournal);
  const int number_field = FieldIndexOfCode(kJournal, kNumberCode);
  return {FitText(e.Fecha, static_cast<size_t>(t.FieldWidth[kDateField])),
          FitText(e.Numero, static_cast<size_t>(t.FieldWidth[static_cast<size_t>(number_field)]))};
}

// Makes the entry of the journal row just read current.
void TakeEntryOfCurrentRecord(EnlaceState& e) {
  e.Fecha = FieldText(kJournal, kDateField);
  e.Numero = CodeText(kJournal, kNumberCode);
}

void ReadFirstOrLast(EnlaceState& e, const char* command) {
  if (SendIndexCommand(command) != kIndexOk) {
    e.ClearEntry();
    return;
  }
  ReadRecord(kJournal, Process().IndexRecordNo);
  TakeEntryOfCurrentRecord(e);
  LeerAsiento(e);
}

void ReadNeighbour(EnlaceState& e, bool forward) {
  const EntryKey key = KeyOfCurrentEntry(e);
  int16_t status = SendIndexCommand("S\\1\\2\\" + key.date + key.number);
  const char* step = forward ? "N\\2" : "P\\2";
  if (forward) {
    // 12 names the greatest key below the current entry's: step past it first.
    if (status == kIndexBelow) status = SendIndexCommand(step);
    if (status == kIndexAbove) status = kIndexOk;
  } else if (status == kIndexBelow || status == kIndexStatus15) {
    status = kIndexOk;
  }
  // The date and number are among the first three fields in the product's layout: only
  // their bytes are read while walking the current entry's lines.
  const bool key_fields_suffice = FieldIndexOfCode(kJournal, kNumberCode) <= 3;
  while (status == kIndexOk) {
    if (key_fields_suffice) {
      ReadKeyFields(kJournal, Process().IndexRecordNo);
    } else {
      ReadRecord(kJournal, Process().IndexRecordNo);
    }
    if (FieldText(kJournal, kDateField) != key.date ||
        CodeText(kJournal, kNumberCode) != key.number) {
      TakeEntryOfCurrentRecord(e);
      LeerAsiento(e);
      return;
    }
    status = SendIndexCommand(step);
  }
  e.ClearEntry();
}

}  // namespace

void SetFecha(EnlaceState& e, const Variant& value) {
  const std::string text = value.ToString();
  std::string parsed = ParseDate(text);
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
  e.Numero = ReserveEntryNumber();
}

std::string ReserveEntryNumber() {
  const std::string& path = Process().CompanyHeaderPath;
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
  if (Process().LockingEnabled) {
    if (!run([&] { return file->Lock(kHeaderLockOffset, kHeaderLockLength); })) {
      throw AutomationError(kErrEntryNumberLocked, kServerSource, kEntryNumberLockedText);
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
  const double next = ParseNumberText(RecordField(record, counter.name)) + 1;
  const std::string digits = "000000" + VariantNumberText(next);
  const std::string number = digits.substr(digits.size() - 6);
  if (!run([&] {
        return file->WriteAt(static_cast<uint64_t>(counter.offset), number.data(), number.size());
      })) {
    throw FileAutomationError(failure, real, kServerSource);
  }
  SetRecordText(record, counter.name, number);
  Process().CompanyHeader = std::move(record);
  return number;
}

std::string EntryFilter(std::string_view date_column, std::string_view number_column,
                        const std::string& fecha, const std::string& numero) {
  std::string filter;
  if (!fecha.empty()) {
    filter.append(date_column);
    filter += '=';
    filter += ConvertDate(fecha);
    filter += " and ";
  }
  filter.append(number_column);
  filter += '=';
  filter += numero;
  return filter;
}

void LeerAsiento(EnlaceState& e) { e.ClearEntry(); }  // TEMP until the table engine

void LeerPrimerAsiento(EnlaceState& e) { ReadFirstOrLast(e, "F\\1\\2"); }
void LeerUltimoAsiento(EnlaceState& e) { ReadFirstOrLast(e, "L\\1\\2"); }
void LeerProximoAsiento(EnlaceState& e) { ReadNeighbour(e, true); }
void LeerAnteriorAsiento(EnlaceState& e) { ReadNeighbour(e, false); }

}  // namespace qv
