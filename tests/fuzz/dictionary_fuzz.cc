// Fuzz target for dictionary parsing: every input is the whole content of a ".QVa" file.
//
// A dictionary the reader accepts is then used the way an opened file uses it: a record
// image (the input's first bytes, blank-filled to the record length) is decoded into
// field texts, encoded back, and the index keys are built from the decoded row.
//
// Checked for every input:
//   - an accepted layout is one the record layer can use safely: 1..99 fields, offsets
//     that are the running sum of the widths, FieldOffset[count+1] = RecordLength + 1,
//     a record length of 1..32766, blank field texts of each field's width, field codes,
//     index numbers, segment counts and segment fields in range;
//   - a refused dictionary says why and is missing or damaged;
//   - decoding then encoding a record gives a record of RecordLength bytes, equal to
//     the original in every integer and text field (those are stored exactly);
//   - a double field's text, read back and written again, is the same text (unless
//     it lies beyond the double range);
//   - no key is longer than the key length the index is created with.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "automation/number_text.h"
#include "fuzz_support.h"
#include "index/dictionary.h"
#include "state/field_tables.h"
#include "index/keys.h"
#include "index/records.h"

namespace {

using qv::FileTable;

bool IsSingle(int type) { return type == 2 || type == 6; }
bool IsDouble(int type) { return type == 3 || type == 7 || (type >= 80 && type <= 85); }

void CheckLayout(const FileTable& t) {
  FUZZ_CHECK(t.FieldCount >= 1 && t.FieldCount <= qv::kMaxFields);
  FUZZ_CHECK(t.RecordLength >= 1 && t.RecordLength <= 32766);
  FUZZ_CHECK(t.FieldOffset[1] == 0);
  for (int i = 1; i <= t.FieldCount; ++i) {
    FUZZ_CHECK(t.FieldWidth[i] >= 0);
    FUZZ_CHECK(t.FieldValue[i] == std::string(static_cast<size_t>(t.FieldWidth[i]), ' '));
    const int next = t.FieldOffset[i] + t.FieldWidth[i];
    FUZZ_CHECK(t.FieldOffset[i + 1] == (i == t.FieldCount ? next + 1 : next));
  }
  FUZZ_CHECK(t.FieldOffset[t.FieldCount + 1] == t.RecordLength + 1);
  for (int code = 0; code <= qv::kMaxFieldCode; ++code) {
    FUZZ_CHECK(t.FieldByCode[code] >= 0 && t.FieldByCode[code] <= t.FieldCount);
  }
  FUZZ_CHECK(t.IndexCount >= 0 && t.IndexCount <= qv::kMaxIndexes);
  for (int x = 1; x <= qv::kMaxIndexes; ++x) {
    FUZZ_CHECK(t.KeySegments[x] >= 0 && t.KeySegments[x] <= qv::kMaxSegments);
    for (int s = 1; s <= t.KeySegments[x]; ++s) {
      FUZZ_CHECK(t.SegmentField[x][s] >= 0 && t.SegmentField[x][s] <= t.FieldCount);
      FUZZ_CHECK(t.SegmentStart[x][s] >= 1 && t.SegmentLength[x][s] >= 0);
    }
  }
}

void CheckRecord(FileTable& t, std::string_view input) {
  std::string image = qv::EmptyRecordImage(t);
  FUZZ_CHECK(image.size() == static_cast<size_t>(t.RecordLength));
  image.replace(0, std::min(input.size(), image.size()), input.substr(0, image.size()));

  qv::DecodeFields(t, image, t.FieldCount);
  const std::string encoded = qv::EncodeRecord(t);
  FUZZ_CHECK(encoded.size() == image.size());
  for (int i = 1; i <= t.FieldCount; ++i) {
    const int type = t.FieldType[i];
    const auto at = static_cast<size_t>(t.FieldOffset[i]);
    const auto width = static_cast<size_t>(t.FieldWidth[i]);
    if (!IsSingle(type) && !IsDouble(type)) {
      FUZZ_CHECK(encoded.compare(at, width, image, at, width) == 0);
    }
    if (IsDouble(type) && t.FieldValue[i] != "NaN" && t.FieldValue[i] != "Inf" &&
        t.FieldValue[i] != "-Inf") {
      // 15 significant digits is what a double always carries through a decimal text;
      // only the largest doubles round to a text beyond the range, read as an infinity.
      const double back = qv::ParseNumberText(t.FieldValue[i]);
      if (std::isfinite(back)) {
        FUZZ_CHECK(qv::NumberText(back, qv::kDoubleDigits) == t.FieldValue[i]);
      }
    }
  }

  const qv::IndexSizes sizes = qv::IndexCreationSizes(t);
  size_t total = 0;
  for (int x = 1; x <= t.IndexCount; ++x) {
    const std::string key = qv::KeyOf(t, x, t.FieldValue);
    FUZZ_CHECK(key.size() <= static_cast<size_t>(sizes.length));
    total += 1 + key.size();
  }
  FUZZ_CHECK(qv::BuildKeys(t).size() == total);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::fuzz::UseScratchEnvironment();
  qv::fuzz::UseQuietPlatform();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::shared_ptr<const qv::ParsedDictionary> parsed = qv::ParseDictionary(bytes);
  FUZZ_CHECK(parsed != nullptr);
  FUZZ_CHECK(parsed->title.size() <= 23);
  FUZZ_CHECK(qv::ProperCase(parsed->title).size() == parsed->title.size());
  if (parsed->problem != qv::DictionaryProblem::kNone) {
    FUZZ_CHECK(!parsed->reason.empty());
    return 0;
  }
  CheckLayout(parsed->layout);
  FileTable table;
  qv::ApplyLayout(parsed->layout, table);
  CheckRecord(table, bytes);
  return 0;
}
