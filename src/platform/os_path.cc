/*
 * Converts names between Windows-1252 and UTF-8, copying pure ASCII as it is because both
 * encodings share those bytes.
 */
#include "platform/os_path.h"

#include "platform/codepage.h"

namespace qv {

namespace {

bool IsAscii(std::string_view s) {
  // Unsigned matters: a signed char would never reach 0x80.
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string OsPath(std::string_view path) {
  if (IsAscii(path)) return std::string(path);
  return Cp1252ToUtf8(path);
}

std::optional<std::string> ServerPath(std::string_view os_name) {
  if (IsAscii(os_name)) return std::string(os_name);
  return Utf8ToCp1252(os_name);
}

}  // namespace qv
