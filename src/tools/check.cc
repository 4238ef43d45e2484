/*
 * Opens a company for the command-line tools and verifies its data files against their indexes.
 * RunCheck takes the header name, opens the company, reports on the redo log, checks each
 * catalogue file and then the totals, and turns the count of problems into an exit status. For one
 * file, CheckDataFile holds a single snapshot of the index, reads the records, builds the keys
 * they should have and merges them with the stored ones. Paths and dictionaries come from the
 * process-wide company state, so OpenCompanyForTool must succeed before a file is checked.
 */
#include "tools/check.h"

#include "index/schema.h"
#include "tools/totals_check.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>

#include "company/company_paths.h"
#include "company/header_file.h"
#include "company/installation.h"
#include "engines/indexengine/env_registry.h"
#include "engines/indexengine/index_cursor.h"
#include "engines/indexengine/index_env.h"
#include "engines/indexengine/index_store.h"
#include "engines/versionchecker/version_checker.h"
#include "index/company_files.h"
#include "index/dictionary.h"
#include "index/keys.h"
#include "index/record_key_source.h"
#include "index/records.h"
#include "transaction/write_transaction.h"
#include "platform/codepage.h"
#include "platform/file_names.h"
#include "platform/os_path.h"
#include "platform/platform.h"
#include "state/process_state.h"
#include "state/startup.h"
#include "tools/commands.h"

namespace qv {

// An empty image does not count as unwritten; at least one byte must be there, and all of them
// zero.
bool IsUnwrittenRecord(std::string_view image) {
  return !image.empty() && image.find_first_not_of('\0') == std::string_view::npos;
}

namespace {

constexpr size_t kChunkBytes = 1 << 16;

// Both sides are upper-cased, so ".qvt" matches ".QVT".
bool EndsWithNoCase(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() &&
         UpperCaseCp1252(text.substr(text.size() - tail.size())) == UpperCaseCp1252(tail);
}

// Falls back to the path as given when the working directory cannot be read or has no form as a
// server path, so the result is not certain to be absolute.
std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::optional<std::string> dir = ServerPath(cwd);
  if (!dir) return path;
  std::string rel = path;
  while (rel.rfind("./", 0) == 0) rel.erase(0, 2);
  return WithTrailingSlash(*dir) + rel;
}

bool IsRegularFile(const std::string& path) {
  return Platform().files->Exists(path) && !Platform().files->IsDirectory(path);
}

// One (key, record) pair of an index, from the index file or from a record.
struct Entry {
  // Stored and built entries are sorted and merged by this same order, key first and record
  // second; the merge in CompareIndex depends on that.
  std::string key;
  uint32_t record;
  bool operator<(const Entry& o) const {
    int c = key.compare(o.key);  // bytes compared as unsigned char
    return c != 0 ? c < 0 : record < o.record;
  }
  bool operator==(const Entry& o) const { return record == o.record && key == o.key; }
};

// Reads the whole records of a data file in chunks, up to a fixed count.
class RecordReader {
 public:
  // The file is borrowed and must outlive the reader. The record count is fixed here, so repeated
  // passes never go beyond the size first seen, even when a server appends meanwhile.
  RecordReader(File* file, int32_t record_length, int64_t records)
      : file_(file), length_(static_cast<uint64_t>(record_length)), records_(records) {}

  // Calls visit(record number, record image) for records 1..records; stops early when
  // the file ends sooner. Returns a read failure.
  template <typename Visit>
  Status ForEach(Visit&& visit) {
    // A missing data file comes as a null pointer and simply has no records. A length of zero
    // would divide by zero below.
    if (file_ == nullptr || length_ == 0) return Status::Ok();
    // Records of 300 bytes go 218 to a chunk, 65,400 bytes; a record longer than the chunk size is
    // read alone.
    const uint64_t per_chunk = std::max<uint64_t>(1, kChunkBytes / length_);
    const auto total = static_cast<uint64_t>(records_);
    for (uint64_t first = 0; first < total; first += per_chunk) {
      uint64_t count = std::min(per_chunk, total - first);
      chunk_.resize(count * length_);
      auto got = file_->ReadAt(first * length_, chunk_.data(), chunk_.size());
      if (!got.ok()) return got.status();
      // After a short read only the records that arrived whole are visited.
      count = std::min<uint64_t>(count, *got / length_);
      for (uint64_t k = 0; k < count; ++k) {
        // Record numbers start at 1, so record r lies at byte (r - 1) * length. The view points
        // into chunk_, which the next read overwrites: a visitor must copy what it keeps.
        visit(static_cast<int64_t>(first + k + 1),
              std::string_view(chunk_.data() + k * length_, length_));
      }
      if (*got < chunk_.size()) break;  // the file shrank meanwhile
    }
    return Status::Ok();
  }

