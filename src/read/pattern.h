// Pattern matching of account codes, levels and titles.
//
// A pattern matches a text when the whole text matches the whole pattern, token by token:
//   ?          any one character
//   *          any run of characters, none included
//   #          any one digit "0".."9"
//   [list]     any one character of the list
//   [!list]    any one character not in the list
//   any other  that very character
// A list holds single characters and ranges written with a hyphen ("[0-4]", "[A-CX]").
// Inside a list "?", "*" and "#" stand for themselves; a hyphen first or last in the list
// (after the "!" counts as first) stands for itself. A range whose ends are reversed
// ("[9-0]") holds no character. Characters are compared by their codes (the server's
// Windows-1252 bytes, as unsigned numbers), so upper and lower case differ.
//
// Unusual lists, with documented results (never an error):
//   "[]"        matches no character at all: it is skipped ("a[]b" matches "ab").
//   "[!]"       any one character.
//   "["         without a closing "]": the pattern matches no text.
//   "]"         outside a list is an ordinary character.
// The empty pattern matches only the empty text.
//
// Matching runs in time proportional to len(text) * len(pattern) at worst and allocates
// nothing once a Pattern is built; build one Pattern for a walk and reuse it.
//
// Thread-safety: Pattern is immutable after construction; the functions are pure.
#pragma once

#include <bitset>
#include <string_view>
#include <vector>

namespace qv {

class Pattern {
 public:
  explicit Pattern(std::string_view pattern);

  bool Matches(std::string_view text) const;
  // Whether the pattern is well formed (every "[" has its "]"); a malformed pattern
  // matches nothing.
  bool valid() const { return valid_; }

 private:
  enum class Kind { kLiteral, kAny, kDigit, kSet, kStar };
  struct Token {
    Kind kind;
    unsigned char ch = 0;  // kLiteral
    int set = -1;          // kSet: index into sets_
  };

  bool OneMatches(const Token& t, unsigned char c) const;

  std::vector<Token> tokens_;
  std::vector<std::bitset<256>> sets_;
  bool valid_ = true;
};

// Whether text matches pattern (rules above).
bool MatchesPattern(std::string_view text, std::string_view pattern);

// Whether a code counts as a pattern: it holds "?" or "*".
bool IsPatternCode(std::string_view code);

}  // namespace qv
