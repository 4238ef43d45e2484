#include "read/vat_types.h"

#include <bit>
#include <cstring>
#include <optional>

#include "company/installation.h"
#include "automation/number_text.h"
#include "index/company_files.h"
#include "platform/platform.h"
#include "read/search.h"
#include "automation/automation_error.h"
#include "state/process_state.h"

namespace qv {

namespace {

constexpr int kVatRegister = 4;
constexpr int kCodeInvoice = 5;
constexpr size_t kVatRecordSize = 33;
constexpr size_t kDescriptionBytes = 25;

struct VatRecord {
  std::string description = std::string(kDescriptionBytes, ' ');
  float rate = 0;
  float surcharge = 0;
  bool exists = false;  // some of its bytes are in the file
};

float SingleAt(const char* p) {
  uint32_t u = 0;
  for (int k = 0; k < 4; ++k) u |= static_cast<uint32_t>(static_cast<unsigned char>(p[k])) << (8 * k);
  return std::bit_cast<float>(u);
}

// The VAT types file, open for reading; each Read answers one record.
class VatTypesFile {
 public:
  VatTypesFile() : path_(ResolveFile(kVatTypesSetting, kVatTypesFileName)) {
    auto opened = Platform().files->Open(path_, OpenMode::kReadOnly);
    if (opened.ok()) file_ = std::move(*opened);
  }
  bool ok() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }

  // Record n; nullopt when the file cannot be read.
  std::optional<VatRecord> Read(int32_t n) {
    VatRecord rec;
    if (n < 1) return rec;
    char bytes[kVatRecordSize];
    std::memset(bytes, ' ', kDescriptionBytes);
    std::memset(bytes + kDescriptionBytes, 0, kVatRecordSize - kDescriptionBytes);
    const uint64_t offset = static_cast<uint64_t>(n - 1) * kVatRecordSize;
    size_t got = 0;
    while (got < sizeof bytes) {
      auto read = file_->ReadAt(offset + got, bytes + got, sizeof bytes - got);
      if (!read.ok()) return std::nullopt;
      if (*read == 0) break;
      got += *read;
    }
    if (got == 0) return rec;
    rec.exists = true;
    rec.description.assign(bytes, kDescriptionBytes);
    rec.rate = SingleAt(bytes + kDescriptionBytes);
    rec.surcharge = SingleAt(bytes + kDescriptionBytes + 4);
    return rec;
  }

 private:
  std::string path_;
  std::unique_ptr<File> file_;
};

[[noreturn]] void RaiseUnreadable(const std::string& path) {
  throw AutomationError(kErrPathFileAccess, kVatFileUnreadableText + path);
}

// The index with at least two digits, sign in front ("05", "105", "-01").
std::string TypeText(int32_t index) {
  const int64_t magnitude = index < 0 ? -static_cast<int64_t>(index) : index;
  std::string digits = std::to_string(magnitude);
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return index < 0 ? "-" + digits : digits;
}

}  // namespace

std::shared_ptr<TipoIvaClass> TiposIva(int32_t index) {
  VatTypesFile file;
  if (!file.ok()) RaiseUnreadable(file.path());
  const std::optional<VatRecord> rec = file.Read(index);
  if (!rec) RaiseUnreadable(file.path());
  auto type = std::make_shared<TipoIvaClass>();
  type->Tipo = TypeText(index);
  type->Descripción = rec->description;
  type->Cuota = rec->rate;
  type->Recargo = rec->surcharge;
  return type;
}

std::optional<VatTypeRates> ReadVatType(int32_t n) {
  VatTypesFile file;
  if (!file.ok()) RaiseUnreadable(file.path());
  const std::optional<VatRecord> rec = file.Read(n);
  if (!rec) RaiseUnreadable(file.path());
  if (!rec->exists) return std::nullopt;
  return VatTypeRates{rec->rate, rec->surcharge};
}

int32_t ValTIVA(std::string_view code) {
  if (code.size() != 2) return 0;
  const int first = static_cast<unsigned char>(code[0]);
  if (first >= 65) {
    const char units = code[1];
    const int digit = units >= '0' && units <= '9' ? units - '0' : 0;
    return (first - 65) * 10 + 100 + digit;
  }
  return RoundToInt32(ParseNumberText(code));
}

int32_t FindVatTypeByRate(std::string_view rate) {
  VatTypesFile file;
  if (!file.ok()) return 0;
  const float wanted = ToSingle(ParseNumberText(rate));
  for (int32_t n = 1; n <= kVatTypeSearchLimit; ++n) {
    const std::optional<VatRecord> rec = file.Read(n);
    if (!rec || !rec->exists) return 0;
    const float total = rec->rate + rec->surcharge;
    if (total == wanted) return n;
  }
  return 0;
}

int32_t ExisteIva(std::string_view reference) {
  const FileTable& t = Process().Files[kVatRegister];
  FieldScan scan(kVatRegister, t.FieldByCode[kCodeInvoice], std::string(reference),
                 /*ignore_case=*/false, /*either_half=*/false);
  return scan.Next();
}

}  // namespace qv