 private:
  File* file_;
  uint64_t length_;
  int64_t records_;
  std::string chunk_;
};

// What a whole record of the data file is.
enum RecordState : uint8_t { kLive, kAnnulledRecord, kUnwritten };

std::string LmdbText(int rc) { return StoreResultText(rc); }

// The index file of one check: the store, its metadata, and whether it can be walked.
struct IndexSide {
  // Shared ownership keeps the store open for as long as the check uses it.
  std::shared_ptr<IndexStore> store;
  IndexStore::Meta meta;
  // Set only when the metadata was read and agrees with the dictionary. While it is false, the
  // data file is still checked but no keys are compared.
  bool walkable = false;
};

// The numbers of the text fields of a record image that hold a NUL byte, as "5, 7";
// empty when none does.
std::string TextFieldsWithNul(const FileTable& t, std::string_view image) {
  std::string fields;
  // Fields are numbered from 1, and the layout arrays are indexed by that number.
  for (int i = 1; i <= t.FieldCount; ++i) {
    const auto k = static_cast<size_t>(i);
    // Numeric fields are left out; only a text field is reported for a zero byte.
    if (IsNumericType(t.FieldType[k])) continue;
    const auto offset = static_cast<size_t>(t.FieldOffset[k]);
    const auto width = static_cast<size_t>(t.FieldWidth[k]);
    // substr throws when it starts past the end of the image; a field that merely runs over the
    // end is cut short instead.
    if (offset >= image.size()) continue;
    if (image.substr(offset, width).find('\0') == std::string_view::npos) continue;
    if (!fields.empty()) fields += ", ";
    fields += std::to_string(i);
  }
  return fields;
}

// Opens the index file for reading; adds a problem when it cannot be used.
IndexSide OpenIndexSide(FileCheck& c, const FileTable& layout) {
  IndexSide side;
  // Index 0 and record 0 mark a problem of the file as a whole, not of one index or record.
  auto problem = [&](IndexProblem::Kind kind, std::string detail) {
    c.problems.push_back({kind, 0, 0, "", std::move(detail)});
  };
  auto opened = EnvRegistry::Global().Open(c.index_path);
  if (!opened.ok()) {
    // The error number separates an index that was read and found unfit, which is kIndexUnusable,
    // from a file that could not be opened for another reason, which is kFileUnreadable.
    int err = opened.status().error_number();
    if (IsEarlierLayout(err)) {
      problem(IndexProblem::Kind::kIndexUnusable,
              "of the earlier layout (an environment of its own): rebuilt into " +
                  IndexEnvPathFor(c.index_path) + " at its next opening, or by reindex");
    } else if (IsForeignFile(err)) {
      problem(IndexProblem::Kind::kIndexUnusable, "not an index file");
    } else if (IsCorruption(err)) {
      problem(IndexProblem::Kind::kIndexUnusable, "damaged");
    } else {
      problem(IndexProblem::Kind::kFileUnreadable, opened.status().ToString());
    }
    return side;
  }
  side.store = opened.value();
  if (side.store->damaged()) {
    problem(IndexProblem::Kind::kIndexUnusable, "damaged");
    return side;
  }
  int rc = side.store->LoadMeta(&side.meta);
  // Missing metadata is told apart from damage: the store opened, but it was never completed as an
  // index file.
  if (IsNotFound(rc)) {
    problem(IndexProblem::Kind::kIndexUnusable, "not a finished index file");
    return side;
  }
  if (rc != 0) {
    if (IsCorruption(rc)) {
      problem(IndexProblem::Kind::kIndexUnusable, "damaged");
    } else {
      problem(IndexProblem::Kind::kFileUnreadable, c.index_path + ": " + LmdbText(rc));
    }
    return side;
  }
  // Taken before the remaining tests, so that the summary line can show the number even when the
  // index turns out not to be walkable.
  c.next_record = side.meta.next_record;
  // With another number of indexes, index x in the file need not be index x of the dictionary, so
  // comparing keys would prove nothing.
  if (side.meta.count != static_cast<uint32_t>(layout.IndexCount)) {
    problem(IndexProblem::Kind::kIndexUnusable,
            "holds " + std::to_string(side.meta.count) + " indexes; the dictionary defines " +
                std::to_string(layout.IndexCount));
    return side;
  }
  DataFileKeySource source(Process().Company);
  // Widths are compared only when both sides know them; if the description fails or is empty, the
  // index is accepted without this test.
  auto described = source.DescribeKeys(c.index_path);
  if (described.ok() && !described->key_widths.empty() && side.meta.widths_known &&
      described->key_widths != side.meta.widths) {
    problem(IndexProblem::Kind::kIndexUnusable, "built for keys of other widths");
    return side;
  }
  side.walkable = true;
  return side;
}

// Every entry of index x in the store's current view.
int CollectIndex(IndexStore& store, int x, std::vector<Entry>* out) {
  // Reads the whole index into memory, in cursor order; CompareIndex sorts it again by its own
  // order.
  out->clear();
  IndexCursor cursor;
  int rc = cursor.Open(store, x);
  if (rc != 0) return rc;
  Entry e;
  for (rc = cursor.First(); rc == 0; rc = cursor.Next()) {
    rc = cursor.Current(&e.key, &e.record);
    if (rc != 0) break;
    out->push_back(e);
  }
  // Running off the end of the index is the normal way out of the loop and becomes 0; other codes
  // go back to the caller.
  return IsNotFound(rc) ? 0 : rc;
}

// Compares index x's entries with the keys of the records; adds the differences.
void CompareIndex(FileCheck& c, int x, std::vector<Entry>& stored, std::vector<Entry>& built,
                  const std::vector<uint8_t>& state) {
  // Walks two sorted lists side by side. With stored (A,1), (B,2) and built (A,1), (B,3), the
  // first pair matches, (B,2) is smaller and is reported as stored only, then (B,3) as built only.
  std::sort(stored.begin(), stored.end());
  std::sort(built.begin(), built.end());
  size_t i = 0, j = 0;
  auto only_built = [&](const Entry& e) {
    c.problems.push_back({IndexProblem::Kind::kRecordWithoutKey, x, e.record, e.key, ""});
  };
  auto only_stored = [&](const Entry& e) {
    IndexProblem p{IndexProblem::Kind::kKeyMismatch, x, e.record, e.key, ""};
    // The range is tested first because state has a slot only for records 0 to c.records. An entry
    // in range whose record is live keeps kKeyMismatch: the record exists, but its key is another
    // one.
    if (e.record < 1 || static_cast<int64_t>(e.record) > c.records) {
      p.kind = IndexProblem::Kind::kKeyPastEnd;
      p.detail = std::to_string(c.records);
    } else if (state[e.record] == kAnnulledRecord) {
      p.kind = IndexProblem::Kind::kKeyToAnnulled;
    } else if (state[e.record] == kUnwritten) {
      p.kind = IndexProblem::Kind::kKeyToUnwritten;
    }
    c.problems.push_back(std::move(p));
  };
  while (i < stored.size() || j < built.size()) {
    if (j == built.size() || (i < stored.size() && stored[i] < built[j])) {
      only_stored(stored[i++]);
    } else if (i == stored.size() || built[j] < stored[i]) {
      only_built(built[j++]);
    } else {
      // Neither entry is smaller, so they are equal and both lists advance. A pair stored twice
      // but built once leaves its second copy to be reported.
      ++i;
      ++j;
    }
  }
}

// Ties references to all the fields compared, so two problems are the same only if their details
// agree too. The tuple must not outlive p.
auto ProblemTie(const IndexProblem& p) {
  return std::tie(p.kind, p.index, p.record, p.key, p.detail);
}

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// --- Company opening ----------------------------------------------------------------------

Result<std::string> FindCompanyHeader(const std::string& name) {
  if (name.empty()) return Status::Error(EINVAL, "no company header named");
  // The extension is added only when it is absent in any letter case.
  const std::string file = EndsWithNoCase(name, ".QVT") ? name : name + ".QVT";
  std::string path = ResolveCase(AbsolutePath(file));
  if (IsRegularFile(path)) return path;
  // Only a bare name is looked for in the data directories, the user's setting before the
  // machine's. A name with a slash is a path and is tried just once, above.
  if (file.find('/') == std::string::npos) {
    for (Hive hive : {Hive::kCurrentUser, Hive::kLocalMachine}) {
      std::string dir = WithTrailingSlash(ReadSettingIn(hive, "DATOS_DIR"));
      if (dir.empty()) continue;
      path = ResolveCase(dir + file);
      if (IsRegularFile(path)) return path;
    }
  }
  return Status::Error(ENOENT, "no company header " + name);
}

Status OpenCompanyForTool(const std::string& header_path) {
  Session& st = Process();
  // Cleared first and set again at the very end, so a failed opening does not leave the number of
  // a company opened before.
  st.Company.CompanyNumber.clear();
  std::string path = ResolveCase(AbsolutePath(header_path));
  st.Company.CompanyHeaderPath = path;
  if (Platform().files->FileSize(path) <= 0) {
    return Status::Error(ENOENT, "the company header " + path + " is missing or empty");
  }
  std::string answer = VersionChecker().Check(path);
  // An answer other than kPass is itself the text of the error.
  if (answer != VersionChecker::kPass) {
    return Status::Error(EINVAL, path + ": " + answer);
  }
  auto file = Platform().files->Open(path, OpenMode::kReadOnly);
  if (!file.ok()) return file.status();
  // Filled with zero bytes, so a file too short to hold a number leaves characters that fail the
  // digit test below.
  std::string header(kHeaderRecordLength, '\0');
  auto got = (*file)->ReadAt(0, header.data(), header.size());
  if (!got.ok()) return got.status();
  // The company number is the first two characters of the header; "01" is accepted, "00" is not.
  std::string number = header.substr(0, 2);
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  if (!digit(number[0]) || !digit(number[1]) || number == "00") {
    return Status::Error(EINVAL, path + ": the company number is not valid");
  }

  std::string install = WithTrailingSlash(ReadSettingIn(Hive::kCurrentUser, "DIRECTORY"));
  // Remembers that the user's settings name no installation, so that the machine's are used; this
  // is noted before the fallback fills install.
  st.UseMachineSettings = install.empty();
  if (install.empty()) install = WithTrailingSlash(ReadSettingIn(Hive::kLocalMachine, "DIRECTORY"));
  if (install.empty()) {
    return Status::Error(ENOENT,
                         "no installation is configured (setting DIRECTORY); run qvole57 init");
  }
  if (!Platform().files->IsDirectory(install)) {
    return Status::Error(ENOTDIR, "the installation directory " + install + " is missing");
  }

  std::string data_dir, base;
  SplitPath(path, data_dir, base);
  // The session gets its directories and header only now, after the tests above have passed.
  st.CurrentDirectory = install;
  st.Company.CompanyHeader = header;
  st.Company.DataDirectory = data_dir;
  st.Company.LockingEnabled = true;
  st.Company.CompanyNumber = number;
  return Status::Ok();
}

// --- Checking -----------------------------------------------------------------------------

FileCheck CheckDataFile(int number, std::string_view base) {
  FileCheck c;
  c.number = number;
  // The name shown in reports: base "IVA01" with company "07" gives "IVA0107".
  c.name = std::string(base) + Process().Company.CompanyNumber;
  c.data_path = CompanyFilePath(Process().Company, base, ".QVd");
  c.index_path = CompanyFilePath(Process().Company, base, ".QVC");
  const bool data_exists = IsRegularFile(c.data_path);
  const bool index_exists = Platform().files->Exists(c.index_path);
  c.used = data_exists || index_exists;
  // With neither file there is nothing to compare; the result has no problems and ReportLines
  // calls it not used yet.
  if (!c.used) return c;

  auto dict = LoadDictionary(Process().Company, std::string(base));
  if (dict->problem != DictionaryProblem::kNone) {
    // Without the dictionary the record length is unknown, so the data file cannot even be divided
    // into records and the check ends here.
    c.problems.push_back({IndexProblem::Kind::kFileUnreadable, 0, 0, "",
                          "dictionary " + DictionaryPath(std::string(base)) +
                              (dict->problem == DictionaryProblem::kMissing
                                   ? " is missing"
                                   : " is damaged: " + dict->reason)});
    return c;
  }
  // A table of this check's own: its field values are overwritten for each record decoded below.
  FileTable table;
  ApplyLayout(dict->layout, table);
  c.index_count = table.IndexCount;
  c.record_length = table.RecordLength;

  // The index first: keys committed before this snapshot have their records written by
  // the time the data file is read below (insertion stores keys, then the record).
  IndexSide side;
  if (index_exists) side = OpenIndexSide(c, table);
  bool viewing = false;
  if (side.walkable) {
    int rc = 0;
    // Every index's database is opened before the snapshot is taken (opening one drops
    // the view), so that all of them are read in one snapshot.
    for (int x = 1; x <= table.IndexCount && rc == 0; ++x) {
      IndexDbiHandle dbi;
      rc = side.store->IndexDbi(x, &dbi);
    }
    // Read again although OpenIndexSide has loaded it, because the next record number must belong
    // to the same snapshot as the keys.
    if (rc == 0) rc = side.store->LoadMeta(&side.meta);  // one snapshot for all indexes
    if (rc == 0) rc = side.store->HoldView();
    viewing = rc == 0;
    if (rc != 0) {
      c.problems.push_back({IsCorruption(rc) || IsNotFound(rc)
                                ? IndexProblem::Kind::kIndexUnusable
                                : IndexProblem::Kind::kFileUnreadable,
                            0, 0, "", IsCorruption(rc) || IsNotFound(rc) ? "damaged"
                                                                          : LmdbText(rc)});
      // Only the comparison of keys is given up; the data file is still read and checked.
      side.walkable = false;
    }
    c.next_record = side.meta.next_record;
  }
  // Releases the snapshot however this function ends.
  std::unique_ptr<IndexStore, void (*)(IndexStore*)> release(
      viewing ? side.store.get() : nullptr, [](IndexStore* s) { s->ReleaseView(); });

  // Without a data file, data stays null and size 0, so the passes below visit nothing.
  std::unique_ptr<File> data;
  uint64_t size = 0;
  if (data_exists) {
    auto opened = Platform().files->Open(c.data_path, OpenMode::kReadOnly);
    Result<uint64_t> got_size = opened.ok() ? (*opened)->Size() : Result<uint64_t>(opened.status());
    if (!got_size.ok()) {
      c.problems.push_back({IndexProblem::Kind::kFileUnreadable, 0, 0, "",
                            got_size.status().ToString()});
      return c;
    }
    data = std::move(*opened);
    size = *got_size;
  }
  const auto length = static_cast<uint64_t>(table.RecordLength);
  // Keeps record numbers within a signed 32-bit range, at most 2,147,483,647, so the casts below
  // lose nothing.
  if (size / length > static_cast<uint64_t>(INT32_MAX)) {
    c.problems.push_back({IndexProblem::Kind::kFileUnreadable, 0, 0, "",
                          c.data_path + " holds more records than record numbers can name"});
    return c;
  }
  // A file of 1,050 bytes with records of 100 holds 10 whole records and 50 bytes of an eleventh.
  c.records = static_cast<int64_t>(size / length);
  const uint64_t partial = size % length;
  if (partial != 0) {
    c.problems.push_back({IndexProblem::Kind::kPartialRecord, 0, c.records + 1, "",
                          std::to_string(partial)});
  }
  // An empty data file without an index is accepted, since no record lacks a key.
  if (!index_exists && size > 0) {
    c.problems.push_back({IndexProblem::Kind::kNoIndexFile, 0, 0, "", ""});
  }
  // A next number above 1 means that records were handed out; the last of them, next - 1, is what
  // the problem names.
  if (!data_exists && side.walkable && side.meta.next_record > 1) {
    c.problems.push_back({IndexProblem::Kind::kDataFileMissing, 0,
                          static_cast<int64_t>(side.meta.next_record) - 1, "", ""});
  }
  // A partial record takes up a number too. With 10 whole records and a partial one, slots is 11
  // and the next number should be 12: 11 would give record 11 out again, while 15 means that 12 to
  // 14 were handed out but are not in the file.
  const int64_t slots = c.records + (partial != 0 ? 1 : 0);
  if (side.walkable && static_cast<int64_t>(side.meta.next_record) <= slots) {
    c.problems.push_back({IndexProblem::Kind::kAllocationBehind, 0,
                          static_cast<int64_t>(side.meta.next_record), "",
                          std::to_string(slots)});
  }
  if (side.walkable && static_cast<int64_t>(side.meta.next_record) - 1 > slots) {
    c.problems.push_back({IndexProblem::Kind::kUnwrittenRecords, 0, slots + 1, "",
                          std::to_string(side.meta.next_record - 1)});
  }

  RecordReader reader(data.get(), table.RecordLength, c.records);
  // Indexed by record number, so element 0 is unused.
  std::vector<uint8_t> state(static_cast<size_t>(c.records) + 1, kLive);
  // First pass, which classifies each record once for all indexes. Unwritten records are
  // recognised before the test of text fields, because an image of zeros would otherwise be
  // reported for its text fields as well.
  Status read = reader.ForEach([&](int64_t r, std::string_view image) {
    if (IsAnnulledImage(image)) {
      state[static_cast<size_t>(r)] = kAnnulledRecord;
      ++c.annulled;
    } else if (IsUnwrittenRecord(image)) {
      state[static_cast<size_t>(r)] = kUnwritten;
      c.problems.push_back({IndexProblem::Kind::kUnwrittenRecord, 0, r, "", ""});
    } else if (std::string fields = TextFieldsWithNul(table, image); !fields.empty()) {
      c.problems.push_back({IndexProblem::Kind::kNulInText, 0, r, "", fields});
    }
  });
  if (!read.ok()) {
    c.problems.push_back({IndexProblem::Kind::kFileUnreadable, 0, 0, "", read.ToString()});
    return c;
  }
  // The problems of the data file are complete at this point; what follows needs the stored keys.
  if (!side.walkable) return c;

  std::vector<Entry> stored, built;
  // Each index takes another pass over the data file, so that the pairs of only one index are in
  // memory at a time.
  for (int x = 1; x <= table.IndexCount; ++x) {
    int rc = CollectIndex(*side.store, x, &stored);
    if (rc != 0) {
      c.problems.push_back({IsCorruption(rc) ? IndexProblem::Kind::kIndexUnusable
                                             : IndexProblem::Kind::kFileUnreadable,
                            x, 0, "", IsCorruption(rc) ? "damaged" : LmdbText(rc)});
      // A failure in one index does not keep the others from being compared.
      continue;
    }
    built.clear();
    read = reader.ForEach([&](int64_t r, std::string_view image) {
      // The image is tested again because the file may have changed since the first pass: a record
      // annulled or blanked meanwhile must not yield a key.
      if (state[static_cast<size_t>(r)] != kLive || IsAnnulledImage(image) ||
          IsUnwrittenRecord(image)) {
        return;
      }
      // KeyOf takes its values from table.FieldValue, which this call fills, so decoding comes
      // first.
      DecodeFields(table, image, table.FieldCount);
      built.push_back({KeyOf(table, x, table.FieldValue), static_cast<uint32_t>(r)});
    });
    if (!read.ok()) {
      c.problems.push_back({IndexProblem::Kind::kFileUnreadable, 0, 0, "", read.ToString()});
      return c;
    }
    CompareIndex(c, x, stored, built, state);
  }
  return c;
}

FileCheck KeepProblemsSeenTwice(FileCheck first, FileCheck second) {
  auto less = [](const IndexProblem& a, const IndexProblem& b) {
    return ProblemTie(a) < ProblemTie(b);
  };
  // Sorted by the same order that binary_search uses below; another order would make it miss
  // problems.
  std::sort(first.problems.begin(), first.problems.end(), less);
  std::vector<IndexProblem> kept;
  for (IndexProblem& p : second.problems) {
    if (std::binary_search(first.problems.begin(), first.problems.end(), p, less)) {
      kept.push_back(std::move(p));
    }
  }
  // The result keeps the counts of the second look, the more recent one, with only the problems
  // common to both. One whose detail changed between the looks, such as a different partial
  // length, is dropped.
  second.problems = std::move(kept);
  return second;
}

FileCheck CheckDataFileSettled(int number, std::string_view base, int settle_ms) {
  FileCheck first = CheckDataFile(number, base);
  // A file without problems costs one look and no wait.
  if (first.clean()) return first;
  // A server may have been between two steps of one change: look again, and keep only
  // what was wrong both times.
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  return KeepProblemsSeenTwice(std::move(first), CheckDataFile(number, base));
}

std::vector<FileCheck> CheckCompanyFiles(int settle_ms) {
  std::vector<FileCheck> checks;
  // Files are checked one after another, so each one with problems adds its own wait of settle_ms.
  for (const CatalogueFile& f : kCatalogue) {
    checks.push_back(CheckDataFileSettled(f.number, f.base, settle_ms));
  }
  return checks;
}

std::string QuoteKey(std::string_view key) {
  std::string out = "\"";
  for (char ch : key) {
    auto c = static_cast<unsigned char>(ch);
    // The quote and the backslash are escaped so that the closing quote and the \x forms cannot be
    // mistaken for bytes of the key.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += ch;
    } else if (c < 32 || c == 127 || c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 ||
               c == 0x9D) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += Cp1252ToUtf8(std::string_view(&ch, 1));
    }
  }
  return out + "\"";
}

