// Fuzz target for the index engine's command parser: every input is one command text.
//
// Checked for every input:
//   - a command that parses hands back views that lie inside the text, and numbers that
//     are not negative (the grammar has no signs);
//   - a walk step that ParseStepCommand takes parses the same way with ParseIndexCommand;
//   - the key list of "I" and "D" and the remainder of "R" are cut into views inside
//     them: SplitKeyList gives exactly the count asked for (at the given widths when it
//     took them), SplitReplacement gives two keys around one separator.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engines/indexengine/command_parser.h"
#include "fuzz_support.h"

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void CheckKeyList(std::string_view list) {
  // Cut at every "\": the count that cut gives, and the widths of its keys.
  std::vector<std::string_view> keys;
  std::vector<int> widths;
  size_t separators = 0;
  for (char c : list) separators += c == '\\';
  const int natural = static_cast<int>(separators);
  for (int count : {natural, 1, 2, natural + 1}) {
    if (qv::SplitKeyList(list, count, nullptr, &keys)) {
      FUZZ_CHECK(static_cast<int>(keys.size()) == count);
      for (std::string_view k : keys) FUZZ_CHECK(Inside(k, list));
    } else {
      FUZZ_CHECK(keys.empty());
    }
  }
  if (natural > 0 && qv::SplitKeyList(list, natural, nullptr, &keys)) {
    widths.clear();
    for (std::string_view k : keys) widths.push_back(static_cast<int>(k.size()));
    std::vector<std::string_view> cut;
    FUZZ_CHECK(qv::SplitKeyList(list, natural, &widths, &cut));
    FUZZ_CHECK(cut == keys);
  }
  // Widths that do not add up to the list must not make the cut read past it.
  if (!list.empty()) {
    widths.assign(2, static_cast<int>(list.size()));
    if (qv::SplitKeyList(list, 2, &widths, &keys)) {
      FUZZ_CHECK(keys.size() == 2);
      for (std::string_view k : keys) FUZZ_CHECK(Inside(k, list));
    }
  }
}

void CheckReplacement(std::string_view rest, int width) {
  std::string_view old_key;
  std::string_view new_key;
  for (int w : {-1, width, static_cast<int>(rest.size() / 2)}) {
    if (!qv::SplitReplacement(rest, w, &old_key, &new_key)) continue;
    FUZZ_CHECK(Inside(old_key, rest) && Inside(new_key, rest));
    FUZZ_CHECK(old_key.size() + 1 + new_key.size() == rest.size());
    FUZZ_CHECK(rest[old_key.size()] == '\\');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  qv::IndexCommandParts parts;
  const bool parsed = qv::ParseIndexCommand(text, &parts);
  if (parsed) {
    FUZZ_CHECK(Inside(parts.path, text) && Inside(parts.key, text));
    FUZZ_CHECK(parts.handle >= 0 && parts.index >= 0 && parts.record >= 0);
    FUZZ_CHECK(parts.key_length >= 0 && parts.index_count >= 0);
    switch (parts.op) {
      case qv::IndexOp::kInsert:
      case qv::IndexOp::kDelete:
        CheckKeyList(parts.key);
        break;
      case qv::IndexOp::kReplace:
        CheckReplacement(parts.key, parts.index);
        break;
      default:
        break;
    }
  }

  bool forward = false;
  int32_t handle = -1;
  if (qv::ParseStepCommand(text, &forward, &handle)) {
    FUZZ_CHECK(parsed);
    FUZZ_CHECK(parts.op == (forward ? qv::IndexOp::kNext : qv::IndexOp::kPrevious));
    FUZZ_CHECK(parts.handle == handle);
  }
  return 0;
}
