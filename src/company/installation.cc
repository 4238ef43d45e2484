#include "company/installation.h"

#include "platform/file_names.h"
#include "platform/messages.h"
#include "platform/platform.h"
#include "state/process_state.h"

namespace qv {

namespace {

constexpr std::string_view kProductKey = "SOFTWARE\\Quorvel\\Veltrano\\";
constexpr std::string_view kProductFolder = "/Quorvel/Veltrano/5";
// ReadConceptFile reads a file found in place into a buffer of the size asked for, up to
// this size; larger reads take ConceptFile's way and read the file in pieces.
constexpr size_t kMaxReadInOne = size_t{1} << 20;

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  return dir;
}

bool IsConceptSetting(std::string_view setting) {
  constexpr std::string_view kConDir = "CON_DIR";
  if (setting.size() != kConDir.size()) return false;
  for (size_t i = 0; i < setting.size(); ++i) {
    char c = setting[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kConDir[i]) return false;
  }
  return true;
}

// The per-user or all-users data folder followed by name; the folder is created first
// unless make is false.
std::string DataFolderPath(SpecialFolder id, std::string_view name, bool make = true) {
  std::string folder = SpecialFolderPath(id, SpecialFolder::kAppData);
  folder += kProductFolder;
  if (make) MakeDirectories(folder);
  if (!name.empty() && name.front() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// The per-user data folder + "/", and "Conceptos/" under it for the concept files. The
// per-user data folder is created unless make is false.
std::string DefaultAuxiliaryDirectory(std::string_view setting, bool make = true) {
  std::string dir = DataFolderPath(SpecialFolder::kLocalAppData, "", make);
  if (IsConceptSetting(setting)) dir += "Conceptos/";
  return dir;
}

bool HasContent(const std::string& path) { return Platform().files->FileSize(path) > 0; }

// Copies `from` over `to` when `from` holds at least one byte; errors are ignored, as a
// file that could not be seeded shows up later as an empty one.
bool SeedFrom(const std::string& from, const std::string& to) {
  if (!HasContent(from)) return false;
  return Platform().files->CopyFile(from, to).ok();
}

}  // namespace

std::string SettingsKeyPath(std::string_view subkey) {
  std::string key(kProductKey);
  key += subkey.empty() ? std::string_view("Settings") : subkey;
  return key;
}

std::string ReadSettingIn(Hive hive, std::string_view name, std::string_view subkey,
                          std::string_view def) {
  auto value = Platform().settings->Read(hive, SettingsKeyPath(subkey), name);
  return value ? std::move(*value) : std::string(def);
}

std::string ReadSetting(std::string_view name, std::string_view subkey, std::string_view def) {
  Hive hive = Process().UseMachineSettings ? Hive::kLocalMachine : Hive::kCurrentUser;
  return ReadSettingIn(hive, name, subkey, def);
}

bool SettingsDurable() { return ReadSetting("Durable") != "0"; }

uint64_t MaxAttachmentBytes() {
  const std::string text = ReadSetting("MaxAttachmentBytes");
  uint64_t n = 0;
  if (text.empty() || text.size() > 18) return kDefaultMaxAttachmentBytes;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultMaxAttachmentBytes;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n > 0 ? n : kDefaultMaxAttachmentBytes;
}

std::string SpecialFolderPath(SpecialFolder id, SpecialFolder fallback) {
  std::string path = SpecialFolderLocation(id);
  if (path.empty()) path = SpecialFolderLocation(fallback);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string UserDataPath(std::string_view name) {
  return DataFolderPath(SpecialFolder::kLocalAppData, name);
}

std::string CommonDataPath(std::string_view name) {
  return DataFolderPath(SpecialFolder::kCommonAppData, name);
}

std::string InstallDirectory() {
  std::string def = SpecialFolderPath(SpecialFolder::kProgramFiles, SpecialFolder::kProgramFiles);
  def += "/Veltrano/";
  return WithSlash(ReadSetting("Directory", "", def));
}

void MakeDirectories(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || Platform().files->IsDirectory(std::string(path))) return;
  size_t slash = path.rfind('/');
  // Each step drops at least the last name, so the recursion ends at the root or at the
  // first existing directory.
  if (slash != std::string_view::npos) MakeDirectories(path.substr(0, slash + 1));
  (void)Platform().files->CreateDirectory(std::string(path));
}

bool IsCompanyFileName(const Books& books, std::string_view file) {
  return !books.CompanyNumber.empty() && file.size() >= 7 &&
         file.substr(5, 2) == books.CompanyNumber;
}

AuxiliaryDirectories AuxiliaryDirectoriesOf(std::string_view setting) {
  AuxiliaryDirectories dirs;
  dirs.lookup = WithSlash(ReadSetting(setting));
  if (dirs.lookup.empty()) dirs.lookup = DefaultAuxiliaryDirectory(setting, /*make=*/false);
  dirs.made = DataFolderPath(SpecialFolder::kLocalAppData, "", /*make=*/false);
  return dirs;
}

std::string ResolveFile(const Books& books, std::string_view setting, std::string_view file) {
  if (IsCompanyFileName(books, file)) return ResolveCase(books.DataDirectory + std::string(file));
  std::string dir = WithSlash(ReadSetting(setting));
  if (file.empty()) return dir;

  const std::string def = DefaultAuxiliaryDirectory(setting);
  std::string path;
  if (!dir.empty()) {
    path = ResolveCase(dir + std::string(file));
  } else {
    MakeDirectories(def);
    path = ResolveCase(def + std::string(file));
    if (!HasContent(path)) SeedFrom(ResolveCase(InstallDirectory() + std::string(file)), path);
  }

  if (!Platform().files->Open(path, OpenMode::kReadWriteCreate).ok()) {
    std::string fallback = def + std::string(file);
    Platform().messages->Show(
        kApplicationTitle,
        "Archivo " + path + " no est\xE1 disponible ... se utilizar\xE1 " + fallback,
        MessageLevel::kExclamation);
    MakeDirectories(def);
    return ResolveCase(fallback);
  }
  return path;
}

std::string ConceptFile(const Books& books, std::string_view file) {
  std::string path = ResolveFile(books, "Con_Dir", file);
  if (!file.empty() && !HasContent(path)) {
    if (!SeedFrom(ResolveCase(InstallDirectory() + std::string(file)), path)) {
      SeedFrom(ResolveCase(CommonDataPath(file)), path);
    }
  }
  return path;
}

std::string ConceptFileInPlace(const Books& books, std::string_view file) {
  // The usual case in one opening: a file that is not the company's, found under its
  // exact name where ConceptFile looks first, that gives at least one byte. Such a file
  // is what ConceptFile would return (an exact name wins over other cases; nothing is
  // seeded over a file with content), and opening it read-write is the trial opening
  // ResolveFile makes (creation aside, which an existing file does not need). The
  // folders it sits in exist, so ConceptFile would create none of them either; only with
  // the setting is the per-user data folder, which ConceptFile always creates, made.
  if (file.empty() || IsCompanyFileName(books, file)) return "";
  std::string dir = WithSlash(ReadSetting("Con_Dir"));
  if (dir.empty()) return DefaultAuxiliaryDirectory("Con_Dir", /*make=*/false) + std::string(file);
  (void)DefaultAuxiliaryDirectory("Con_Dir");
  return dir + std::string(file);
}

std::string ReadConceptFile(const Books& books, std::string_view file, size_t max_bytes,
                            std::string* content) {
  content->clear();
  const std::string candidate = ConceptFileInPlace(books, file);
  if (!candidate.empty()) {
    auto opened = Platform().files->Open(candidate, OpenMode::kReadWrite);
    if (opened.ok() && max_bytes > 0 && max_bytes <= kMaxReadInOne) {
      content->resize(max_bytes);
      auto got = (*opened)->ReadAt(0, content->data(), content->size());
      if (got.ok() && *got > 0) {
        content->resize(*got);
        return candidate;
      }
      content->clear();
    }
  }
  // Anything else takes ConceptFile's whole way, seeding and messages included.
  std::string path = ConceptFile(books, file);
  if (auto read = Platform().files->ReadAll(path, max_bytes); read.ok()) *content = std::move(*read);
  return path;
}

void SplitPath(std::string_view path, std::string& dir, std::string& name, std::string* ext) {
  size_t slash = path.rfind('/');
  size_t p = slash == std::string_view::npos ? 0 : slash + 1;
  dir = std::string(path.substr(0, p));
  std::string_view rest = path.substr(p);
  if (rest.size() >= 4 && rest[rest.size() - 4] == '.') {
    if (ext) *ext = std::string(rest.substr(rest.size() - 3));
    rest.remove_suffix(4);
  }
  name = std::string(rest);
}

}  // namespace qv