// One line per problem, in the order found, and a summary last. What p.detail holds depends on the
// kind: a record number, a byte count, a list of fields or a ready text.
std::vector<std::string> ReportLines(const FileCheck& c) {
  std::vector<std::string> lines;
  for (const IndexProblem& p : c.problems) {
    std::string at = c.name + " index " + std::to_string(p.index) + ": ";
    std::string r = std::to_string(p.record);
    switch (p.kind) {
      case IndexProblem::Kind::kRecordWithoutKey:
        lines.push_back(at + "record " + r + " has no key " + QuoteKey(p.key));
        break;
      case IndexProblem::Kind::kKeyPastEnd:
        lines.push_back(at + "key " + QuoteKey(p.key) + " points at record " + r +
                        ", past the last record (" + p.detail + ")");
        break;
      case IndexProblem::Kind::kKeyToAnnulled:
        lines.push_back(at + "key " + QuoteKey(p.key) + " points at annulled record " + r);
        break;
      case IndexProblem::Kind::kKeyToUnwritten:
        lines.push_back(at + "key " + QuoteKey(p.key) + " points at record " + r +
                        ", which was never written");
        break;
      case IndexProblem::Kind::kKeyMismatch:
        lines.push_back(at + "key " + QuoteKey(p.key) + " does not match record " + r);
        break;
      case IndexProblem::Kind::kAllocationBehind:
        lines.push_back(c.name + ": next record number " + r +
                        " is not after the last record (" + p.detail + ")");
        break;
      case IndexProblem::Kind::kUnwrittenRecord:
        lines.push_back(c.name + ": record " + r + " was never written (all its bytes are zero)");
        break;
      case IndexProblem::Kind::kUnwrittenRecords:
        // Here detail is the last number of the run and r the first: equal numbers give "record 12
        // was", different ones "records 12-14 were".
        lines.push_back(c.name + ": " +
                        (p.detail == r ? "record " + r + " was" : "records " + r + "-" + p.detail + " were") +
                        " handed out but never written");
        break;
      case IndexProblem::Kind::kPartialRecord:
        lines.push_back(c.name + ": the data file ends in a partial record " + r + " (" +
                        p.detail + " of " + std::to_string(c.record_length) + " bytes)");
        break;
      case IndexProblem::Kind::kNulInText:
        // The list of fields separates its numbers with commas, so a comma means more than one
        // field and picks the plural.
        lines.push_back(c.name + ": record " + r + ": text field" +
                        (p.detail.find(',') == std::string::npos ? " " : "s ") + p.detail +
                        (p.detail.find(',') == std::string::npos ? " holds" : " hold") +
                        " NUL bytes where blanks belong");
        break;
      case IndexProblem::Kind::kNoIndexFile:
        lines.push_back(c.name + ": no index file " + c.index_path + " for the records of " +
                        c.data_path);
        break;
      case IndexProblem::Kind::kDataFileMissing:
        lines.push_back(c.name + ": the data file is missing, but its index handed out " +
                        (r == "1" ? "record 1" : "records 1-" + r) +
                        " (restore it, or run reindex to write those numbers off)");
        break;
      case IndexProblem::Kind::kIndexUnusable:
        lines.push_back(c.name + ": index file " + c.index_path + ": " + p.detail);
        break;
      case IndexProblem::Kind::kFileUnreadable:
        lines.push_back(c.name + ": cannot be read: " + p.detail);
        break;
    }
  }
  // An unused file gets just this line, since it has no counts to sum up.
  if (!c.used) {
    lines.push_back(c.name + ": not used yet (no data or index file): clean");
    return lines;
  }
  std::string summary = c.name;
  if (c.record_length > 0) {  // the dictionary could be read
    summary += ": " + Plural(c.records, "record", "records") + ", " +
               std::to_string(c.annulled) + " annulled, " +
               Plural(c.index_count, "index", "indexes");
    // The next number is shown only if it was read from an index.
    if (c.next_record > 0) summary += ", next record number " + std::to_string(c.next_record);
  }
  summary += c.clean() ? ": clean" : ": " + Plural(static_cast<int64_t>(c.problems.size()),
                                                   "problem", "problems");
  lines.push_back(summary);
  return lines;
}

