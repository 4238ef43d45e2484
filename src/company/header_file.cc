/*
 * Turns named fields of the header record into byte ranges and back, and fetches single values
 * from the configuration text. One constant table drives the record side: the getter and setters
 * look a name up there and then touch a caller-owned string, with no file access. The
 * configuration side chains three steps, opening, reading the text and searching it, and passes
 * one HeaderRetry through the first two so that they draw on the same failure budget. Failures on
 * that side surface as a null file or empty text, whereas a bad record field name aborts the
 * process.
 */
#include "company/header_file.h"

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/file_names.h"
#include "platform/platform.h"

namespace qv {

namespace {

using K = HeaderFieldKind;

// Names must be stored in upper case, because a lookup folds only the name asked for. Sub-fields
// overlap their field: NIVEL covers 25 to 29 and NIVEL3 is byte 27 of the same range, so writing
// one changes the other.
constexpr HeaderField kFields[] = {
    {"COMUN", 0, 2, K::kText},
    {"ANALITICA", 2, 1, K::kByte},
    {"CANAL", 3, 1, K::kByte},
    {"ACREEDORPRESU", 4, 1, K::kByte},
    {"EFECTOS1", 5, 20, K::kText},
    {"NIVEL", 25, 5, K::kText},
    {"NIVEL1", 25, 1, K::kText},
    {"NIVEL2", 26, 1, K::kText},
    {"NIVEL3", 27, 1, K::kText},
    {"NIVEL4", 28, 1, K::kText},
    {"NIVEL5", 29, 1, K::kText},
    {"AUX", 30, 4, K::kText},
    {"AUX1", 30, 1, K::kText},
    {"AUX2", 31, 1, K::kText},
    {"AUX3", 32, 2, K::kText},
    {"IVAIGIC", 34, 1, K::kText},
    {"CONTADORANALITICA", 35, 6, K::kText},
    {"APUNTES", 41, 4, K::kSingle},
    {"PAGINAS", 45, 4, K::kSingle},
    {"CARGOSA", 49, 8, K::kDouble},
    {"ABONOSA", 57, 8, K::kDouble},
    {"CARGOSD", 65, 8, K::kDouble},
    {"ABONOSD", 73, 8, K::kDouble},
    {"BORRADOR", 81, 1, K::kText},
    {"CANALACTIVO", 82, 3, K::kText},
    {"LINEAS", 85, 2, K::kText},
    {"COMPRIMIDO", 87, 2, K::kText},
    {"MES", 89, 2, K::kText},
    {"A\xD1O", 91, 2, K::kText},
    {"CLAVE4", 93, 1, K::kText},
    {"CHECK", 94, 1, K::kText},
    {"PASSWORD1", 95, 4, K::kPassword},
    {"PASSWORD2", 99, 4, K::kPassword},
    {"AUTOMATICO", 103, 1, K::kText},
    {"AVISOS", 104, 1, K::kText},
    {"ACTUALIZADO", 105, 1, K::kText},
    {"EFECTOS2", 106, 20, K::kText},
    {"DOCUMENTO", 126, 6, K::kText},
    {"MONTH_CHECK", 132, 1, K::kByte},
    {"CUENTACANAL", 133, 7, K::kText},
    {"FECHALIMITE", 140, 6, K::kDate},
    {"PRESUPUESTOANALITICO", 146, 1, K::kByte},
    {"MOSTRAREMPRESAS", 147, 1, K::kByte},
    {"MINUTOSDESDEULTIMACOPIA", 148, 2, K::kInt16},
    {"CARTERAULTIMAPENULTIMA", 150, 1, K::kByte},
    {"CANALALFA", 151, 1, K::kByte},
    {"REFERENCIA", 152, 1, K::kByte},
    {"CONTADOR1", 153, 4, K::kInt32},
    {"CONTADOR2", 157, 4, K::kInt32},
    {"CONTADOR3", 161, 4, K::kInt32},
    {"NULL3", 165, 7, K::kText},
    {"ARCHIVOMONEDABASE", 172, 1, K::kByte},
    {"NUEVAAMORT", 173, 1, K::kByte},
    {"NUM_DIARIO", 174, 1, K::kByte},
    {"DIAROIO_COLOR", 175, 1, K::kByte},
    {"VERSION", 176, 4, K::kSingle},
    {"APERTURA", 180, 2, K::kText},
    {"NULL4", 182, 330, K::kText},
    {"DIRECCION", 512, 35, K::kText},
    {"CP", 547, 5, K::kText},
    {"POBLACION", 552, 30, K::kText},
    {"PROVINCIA", 582, 30, K::kText},
    {"CAPITAL_SOCIAL", 612, 8, K::kDouble},
    {"NIF", 620, 15, K::kText},
    {"REF", 635, 10, K::kText},
    {"IVA1", 645, 20, K::kText},
    {"IVA2", 665, 20, K::kText},
    {"IVA3", 685, 20, K::kText},
    {"IVA4", 705, 20, K::kText},
    {"IVA5", 725, 20, K::kText},
    {"IVA6", 745, 20, K::kText},
};
// 63 fields and the 8 sub-fields of NIVEL and AUX.
static_assert(std::size(kFields) == 71);

constexpr size_t kMaxConfigTextBytes = size_t{16} << 20;
// With a fresh budget of 1000, failures 101 to 999 each sleep and failure 1000 gives up, so a step
// waits through at most 899 sleeps.
constexpr int kRetriesBeforeSleeping = 100;

const HeaderField& RecordFieldOrDie(std::string_view name) {
  const HeaderField* f = FindHeaderField(name);
  // Callers name record fields by literal; a wrong name is a programming error.
  if (f == nullptr || f->offset + f->width > kHeaderRecordLength) std::abort();
  return *f;
}

void PadRecord(std::string& record) {
  // Only ever lengthens: a record already longer than the header keeps its extra bytes.
  if (record.size() < static_cast<size_t>(kHeaderRecordLength)) {
    record.resize(kHeaderRecordLength, '\0');
  }
}

}  // namespace

std::span<const HeaderField> HeaderFieldTable() { return kFields; }

const HeaderField* FindHeaderField(std::string_view name) {
  std::string upper = UpperCaseCp1252(name);
  for (const HeaderField& f : kFields) {
    // The pointer refers to the static table, so it stays valid for the whole run.
    if (f.name == upper) return &f;
  }
  return nullptr;
}

std::string UpperCaseCp1252(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    // Plain char may be signed, which would make accented bytes negative and fail the range tests
    // below.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 'a' && c <= 'z') {
      c -= 0x20;
    } else if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
      // 0xF7 is excluded because subtracting 0x20 would turn the division sign into the
      // multiplication sign, 0xD7.
      c -= 0x20;
    } else if (c == 0x9A || c == 0x9C || c == 0x9E) {  // š œ ž
      c -= 0x10;
    } else if (c == 0xFF) {  // ÿ
      c = 0x9F;
    }
    ch = static_cast<char>(c);
  }
  return out;
}

