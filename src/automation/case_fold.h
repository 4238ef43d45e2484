// Comparison of names and keys without regard to case, as late binding and the
// automation Collection do it.
//
// Texts are Windows-1252 bytes. Folding maps the upper-case letters of that code page to
// their lower-case forms: A-Z, the accented capitals 0xC0-0xDE (except 0xD7, the
// multiplication sign), and the pairs Š/š, Œ/œ, Ž/ž, Ÿ/ÿ. Every other byte stays as it
// is, so "AñadirApunte" and "añadirapunte" fold alike while "n" and "ñ" stay distinct.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace qv {

char FoldCaseByte(char c);
std::string FoldCase(std::string_view cp1252);
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace qv
