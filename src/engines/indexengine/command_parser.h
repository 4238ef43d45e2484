// Parsing of the index engine's command texts.
//
// ParseIndexCommand splits a command into its operation, numbers, path and key text
// without copying: the views in IndexCommandParts point into the text. It never splits
// a key: for "S", "G", "A" and "E" the key is everything after the last number's "\",
// whatever bytes it holds; for "I" and "D" the whole key list, and for "R" the
// "old\new" remainder, are handed on as they stand and cut by SplitKeyList and
// SplitReplacement, which know the key widths.
//
// Grammar (f handle, x index, r record: decimal digits, optionally preceded by blanks,
// at most 2147483647; a trailing "\" is accepted where marked [\]):
//   K
//   /O/<path>/f                          path: everything up to the last "/"
//   /C/<path>/ len/ count/A/ f
//   M\f[\]        F\x\f[\]   L\x\f[\]   N\f[\]   P\f[\]
//   S\x\f\<key>   G\x\f\<key>   A\x\r\f\<key>   E\x\r\f\<key>
//   I\f<list>     D\r\Y\f<list>             list: "" or "\" key1 "\" key2 ...
//   R\x\r\f\<old>\<new>
// Anything else does not parse.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string_view>
#include <vector>

namespace qv {

enum class IndexOp {
  kOpen, kCreate, kCheckEmpty, kClose,
  kSearch, kSearchPrefix, kFirst, kLast, kNext, kPrevious, kAfter, kBefore,
  kInsert, kDelete, kReplace,
};

struct IndexCommandParts {
  IndexOp op = IndexOp::kClose;
  int32_t handle = 0;          // f
  int32_t index = 0;           // x
  int32_t record = 0;          // r
  std::string_view path;       // "/O/", "/C/"
  int32_t key_length = 0;      // "/C/": longest key
  int32_t index_count = 0;     // "/C/": number of indexes
  std::string_view key;        // S, G, A, E: the key; I, D: the key list; R: "old\new"
};

// False when the text does not parse.
bool ParseIndexCommand(std::string_view text, IndexCommandParts* out);

// The commands of a walk, "N\f" and "P\f", recognised on their own (the engine tries
// this first, as walks are most of its work). A text it accepts parses the same with
// ParseIndexCommand; it may turn down a step that ParseIndexCommand takes (a number
// written with more than ten characters), which then goes the general way.
inline bool ParseStepCommand(std::string_view text, bool* forward, int32_t* handle) {
  if (text.size() < 3 || (text[0] != 'N' && text[0] != 'P') || text[1] != '\\') return false;
  size_t end = text.size();
  if (text[end - 1] == '\\') --end;
  size_t pos = 2;
  while (pos < end && text[pos] == ' ') ++pos;
  if (pos == end || end - pos > 10) return false;
  int64_t v = 0;
  for (; pos < end; ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > INT32_MAX) return false;
  *handle = static_cast<int32_t>(v);
  *forward = text[0] == 'N';
  return true;
}

// Cuts a key list ("" or "\" key1 "\" key2 ...) into exactly count keys. With widths
// (widths->size() == count) the keys are cut at those widths, provided every "\" sits
// where they say and the lengths add up; otherwise the list is cut at every "\", which
// must then give count keys (a single key is the whole rest, "\" and all). False when
// neither cut gives count keys.
bool SplitKeyList(std::string_view list, int count, const std::vector<int>* widths,
                  std::vector<std::string_view>* keys);

// Cuts "old\new" into its two keys, which have the same width: at `width` when the
// separator is there (width < 0: unknown), else around the middle "\", else at the only
// "\". False when none of these fits.
bool SplitReplacement(std::string_view rest, int width, std::string_view* old_key,
                      std::string_view* new_key);

}  // namespace qv
