/*
 * Compiles a pattern once into a list of tokens, then walks that list against texts. The
 * constructor fills the tokens, keeping a 256-bit set aside for each bracket list, and Matches
 * only reads them. MatchesPattern builds a throwaway Pattern for one test, while IsPatternCode
 * looks at the raw code and builds none.
 */
#include "read/pattern.h"

namespace qv {

Pattern::Pattern(std::string_view p) {
  size_t i = 0;
  while (i < p.size()) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '?') {
      tokens_.push_back({Kind::kAny});
      ++i;
    } else if (c == '*') {
      // A run of stars is one star.
      if (tokens_.empty() || tokens_.back().kind != Kind::kStar) tokens_.push_back({Kind::kStar});
      ++i;
    } else if (c == '#') {
      tokens_.push_back({Kind::kDigit});
      ++i;
    } else if (c == '[') {
      const size_t close = p.find(']', i + 1);
      if (close == std::string_view::npos) {
        // An empty token list alone would still match the empty text, so this flag is what makes
        // Matches refuse everything.
        valid_ = false;
        tokens_.clear();
        sets_.clear();
        return;
      }
      std::string_view list = p.substr(i + 1, close - i - 1);
      i = close + 1;
      if (list.empty()) continue;  // "[]" stands for no character
      bool negate = false;
      if (list.front() == '!') {
        negate = true;
        list.remove_prefix(1);
      }
      std::bitset<256> set;
      for (size_t k = 0; k < list.size(); ++k) {
        const auto lo = static_cast<unsigned char>(list[k]);
        // A hyphen needs a character after it to form a range: "A-C-E" gives A to C, then a plain
        // "-" and E.
        if (k + 2 < list.size() && list[k + 1] == '-') {
          const auto hi = static_cast<unsigned char>(list[k + 2]);
          // v is wider than a byte, so a range ending at 255 still terminates.
          for (unsigned v = lo; v <= hi; ++v) set.set(v);  // reversed ends: nothing
          k += 2;
        } else {
          set.set(lo);
        }
      }
      if (negate) set.flip();
      sets_.push_back(set);
      tokens_.push_back({Kind::kSet, 0, static_cast<int>(sets_.size() - 1)});
    } else {
      tokens_.push_back({Kind::kLiteral, c});
      ++i;
    }
  }
}

bool Pattern::OneMatches(const Token& t, unsigned char c) const {
  switch (t.kind) {
    case Kind::kLiteral:
      return c == t.ch;
    case Kind::kAny:
      return true;
    case Kind::kDigit:
      return c >= '0' && c <= '9';
    case Kind::kSet:
      return sets_[static_cast<size_t>(t.set)].test(c);
    case Kind::kStar:
      return false;
  }
  return false;
}

bool Pattern::Matches(std::string_view text) const {
  if (!valid_) return false;
  // Every token but the star takes exactly one character, so the classic backtracking
  // over the last star seen is exact: a later star only ever needs to be retried from
  // the most recent one.
  size_t ti = 0, pi = 0;
  size_t star_p = std::string_view::npos, star_t = 0;
  const size_t n = tokens_.size();
  while (ti < text.size()) {
    if (pi < n && tokens_[pi].kind == Kind::kStar) {
      star_p = pi++;
      star_t = ti;
    } else if (pi < n && OneMatches(tokens_[pi], static_cast<unsigned char>(text[ti]))) {
      ++pi;
      ++ti;
    } else if (star_p != std::string_view::npos) {
      // Gives the last star one more character and retries the tokens after it: "a*bc" on "abxbc"
      // fails at "x", restarts at text position 2, then at 3, where "bc" fits.
      pi = star_p + 1;
      ti = ++star_t;
    } else {
      return false;
    }
  }
  while (pi < n && tokens_[pi].kind == Kind::kStar) ++pi;
  return pi == n;
}

bool MatchesPattern(std::string_view text, std::string_view pattern) {
  return Pattern(pattern).Matches(text);
}

// "#" and "[" do not count here, although Pattern gives them a meaning: "43#" is a plain code.
bool IsPatternCode(std::string_view code) {
  return code.find_first_of("?*") != std::string_view::npos;
}

}  // namespace qv
