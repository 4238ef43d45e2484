#include "index/company_files.h"

#include <bit>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "company/installation.h"
#include "convert/currency.h"
#include "index/dictionary.h"
#include "index/index_gateway.h"
#include "index/index_messages.h"
#include "index/write_transaction.h"
#include "platform/file_names.h"
#include "platform/platform.h"
#include "automation/automation_error.h"
#include "state/process_state.h"

namespace qv {

namespace {

constexpr size_t kCurrencyRecord = 64;
constexpr size_t kCurrencyRecords = 10;
constexpr size_t kCurrencyFileByte = 172;  // ARCHIVOMONEDABASE, position 173 counted from 1

[[noreturn]] void Fatal(const std::string& text) {
  Platform().messages->Fatal(kApplicationTitle, text);
  std::abort();  // Fatal never returns
}

// Closes the data file of t; when it was written and syncing is on, syncs it first.
void CloseDataFile(FileTable& t, bool durable) {
  if (t.data && t.written && durable) {
    Status synced = t.data->Sync();
    if (!synced.ok()) {
      Platform().messages->Show(kApplicationTitle, "No se pudo asegurar " + synced.ToString(),
                                MessageLevel::kExclamation);
    }
  }
  t.data.reset();
  t.written = false;
}

bool AnyWritten() {
  for (const FileTable& t : Process().Files) {
    if (t.data && t.written) return true;
  }
  return false;
}

void CreateIndex(int number, const std::string& index_path) {
  IndexSizes sizes = IndexCreationSizes(number);
  std::string command = "/C/" + index_path + "/ " + std::to_string(sizes.length) + "/ " +
                        std::to_string(sizes.count) + "/A/ " + std::to_string(number);
  int16_t status = SendIndexCommand(command);
  if (status == kIndexOk) return;
  if (status == kIndexCannotCreate) {
    bool odd_name = false;
    for (char c : command) odd_name = odd_name || static_cast<unsigned char>(c) > 92;
    Fatal(odd_name ? IndexMessage(kMsgInvalidFileName) + " " + index_path
                   : IndexMessage(kMsgFileInUse));
  }
  Fatal(IndexMessage(kMsgIndexErrorNo) + " \r " + std::to_string(status) + command + " " +
        IndexMessage(kMsgFileCreation));
}

// dir BASE nn ext as the server names it, before any search for another case.
std::string ExactCompanyFilePath(std::string_view base, std::string_view ext) {
  const ProcessState& p = Process();
  return p.DataDirectory + std::string(base) + p.CompanyNumber + std::string(ext);
}

// The data file of base, read-write. The exact name is tried first: when it opens, no
// other file can be the one meant (an exact match wins over the others). Otherwise the
// file is looked for without regard to case, and created empty when there is none.
Result<std::unique_ptr<File>> OpenCompanyDataFile(std::string_view base) {
  auto file = Platform().files->Open(ExactCompanyFilePath(base, ".QVd"), OpenMode::kReadWrite);
  if (file.ok()) return file;
  return Platform().files->Open(CompanyFilePath(base, ".QVd"), OpenMode::kReadWriteCreate);
}

}  // namespace

std::string CompanyFilePath(std::string_view base, std::string_view ext) {
  return ResolveCase(ExactCompanyFilePath(base, ext));
}

void OpenDataFile(int number, const std::string& base) {
  FileTable& t = Process().Files.at(static_cast<size_t>(number));
  // The layout, the index definitions and the engine's key widths all come from one
  // check of the dictionary file.
  DictionaryReuseScope one_dictionary_check;
  LoadFieldTables(number, base);

  CloseDataFile(t, t.written && SettingsDurable() && !RedoCaptureActive());
  auto file = OpenCompanyDataFile(base);
  if (!file.ok()) {
    throw AutomationError(kErrPathFileAccess,
                          "Error de acceso a la ruta o el archivo: " + file.status().ToString());
  }
  t.data = std::move(*file);
  t.written = false;
  // The index definitions came with the layout, from the same reading of the dictionary.

  // The engine finds an index file named in another case itself, and only when none has
  // the exact name; creation names the file found, as its messages show the path.
  int16_t status = SendIndexCommand("/O/" + ExactCompanyFilePath(base, ".QVC") + "/" +
                                    std::to_string(number));
  bool create = status != kIndexOk;
  if (status == kIndexProtection) Fatal(IndexMessage(kMsgIndexProtection));
  if (status == kIndexOk && Process().LockingEnabled) {
    auto size = t.data->Size();
    if (size.ok() && *size == 0) create = SendIndexCommand("M\\" + std::to_string(number)) != 0;
  }
  if (create) CreateIndex(number, CompanyFilePath(base, ".QVC"));
  t.FileBaseName = base;
}

void OpenCompanyFiles() {
  for (const CatalogueFile& f : kCatalogue) OpenDataFile(f.number, std::string(f.base));
  ReadCurrencyTable();
}

bool UsesEuroCurrencyFile() {
  const std::string& header = Process().CompanyHeader;
  return header.size() > kCurrencyFileByte && header[kCurrencyFileByte] == 1;
}

void ReadCurrencyTable() {
  ProcessState& p = Process();
  std::string bytes;
  p.CurrencyFilePath = ReadConceptFile(UsesEuroCurrencyFile() ? "Moneda1.qvf" : "Moneda.qvf",
                                       kCurrencyRecord * kCurrencyRecords, &bytes);
  bytes.resize(kCurrencyRecord * kCurrencyRecords, '\0');
  for (size_t i = 0; i < kCurrencyRecords; ++i) {
    const char* record = bytes.data() + i * kCurrencyRecord;
    auto decimals = static_cast<unsigned char>(record[63]);
    p.CurrencyDecimals[i] = static_cast<int16_t>(std::isdigit(decimals) ? decimals - '0' : 0);
    p.CurrencyCode[i] = std::string(record + 23, 3);
    if (i == 1) {
      static_assert(std::endian::native == std::endian::little, "the rate is little-endian");
      double rate;
      std::memcpy(&rate, record + 55, sizeof rate);
      p.ExchangeRate = ApplyExchangeRateRule(rate);
    }
  }
}

void CloseCompanyFiles(bool closeCompany) {
  // The setting is read only when a call wrote, which is when it matters; a call that
  // only read leaves the engine as the last writing call set it.
  bool wrote = AnyWritten();
  // Inside a write transaction the redo log makes the call durable: nothing to sync.
  bool durable = wrote && SettingsDurable() && !RedoCaptureActive();
  for (FileTable& t : Process().Files) CloseDataFile(t, durable);
  if (wrote && Process().Engine) Process().Engine->SetDurable(durable);
  SendIndexCommand("K");
  if (closeCompany) {
    // What the company's log still names is synced before the company goes.
    if (!RedoCaptureActive()) CheckpointRedoLogs();
    Process().CompanyNumber.clear();
  }
}

}  // namespace qv