int OpenCompanyArgument(const char* tool, const std::string& name) {
  // Start-up runs before the header is looked up, since the lookup may read settings. The function
  // returns -1 to go on, or else the exit status of the tool.
  RunStartUp(Process().Start);
  auto header = FindCompanyHeader(name);
  Status opened = header.ok() ? OpenCompanyForTool(*header) : header.status();
  if (!opened.ok()) {
    std::fprintf(stderr, "qvole57 %s: %s\n", tool, Cp1252ToUtf8(opened.context()).c_str());
    return 2;
  }
  return -1;
}

// Returns -1 when a name was read and the tool should go on, 0 after printing help, 2 for a usage
// error. The caller must pass name empty, because a name already there counts as a second
// argument.
int ParseCompanyArgument(int argc, char** argv, const char* usage, std::string& name) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::printf("%s", usage);
      return 0;
    }
    // Refuses empty arguments, unknown options and a second company name alike.
    if (arg.empty() || arg[0] == '-' || !name.empty()) {
      std::fprintf(stderr, "%s", usage);
      return 2;
    }
    // The command line is UTF-8; the server's paths are Windows-1252.
    std::optional<std::string> server = ServerPath(arg);
    if (!server) {
      std::fprintf(stderr, "qvole57: %s: a name Windows-1252 cannot hold\n", arg.c_str());
      return 2;
    }
    name = std::move(*server);
  }
  if (name.empty()) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  return -1;
}

