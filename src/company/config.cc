#include "company/config.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "company/company_paths.h"
#include "company/header_file.h"
#include "convert/dates.h"
#include "automation/number_text.h"
#include "engines/textbuilder/text_builder.h"
#include "platform/file_names.h"
#include "platform/platform.h"
#include "automation/automation_error.h"
#include "state/books.h"

namespace qv {

namespace {

// The order and spelling here are those of LeerConfig's first items. A name that is no header
// field may stand here too: ReadHeaderField then takes its value from the text lines.
constexpr std::string_view kNames[] = {
    "COMUN", "ANALITICA", "CANAL", "ACREEDORPRESU", "EFECTOS1", "NIVEL", "AUX", "IVAIGIC",
    "CONTADORANALITICA", "APUNTES", "PAGINAS", "CARGOSA", "ABONOSA", "CARGOSD", "ABONOSD",
    "BORRADOR", "CANALACTIVO", "LINEAS", "COMPRIMIDO", "MES", "A\xD1O", "CLAVE4", "CHECK",
    "AUTOMATICO", "AVISOS", "ACTUALIZADO", "EFECTOS2", "DOCUMENTO", "MONTH_CHECK",
    "CUENTACANAL", "FECHALIMITE", "PRESUPUESTOANALITICO", "MOSTRAREMPRESAS",
    "MINUTOSDESDEULTIMACOPIA", "CARTERAULTIMAPENULTIMA", "CANALALFA", "REFERENCIA",
    "CONTADOR1", "CONTADOR2", "CONTADOR3", "NULL3", "ARCHIVOMONEDABASE", "NUEVAAMORT",
    "NUM_DIARIO", "DIAROIO_COLOR", "VERSION", "APERTURA", "NULL4", "DIRECCION", "CP",
    "POBLACION", "PROVINCIA", "CAPITAL_SOCIAL", "NIF", "REF", "IVA1", "IVA2", "IVA3", "IVA4",
    "IVA5", "IVA6", "NIVEL1", "NIVEL2", "NIVEL3", "NIVEL4", "NIVEL5", "AUX1", "AUX2", "AUX3",
    "RecalcularPresupuesto"};
// A lost comma would silently join two adjacent literals into one name; the count catches that at
// build time.
static_assert(std::size(kNames) == 70);

// Works from the last byte to the first, so the result does not depend on the machine's byte
// order: bytes 2C 01 give 0x012C, 300.
uint64_t LittleEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (size_t i = bytes.size(); i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[i]);
  return v;
}

// The inverse of LittleEndian, keeping the low width bytes. A negative number arrives in two's
// complement, so -2 with width 2 gives FE FF.
std::string LittleEndianBytes(uint64_t v, int width) {
  std::string out(width, '\0');
  for (int i = 0; i < width; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

std::string FormatField(const HeaderField& f, const std::string& bytes) {
  switch (f.kind) {
    case HeaderFieldKind::kText:
      return bytes;
    case HeaderFieldKind::kByte:
      return std::to_string(static_cast<unsigned char>(bytes[0]));
    case HeaderFieldKind::kInt16:
      // The narrowing cast brings the sign back: FE FF is read as 65534 and becomes -2.
      return std::to_string(static_cast<int16_t>(LittleEndian(bytes)));
    case HeaderFieldKind::kInt32:
      return std::to_string(static_cast<int32_t>(LittleEndian(bytes)));
    case HeaderFieldKind::kSingle: {
      uint32_t bits = static_cast<uint32_t>(LittleEndian(bytes));
      float v;
      // Copying the bits is the defined way to view them as a float; a numeric conversion would
      // change the value.
      std::memcpy(&v, &bits, sizeof v);
      return NumberText(v, kSingleDigits);
    }
    case HeaderFieldKind::kDouble: {
      uint64_t bits = LittleEndian(bytes);
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return NumberText(v, kDoubleDigits);
    }
    case HeaderFieldKind::kDate:
      return ConvertConfigDate(bytes);
    case HeaderFieldKind::kPassword:
      return "";
  }
  return "";
}

// A number written by a client: blanks around it, one sign, digits with one optional
// ".", an optional exponent "E" or "D". Nullopt for anything else.
std::optional<double> ParseClientNumber(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  size_t last = text.find_last_not_of(" \t");
  std::string s(text.substr(first, last - first + 1));
  size_t i = 0;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
  // normal is the text rewritten for from_chars, which takes no leading "+" and no "D" exponent;
  // the sign is kept apart in negative. " -1.5D2 " becomes "1.5e2" and returns -150.
  std::string normal;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') normal += s[i++], ++digits;
  if (i < s.size() && s[i] == '.') {
    normal += s[i++];
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') normal += s[i++], ++digits;
  }
  // Digits on either side of the point are enough: "5." and ".5" pass, while "." and "-" end here.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e' || s[i] == 'D' || s[i] == 'd')) {
    normal += 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) normal += s[i++];
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') normal += s[i++], ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  if (normal.front() == '.') normal.insert(0, "0");
  double v = 0;
  auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), v);
  // A number too large for a double, such as "1E999", fails here, so callers receive finite values
  // only.
  if (ec != std::errc() || end != normal.data() + normal.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::optional<int64_t> WholeInRange(double v, int64_t lo, int64_t hi) {
  // The range is tested after rounding: for a byte, 255.4 is stored as 255, but 255.5 rounds to
  // 256 and is refused. Ties go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
  double r = std::nearbyint(v);  // the default rounding mode: ties to even
  if (r < static_cast<double>(lo) || r > static_cast<double>(hi)) return std::nullopt;
  return static_cast<int64_t>(r);
}

// The bytes a client's value stores in a field; nullopt when it writes nothing. A date is
// given in client form with `separator`.
std::optional<std::string> EncodeField(const HeaderField& f, std::string_view value,
                                       char separator) {
  switch (f.kind) {
    case HeaderFieldKind::kText: {
      std::string out(value.substr(0, f.width));
      out.resize(f.width, ' ');
      return out;
    }
    case HeaderFieldKind::kPassword:
      return std::nullopt;
    case HeaderFieldKind::kDate: {
      if (value.empty()) return std::string(f.width, '\0');
      if (value.size() != 6 && value.size() != 8) return std::nullopt;
      try {
        if (ParseDate(value, separator).empty()) return std::nullopt;
      } catch (const AutomationError&) {
        return std::nullopt;
      }
      std::string file_form = value.size() == 8 ? ConvertConfigDate(value) : std::string(value);
      if (file_form.size() != static_cast<size_t>(f.width)) return std::nullopt;
      return file_form;
    }
    default:
      break;
  }
  std::optional<double> v = ParseClientNumber(value.empty() ? std::string_view("0") : value);
  if (!v) return std::nullopt;
  switch (f.kind) {
    case HeaderFieldKind::kByte: {
      auto n = WholeInRange(*v, 0, 255);
      if (!n) return std::nullopt;
      return LittleEndianBytes(static_cast<uint64_t>(*n), 1);
    }
    case HeaderFieldKind::kInt16: {
      auto n = WholeInRange(*v, std::numeric_limits<int16_t>::min(),
                            std::numeric_limits<int16_t>::max());
      if (!n) return std::nullopt;
      return LittleEndianBytes(static_cast<uint64_t>(*n), 2);
    }
    case HeaderFieldKind::kInt32: {
      auto n = WholeInRange(*v, std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max());
      if (!n) return std::nullopt;
      return LittleEndianBytes(static_cast<uint64_t>(*n), 4);
    }
    case HeaderFieldKind::kSingle: {
      if (std::fabs(*v) > std::numeric_limits<float>::max()) return std::nullopt;
      float s = static_cast<float>(*v);
      uint32_t bits;
      std::memcpy(&bits, &s, sizeof bits);
      return LittleEndianBytes(bits, 4);
    }
    case HeaderFieldKind::kDouble: {
      uint64_t bits;
      std::memcpy(&bits, &*v, sizeof bits);
      return LittleEndianBytes(bits, 8);
    }
    default:
      return std::nullopt;
  }
}

bool WritableKey(std::string_view key) {
  // A "=" in the key would move the split between key and value, and a line break would begin
  // another line. The length 5 is explicit because the set includes code 0, where a plain literal
  // would end.
  return !key.empty() && key.find_first_of(std::string_view("=\r\n\x1A\0", 5)) == std::string_view::npos;
}

// Unlike in a key, "=" is allowed: RebuildConfigText splits a line at its first "=", so later ones
// belong to the value.
bool WritableValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\x1A\0", 4)) == std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view s) {
  size_t first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

// Text that ends with CR LF yields a last empty piece; RebuildConfigText drops it because it has
// no "=".
std::vector<std::string_view> SplitCrLf(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
}

}  // namespace

std::span<const std::string_view> LeerConfigNames() { return kNames; }

std::string ReadHeaderField(const Books& books, std::string_view name) {
  if (!books.open()) return kConfigNoCompanyText;
  const HeaderField* f = FindHeaderField(name);
  if (f == nullptr) return ReadConfigText(name, books.CompanyHeaderPath);
  if (f->kind == HeaderFieldKind::kPassword) return "";

  HeaderRetry retry;
  std::unique_ptr<File> file =
      OpenHeaderFile(books.CompanyHeaderPath, OpenMode::kReadOnly, retry);
  if (!file) return "";
  std::string bytes(f->width, '\0');
  if (!retry.Run([&] {
        auto got = file->ReadAt(f->offset, bytes.data(), bytes.size());
        return got.ok() ? Status::Ok() : got.status();
      })) {
    return "";
  }
  return FormatField(*f, bytes);
}

void WriteHeaderField(const Books& books, char separator, std::string_view name,
                      std::string_view value) {
  if (!books.open()) return;
  const HeaderField* f = FindHeaderField(name);
  if (f == nullptr) {
    WriteConfigText(books, name, value);
    return;
  }
  std::optional<std::string> bytes = EncodeField(*f, value, separator);
  if (!bytes) return;
  HeaderRetry retry;
  std::unique_ptr<File> file =
      OpenHeaderFile(books.CompanyHeaderPath, OpenMode::kReadWrite, retry);
  if (!file) return;
  retry.Run([&] { return file->WriteAt(f->offset, bytes->data(), bytes->size()); });
}

// key must already be in upper case, as WriteConfigText passes it: the start of each line is
// raised for the comparison, key is not. The first matching line is replaced where it stands;
// without a match the entry goes to the end.
std::string RebuildConfigText(std::string_view old_text, std::string_view key,
                              std::string_view value) {
  std::vector<std::string> lines;
  for (std::string_view line : SplitCrLf(old_text)) lines.emplace_back(line);
  std::string entry = std::string(key) + "=" + std::string(value);
  bool replaced = false;
  for (std::string& line : lines) {
    if (line.size() >= key.size() && UpperCaseCp1252(line.substr(0, key.size())) == key) {
      line = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) lines.push_back(entry);

  TextBuilder text;
  // This pass drops lines without "=", lines with nothing after it, and lines whose "KEY=" is
  // already in the new text. Writing an empty value therefore deletes the key.
  for (const std::string& line : lines) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view head(line.data(), eq + 1);
    if (!text.Contains(head) && line.size() > eq + 1) {
      text.Append(TrimBlanks(line));
      text.Append("\r\n");
    }
  }
  text.Append(std::string_view(&kConfigEndMark, 1));
  std::string out = text.Text();
  // The file is not shortened, so a shorter text is filled with zero bytes to cover the old one.
  // Deleting ALFA from "ALFA=1\r\nBETA=2\r\n" (16 bytes) leaves 8 bytes and the end mark, then 7
  // zeros.
  if (out.size() < old_text.size()) out.resize(old_text.size(), '\0');
  return out;
}

void WriteConfigText(const Books& books, std::string_view key, std::string_view value,
                     const std::string& path) {
  std::string upper_key = UpperCaseCp1252(key);
  if (!WritableKey(upper_key) || !WritableValue(value)) return;
  HeaderRetry retry;
  std::unique_ptr<File> file = OpenHeaderFile(
      path.empty() ? books.CompanyHeaderPath : path, OpenMode::kReadWrite, retry);
  if (!file) return;
  bool locked = false;
  if (books.LockingEnabled) {
    locked = retry.Run([&] { return file->Lock(kHeaderLockOffset, kHeaderLockLength); });
    if (!locked) return;  // writing without the lock could interleave with another writer
  }

  uint64_t size = 0;
  bool sized = retry.Run([&] {
    auto got = file->Size();
    if (!got.ok()) return got.status();
    size = *got;
    return Status::Ok();
  });
  if (sized && size < kConfigTextOffset + 1) {
    std::string blanks(kConfigTextOffset + 1 - size, ' ');
    retry.Run([&] { return file->WriteAt(size, blanks.data(), blanks.size()); });
  }
  std::string old_text = ReadConfigTextBytes(*file, retry);
  if (sized) {
    std::string text = RebuildConfigText(old_text, upper_key, value);
    retry.Run([&] { return file->WriteAt(kConfigTextOffset, text.data(), text.size()); });
  }
  if (locked) (void)file->Unlock(kHeaderLockOffset, kHeaderLockLength);
}

std::vector<std::string> LeerConfig(const Books& books) {
  std::vector<std::string> items;
  items.reserve(std::size(kNames));
  for (std::string_view name : kNames) {
    items.push_back(std::string(name) + "\t" + ReadHeaderField(books, name));
  }

  const std::string& path = books.CompanyHeaderPath;
  if (path.empty()) throw FileAutomationError(Status::Error(ENOENT, "open"), path, kServerSource);
  std::string real = ResolveCase(path);
  auto opened = Platform().files->Open(real, OpenMode::kReadOnly);
  if (!opened.ok()) throw FileAutomationError(opened.status(), real, kServerSource);
  HeaderRetry retry;
  std::string text = ReadConfigTextBytes(**opened, retry);

  std::string heads;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t cr = text.find('\r', pos);
    std::string_view line = cr == std::string::npos
                                ? std::string_view(text).substr(pos)
                                : std::string_view(text).substr(pos, cr - pos);
    pos = cr == std::string::npos ? text.size() : cr + 1;
    if (pos < text.size() && cr != std::string::npos && text[pos] == '\n') ++pos;
    if (line.empty()) continue;
    auto first = static_cast<unsigned char>(line[0]);
    if (first == static_cast<unsigned char>(kConfigEndMark)) break;
    size_t eq = line.find('=');
    if (first < 32 || eq == std::string_view::npos) continue;
    std::string head = std::string(line.substr(0, eq + 1)) + "\t";
    if (heads.find(head) != std::string::npos) continue;
    heads += head;
    std::string item(line);
    for (char& c : item) {
      if (c == '=') c = '\t';
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace qv
