#include "platform/special_folders.h"

#include <cstdlib>
#include <optional>

#include "platform/os_path.h"

namespace qv {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Drops final slashes; the root stays "/".
std::string WithoutFinalSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string LocalAppData() {
  std::string path = Env("QVOLE57_LOCAL_APPDATA");
  if (!path.empty()) return path;
  path = Env("XDG_DATA_HOME");
  if (!path.empty() && path.front() == '/') return path;  // relative XDG paths are ignored
  std::string home = Env("HOME");
  return home.empty() ? "" : home + "/.local/share";
}

}  // namespace

std::string SpecialFolderLocation(SpecialFolder folder) {
  std::string path;
  switch (folder) {
    case SpecialFolder::kLocalAppData:
    case SpecialFolder::kAppData:
      path = LocalAppData();
      break;
    case SpecialFolder::kCommonAppData:
      path = Env("QVOLE57_COMMON_APPDATA");
      if (path.empty()) path = "/var/lib";
      break;
    case SpecialFolder::kProgramFiles:
      path = Env("QVOLE57_PROGRAM_FILES");
      if (path.empty()) path = "/opt";
      break;
  }
  // The environment holds UTF-8; the server's paths are Windows-1252. A folder that
  // has no Windows-1252 form cannot be named inside the server: it is unavailable.
  std::optional<std::string> server = ServerPath(WithoutFinalSlash(std::move(path)));
  return server ? std::move(*server) : std::string();
}

}  // namespace qv
