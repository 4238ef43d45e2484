/*
 * Lays out an installation on disk and points the user's settings at it, adding what is absent and
 * leaving existing files alone. Each entry point settles on a Plan, the two directories and
 * whether the settings should follow them, and hands it to Execute. Execute checks the paths,
 * makes the directories and files, and saves the settings last, so they are not pointed at a
 * layout that failed halfway. A failed run leaves what it had made, and a later run picks up from
 * there. RunInit wraps this as a command and can post a demo company afterwards.
 */
#include "tools/init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/codepage.h"
#include "platform/file_names.h"
#include "platform/os_path.h"
#include "platform/settings_store.h"
#include "platform/special_folders.h"
#include "state/process_state.h"
#include "state/startup.h"
#include "tools/commands.h"
#include "tools/demo_company.h"
#include "tools/installation_layout.h"

namespace qv {

namespace {

// Key paths looked up in the current user's hive. The doubled backslashes are C++ escapes for
// single ones.
constexpr char kSettingsKey[] = "SOFTWARE\\Quorvel\\Veltrano\\Settings";
constexpr char kVersionKey[] = "SOFTWARE\\Quorvel\\Veltrano\\Version";
constexpr char kInternationalKey[] = "Control Panel\\International";
constexpr char kDataSubdir[] = "datos/";
// A settings value of this many bytes or more reads as absent.
constexpr size_t kMaxSettingBytes = 255;

// Directory paths are kept with a trailing slash throughout, so a file name can be appended
// directly. An empty string becomes "/".
std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

// The settings outlive this process's working directory, so a relative path must be resolved
// before it is stored. In /home/u, "./qv" becomes "/home/u/qv/". ".." parts are left in place.
Result<std::string> Absolute(const std::string& dir) {
  if (!dir.empty() && dir.front() == '/') return WithSlash(dir);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return Status::Error(errno, "getcwd");
  std::string rel = dir;
  while (rel.rfind("./", 0) == 0) rel.erase(0, 2);
  // The loop above needs a slash after the dot, so a bare "." is left for this line.
  if (rel == ".") rel.clear();
  return WithSlash(WithSlash(cwd) + rel);
}

// A directory path that the server will read back from the settings exactly as written.
Status CheckSettingValue(const std::string& value) {
  // The explicit length 3 keeps the NUL in the set; without it the string would stop after "\r".
  if (value.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
    return Status::Error(EINVAL, "path holds a line break or a NUL: " + value);
  }
  std::optional<std::string> cp = Utf8ToCp1252(value);
  if (!cp) {
    return Status::Error(EINVAL, "path holds a character Windows-1252 cannot hold: " + value);
  }
  // Measured after conversion, as the limit is on Windows-1252 bytes: "ñ" takes two bytes in UTF-8
  // but counts as one here.
  if (cp->size() >= kMaxSettingBytes) {
    return Status::Error(ENAMETOOLONG, "path too long for a setting (254 bytes at most): " +
                                           value);
  }
  return Status::Ok();
}

// mkdir -p; records the directories it made.
Status MakeDirs(const std::string& path, std::vector<std::string>* created) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return Status::Ok();
  struct stat st;
  // stat() follows symbolic links, so a link to a directory is accepted as one.
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Status::Error(ENOTDIR, "not a directory: " + p);
  }
  size_t slash = p.rfind('/');
  // Parents are made first and so are listed first in `created`. The slash > 0 test ends the
  // recursion below the root.
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MakeDirs(p.substr(0, slash), created); !s.ok()) return s;
  }
  // EEXIST is let through because another process may have made the name since the stat() above.
  // The second stat() then makes sure that it is a directory.
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
    return Status::Error(errno, "mkdir " + p);
  }
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Status::Error(ENOTDIR, "not a directory: " + p);
  }
  created->push_back(WithSlash(p));
  return Status::Ok();
}

