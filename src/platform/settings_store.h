// The settings store: the replacement of the registry's two hives, as INI files.
//
//   current user hive:  $QVOLE57_USER_SETTINGS,
//                       default ${XDG_CONFIG_HOME:-$HOME/.config}/Quorvel/Veltrano/registry.ini
//   local machine hive: $QVOLE57_MACHINE_SETTINGS, default /etc/Quorvel/Veltrano/registry.ini
//
// File format: lines "[KEY PATH]" open a section named by the whole registry key path
// ("[SOFTWARE\Quorvel\Veltrano\Settings]", backslashes as in the registry, matched without
// regard to case, a final backslash ignored); lines "name=value" hold a value (the name
// before the first "=", blanks around the name trimmed, the value taken as it stands up to
// the end of the line, without the CR of a CRLF line); "@=value" is the key's unnamed
// default value (asked for by the name "@" or ""); lines starting with ";" or "#", blank
// lines, lines before the first section and lines that make no sense are skipped, and the
// rest of the file is still read. A key may be split over several sections. Value names
// match without regard to case; when a name appears twice in a key, the last one counts.
// Files are UTF-8 text; values are handed out converted to Windows-1252 bytes (a value
// that cannot be converted reads as absent). A value of 255 bytes or more reads as
// absent, as a registry read into a 255-character buffer would. Only the first 4 MiB of a
// file are read. Reading creates nothing: a missing file or key reads as holding no values.
//
// The server only reads the store; IniWriter serves `init` and tests.
//
// Every read sees the file as it is at that moment: the store keeps each file's text as
// last read and uses it again only while a stat of the file shows the same device,
// inode, size, modification and change times, and only once those times are old enough
// that a later write could not leave them as they were. So an unchanged file costs one
// stat per read, and a changed one is read again at once. Inside a watched span
// (platform/change_watch.h: a framed call, whose start polled the watches) a file whose
// directory's watch saw no event since the file was last looked at costs nothing, its
// times settled or not. Inside a SettingsCheckScope (the server opens one per call) each
// file is checked at most once: a change made by another program during a call is seen
// from the next call on. The values looked up in a file's text are kept with that text.
//
// Thread-safety: reads may come from any thread (the kept texts are guarded by a mutex).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace qv {

enum class Hive { kCurrentUser, kLocalMachine };

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual std::optional<std::string> Read(Hive hive, std::string_view key_path,
                                          std::string_view name) = 0;
  // Whether the key (section) exists in the hive.
  virtual bool KeyExists(Hive hive, std::string_view key_path) = 0;
};

// While at least one scope is alive, a settings file checked once is not checked again
// until the outermost scope ends. Scopes nest.
class SettingsCheckScope {
 public:
  SettingsCheckScope();
  ~SettingsCheckScope();
  SettingsCheckScope(const SettingsCheckScope&) = delete;
  SettingsCheckScope& operator=(const SettingsCheckScope&) = delete;
};

// The INI-file store at the paths above (environment read at every call).
SettingsStore* IniSettingsStore();
std::string HivePath(Hive hive);

// Edits one INI file while keeping every line it does not change.
class IniWriter {
 public:
  explicit IniWriter(std::string path);
  Status Load();  // a missing file loads as empty
  // Get and Set deal in the file's own text (UTF-8), without conversion or size limit.
  std::optional<std::string> Get(std::string_view key_path, std::string_view name) const;
  // Sets a value (the name "@" or "" is the default value); adds the section when
  // missing. Returns false, changing nothing, when the line could not be read back as
  // written: a line break in any part, "=" in the name, "]" in the key path, or a name
  // that would read as a comment or section line.
  bool Set(std::string_view key_path, std::string_view name, std::string_view value);
  Status Save();  // creates the parent directories; writes through a temporary file

 private:
  std::string path_;
  std::vector<std::string> lines_;
};

}  // namespace qv