std::string RecordField(const std::string& record, std::string_view name) {
  const HeaderField& f = RecordFieldOrDie(name);
  std::string out(f.width, '\0');
  // Also keeps the unsigned subtraction below from wrapping. For AUX (offset 30, width 4) in a
  // 31-byte record, one byte is copied and three stay 0.
  if (record.size() > static_cast<size_t>(f.offset)) {
    size_t n = std::min<size_t>(f.width, record.size() - f.offset);
    std::memcpy(out.data(), record.data() + f.offset, n);
  }
  return out;
}

void SetRecordText(std::string& record, std::string_view name, std::string_view value) {
  const HeaderField& f = RecordFieldOrDie(name);
  PadRecord(record);
  std::string fixed(value.substr(0, f.width));
  fixed.resize(f.width, ' ');
  // The replacement has exactly the field's width, so later offsets do not move. For MES, "7" is
  // stored as "7 " and "123" as "12".
  record.replace(f.offset, f.width, fixed);
}

void SetRecordByte(std::string& record, std::string_view name, uint8_t value) {
  const HeaderField& f = RecordFieldOrDie(name);
  PadRecord(record);
  record[f.offset] = static_cast<char>(value);
}

void SetRecordSingle(std::string& record, std::string_view name, float value) {
  const HeaderField& f = RecordFieldOrDie(name);
  PadRecord(record);
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // Shifting stores the low byte first whatever the host's byte order: 1.0 is 0x3F800000 and
  // becomes 00 00 80 3F. Four bytes are written without consulting the field's width or kind, so
  // the name must be that of a single.
  for (int i = 0; i < 4; ++i) record[f.offset + i] = static_cast<char>(bits >> (8 * i));
}