Result<std::string> ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error(errno, "open " + path);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so it is saved first.
      const int err = errno;
      ::close(fd);
      return Status::Error(err, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// What became of one default file: written now, already there with the same bytes, or there with
// other bytes and left alone.
enum class Placed { kCreated, kSame, kDifferent };

// Creates path with bytes unless a file of that name exists already.
Result<Placed> PlaceFile(const std::string& path, const std::string& bytes) {
  auto same_as_existing = [&]() -> Result<Placed> {
    Result<std::string> old = ReadWhole(path);
    if (!old.ok()) return old.status();
    return *old == bytes ? Placed::kSame : Placed::kDifferent;
  };
  struct stat st;
  // lstat() also sees a dangling link, so that name counts as taken. Reading it then fails, and
  // the caller gets the error.
  if (::lstat(path.c_str(), &st) == 0) return same_as_existing();

  const size_t slash = path.rfind('/');
  // The temporary file sits beside its target because link() cannot cross file systems. The
  // process id keeps two runs apart: "/a/b.txt" in process 42 uses "/a/.b.txt.tmp42".
  const std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp" +
                          std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Error(errno, "create " + tmp);
  Status s;
  size_t done = 0;
  while (s.ok() && done < bytes.size()) {
    // write() may take only part of the bytes, so `done` moves by what was accepted. EINTR repeats
    // the same write, and any other error ends the loop through s.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno != EINTR) s = Status::Error(errno, "write " + tmp);
      continue;
    }
    done += static_cast<size_t>(n);
  }
  // The bytes are synced before the final name exists, so a crash should not leave that name on a
  // half-written file.
  if (s.ok() && ::fsync(fd) != 0) s = Status::Error(errno, "sync " + tmp);
  if (::close(fd) != 0 && s.ok()) s = Status::Error(errno, "close " + tmp);
  // link() refuses to replace an existing name: a file that appeared meanwhile wins.
  int link_err = 0;
  if (s.ok() && ::link(tmp.c_str(), path.c_str()) != 0) link_err = errno;
  ::unlink(tmp.c_str());
  if (!s.ok()) return s;
  // Another process created the name after the lstat() above, so its file is compared as if it had
  // been there from the start.
  if (link_err == EEXIST) return same_as_existing();
  if (link_err != 0) return Status::Error(link_err, "link " + path);
  return Placed::kCreated;
}

// Sets a value when it differs; records what changed.
void SetSetting(IniWriter& ini, const char* key, const char* name, const std::string& value,
                bool only_when_absent, bool* changed, std::vector<std::string>* report) {
  std::optional<std::string> old = ini.Get(key, name);
  // With only_when_absent, any non-empty value stays, and an empty one counts as absent. Otherwise
  // the value is rewritten only if it differs, which keeps `changed` and the report free of
  // settings that already matched.
  if (old && (only_when_absent ? !old->empty() : *old == value)) return;
  if (!ini.Set(key, name, value)) return;  // values checked beforehand; cannot happen
  *changed = true;
  std::string line = std::string("[") + key + "] " + name + "=" + value;
  if (old) line += " (was " + *old + ")";
  report->push_back(line);
}

// Both directories are absolute and end in a slash; ExplicitPlan and RunInitFor see to that before
// Execute appends file names.
struct Plan {
  std::string install_dir;
  std::string data_dir;
  bool point_settings = true;  // DIRECTORY and DATOS_DIR follow install_dir
};

