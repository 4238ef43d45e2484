/*
 * Finds the entry a directory really holds for a name given in any ASCII case. ResolveCase splits
 * the path and asks FindFileNoCase, which tries the exact name with one lstat and scans
 * ListDirectory only when that fails. Names are compared in server form; OsPath and ServerPath
 * convert at the system calls.
 */
#include "platform/file_names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string_view>

#include "platform/os_path.h"

namespace qv {

namespace {

// Folds A-Z only, so bytes from 0x80 up must match exactly. The final length check rejects an a
// that is merely a prefix of b.
bool EqualNoCase(const char* a, const std::string& b) {
  size_t i = 0;
  for (; a[i] != '\0'; ++i) {
    if (i >= b.size()) return false;
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return i == b.size();
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::optional<std::string> FindFileNoCase(const std::string& dir, const std::string& name) {
  // The explicit length 2 keeps the NUL in the search set; as a plain C string it would end after
  // "/".
  if (name.empty() || name.find_first_of(std::string("/\0", 2)) != std::string::npos ||
      name == "." || name == ".." || dir.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::string base = dir.empty() ? "./" : (dir.back() == '/' ? dir : dir + "/");
  struct stat st;
  // lstat does not follow links, so a symbolic link with a missing target still counts as an
  // existing entry.
  if (::lstat(OsPath(base + name).c_str(), &st) == 0) return name;  // the exact name wins

  // Among several names that differ only in case, the smallest in byte order is taken,
  // so every caller (and every process) settles on the same file.
  std::optional<std::string> found;
  for (std::string& entry_name : ListDirectory(base)) {
    if (EqualNoCase(entry_name.c_str(), name) && (!found || *found > entry_name)) {
      found = std::move(entry_name);
    }
  }
  return found;
}

std::vector<std::string> ListDirectory(const std::string& dir) {
  std::vector<std::string> names;
  if (dir.find('\0') != std::string::npos) return names;
  std::unique_ptr<DIR, DirCloser> d(::opendir(OsPath(dir.empty() ? "./" : dir).c_str()));
  if (!d) return names;
  while (const dirent* entry = ::readdir(d.get())) {
    const std::string_view os_name = entry->d_name;
    if (os_name == "." || os_name == "..") continue;
    if (std::optional<std::string> name = ServerPath(os_name)) names.push_back(std::move(*name));
  }
  return names;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Keeps the slash so that directory + name rebuilds the path: "a/b.qvd" gives "a/", "b.qvd"
  // gives "".
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ResolveCase(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = DirectoryOf(path);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto found = FindFileNoCase(dir, name);
  return found ? dir + *found : path;
}

}  // namespace qv
