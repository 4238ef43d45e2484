// Company names and paths: how a name given by a client becomes the path of a header
// file, the company files of a directory, and the file errors that reach a client.
//
// A company is named by its header file. The rules, shared by opening and creation:
//   - a bare name (no "/") lives in the data directory, the setting "DATOS_DIR";
//   - an absolute path ("/...") is taken as it stands: the client asked for that place;
//   - a relative path with a "/" is taken inside the data directory; one with a ".."
//     component is refused, so a name can never climb out of the data directory;
//   - a path that is still relative (no data directory is configured) is taken in the
//     process's current directory, Process().CurrentDirectory (the working directory
//     when that is empty).
// Existing files are found without regard to case.
//
// Thread-safety: the server's one thread; reads settings and the file system afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"
#include "automation/automation_error.h"

namespace qv {

// dir followed by "/" unless it is empty or already ends with one.
std::string WithTrailingSlash(std::string dir);

// The setting "DATOS_DIR" of the hive in effect, ending with "/" when not empty.
std::string DataDirectorySetting();

// Whether a "/"-separated path has a ".." component.
bool HasParentComponent(std::string_view path);

// The header path a (completed) company name stands for, under the rules above, with
// data_dir as the data directory; nullopt for a refused name.
std::optional<std::string> HeaderPathFromName(std::string_view name, const std::string& data_dir);

// The names of the regular files of a directory (not directories), sorted by byte
// value; names beginning with "." (hidden files) only when include_hidden. An empty dir
// is the current directory of the rules above. A directory that cannot be read lists
// nothing.
std::vector<std::string> ListCompanyDirectory(const std::string& dir, bool include_hidden = false);

// Whether a file name ends with ".QVT" in any case.
bool HasHeaderExtension(std::string_view name);

// The automation error for a platform file error that reaches a client: 52 for an
// empty name, 53 for a missing file, 76 for a missing directory, 75 otherwise, with the
// language runtime's Spanish descriptions.
AutomationError FileAutomationError(const Status& status, const std::string& path,
                                    const std::string& source);

}  // namespace qv
