/*
 * Folds Windows-1252 text byte by byte through one mapping, which both the string fold and the
 * comparison use, so comparing two texts agrees with comparing their folded copies.
 */
#include "automation/case_fold.h"

namespace qv {

char FoldCaseByte(char c) {
  // Unsigned, since plain char may be negative and 0xC0 would then miss the ranges below.
  const auto b = static_cast<unsigned char>(c);
  if (b >= 'A' && b <= 'Z') return static_cast<char>(b + 0x20);
  if (b >= 0xC0 && b <= 0xDE && b != 0xD7) return static_cast<char>(b + 0x20);
  switch (b) {
    case 0x8A:  // Š
    case 0x8C:  // Œ
    case 0x8E:  // Ž
      return static_cast<char>(b + 0x10);
    case 0x9F:  // Ÿ
      return static_cast<char>(0xFF);
    default:
      return c;
  }
}

std::string FoldCase(std::string_view cp1252) {
  std::string out(cp1252);
  for (char& c : out) c = FoldCaseByte(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCaseByte(a[i]) != FoldCaseByte(b[i])) return false;
  }
  return true;
}

}  // namespace qv
