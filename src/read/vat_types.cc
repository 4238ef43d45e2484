#include "read/vat_types.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>

#include "company/installation.h"
#include "automation/number_text.h"
#include "index/company_files.h"
#include "index/schema.h"
#include "transaction/write_transaction.h"
#include "platform/change_watch.h"
#include "platform/platform.h"
#include "read/search.h"
#include "automation/automation_error.h"
#include "state/process_state.h"

namespace qv {

namespace {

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

// The record's fields from its bytes, `got` of them in the file (the rest blanks in the
// description and zero bytes in the rates).
VatRecord RecordOf(const char* at, size_t got) {
  VatRecord rec;
  if (got == 0) return rec;
  char bytes[kVatRecordSize];
  std::memset(bytes, ' ', kDescriptionBytes);
  std::memset(bytes + kDescriptionBytes, 0, kVatRecordSize - kDescriptionBytes);
  std::memcpy(bytes, at, got);
  rec.exists = true;
  rec.description.assign(bytes, kDescriptionBytes);
  rec.rate = SingleAt(bytes + kDescriptionBytes);
  rec.surcharge = SingleAt(bytes + kDescriptionBytes + 4);
  return rec;
}

// Files up to this size are read whole and may be kept: 300 types take 9,900 bytes.
constexpr size_t kKeptBytesLimit = size_t{1} << 16;

// The file's bytes as last read whole, and what they were trusted under: the directories
// ResolveFile depends on (the file's own and the per-user data folder it creates), with
// their watch generations taken before ResolveFile looked at anything. While neither
// generation moved, no entry of those directories was added, removed, renamed or written
// and neither directory went: ResolveFile would find, create and seed nothing new and
// answer the same path, and the file holds the same bytes. Kept only for a file that
// holds bytes (an empty one is seeded from the installation's copy when that appears,
// in a directory not watched here) and found where ResolveFile looks first (a fallback
// shows its message at every call).
struct KeptVatTypes {
  bool valid = false;
  AuxiliaryDirectories dirs;
  uint64_t lookup_watch = 0;
  uint64_t made_watch = 0;
  std::string path;
  std::shared_ptr<const std::string> bytes;
};

KeptVatTypes& Kept() {
  static KeptVatTypes kept;
  return kept;
}

// The VAT types file as one call sees it: its whole content when it is kept or was read
// whole, else the open file, read one record at a time (a larger file, one whose whole
// reading failed, or one that can be neither kept nor scanned: each record then fails or
// not on its own, as its reading does). `scan`: the caller reads many records.
class VatTypesFile {
 public:
  explicit VatTypesFile(bool scan) {
    KeptVatTypes& kept = Kept();
    // Another file system (a test's) is looked at afresh every time; inside a write
    // transaction the files under its capture are the real ones.
    const bool real_files = FilesUnderCapture(Process().Company) == PosixFileSystem();
    if (!real_files) kept.valid = false;
    AuxiliaryDirectories dirs;
    uint64_t lookup_watch = 0, made_watch = 0;
    if (real_files && !IsCompanyFileName(Process().Company, kVatTypesFileName)) {
      // A watched span polled at the call's start; anywhere else the events are taken
      // in here, so another program's change made before this point is seen.
      if (!InWatchedSpan()) PollChangeWatches();
      dirs = AuxiliaryDirectoriesOf(kVatTypesSetting);
      lookup_watch = WatchGeneration(dirs.lookup);
      made_watch = dirs.made == dirs.lookup ? lookup_watch : WatchGeneration(dirs.made);
      if (kept.valid && lookup_watch != 0 && made_watch != 0 &&
          kept.lookup_watch == lookup_watch && kept.made_watch == made_watch &&
          kept.dirs.lookup == dirs.lookup && kept.dirs.made == dirs.made &&
          !CapturedWritesTo(Process().Company, kept.path)) {
        path_ = kept.path;
        bytes_ = kept.bytes;
        return;
      }
    }
    path_ = ResolveFile(Process().Company, kVatTypesSetting, kVatTypesFileName);
    bool may_keep = lookup_watch != 0 && made_watch != 0 && path_.size() > dirs.lookup.size() &&
                    path_.compare(0, dirs.lookup.size(), dirs.lookup) == 0 &&
                    path_.find('/', dirs.lookup.size()) == std::string::npos &&
                    !CapturedWritesTo(Process().Company, path_);
    // A file that opens read-write passed ResolveFile's trial opening: the path is its
    // first answer, not the fallback it gives (with a message) after a failed trial.
    Result<std::unique_ptr<File>> opened = Status::Error(EACCES, path_);
    if (may_keep) opened = Platform().files->Open(path_, OpenMode::kReadWrite);
    if (!opened.ok()) {
      may_keep = false;
      opened = Platform().files->Open(path_, OpenMode::kReadOnly);
    }
    if (!opened.ok()) return;
    file_ = std::move(*opened);
    if (may_keep || scan) bytes_ = ReadWhole();
    const bool keep = may_keep && bytes_ != nullptr && !bytes_->empty();
    kept.valid = keep;
    if (keep) kept = KeptVatTypes{true, dirs, lookup_watch, made_watch, path_, bytes_};
  }
  bool ok() const { return bytes_ != nullptr || file_ != nullptr; }
  const std::string& path() const { return path_; }

  // Record n; nullopt when the file cannot be read.
  std::optional<VatRecord> Read(int32_t n) {
    if (n < 1) return VatRecord{};
    const uint64_t offset = static_cast<uint64_t>(n - 1) * kVatRecordSize;
    if (bytes_ != nullptr) {
      if (offset >= bytes_->size()) return VatRecord{};
      return RecordOf(bytes_->data() + offset, std::min(kVatRecordSize, bytes_->size() - offset));
    }
    char bytes[kVatRecordSize];
    size_t got = 0;
    while (got < sizeof bytes) {
      auto read = file_->ReadAt(offset + got, bytes + got, sizeof bytes - got);
      if (!read.ok()) return std::nullopt;
      if (*read == 0) break;
      got += *read;
    }
    return RecordOf(bytes, got);
  }

 private:
  // The whole file, up to its end (a read shorter than asked ends at the end of the
  // file); null when it is larger than kKeptBytesLimit or a reading fails.
  std::shared_ptr<const std::string> ReadWhole() {
    auto bytes = std::make_shared<std::string>(kKeptBytesLimit + 1, '\0');
    size_t got = 0;
    while (got < bytes->size()) {
      auto read = file_->ReadAt(got, bytes->data() + got, bytes->size() - got);
      if (!read.ok()) return nullptr;
      got += *read;
      if (*read == 0 || got < bytes->size()) break;
    }
    if (got > kKeptBytesLimit) return nullptr;
    bytes->resize(got);
    bytes->shrink_to_fit();
    return bytes;
  }

  std::string path_;
  std::shared_ptr<const std::string> bytes_;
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
  VatTypesFile file(/*scan=*/false);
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
  VatTypesFile file(/*scan=*/false);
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
  VatTypesFile file(/*scan=*/true);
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
  const FileTable& t = FileTableOf(Process().Company, kVatRegister);
  FieldScan scan(kVatRegister, t.FieldByCode[kVatCodeInvoice], std::string(reference),
                 /*ignore_case=*/false, /*either_half=*/false);
  return scan.Next();
}

}  // namespace qv
