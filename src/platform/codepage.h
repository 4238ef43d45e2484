// Windows-1252 <-> UTF-8. Stored texts are Windows-1252 bytes (widths count bytes);
// the wire carries UTF-8. Conversion happens at the host boundary only.
//
// Utf8ToCp1252 refuses (returns nullopt) a text that is not valid UTF-8 or holds a
// character Windows-1252 cannot hold, so nothing is ever stored altered.
// Cp1252ToUtf8 maps the five bytes Windows-1252 leaves undefined (0x81, 0x8D, 0x8F,
// 0x90, 0x9D) to the C1 control characters of the same value, so every byte survives
// a round trip.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

std::optional<std::string> Utf8ToCp1252(std::string_view utf8);
std::string Cp1252ToUtf8(std::string_view cp1252);

}  // namespace qv
