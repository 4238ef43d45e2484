// qvole57 dump [--dict PATH] [--trim] FILE
//
// Decodes a data file (".QVd") through its dictionary and prints one line per record on
// standard output, in UTF-8:
//
//   #<TAB>name of field 1<TAB>...<TAB>name of field count      (header line)
//   <record number><TAB>text of field 1<TAB>...                (one line per record)
//
// Field texts are the text forms of the record layer (numbers as number texts, dates and
// texts as stored, trailing blanks kept unless --trim). A date field holding a calendar
// date is followed by its ISO form: "C60115 (2026-01-15)" (the file form: convert/dates.h);
// an empty or damaged one shows as stored only. So that one record stays one line, a backslash is
// written "\\", a tab "\t", a line feed "\n", a carriage return "\r" and any other control byte
// "\xNN".
//
// The dictionary: --dict PATH names the .QVa file itself or a directory that holds it;
// otherwise it is looked for in the installation directory named by the "Directory"
// setting (current user's hive, then the local machine's). Its base name is the data
// file's name without the extension and the two-character company number ("EXTRA01.QVd"
// -> "EXTRA", "GUID101.QVD" -> "GUID1"); files are found without regard to case.
//
// Exit status: 0 when every record was printed; 1 when the dictionary or the file cannot
// be read or is damaged, or the file ends in a partial record (the whole records before it
// are printed, and the partial one is reported on standard error); 2 for a usage error.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "company/installation.h"
#include "index/dictionary.h"
#include "index/dictionary_writer.h"
#include "index/records.h"
#include "platform/codepage.h"
#include "platform/file_names.h"
#include "platform/os_path.h"
#include "tools/book_file.h"
#include "tools/commands.h"

namespace qv {

namespace {

constexpr size_t kEntry = 33;
constexpr size_t kNameAt = 8;
constexpr size_t kNameSize = 23;

constexpr const char* kDumpUsage = "usage: qvole57 dump [--dict PATH] [--trim] FILE\n";

int Usage() {
  std::fputs(kDumpUsage, stderr);
  return 2;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(OsPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The dictionary base of a data file name.
std::string BaseOf(const std::string& path) {
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name.size() > 2 ? name.substr(0, name.size() - 2) : name;
}

// Reads a whole (small) file; nullopt with errno set when it cannot.
std::optional<std::string> Slurp(const std::string& path, size_t max_bytes) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(OsPath(path).c_str(), "rb"),
                                                      std::fclose);
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  size_t n;
  while (out.size() < max_bytes && (n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    out.append(buf, n);
  }
  if (std::ferror(f.get())) return std::nullopt;
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

// The dictionary path for base: in `dict` (a file or a directory), else in the
// installation directory of the settings.
std::string FindDictionary(const std::string& dict, const std::string& base) {
  const std::string file = base + ".QVa";
  std::vector<std::string> dirs;
  if (!dict.empty()) {
    if (!IsDirectory(dict)) return dict;
    dirs.push_back(dict);
  } else {
    for (Hive hive : {Hive::kCurrentUser, Hive::kLocalMachine}) {
      std::string dir = ReadSettingIn(hive, "Directory");
      if (!dir.empty()) dirs.push_back(dir);
    }
  }
  for (std::string dir : dirs) {
    if (dir.back() != '/') dir.push_back('/');
    if (std::optional<std::string> found = FindFileNoCase(dir, file)) return dir + *found;
  }
  return "";
}

// Escapes one UTF-8 field text so it stays on its line and inside its column.
void AppendEscaped(std::string& out, const std::string& text) {
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 32 || c == 127) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

int RunDump(int argc, char** argv) {
  std::string dict;
  std::string file;
  bool trim = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dict") {
      if (++i >= argc) return Usage();
      dict = argv[i];
    } else if (arg.rfind("--dict=", 0) == 0) {
      dict = arg.substr(7);
    } else if (arg == "--trim") {
      trim = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kDumpUsage, stdout);
      std::fputs("  Prints the records of a data file, one line each, with its fields decoded\n"
                 "  through its dictionary (found in the installation directory of the\n"
                 "  settings unless --dict names it); --trim drops trailing blanks. A date\n"
                 "  field shows its ISO date after the stored form: C60115 (2026-01-15).\n",
                 stdout);
      return 0;
    } else if (arg.empty() || arg[0] == '-' || !file.empty()) {
      return Usage();
    } else {
      file = arg;
    }
  }
  if (file.empty()) return Usage();
  // Paths inside are server paths (Windows-1252), like the settings' directories.
  for (std::string* path : {&dict, &file}) {
    std::optional<std::string> server = ServerPath(*path);
    if (!server) {
      std::fprintf(stderr, "qvole57 dump: %s: a name Windows-1252 cannot hold\n", path->c_str());
      return 2;
    }
    *path = std::move(*server);
  }

