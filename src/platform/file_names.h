// Case-insensitive file names: the product names its files without regard to case
// ("PRESU01.QVD" and "Presu01.QVd" are one file).
//
// FindFileNoCase looks for an existing file in a directory whose name matches the given
// name without regard to ASCII case; an exact match wins over others. ResolveCase
// returns the path of the existing file when one matches, else the path as given (new
// files take the casing the server gives them).
//
// Thread-safety: pure functions over the file system.
#pragma once

#include <optional>
#include <string>

namespace qv {

std::optional<std::string> FindFileNoCase(const std::string& dir, const std::string& name);
// path = directory + name; directory split at the last "/".
std::string ResolveCase(const std::string& path);

}  // namespace qv
