// Case-insensitive file names: the product names its files without regard to case
// ("PRESU01.QVD" and "Presu01.QVd" are one file).
//
// FindFileNoCase looks for an existing entry in a directory whose name matches the given
// name without regard to ASCII case and returns its name as the directory holds it (the
// name only, not the path); an exact match wins over others, and among several inexact
// ones the smallest in byte order is taken. A directory "" is the working directory; a
// name holding "/" (or "", ".", "..") never matches. ResolveCase
// returns the path of the existing file when one matches, else the path as given (new
// files take the casing the server gives them).
//
// Thread-safety: pure functions over the file system.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv {

std::optional<std::string> FindFileNoCase(const std::string& dir, const std::string& name);
// The names of a directory's entries in their server (Windows-1252) form, in the order
// the directory gives them; "." and "..", and names Windows-1252 cannot hold (no client
// could name them back), are left out. A directory "" is the working directory; one
// that cannot be read lists nothing.
std::vector<std::string> ListDirectory(const std::string& dir);
// path = directory + name; directory split at the last "/".
std::string ResolveCase(const std::string& path);
// The directory part of path, up to and including its last "/"; "" without one.
std::string DirectoryOf(const std::string& path);

}  // namespace qv