// Can be run again on the same plan: directories that exist and files with the same bytes add
// nothing to the outcome.
Result<InitOutcome> Execute(const Plan& plan) {
  InitOutcome out;
  out.install_dir = plan.install_dir;
  out.data_dir = plan.data_dir;
  // Both paths are checked before anything is created, so a path the settings cannot hold leaves
  // the disk untouched.
  if (Status s = CheckSettingValue(plan.install_dir); !s.ok()) return s;
  if (Status s = CheckSettingValue(plan.data_dir); !s.ok()) return s;

  if (Status s = MakeDirs(plan.install_dir, &out.created); !s.ok()) return s;
  for (const InstalledFile& f : InstallationFiles()) {
    // An existing file of another casing is the same file for the server.
    // The lookup works on server paths; CheckSettingValue made sure there is one.
    std::optional<std::string> existing =
        FindFileNoCase(Utf8ToCp1252(plan.install_dir).value_or(""), f.name);
    // The spelling found on disk replaces the default one, so PlaceFile compares that file and
    // does not add a second beside it.
    const std::string path = plan.install_dir + (existing ? OsPath(*existing) : f.name);
    Result<Placed> placed = PlaceFile(path, f.bytes);
    if (!placed.ok()) return placed.status();
    if (*placed == Placed::kCreated) out.created.push_back(path);
    if (*placed == Placed::kDifferent) out.kept.push_back(path);
  }
  // A separate step, because the data directory taken from the settings may lie outside the
  // installation.
  if (Status s = MakeDirs(plan.data_dir, &out.created); !s.ok()) return s;

  IniWriter ini(HivePath(Hive::kCurrentUser));
  if (Status s = ini.Load(); !s.ok()) return s;
  bool changed = false;
  // When completing a configured installation, point_settings is false and these two fill in only
  // absent or empty values.
  SetSetting(ini, kSettingsKey, "DIRECTORY", plan.install_dir, !plan.point_settings, &changed,
             &out.settings);
  SetSetting(ini, kSettingsKey, "DATOS_DIR", plan.data_dir, !plan.point_settings, &changed,
             &out.settings);
  // The version and the currency digits are defaults in every case: a value already there wins,
  // even for an explicit directory.
  SetSetting(ini, kVersionKey, "@", kInstalledVersion, true, &changed, &out.settings);
  SetSetting(ini, kInternationalKey, "iCurrDigits", "2", true, &changed, &out.settings);
  // A run that changes no setting does not rewrite the settings file.
  if (changed) {
    if (Status s = ini.Save(); !s.ok()) return s;
  }
  return out;
}

// For "/opt/qv" the plan is "/opt/qv/" with data in "/opt/qv/datos/", and the settings will be
// moved to both.
Result<Plan> ExplicitPlan(const std::string& dir) {
  if (dir.empty()) return Status::Error(EINVAL, "no installation directory given");
  Result<std::string> abs = Absolute(dir);
  if (!abs.ok()) return abs.status();
  Plan plan;
  plan.install_dir = *abs;
  plan.data_dir = *abs + kDataSubdir;
  return plan;
}

}  // namespace

// Prefers the local data folder and falls back to the roaming one. An empty result means neither
// is known, which RunInitFor reports as an error.
std::string DefaultInstallationDirectory() {
  std::string base = SpecialFolderLocation(SpecialFolder::kLocalAppData);
  if (base.empty()) base = SpecialFolderLocation(SpecialFolder::kAppData);
  if (base.empty()) return "";
  return OsPath(base) + "/Quorvel/Veltrano/5/install/";
}

Status LayOutInstallation(const std::string& dir, InitOutcome* outcome) {
  Result<Plan> plan = ExplicitPlan(dir);
  if (!plan.ok()) return plan.status();
  Result<InitOutcome> done = Execute(*plan);
  if (!done.ok()) return done.status();
  // Reached only on success, so a failed call leaves the caller's outcome as it was.
  if (outcome != nullptr) *outcome = std::move(*done);
  return Status::Ok();
}

Status LayOutInstallation(const std::string& dir) { return LayOutInstallation(dir, nullptr); }

