/*
 * Command texts are taken apart in two stages. The first picks the operation and its numbers:
 * letter commands are read left to right through a cursor, while the path commands are cut from
 * the right. Key text leaves that stage uncut, because a key may itself hold "\" and only the
 * caller has the widths; the two Split functions cut it later. A false return can leave the output
 * partly filled, so callers must not use it then.
 */
#include "engines/indexengine/command_parser.h"

namespace qv {

namespace {

// A cursor over the command text.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool Literal(std::string_view lit) {
    // pos_ never passes the end of the text, so substr cannot throw; near the end it returns a
    // shorter piece, which compares unequal.
    if (text_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }

  // Blanks, then 1..10 digits, value <= INT32_MAX.
  bool Number(int32_t* value) {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    size_t start = pos_;
    int64_t v = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      v = v * 10 + (text_[pos_] - '0');
      // Testing after each digit keeps v within INT32_MAX before the next multiplication, so a
      // digit run of any length cannot overflow int64_t. 2147483648 fails on its last digit.
      if (v > INT32_MAX) return false;
      ++pos_;
    }
    if (pos_ == start) return false;
    *value = static_cast<int32_t>(v);
    return true;
  }

  // An optional "\" and then the end of the text.
  bool EndWithOptionalSlash() {
    if (pos_ < text_.size() && text_[pos_] == '\\') ++pos_;
    return pos_ == text_.size();
  }

