/*
 * Builds a company's header record in memory, gives it a free two-digit number and writes it to a
 * header file name not in use. CrearEmpresa only turns its arguments into a switch text;
 * CreateCompanyHeader does the work: record first, then target directory, number, file name and
 * write. Errors leave as AutomationError, and the Books passed in change only after the write has
 * succeeded.
 */
#include "company/company_create.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <memory>

#include "company/company_paths.h"
#include "company/header_file.h"
#include "company/installation.h"
#include "automation/number_text.h"
#include "platform/file_names.h"
#include "platform/platform.h"
#include "automation/automation_error.h"
#include "state/books.h"

namespace qv {

namespace {

// Tries of the header name when another program creates the same name at the same time.
constexpr int kCreateAttempts = 100;

// "2024" gives "24"; a text of two characters or fewer comes back whole.
std::string LastTwo(std::string_view s) {
  return std::string(s.size() > 2 ? s.substr(s.size() - 2) : s);
}

std::string TodayYear() { return LastTwo(Platform().clock->TodayText()); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a file name is a data file of company nn: five characters, nn, and nothing
// more or an extension.
int DataFileNumber(std::string_view name) {
  // The length test comes first so that positions 5 and 6 exist. "ABCDE07.DAT" gives 7, while
  // "ABCDE071.DAT" gives 0 because position 7 is not a point. 0 means that the name takes no
  // number.
  if (name.size() < 7 || !IsDigit(name[5]) || !IsDigit(name[6])) return 0;
  if (name.size() > 7 && name[7] != '.') return 0;
  return (name[5] - '0') * 10 + (name[6] - '0');
}

// Splits after the last slash, so "/d/A.QVT" is looked up as "/d/" and "A.QVT"; a path without a
// slash gets an empty directory. A hit in either lookup counts as existing.
bool FileExistsNoCase(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return FindFileNoCase(dir, name).has_value() || Platform().files->Exists(path);
}

AutomationError NoDirectory(const std::string& what) {
  return AutomationError(kErrNoDataDirectory, kCreationSource, "RUTA= " + what);
}

}  // namespace

// Defaults go in first and the switches overwrite them, so a field without a switch keeps its
// default. COMUN is not set here; CreateCompanyHeader fills it in once the number is known.
std::string NewHeaderRecord(std::string_view switches) {
  std::string record(kHeaderRecordLength, '\0');
  SetRecordByte(record, "ARCHIVOMONEDABASE", 1);
  SetRecordText(record, "A\xD1O", TodayYear());
  SetRecordText(record, "NIVEL", "12340");
  SetRecordText(record, "AUX", "0010");
  SetRecordText(record, "APERTURA", "01");
  for (const char* name : {"APUNTES", "PAGINAS"}) SetRecordSingle(record, name, 0);
  for (const char* name : {"CARGOSA", "ABONOSA", "CARGOSD", "ABONOSD"}) {
    SetRecordDouble(record, name, 0);
  }
  SetRecordText(record, "BORRADOR", "0");
  SetRecordText(record, "LINEAS", "66");
  SetRecordText(record, "COMPRIMIDO", "15");
  SetRecordText(record, "CHECK", "0");
  SetRecordText(record, "PASSWORD1", "");
  SetRecordText(record, "PASSWORD2", "");
  SetRecordText(record, "AUTOMATICO", "0");
  SetRecordText(record, "AVISOS", "0");
  SetRecordText(record, "DOCUMENTO", "000001");
  SetRecordSingle(record, "VERSION", static_cast<float>(LeadingNumber(ReadSetting("", "Version"))));

  // Cuts the text at each "/". For "/A:24 /N:12340" the parts are an empty one, "A:24 " and
  // "N:12340"; the empty one fails the length test below. The last part sets start to size + 1,
  // which ends the loop.
  size_t start = 0;
  while (start <= switches.size()) {
    size_t end = switches.find('/', start);
    if (end == std::string_view::npos) end = switches.size();
    std::string_view part = switches.substr(start, end - start);
    start = end + 1;
    if (part.size() < 2 || part[1] != ':') continue;
    std::string_view value = part.substr(2);
    // Cutting to the field width also drops the blank before the next "/": "24 " becomes "24". A
    // letter given twice keeps its last value.
    switch (part[0]) {
      case 'A': case 'a':
        SetRecordText(record, "A\xD1O", value.substr(0, 2));
        break;
      case 'N': case 'n':
        SetRecordText(record, "NIVEL", value.substr(0, 5));
        break;
      case 'X': case 'x':
        SetRecordText(record, "AUX", value.substr(0, 4));
        break;
      case 'M': case 'm': {
        // Only one character is read, so "12" stores 1. An empty value or a non-digit reads as 0
        // and replaces the default 1.
        double v = std::nearbyint(LeadingNumber(value.substr(0, 1)));
        SetRecordByte(record, "ARCHIVOMONEDABASE", v >= 0 && v <= 255 ? static_cast<uint8_t>(v) : 0);
        break;
      }
      case 'P': case 'p':
        SetRecordText(record, "APERTURA", value.substr(0, 2));
        break;
      default:
        break;
    }
  }
  return record;
}

std::string NewCompanyNumber(const std::string& dir) {
  if (dir.empty()) throw NoDirectory(ReadSetting("DATOS_DIR"));
  std::array<bool, 100> taken{};
  // Hidden files count too: a header named ".X.QVT" is not listed, but its number is taken.
  for (const std::string& name : ListCompanyDirectory(dir, /*include_hidden=*/true)) {
    // Names that are not data files mark slot 0, which the search below never looks at, so they
    // need no test here.
    taken[DataFileNumber(name)] = true;
    if (HasHeaderExtension(name)) {
      auto head = Platform().files->ReadAll(WithTrailingSlash(dir) + name, 2);
      if (head.ok() && head->size() == 2 && IsDigit((*head)[0]) && IsDigit((*head)[1])) {
        taken[((*head)[0] - '0') * 10 + ((*head)[1] - '0')] = true;
      }
    }
  }
  // Starts at 1 because slot 0 collects the non-matches. Number 7 is returned as "07".
  for (int n = 1; n <= 99; ++n) {
    if (!taken[n]) return std::string{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
  }
  throw AutomationError(kErrNoFreeCompanyNumber, kCreationSource,
                        "No hay espacio en el directorio " + dir + "  para crear otra empresa");
}

std::string UniqueHeaderPath(const std::string& path) {
  std::string upper = UpperCaseCp1252(path);
  size_t ext = upper.rfind(".QVT");
  // The position found in the upper-case copy is used on the original path, which relies on both
  // having the same length. If "/d/ACME.QVT" exists, the next candidate is "/d/ACME~1.QVt".
  std::string base = ext == std::string::npos ? path : path.substr(0, ext);
  std::string candidate = path;
  for (int n = 1; FileExistsNoCase(candidate); ++n) {
    candidate = base + "~" + std::to_string(n) + ".QVt";
  }
  return candidate;
}

std::string CreateCompanyHeader(Books& books, std::string_view name, std::string_view switches) {
  std::string record = NewHeaderRecord(switches);

  std::string file(name);
  if (!HasHeaderExtension(file)) file += ".QVT";
  std::string data_dir = DataDirectorySetting();
  // The name cannot be empty here, since it ends with the extension by now. A bare name without a
  // data directory passes the test below; NewCompanyNumber raises the error when it gets an empty
  // directory.
  if (file.front() != '/') {
    bool relative_path = file.find('/') != std::string::npos;
    if (relative_path && (data_dir.empty() || HasParentComponent(file))) {
      throw NoDirectory(data_dir.empty() ? ReadSetting("DATOS_DIR")
                                         : file.substr(0, file.rfind('/') + 1));
    }
    file = data_dir + file;
  }
  // Chosen once, before the loop: retries change the file name but keep this number.
  std::string number = NewCompanyNumber(DirectoryOf(file));
  SetRecordText(record, "COMUN", number);

  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    // Searched again on each attempt, so a name that another program has just filled is passed
    // over.
    std::string path = UniqueHeaderPath(file);
    auto opened = Platform().files->Open(path, OpenMode::kReadWriteCreate);
    if (!opened.ok()) throw FileAutomationError(opened.status(), path, kCreationSource);
    std::unique_ptr<File> out = std::move(*opened);
    auto size = out->Size();
    if (!size.ok()) throw FileAutomationError(size.status(), path, kCreationSource);
    if (*size != 0) continue;  // another program created this name a moment ago
    Status written = out->WriteAt(0, record.data(), record.size());
    if (!written.ok()) {
      // The file object is released before the file is removed. The result of the removal is
      // ignored so that the caller gets the write error, the actual cause.
      out.reset();
      (void)Platform().files->Remove(path);
      throw FileAutomationError(written, path, kCreationSource);
    }
    // Reached only after a complete write, so every error above leaves the Books as they were.
    books.CompanyHeader = record;
    books.CompanyNumber.clear();
    return path;
  }
  // Reached only when all 100 attempts opened a file that already had contents.
  throw FileAutomationError(Status::Error(EEXIST, "create " + file), file, kCreationSource);
}

std::string CrearEmpresa(Books& books, std::string_view nombre, std::string_view año,
                         std::string_view niveles, std::string_view auxiliares,
                         std::string_view moneda_base, std::string_view mes_apertura) {
  std::string year;
  // The default year text is longer than four characters and so means today's year. "2024" gives
  // "24", and "24" is passed on as it is.
  if (año.size() >= 5) {
    year = TodayYear();
  } else if (año.size() >= 3) {
    year = LastTwo(año);
  } else {
    year = std::string(año);
  }
  std::string switches = "/A:" + year + " /N:" + std::string(niveles) + " /X:" +
                         std::string(auxiliares) + " /M:" + std::string(moneda_base) +
                         " /P:" + std::string(mes_apertura);
  return CreateCompanyHeader(books, nombre, switches);
}

}  // namespace qv