// --- qvole57 check ------------------------------------------------------------------------

int RunCheck(int argc, char** argv) {
  const char* usage =
      "usage: qvole57 check COMPANYHEADER\n"
      "  Verifies every index of the company against its records and every account's\n"
      "  and cost centre's totals against their lines; never writes. COMPANYHEADER is\n"
      "  the header file (\".QVT\" may be left out), found in the data directory of the\n"
      "  settings when not a path. Exit status: 0 clean, 1 problems, 2 usage errors.\n";
  std::string name;
  // Zero is also a reason to stop, as after --help, hence the test for zero or more.
  if (int status = ParseCompanyArgument(argc, argv, usage, name); status >= 0) return status;
  if (int status = OpenCompanyArgument("check", name); status >= 0) return status;
  // The second counter holds places with problems, not files read: the redo log and the totals
  // each count as one.
  size_t problems = 0, files = 0;
  // The redo log first: a record that waits to be replayed explains half a change below.
  const std::string log_name = "QVLOG" + Process().Company.CompanyNumber;
  const RedoLogReport log = InspectRedoLog(RedoLogPath(Process().Company));
  // Damage is reported ahead of waiting records, and only one of the three states is printed. A
  // log in use by a writer is mentioned but adds no problem.
  if (!log.damage.empty()) {
    std::printf("%s: the redo log is damaged: %s\n", log_name.c_str(),
                Cp1252ToUtf8(log.damage).c_str());
    ++problems;
    ++files;
  } else if (log.pending) {
    std::printf("%s: %zu %s wait to be replayed (qvole57 recover, or the next call that "
                "reads or writes the company, replays them)\n",
                log_name.c_str(), log.pending_records,
                log.pending_records == 1 ? "record" : "records");
    ++problems;
    ++files;
  } else if (log.busy) {
    std::printf("%s: in use by a writer: not inspected\n", log_name.c_str());
  }
  for (const FileCheck& c : CheckCompanyFiles()) {
    for (const std::string& line : ReportLines(c)) std::printf("%s\n", line.c_str());
    // Only problems that survived the second look are counted, as CheckCompanyFiles returns
    // settled results.
    problems += c.problems.size();
    files += c.clean() ? 0 : 1;
  }
  const TotalsReport totals = CheckTotals();
  for (const std::string& line : totals.problems) std::printf("%s\n", line.c_str());
  // Printed for a company without problems too, so the output shows how much was added up.
  std::printf("totals: %lld accounts, %lld cost centres, %lld journal lines, %lld analytic lines: %s\n",
              static_cast<long long>(totals.accounts), static_cast<long long>(totals.centres),
              static_cast<long long>(totals.lines), static_cast<long long>(totals.analytic_lines),
              totals.clean() ? "clean" : (std::to_string(totals.problems.size()) + " problems").c_str());
  problems += totals.problems.size();
  files += totals.clean() ? 0 : 1;
  // Waiting log records count as problems, so a company whose files and totals all agree still
  // ends with status 1 until they are replayed.
  if (problems == 0) {
    std::printf("%s: clean\n", Cp1252ToUtf8(Process().Company.CompanyHeaderPath).c_str());
    return 0;
  }
  std::printf("%s: %zu %s in %zu %s\n", Cp1252ToUtf8(Process().Company.CompanyHeaderPath).c_str(),
              problems,
              problems == 1 ? "problem" : "problems", files, files == 1 ? "file" : "files");
  return 1;
}

}  // namespace qv