  bool AtEnd() const { return pos_ == text_.size(); }
  std::string_view Rest() const { return text_.substr(pos_); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

bool ParseNumberText(std::string_view text, int32_t* value) {
  Reader r(text);
  // Blanks may lead but not trail: " 12" passes, "12 " fails.
  return r.Number(value) && r.AtEnd();
}

bool ParseOpen(std::string_view rest, IndexCommandParts* out) {
  size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  out->path = rest.substr(0, slash);
  return ParseNumberText(rest.substr(slash + 1), &out->handle);
}

// <path>/ len/ count/A/ f, read from the right so the path may hold "/".
bool ParseCreate(std::string_view rest, IndexCommandParts* out) {
  std::string_view fields[4];  // f, "A", count, len
  // For "/tmp/x/ 10/ 2/A/ 3" the fields become " 3", "A", " 2" and " 10", leaving "/tmp/x" as the
  // path.
  for (auto& field : fields) {
    size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos) return false;
    field = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  if (rest.empty() || fields[1] != "A") return false;
  out->path = rest;
  return ParseNumberText(fields[0], &out->handle) &&
         ParseNumberText(fields[2], &out->index_count) &&
         ParseNumberText(fields[3], &out->key_length);
}

}  // namespace

bool ParseIndexCommand(std::string_view text, IndexCommandParts* out) {
  *out = IndexCommandParts();
  if (text == "K") {
    out->op = IndexOp::kClose;
    return true;
  }
  // Makes text[1] and substr(2) below valid.
  if (text.size() < 2) return false;
  if (text.substr(0, 3) == "/O/") {
    out->op = IndexOp::kOpen;
    return ParseOpen(text.substr(3), out);
  }
  if (text.substr(0, 3) == "/C/") {
    out->op = IndexOp::kCreate;
    return ParseCreate(text.substr(3), out);
  }
  if (text[1] != '\\') return false;
  Reader r(text.substr(2));
  switch (text[0]) {
    case 'M':
      out->op = IndexOp::kCheckEmpty;
      return r.Number(&out->handle) && r.EndWithOptionalSlash();
    case 'N':
    case 'P':
      out->op = text[0] == 'N' ? IndexOp::kNext : IndexOp::kPrevious;
      return r.Number(&out->handle) && r.EndWithOptionalSlash();
    case 'F':
    case 'L':
      out->op = text[0] == 'F' ? IndexOp::kFirst : IndexOp::kLast;
      // Each call moves the cursor, so the order of the && operands is the order of the fields in
      // the text.
      return r.Number(&out->index) && r.Literal("\\") && r.Number(&out->handle) &&
             r.EndWithOptionalSlash();
    case 'S':
    case 'G':
      out->op = text[0] == 'S' ? IndexOp::kSearch : IndexOp::kSearchPrefix;
      if (!(r.Number(&out->index) && r.Literal("\\") && r.Number(&out->handle) &&
            r.Literal("\\"))) {
        return false;
      }
      out->key = r.Rest();
      return true;
    case 'A':
    case 'E':
      out->op = text[0] == 'A' ? IndexOp::kAfter : IndexOp::kBefore;
      if (!(r.Number(&out->index) && r.Literal("\\") && r.Number(&out->record) &&
            r.Literal("\\") && r.Number(&out->handle) && r.Literal("\\"))) {
        return false;
      }
      out->key = r.Rest();
      return true;
    case 'I':
      out->op = IndexOp::kInsert;
      if (!r.Number(&out->handle)) return false;
      out->key = r.Rest();
      // The leading "\" stays in the list because SplitKeyList expects it; other text after the
      // digits, as in "I\3x", is rejected.
      return out->key.empty() || out->key[0] == '\\';
    case 'D':
      out->op = IndexOp::kDelete;
      if (!(r.Number(&out->record) && r.Literal("\\Y\\") && r.Number(&out->handle))) {
        return false;
      }
      out->key = r.Rest();
      return out->key.empty() || out->key[0] == '\\';
    case 'R':
      out->op = IndexOp::kReplace;
      if (!(r.Number(&out->index) && r.Literal("\\") && r.Number(&out->record) &&
            r.Literal("\\") && r.Number(&out->handle) && r.Literal("\\"))) {
        return false;
      }
      out->key = r.Rest();
      return true;
    default:
      return false;
  }
}

bool SplitKeyList(std::string_view list, int count, const std::vector<int>* widths,
                  std::vector<std::string_view>* keys) {
  keys->clear();
  if (count <= 0) return list.empty();
  if (list.empty() || list[0] != '\\') return false;

  if (widths != nullptr && static_cast<int>(widths->size()) == count) {
    size_t pos = 0;
    bool fits = true;
    for (int w : *widths) {
      // Testing pos against the size first keeps the unsigned subtraction from wrapping round.
      if (w < 0 || pos >= list.size() || list[pos] != '\\' ||
          list.size() - pos - 1 < static_cast<size_t>(w)) {
        fits = false;
        break;
      }
      keys->push_back(list.substr(pos + 1, static_cast<size_t>(w)));
      pos += 1 + static_cast<size_t>(w);
    }
    // Widths 2 and 3 cut "\A\\BCD" into "A\" and "BCD", ending at 7, the list's size. Cutting at
    // each "\" would give three pieces.
    if (fits && pos == list.size()) return true;
    keys->clear();
  }

  if (count == 1) {
    keys->push_back(list.substr(1));
    return true;
  }
  size_t start = 1;
  while (true) {
    size_t slash = list.find('\\', start);
    // The last piece may be empty: "\AB\" yields "AB" and "".
    if (slash == std::string_view::npos) {
      keys->push_back(list.substr(start));
      break;
    }
    keys->push_back(list.substr(start, slash - start));
    start = slash + 1;
  }
  if (static_cast<int>(keys->size()) == count) return true;
  keys->clear();
  return false;
}

bool SplitReplacement(std::string_view rest, int width, std::string_view* old_key,
                      std::string_view* new_key) {
  // at must be the separator's index, which belongs to neither key.
  auto cut = [&](size_t at) {
    *old_key = rest.substr(0, at);
    *new_key = rest.substr(at + 1);
    return true;
  };
  if (width >= 0 && rest.size() == 2 * static_cast<size_t>(width) + 1 &&
      rest[static_cast<size_t>(width)] == '\\') {
    return cut(static_cast<size_t>(width));
  }
  // Helps when the width is unknown or does not fit: "A\B\C\D" has 7 characters, so it is cut at 3
  // into "A\B" and "C\D".
  if (rest.size() % 2 == 1 && rest[rest.size() / 2] == '\\') return cut(rest.size() / 2);
  size_t slash = rest.find('\\');
  // Keys of unequal length get here, such as "AB\C"; a second "\" would make the cut ambiguous.
  if (slash != std::string_view::npos && rest.find('\\', slash + 1) == std::string_view::npos) {
    return cut(slash);
  }
  return false;
}

}  // namespace qv