void SetRecordDouble(std::string& record, std::string_view name, double value) {
  const HeaderField& f = RecordFieldOrDie(name);
  PadRecord(record);
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) record[f.offset + i] = static_cast<char>(bits >> (8 * i));
}

bool HeaderRetry::Run(const std::function<Status()>& step) {
  bool spent = failures_ >= kHeaderRetryAttempts;
  for (;;) {
    Status s = step();
    if (s.ok()) return true;
    // The count outlives the call and success does not reset it: if opening failed 400 times, 600
    // failures remain for the reads that follow.
    ++failures_;
    if (spent || failures_ >= kHeaderRetryAttempts || WaitCannotCure(s)) {
      return false;
    }
    if (failures_ > kRetriesBeforeSleeping) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

std::unique_ptr<File> OpenHeaderFile(const std::string& path, OpenMode mode, HeaderRetry& retry) {
  if (path.empty()) return nullptr;
  std::string real = ResolveCase(path);
  std::unique_ptr<File> file;
  // The result can be ignored, since file is set only on success and otherwise stays null.
  retry.Run([&] {
    auto opened = Platform().files->Open(real, mode);
    if (!opened.ok()) return opened.status();
    file = std::move(*opened);
    return Status::Ok();
  });
  return file;
}

std::string ReadConfigTextBytes(File& file, HeaderRetry& retry) {
  uint64_t size = 0;
  if (!retry.Run([&] {
        auto got = file.Size();
        if (!got.ok()) return got.status();
        size = *got;
        return Status::Ok();
      })) {
    return "";
  }
  // Must come before the subtraction, which is unsigned and would wrap for a shorter file. A
  // 1500-byte file gives 476 bytes of text.
  if (size <= kConfigTextOffset) return "";
  std::string text(std::min<uint64_t>(size - kConfigTextOffset, kMaxConfigTextBytes), '\0');
  size_t read = 0;
  retry.Run([&] {
    auto got = file.ReadAt(kConfigTextOffset, text.data(), text.size());
    if (!got.ok()) return got.status();
    read = *got;
    return Status::Ok();
  });
  // Trims to what actually arrived; when the read failed, read is still 0 and the text becomes
  // empty.
  text.resize(read);
  return text;
}

std::string ConfigTextValue(std::string_view text, std::string_view key) {
  // Folding keeps the length, so positions found in this copy also fit the original text, from
  // which the value is cut with its case intact.
  std::string upper_text = UpperCaseCp1252(text);
  std::string needle = UpperCaseCp1252(key) + "=";
  size_t p = upper_text.find(needle);
  if (p == std::string::npos) return "";
  size_t start = p + needle.size();
  size_t end = text.find("\r\n", p);
  // In "NIF=B1\r\n" the value starts at 4 and ends at 6, giving "B1". An end before the start
  // arises only when the key itself contains a line break.
  if (end == std::string_view::npos || end < start) return "";
  return std::string(text.substr(start, end - start));
}

std::string ReadConfigText(std::string_view key, const std::string& path) {
  const std::string& header = path;
  HeaderRetry retry;
  std::unique_ptr<File> file = OpenHeaderFile(header, OpenMode::kReadOnly, retry);
  if (!file) return "";
  std::string text = ReadConfigTextBytes(*file, retry);
  return ConfigTextValue(text, key);
}

}  // namespace qv
