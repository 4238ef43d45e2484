/*
 * Turns company names into places on disk and platform failures into client errors.
 * HeaderPathFromName and ListCompanyDirectory both send relative paths through InCurrentDirectory,
 * so the directory emulated in Process() applies to opening and listing alike. Paths are joined by
 * plain concatenation, which is why directories pass through WithTrailingSlash first.
 */
#include "company/company_paths.h"

#include <algorithm>
#include <cerrno>

#include "company/header_file.h"
#include "company/installation.h"
#include "platform/file_names.h"
#include "platform/platform.h"
#include "state/process_state.h"

namespace qv {

namespace {

// Where a relative path is looked for: the emulated current directory.
std::string InCurrentDirectory(std::string path) {
  if (!path.empty() && path.front() == '/') return path;
  // No separator is added, so CurrentDirectory must be empty or end with "/"; OpenCompany stores
  // it that way.
  return Process().CurrentDirectory + path;
}

}  // namespace

std::string WithTrailingSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  return dir;
}

std::string DataDirectorySetting() { return WithTrailingSlash(ReadSetting("DATOS_DIR")); }

bool HasParentComponent(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Whole components are compared: "a/.." is caught, "a..b/c" is not. After the last component
    // start becomes size + 1, which ends the loop.
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> HeaderPathFromName(std::string_view name, const std::string& data_dir) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  if (name.find('/') != std::string_view::npos && HasParentComponent(name)) return std::nullopt;
  return InCurrentDirectory(data_dir + std::string(name));
}

std::vector<std::string> ListCompanyDirectory(const std::string& dir, bool include_hidden) {
  std::string where = InCurrentDirectory(dir);
  if (where.empty()) where = "./";
  where = WithTrailingSlash(where);
  std::vector<std::string> names;
  for (std::string& name : ListDirectory(where)) {
    if (name.front() == '.' && !include_hidden) continue;
    if (Platform().files->FileSize(where + name) < 0) continue;  // regular files only
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool HasHeaderExtension(std::string_view name) {
  return name.size() >= 4 && UpperCaseCp1252(name.substr(name.size() - 4)) == ".QVT";
}

AutomationError FileAutomationError(const Status& status, const std::string& path,
                                    const std::string& source) {
  // Tested before the status, so an empty path gives this error whatever the platform reported;
  // LeerConfig relies on that.
  if (path.empty()) {
    return AutomationError(kErrBadFileName, source, "Nombre o n\xFAmero de archivo incorrecto");
  }
  if (status.error_number() == ENOENT) {
    size_t slash = path.rfind('/');
    // ENOENT does not tell which part is missing, so the folder is probed: for "/d/x.QVT", a
    // missing "/d/" gives the path error, an existing one the file error.
    bool dir_missing =
        slash != std::string::npos && !Platform().files->Exists(path.substr(0, slash + 1));
    if (dir_missing) {
      return AutomationError(kErrPathNotFound, source, "No se ha encontrado la ruta de acceso");
    }
    return AutomationError(kErrFileNotFound, source, "No se ha encontrado el archivo");
  }
  return AutomationError(kErrPathFileAccess, source, "Error de acceso a la ruta o el archivo");
}

}  // namespace qv
