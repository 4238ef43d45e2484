#include "platform/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/change_watch.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/file_names.h"

namespace qv {

namespace {

// Settings files are small; anything larger is not a settings file and is read only
// this far.
constexpr size_t kMaxSettingsFile = 4u << 20;
// A value of this many bytes or more does not fit the reader's buffer and reads as absent.
constexpr size_t kMaxValueBytes = 255;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A key path names the same key with or without a final backslash.
std::string_view KeyName(std::string_view key) {
  key = Trim(key);
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  return key;
}

// The name "" asks for the key's default value, written "@".
std::string_view ValueName(std::string_view name) { return name.empty() ? "@" : name; }

// One line of an INI file, classified.
struct Line {
  enum Kind { kSkip, kSection, kValue } kind = kSkip;
  std::string_view section;  // kSection: the key path inside the brackets
  std::string_view name;     // kValue: trimmed name
  std::string_view value;    // kValue: the text after the first "="
};

Line Classify(std::string_view raw) {
  Line line;
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string_view t = Trim(raw);
  if (t.empty() || t.front() == ';' || t.front() == '#') return line;
  if (t.front() == '[') {
    if (t.size() >= 2 && t.back() == ']') {
      line.kind = Line::kSection;
      line.section = KeyName(t.substr(1, t.size() - 2));
    }
    return line;
  }
  size_t eq = raw.find('=');
  if (eq == std::string_view::npos) return line;
  std::string_view name = Trim(raw.substr(0, eq));
  if (name.empty()) return line;
  line.kind = Line::kValue;
  line.name = name;
  line.value = raw.substr(eq + 1);
  return line;
}

// Calls visit(line_index, Line) for every line, and tells whether the line is inside
// the wanted key.
template <typename Visit>
void Walk(const std::vector<std::string_view>& lines, std::string_view key, Visit visit) {
  bool inside = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    Line line = Classify(lines[i]);
    if (line.kind == Line::kSection) inside = EqualNoCase(line.section, key);
    visit(i, line, inside);
  }
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The last value of that name inside the key, as the file holds it.
std::optional<std::string> Find(const std::vector<std::string_view>& lines, std::string_view key,
                                std::string_view name) {
  std::optional<std::string> found;
  key = KeyName(key);
  name = ValueName(name);
  Walk(lines, key, [&](size_t, const Line& line, bool inside) {
    if (inside && line.kind == Line::kValue && EqualNoCase(line.name, name)) {
      found = std::string(line.value);
    }
  });
  return found;
}

// What identifies one state of a settings file: a file written in place changes its
// size or its times, a file replaced (written aside and renamed, as IniWriter does) its
// inode. The change time also moves when a writer puts the old modification time back.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileStamp Of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// File times move in steps (a clock tick; a second or two on some file systems), so two
// writes close together can leave the same stamp. A file whose times are this recent
// when it is read may still change unseen, and is read again at its next use.
constexpr int64_t kSettledNanos = int64_t{2} * 1000 * 1000 * 1000;

int64_t Nanos(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

bool Settled(const FileStamp& stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  int64_t newest = std::max(Nanos(stamp.mtime), Nanos(stamp.ctime));
  return Nanos(now) - newest >= kSettledNanos;
}

// Check periods (SettingsCheckScope): the current one, and how many scopes are open.
// Period 0 is never current, so a text is never taken as checked outside a scope.
std::atomic<uint64_t> check_period{0};
std::atomic<int> check_depth{0};

uint64_t CurrentCheckPeriod() { return check_depth.load() > 0 ? check_period.load() : 0; }

// The text of a settings file, split into lines, as of one stamp of the file.
struct HiveText {
  std::string path;
  FileStamp stamp;
  bool settled = false;  // read after its times had settled: the stamp tells its state
  std::string text;
  std::vector<std::string_view> lines;  // views into text
  uint64_t checked_in = 0;              // check period of the last stat or reading
  // Values already looked up in this text, by key and value name (both lower-cased as
  // they are matched): a setting read at every call is found once per state of the file.
  std::map<std::string, std::optional<std::string>, std::less<>> values;
  uint64_t watch = 0;  // its directory's watch generation before it was last looked at
};

// Reads the file at path as it is now; false when it cannot be read.
bool ReadHiveFile(const std::string& path, HiveText* out) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st;
  // The stamp is taken before the bytes are read: a change made while they are read
  // leaves a newer stamp on the file, which the next use sees.
  bool ok = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  std::string text;
  while (ok && text.size() < kMaxSettingsFile) {
    char buf[1 << 16];
    size_t want = std::min(sizeof buf, kMaxSettingsFile - text.size());
    ssize_t got = ::pread(fd, buf, want, static_cast<off_t>(text.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else if (got == 0) {
      break;
    } else {
      text.append(buf, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  if (!ok) return false;
  out->path = path;
  out->stamp = FileStamp::Of(st);
  out->settled = Settled(out->stamp);
  out->text = std::move(text);
  out->lines = SplitLines(out->text);
  return true;
}

// The settings files, each kept as last read and used again while one stat shows the
// same stamp, so a file that did not change costs a stat and no reading. Any change is
// seen at the next use (inside a SettingsCheckScope: at the next scope). A mutex guards
// the files kept, so reads may come from any thread.
class HiveCache {
 public:
  // Calls use(lines) with the lines of the hive's file and returns its result, or
  // returns none without calling it when there is no file or it cannot be read.
  template <typename T, typename Use>
  T With(Hive hive, T none, Use use) {
    std::string path = HivePath(hive);
    if (path.empty()) return none;
    std::lock_guard<std::mutex> lock(mu_);
    std::unique_ptr<HiveText>& kept = hives_[hive == Hive::kCurrentUser ? 0 : 1];
    const uint64_t period = CurrentCheckPeriod();
    if (kept && kept->path == path && period != 0 && kept->checked_in == period) {
      return use(*kept);
    }
    // Inside a watched span the file's directory watch, taken before the file is looked
    // at, stands for the stat (platform/change_watch.h).
    const uint64_t watch = InWatchedSpan() ? WatchGeneration(DirectoryOf(path)) : 0;
    if (kept && kept->path == path && watch != 0 && kept->watch == watch) return use(*kept);
    struct stat st;
    if (!(kept && kept->path == path && kept->settled && ::stat(path.c_str(), &st) == 0 &&
          FileStamp::Of(st) == kept->stamp)) {
      auto fresh = std::make_unique<HiveText>();
      if (!ReadHiveFile(path, fresh.get())) {
        kept.reset();
        return none;
      }
      kept = std::move(fresh);
    }
    kept->checked_in = period;
    kept->watch = watch;
    return use(*kept);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<HiveText> hives_[2];
};

class IniStore : public SettingsStore {
 public:
  std::optional<std::string> Read(Hive hive, std::string_view key_path,
                                  std::string_view name) override {
    return cache_.With(hive, std::optional<std::string>(), [&](HiveText& text) {
      std::string memo_key = LowerAscii(KeyName(key_path));
      memo_key += '\0';
      memo_key += LowerAscii(ValueName(name));
      auto memo = text.values.find(memo_key);
      if (memo != text.values.end()) return memo->second;
      std::optional<std::string> value;
      if (auto raw = Find(text.lines, key_path, name)) {
        value = Utf8ToCp1252(*raw);
        if (value && value->size() >= kMaxValueBytes) value.reset();
      }
      text.values.emplace(std::move(memo_key), value);
      return value;
    });
  }

  bool KeyExists(Hive hive, std::string_view key_path) override {
    return cache_.With(hive, false, [&](HiveText& text) {
      const std::vector<std::string_view>& lines = text.lines;
      bool exists = false;
      Walk(lines, KeyName(key_path), [&](size_t, const Line& line, bool inside) {
        if (line.kind == Line::kSection && inside) exists = true;
      });
      return exists;
    });
  }

 private:
  HiveCache cache_;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The settings files' paths are OS paths (UTF-8, from the environment): they are handed
// to the kernel as they are, never through the server's file system.
Status MakeParents(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Status::Error(EINVAL, "mkdir " + path);
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0777) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Status::Error(err, "mkdir " + dir);
  }
  return Status::Ok();
}

}  // namespace

SettingsCheckScope::SettingsCheckScope() {
  if (check_depth.fetch_add(1) == 0) check_period.fetch_add(1);
}

SettingsCheckScope::~SettingsCheckScope() { check_depth.fetch_sub(1); }

std::string HivePath(Hive hive) {
  if (hive == Hive::kLocalMachine) {
    std::string path = Env("QVOLE57_MACHINE_SETTINGS");
    return path.empty() ? "/etc/Quorvel/Veltrano/registry.ini" : path;
  }
  std::string path = Env("QVOLE57_USER_SETTINGS");
  if (!path.empty()) return path;
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty() || config.front() != '/') {  // relative XDG paths are to be ignored
    std::string home = Env("HOME");
    if (home.empty()) return "";
    config = home + "/.config";
  }
  return config + "/Quorvel/Veltrano/registry.ini";
}

SettingsStore* IniSettingsStore() {
  // Never destroyed: objects with static storage may read a setting while the process
  // exits (an Enlace released then closes its files and asks whether to sync them).
  static IniStore* const store = new IniStore();
  return store;
}

IniWriter::IniWriter(std::string path) : path_(std::move(path)) {}

Status IniWriter::Load() {
  lines_.clear();
  if (path_.find('\0') != std::string::npos) return Status::Error(EINVAL, "open " + path_);
  HiveText hive;
  errno = 0;
  if (!ReadHiveFile(path_, &hive)) {
    if (errno == ENOENT) return Status::Ok();
    return Status::Error(errno != 0 ? errno : EISDIR, "read " + path_);
  }
  for (std::string_view line : hive.lines) lines_.emplace_back(line);
  return Status::Ok();
}

std::optional<std::string> IniWriter::Get(std::string_view key_path, std::string_view name) const {
  std::vector<std::string_view> views(lines_.begin(), lines_.end());
  return Find(views, key_path, name);
}

bool IniWriter::Set(std::string_view key_path, std::string_view name, std::string_view value) {
  std::string_view key = KeyName(key_path);
  name = ValueName(Trim(name));
  auto has_break = [](std::string_view s) {
    return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos;
  };
  if (key.empty() || has_break(key) || key.find(']') != std::string_view::npos ||
      name.find('=') != std::string_view::npos || has_break(name) || name.front() == ';' ||
      name.front() == '#' || name.front() == '[' || has_break(value)) {
    return false;
  }
  std::string text = std::string(name) + "=" + std::string(value);

  std::vector<std::string_view> views(lines_.begin(), lines_.end());
  std::optional<size_t> last_value;  // the value line to replace
  std::optional<size_t> key_end;     // where to add a value inside the key
  Walk(views, key, [&](size_t i, const Line& line, bool inside) {
    if (!inside) return;
    if (line.kind == Line::kValue && EqualNoCase(line.name, name)) last_value = i;
    if (line.kind != Line::kSkip) key_end = i + 1;
  });
  if (last_value) {
    lines_[*last_value] = std::move(text);
  } else if (key_end) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*key_end), std::move(text));
  } else {
    if (!lines_.empty() && !Trim(lines_.back()).empty()) lines_.emplace_back();
    lines_.push_back("[" + std::string(key) + "]");
    lines_.push_back(std::move(text));
  }
  return true;
}

Status IniWriter::Save() {
  Status s = MakeParents(path_);
  if (!s.ok()) return s;
  std::string text;
  for (const std::string& line : lines_) text.append(line).push_back('\n');

  std::string temp = path_ + ".tmp" + std::to_string(::getpid());
  int fd;
  do {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Status::Error(errno, "create " + temp);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      s = Status::Error(errno, "write " + temp);
      break;
    }
    done += static_cast<size_t>(put);
  }
  if (s.ok() && ::fsync(fd) != 0) s = Status::Error(errno, "sync " + temp);
  if (::close(fd) != 0 && s.ok()) s = Status::Error(errno, "close " + temp);
  if (s.ok() && ::rename(temp.c_str(), path_.c_str()) != 0) {
    s = Status::Error(errno, "rename " + temp + " to " + path_);
  }
  if (!s.ok()) ::unlink(temp.c_str());
  return s;
}

}  // namespace qv
