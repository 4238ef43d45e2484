#include "tableengine/filter.h"

namespace qv {

namespace {

unsigned char Fold(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 32);
  if (c == 0x9A || c == 0x9C || c == 0x9E) return static_cast<unsigned char>(c - 16);
  if (c == 0xFF) return 0x9F;
  return c;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Position of the next " AND " (blanks, "and" in any case, blanks) at or after `from`;
// npos when none. *end is set just past "AND".
size_t FindAnd(std::string_view text, size_t from, size_t* end) {
  for (size_t i = from; i + 4 <= text.size(); ++i) {
    if (!IsBlank(text[i])) continue;
    size_t a = i;
    while (a < text.size() && IsBlank(text[a])) ++a;
    // A trailing " AND" separates too: the empty condition after it is refused.
    if (a + 3 <= text.size() && Fold(static_cast<unsigned char>(text[a])) == 'A' &&
        Fold(static_cast<unsigned char>(text[a + 1])) == 'N' &&
        Fold(static_cast<unsigned char>(text[a + 2])) == 'D' &&
        (a + 3 == text.size() || IsBlank(text[a + 3]))) {
      // The blanks after "AND" stay with the next condition, so " AND  AND " shows as
      // an empty condition.
      *end = a + 3;
      return i;
    }
    i = a - 1;  // skip the run of blanks
  }
  return std::string_view::npos;
}

std::string ParseCondition(std::string_view text, FilterCondition* out) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    return "condici\xF3n sin \"=\": \"" + std::string(text) + "\"";
  }
  std::string_view name = Trim(text.substr(0, eq));
  if (name.empty()) return "condici\xF3n sin nombre de columna: \"" + std::string(text) + "\"";
  if (name.back() == '>' || name.back() == '<') {
    return "operador no v\xE1lido en \"" + std::string(text) + "\" (se admiten =, => y =<)";
  }
  std::string_view rest = text.substr(eq + 1);
  FilterOp op = FilterOp::kEqual;
  if (!rest.empty() && rest.front() == '>') {
    op = FilterOp::kAtLeast;
    rest.remove_prefix(1);
  } else if (!rest.empty() && rest.front() == '<') {
    op = FilterOp::kAtMost;
    rest.remove_prefix(1);
  }
  out->name = std::string(name);
  out->op = op;
  out->value = std::string(Trim(rest));
  return "";
}

}  // namespace

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

ParsedFilter ParseFilter(std::string_view text) {
  ParsedFilter parsed;
  if (text.size() > kMaxFilterLength) {
    parsed.error = "filtro demasiado largo (" + std::to_string(text.size()) + " caracteres, m\xE1ximo " +
                   std::to_string(kMaxFilterLength) + ")";
    return parsed;
  }
  if (Trim(text).empty()) return parsed;
  size_t start = 0;
  while (true) {
    size_t end = 0;
    size_t at = FindAnd(text, start, &end);
    std::string_view piece = Trim(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (piece.empty()) {
      parsed.error = "condici\xF3n vac\xED" "a en el filtro \"" + std::string(text) + "\"";
      parsed.conditions.clear();
      return parsed;
    }
    FilterCondition condition;
    parsed.error = ParseCondition(piece, &condition);
    if (!parsed.ok()) {
      parsed.conditions.clear();
      return parsed;
    }
    parsed.conditions.push_back(std::move(condition));
    if (at == std::string_view::npos) break;
    start = end;
  }
  return parsed;
}

std::optional<std::string> LiteralFilter(const std::vector<FilterCondition>& conditions) {
  std::string text;
  for (const FilterCondition& c : conditions) {
    if (!text.empty()) text += " AND ";
    text += c.name;
    text += c.op == FilterOp::kAtLeast ? "=>" : c.op == FilterOp::kAtMost ? "=<" : "=";
    if (c.op != FilterOp::kEqual ||
        (!c.value.empty() && (c.value.front() == '>' || c.value.front() == '<'))) {
      text += ' ';
    }
    text += c.value;
  }
  // Read back: every condition must come out as it went in, or the text says something
  // else than the conditions.
  // A text too long for the grammar is left for the engine to refuse, as any overlong
  // value is.
  if (text.size() > kMaxFilterLength) return text;
  const ParsedFilter parsed = ParseFilter(text);
  if (!parsed.ok() || parsed.conditions.size() != conditions.size()) return std::nullopt;
  for (size_t i = 0; i < conditions.size(); ++i) {
    const FilterCondition& want = conditions[i];
    const FilterCondition& got = parsed.conditions[i];
    if (got.name != Trim(want.name) || got.op != want.op || got.value != Trim(want.value)) {
      return std::nullopt;
    }
  }
  return text;
}

}  // namespace qv