  const std::string base = BaseOf(file);
  const std::string dict_path = FindDictionary(dict, base);
  if (dict_path.empty()) {
    std::fprintf(stderr,
                 "qvole57 dump: no dictionary %s.QVa (give --dict, or run qvole57 init)\n",
                 Cp1252ToUtf8(base).c_str());
    return 1;
  }
  std::optional<std::string> dict_bytes = Slurp(dict_path, 1 << 20);
  if (!dict_bytes) {
    const int err = errno;  // before the conversion allocates
    std::fprintf(stderr, "qvole57 dump: %s: %s\n", Cp1252ToUtf8(dict_path).c_str(),
                 std::strerror(err));
    return 1;
  }
  std::shared_ptr<const ParsedDictionary> parsed = ParseDictionary(*dict_bytes);
  if (parsed->problem != DictionaryProblem::kNone) {
    std::fprintf(stderr, "qvole57 dump: %s: %s dictionary%s%s\n",
                 Cp1252ToUtf8(dict_path).c_str(),
                 parsed->problem == DictionaryProblem::kMissing ? "empty" : "damaged",
                 parsed->reason.empty() ? "" : ": ", parsed->reason.c_str());
    return 1;
  }
  const FileTable& t = parsed->layout;
  const size_t length = static_cast<size_t>(t.RecordLength);

  std::string line = "#";
  for (int i = 1; i <= t.FieldCount; ++i) {
    const size_t at = kEntry * static_cast<size_t>(i) + kNameAt;
    std::string name = at < dict_bytes->size() ? dict_bytes->substr(at, kNameSize) : "";
    line += '\t';
    AppendEscaped(line, Cp1252ToUtf8(TrimRight(name)));
  }
  line += '\n';
  std::fputs(line.c_str(), stdout);

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(OsPath(file).c_str(), "rb"),
                                                       std::fclose);
  if (!in) {
    const int err = errno;  // before the conversion allocates
    std::fprintf(stderr, "qvole57 dump: %s: %s\n", Cp1252ToUtf8(file).c_str(),
                 std::strerror(err));
    return 1;
  }
  std::string record(length, '\0');
  for (long r = 1;; ++r) {
    const size_t got = std::fread(record.data(), 1, length, in.get());
    if (got == 0) break;
    if (got < length) {
      std::fflush(stdout);  // the records before it come first when both go to one place
      std::fprintf(stderr, "qvole57 dump: %s: record %ld is partial (%zu of %zu bytes)\n",
                   Cp1252ToUtf8(file).c_str(), r, got, length);
      return 1;
    }
    line = std::to_string(r);
    for (int i = 1; i <= t.FieldCount; ++i) {
      std::string text = DecodeField(
          t.FieldType[i], std::string_view(record).substr(t.FieldOffset[i], t.FieldWidth[i]));
      if (trim) text = TrimRight(std::move(text));
      if (t.FieldType[i] == DictFieldType::kDate) {
        if (std::string iso = IsoOfFileDate(text); !iso.empty()) text += " (" + iso + ")";
      }
      line += '\t';
      AppendEscaped(line, Cp1252ToUtf8(text));
    }
    line += '\n';
    std::fputs(line.c_str(), stdout);
  }
  if (std::ferror(in.get())) {
    std::fprintf(stderr, "qvole57 dump: %s: read error\n", Cp1252ToUtf8(file).c_str());
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace qv
