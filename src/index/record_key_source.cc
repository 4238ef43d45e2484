/*
 * Reads a data file from start to end and hands the index engine the keys of its live records, so
 * that an index can be built from them. Both entry points split the index path into folder, base
 * name and number, then load the dictionary for the base name. DescribeKeys works out key widths
 * from the layout alone, while ForEachRecord decodes records in chunks into a table of its own and
 * cuts keys with KeyOf. The widths have to agree with what KeyOf yields, so a change to how
 * segments are cut must be made in both places.
 */
#include "index/record_key_source.h"

#include <algorithm>
#include <cerrno>

#include "index/dictionary.h"
#include "index/keys.h"
#include "index/records.h"
#include "index/schema.h"
#include "platform/file_names.h"
#include "platform/platform.h"

namespace qv {

namespace {

// Bytes read at a time: 65536, which for records of 100 bytes is 655 whole records.
constexpr size_t kChunkBytes = 1 << 16;

// A number handed out whose record was never written reads as zero bytes only.
bool NeverWritten(std::string_view image) {
  return image.find_first_not_of('\0') == std::string_view::npos;
}

// Folds the ASCII letters a to z alone, by subtracting 32, so the result does not depend on the
// locale.
bool EndsWithNoCase(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  for (size_t k = 0; k < tail.size(); ++k) {
    char a = text[text.size() - tail.size() + k];
    char b = tail[k];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
    if (a != b) return false;
  }
  return true;
}

// Turns a dictionary problem into a status: ENOENT when it is missing, EINVAL for anything else.
// The shared pointer keeps the layout alive while the caller refers to it.
Result<std::shared_ptr<const ParsedDictionary>> DictionaryFor(const Books& books,
                                                              const IndexPathParts& parts) {
  auto parsed = LoadDictionary(books, parts.base);
  if (parsed->problem != DictionaryProblem::kNone) {
    return Status::Error(parsed->problem == DictionaryProblem::kMissing ? ENOENT : EINVAL,
                         "dictionary " + DictionaryPath(parts.base) + " " +
                             (parsed->reason.empty() ? "unusable" : parsed->reason));
  }
  return parsed;
}

// Width of index x's key when every segment cuts from a text field; -1 otherwise.
int FixedKeyWidth(const FileTable& t, int x) {
  int width = 0;
  for (int s = 1; s <= t.KeySegments[x] && s <= kMaxSegments; ++s) {
    int field = t.SegmentField[x][s];
    if (field < 1 || field > t.FieldCount) continue;  // cuts from the never-filled field 0
    if (IsNumericType(t.FieldType[field])) return -1;
    // Mirrors the cut KeyOf makes on a text that fills its field: with width 10, start 8 and
    // length 5, 3 characters remain, so the segment adds 3. A start past the end adds 0.
    int available = t.FieldWidth[field] - (std::max<int>(1, t.SegmentStart[x][s]) - 1);
    width += std::clamp<int>(t.SegmentLength[x][s], 0, std::max(0, available));
  }
  return width;
}

}  // namespace

Result<IndexPathParts> SplitIndexPath(const std::string& index_path) {
  size_t slash = index_path.rfind('/');
  IndexPathParts parts;
  parts.dir = slash == std::string::npos ? "" : index_path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? index_path : index_path.substr(slash + 1);
  // At least 7 characters: four of extension, two of number and one of base name. "data/CLI05.qvc"
  // gives "data/", "CLI" and "05".
  if (!EndsWithNoCase(name, ".QVC") || name.size() < 4 + 3) {
    return Status::Error(EINVAL, "not an index file name: " + index_path);
  }
  std::string stem = name.substr(0, name.size() - 4);
  parts.base = stem.substr(0, stem.size() - 2);
  parts.number = stem.substr(stem.size() - 2);
  return parts;
}

Result<RecordKeySource::FileKeys> DataFileKeySource::DescribeKeys(const std::string& index_path) {
  auto parts = SplitIndexPath(index_path);
  if (!parts.ok()) return parts.status();
  auto dict = DictionaryFor(books_, *parts);
  if (!dict.ok()) return dict.status();
  const FileTable& t = (*dict)->layout;
  FileKeys keys;
  for (int x = 1; x <= t.IndexCount && x <= kMaxIndexes; ++x) {
    int width = FixedKeyWidth(t, x);
    // One index of varying width empties the list for the whole file, including widths already
    // found for earlier indexes.
    if (width < 0) return FileKeys{};
    keys.key_widths.push_back(width);
  }
  return keys;
}

Result<int32_t> DataFileKeySource::ForEachRecord(const std::string& index_path,
                                                  const Visitor& visit) {
  auto parts = SplitIndexPath(index_path);
  if (!parts.ok()) return parts.status();
  auto dict = DictionaryFor(books_, *parts);
  if (!dict.ok()) return dict.status();

  std::string data_path = parts->dir + parts->base + parts->number + ".QVd";
  data_path = ResolveCase(data_path);
  // An absent data file is not an error: it holds no records and no numbers.
  if (!Platform().files->Exists(data_path)) return 0;
  auto file = Platform().files->Open(data_path, OpenMode::kReadOnly);
  if (!file.ok()) return file.status();
  auto size = (*file)->Size();
  if (!size.ok()) return size.status();

  // DecodeFields writes into the table it is given, so the layout is applied to a local one and
  // the shared dictionary stays unchanged.
  FileTable table;
  ApplyLayout((*dict)->layout, table);
  const auto record_length = static_cast<uint64_t>(table.RecordLength);
  // Whole records only: 1050 bytes at length 100 give 10 records, and the 50 bytes left over make
  // `numbered` 11.
  const uint64_t records = *size / record_length;
  // A trailing partial record has its number all the same: numbers go on after it.
  const uint64_t numbered = records + (*size % record_length != 0 ? 1 : 0);
  if (numbered > static_cast<uint64_t>(INT32_MAX)) {
    return Status::Error(EFBIG, "too many records in " + data_path);
  }
  // A record longer than the chunk size is still read, one at a time.
  const uint64_t per_chunk = std::max<uint64_t>(1, kChunkBytes / record_length);
  std::string chunk;
  // Reused for every record, so a visitor must copy any key it wants to keep after it returns.
  std::vector<std::string> keys(static_cast<size_t>(table.IndexCount));
  for (uint64_t first = 0; first < records; first += per_chunk) {
    uint64_t count = std::min(per_chunk, records - first);
    chunk.resize(count * record_length);
    auto got = (*file)->ReadAt(first * record_length, chunk.data(), chunk.size());
    if (!got.ok()) return got.status();
    if (*got < chunk.size()) count = *got / record_length;  // the file shrank meanwhile
    for (uint64_t k = 0; k < count; ++k) {
      std::string_view image(chunk.data() + k * record_length, record_length);
      if (IsAnnulledImage(image) || NeverWritten(image)) continue;
      DecodeFields(table, image, table.FieldCount);
      for (int x = 1; x <= table.IndexCount; ++x) {
        keys[static_cast<size_t>(x - 1)] = KeyOf(table, x, table.FieldValue);
      }
      // Numbers start at 1 and count skipped records too: the first record of the second chunk,
      // with 655 per chunk, is 656.
      visit(static_cast<int32_t>(first + k + 1), keys);
    }
  }
  return static_cast<int32_t>(numbered);
}

}  // namespace qv
