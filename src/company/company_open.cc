#include "company/company_open.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>

#include "company/company_create.h"
#include "company/company_paths.h"
#include "company/header_file.h"
#include "company/installation.h"
#include "company/password.h"
#include "automation/number_text.h"
#include "engines/versionchecker/version_checker.h"
#include "platform/file_names.h"
#include "platform/platform.h"
#include "automation/automation_error.h"
#include "state/process_state.h"

namespace qv {

namespace {

constexpr const char* kVersionErrorSource = "";
constexpr const char* kVersionAdvice =
    " - Debe actualizar Veltrano en todos los equipos que accedan a estos datos.";

AutomationError CompanyMissing(const std::string& name) {
  return AutomationError(kErrCompanyMissing, "Empresa Veltrano no existe: \n" + name);
}

std::string_view TrimBlanks(std::string_view s) {
  size_t first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value a short text begins with, as a byte; values outside 0..255 give 0.
uint8_t ByteValue(std::string_view text) {
  // The range test precedes the cast because converting an out-of-range double to uint8_t is
  // undefined. Rounding comes first: 255.4 gives 255, while 256 gives 0.
  double v = std::nearbyint(LeadingNumber(text));
  return v >= 0 && v <= 255 ? static_cast<uint8_t>(v) : 0;
}

// n written with at least two digits ("05", "100", "-05").
std::string TwoDigits(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return n < 0 ? "-" + digits : digits;
}

bool HasHeader(const Books& books) {
  return books.CompanyHeader.size() >= static_cast<size_t>(kHeaderRecordLength);
}

}  // namespace

void LoadEmpresas(std::vector<std::string>& empresas) {
  empresas.clear();
  std::string dir = DataDirectorySetting();
  if (dir.empty()) {
    Process().UseMachineSettings = true;
    dir = DataDirectorySetting();
  }
  for (const std::string& name : ListCompanyDirectory(dir)) {
    if (HasHeaderExtension(name)) empresas.push_back(dir + name);
  }
}

OpenOutcome OpenCompany(Books& st, std::string& current_directory, std::string_view empresa,
                        std::string& password) {
  std::string name(empresa);
  if (name.empty()) name = ReadSetting("Active");

  std::string file = name;
  std::string_view trimmed = TrimBlanks(name);
  if (trimmed.size() < 4 || UpperCaseCp1252(trimmed.substr(trimmed.size() - 4)) != ".QVT") {
    file += ".QVT";
  }

  if (UpperCaseCp1252(std::string_view(password).substr(0, 2)) == "/C") {
    std::string path = CreateCompanyHeader(st, file, password);
    st.CompanyHeaderPath = path;
    password = path;
    return OpenOutcome::kCreated;
  }

  // From here on no company is open until this opening has passed every check.
  st.CompanyNumber.clear();
  std::optional<std::string> resolved = HeaderPathFromName(file, DataDirectorySetting());
  if (!resolved) throw CompanyMissing(name);
  std::string path = ResolveCase(*resolved);
  st.CompanyHeaderPath = path;
  if (Platform().files->FileSize(path) <= 0) throw CompanyMissing(name);

  std::string answer = VersionChecker().Check(path);
  if (answer != VersionChecker::kPass) {
    throw AutomationError(kErrVersionRefused, kVersionErrorSource, answer + kVersionAdvice);
  }

  auto opened = Platform().files->Open(path, OpenMode::kReadOnly);
  if (!opened.ok()) throw FileAutomationError(opened.status(), path, kServerSource);
  std::unique_ptr<File> header_file = std::move(*opened);
  std::string header(kHeaderRecordLength, '\0');
  auto got = header_file->ReadAt(0, header.data(), header.size());
  if (!got.ok()) throw FileAutomationError(got.status(), path, kServerSource);
  if (*got == 0) throw CompanyMissing(name);

  std::string number = header.substr(0, 2);
  if (!IsDigit(number[0]) || !IsDigit(number[1]) || number == "00") {
    throw AutomationError(kErrCompanyNumber, "N\xFAmero Empresa Veltrano no v\xE1lido: \n" + name);
  }
  st.LockingEnabled = true;

  std::string stored = UnscramblePassword(RecordField(header, "PASSWORD1"));
  if (!stored.empty() && password != stored) {
    throw AutomationError(kErrPassword, "Password Empresa Veltrano no v\xE1lido: \n" + name);
  }

  std::array<int16_t, 9> account_levels{};
  std::string nivel = RecordField(header, "NIVEL");
  for (int i = 1; i <= 5; ++i) {
    char c = nivel[i - 1];
    account_levels[i] = static_cast<int16_t>(IsDigit(c) ? c - '0' : 0);
  }

  std::string install = WithTrailingSlash(ReadSetting("DIRECTORY"));
  if (!install.empty() && Platform().files->IsDirectory(install)) {
    current_directory = install;
  }

  std::string data_dir, base;
  SplitPath(path, data_dir, base);

  std::array<uint8_t, 6> cost_levels{};
  std::string s = ReadConfigText("NivelesCosto", path);
  if (!s.empty()) {
    for (int i = 1; i <= 3; ++i) {
      cost_levels[i] = ByteValue(i <= static_cast<int>(s.size()) ? s.substr(i - 1, 1) : "");
    }
    if (s.size() == 7) {
      cost_levels[4] = ByteValue(s.substr(3, 1));
      cost_levels[5] = ByteValue(s.substr(4, 1));
    }
    cost_levels[0] = ByteValue(s.size() >= 2 ? s.substr(s.size() - 2) : s);
  }

  st.CompanyHeader = header;
  st.AccountLevels = account_levels;
  st.CostLevels = cost_levels;
  st.DataDirectory = data_dir;
  st.CompanyNumber = number;
  return OpenOutcome::kOpened;
}

std::string Empresa(const Books& books) { return books.CompanyHeaderPath; }

std::string NumeroEmpresa(const Books& books) { return books.CompanyNumber; }

std::string MesInicioEjercicio(const Books& books) {
  return HasHeader(books) ? RecordField(books.CompanyHeader, "APERTURA") : "";
}

std::string Año(const Books& books, int mes) {
  if (!HasHeader(books)) return "";
  const std::string& header = books.CompanyHeader;
  std::string year = RecordField(header, "A\xD1O");
  double opening = LeadingNumber(RecordField(header, "APERTURA"));
  bool next_year;
  if (mes == 13 || mes == 14) {
    next_year = opening > 1;
  } else {
    next_year = mes != 0 && mes < opening;
  }
  if (!next_year) return year;
  return TwoDigits(std::llround(LeadingNumber(year)) + 1);
}

std::string EmpresaAñoAnterior(const Books& books) {
  std::string s = ReadConfigText("Empresa Anterior", books.CompanyHeaderPath);
  if (!s.empty() && s.find('/') == std::string::npos) return books.DataDirectory + s;
  return s;
}

}  // namespace qv