// Picks the plan in order: the directory given, then the one the settings name, then the per-user
// default. The first and last move the settings to the chosen directory; the middle one leaves
// them standing.
Result<InitOutcome> RunInitFor(const std::string& dir) {
  if (!dir.empty()) {
    Result<Plan> plan = ExplicitPlan(dir);
    if (!plan.ok()) return plan.status();
    return Execute(*plan);
  }
  IniWriter ini(HivePath(Hive::kCurrentUser));
  if (Status s = ini.Load(); !s.ok()) return s;
  std::optional<std::string> configured = ini.Get(kSettingsKey, "DIRECTORY");
  // Only a path beginning with "/" counts as configured here. Any other value, such as one with a
  // drive letter, leads to the default directory, and Execute then replaces it in the settings.
  if (configured && !configured->empty() && configured->front() == '/') {
    // Complete the installation the settings already name; keep the settings.
    Plan plan;
    plan.install_dir = WithSlash(*configured);
    std::optional<std::string> data = ini.Get(kSettingsKey, "DATOS_DIR");
    plan.data_dir = data && !data->empty() && data->front() == '/'
                        ? WithSlash(*data)
                        : plan.install_dir + kDataSubdir;
    plan.point_settings = false;
    return Execute(plan);
  }
  const std::string def = DefaultInstallationDirectory();
  if (def.empty()) {
    return Status::Error(ENOENT, "no per-user data folder (set HOME or QVOLE57_LOCAL_APPDATA)");
  }
  Result<Plan> plan = ExplicitPlan(def);
  if (!plan.ok()) return plan.status();
  return Execute(*plan);
}

// Exit codes are 0 for success or help, 1 for a failed layout or demo, and 2 for wrong arguments.
// The arguments are all read before any work starts.
int RunInit(int argc, char** argv) {
  std::string dir;
  bool demo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::printf("usage: qvole57 init [--demo] [DIR]\n"
                  "  Lays out an installation in DIR (dictionaries, currency and VAT files,\n"
                  "  an empty data directory DIR/datos/) and points the user's settings at it.\n"
                  "  Without DIR: completes the installation the settings name, or uses\n"
                  "  %s\n"
                  "  Existing files are never overwritten.\n"
                  "  --demo  also creates the company DEMO (unless there is one): a chart,\n"
                  "          a year of entries with VAT and portfolio lines, customer data\n"
                  "          and a budget, posted as a client's calls post them.\n",
                  DefaultInstallationDirectory().c_str());
      return 0;
    }
    if (arg == "--demo") {
      demo = true;
      continue;
    }
    // Refuses a second directory, an empty one and unknown options. A directory whose name begins
    // with "-" can still be given as "./-name".
    if (!dir.empty() || arg.empty() || arg[0] == '-') {
      std::fprintf(stderr, "usage: qvole57 init [--demo] [DIR]\n");
      return 2;
    }
    dir = arg;
  }
  Result<InitOutcome> out = RunInitFor(dir);
  if (!out.ok()) {
    std::fprintf(stderr, "qvole57 init: %s\n", out.status().ToString().c_str());
    return 1;
  }
  for (const std::string& p : out->created) std::printf("created  %s\n", p.c_str());
  for (const std::string& p : out->kept) {
    std::printf("kept     %s (differs from the default; left as it was)\n", p.c_str());
  }
  for (const std::string& s : out->settings) std::printf("setting  %s\n", s.c_str());
  // Kept files count as news too, so this message appears only when each default file is there
  // unchanged.
  if (out->created.empty() && out->kept.empty() && out->settings.empty()) {
    std::printf("nothing to do: the installation is complete\n");
  }
  std::printf("installation %s\ndata         %s\nsettings     %s\n", out->install_dir.c_str(),
              out->data_dir.c_str(), HivePath(Hive::kCurrentUser).c_str());
  if (!demo) return 0;
  // The settings now name the installation: the demo is posted through an Enlace of
  // this process, as the server would post it.
  RunStartUp(Process().Start);
  // A failure here returns 1 although the installation is already in place and stays.
  Result<DemoOutcome> made = CreateDemoCompany();
  if (!made.ok()) {
    std::fprintf(stderr, "qvole57 init: %s\n", made.status().ToString().c_str());
    return 1;
  }
  if (made->created) {
    std::printf("demo         %s (%d entries)\n", made->header_path.c_str(), made->entries);
  } else {
    std::printf("demo         %s (there already; left as it was)\n", made->header_path.c_str());
  }
  return 0;
}

}  // namespace qv
