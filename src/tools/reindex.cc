#include "tools/reindex.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string_view>
#include <vector>
#include <thread>

#include "engines/indexengine/env_registry.h"
#include "engines/indexengine/index_engine.h"
#include "engines/indexengine/index_store.h"
#include "index/company_files.h"
#include "index/dictionary.h"
#include "index/index_gateway.h"
#include "index/records.h"
#include "index/schema.h"
#include "transaction/write_transaction.h"
#include "platform/codepage.h"
#include "platform/platform.h"
#include "state/process_state.h"
#include "state/startup.h"
#include "tools/commands.h"
#include "tools/totals_check.h"

namespace qv {

namespace {

// How long what looks like a record cut short, or never written, must stay so before it is
// mended: far longer than one write of a record takes, so a write under way is never
// taken for damage.
constexpr auto kStillFor = std::chrono::milliseconds(50);
// Checks (and mendings) after the first rebuild of a file.
constexpr int kMendingRounds = 3;
constexpr size_t kChunkBytes = 1 << 16;
// Most numbers stamped past the end of a file in one go. Only insertions that died
// between storing their keys and writing their record leave such numbers, a few at a
// time; far more means a damaged counter, which is not papered over with records.
constexpr int64_t kMaxStamped = 10000;

bool IsRegularFile(const std::string& path) {
  return Platform().files->Exists(path) && !Platform().files->IsDirectory(path);
}

// What the server's record deletion leaves: an empty record stamped "ANULADO".
std::string AnnulledImage(const FileTable& layout) {
  std::string image = EmptyRecordImage(layout);
  StampAnnulled(image);
  return image;
}

// Runs body with record r's bytes locked against every program of ours that locks
// them; false (body not run) when another process holds them.
template <typename Body>
bool WithRecordLocked(File& file, const FileTable& layout, int64_t r, Body&& body) {
  if (r < 1 || r > INT32_MAX) return false;
  ByteRange range = LockRange(layout, static_cast<int32_t>(r), 0, 0);
  if (!file.Lock(range.offset, range.length).ok()) return false;
  body();
  (void)file.Unlock(range.offset, range.length);
  return true;
}

// Stamps as annulled each record of `records` that is (still) unwritten: beyond the end of
// the file, or all zero bytes. Each is looked at again under its lock just before.
void AnnulUnwritten(FileReindex& out, File& file, const FileTable& layout,
                    const std::vector<int64_t>& records) {
  const auto length = static_cast<uint64_t>(layout.RecordLength);
  const std::string annulled = AnnulledImage(layout);
  std::string image(length, '\0');
  bool wrote = false;
  for (int64_t r : records) {
    bool locked = WithRecordLocked(file, layout, r, [&] {
      const uint64_t at = static_cast<uint64_t>(r - 1) * length;
      auto got = file.ReadAt(at, image.data(), image.size());
      if (!got.ok()) {
        out.error = got.status().ToString();
        return;
      }
      if (*got == length && !IsUnwrittenRecord(image)) return;  // written meanwhile
      if (*got != 0 && *got != length) return;  // a partial record: not this step's
      Status written = file.WriteAt(at, annulled.data(), annulled.size());
      if (!written.ok()) {
        out.error = written.ToString();
        return;
      }
      wrote = true;
      ++out.annulled_unwritten;
    });
    if (!locked) out.error = "record " + std::to_string(r) + " is locked by another process";
  }
  if (wrote) {
    if (Status synced = file.Sync(); !synced.ok()) out.error = synced.ToString();
  }
}

// The whole records of the file that are all zero bytes.
std::vector<int64_t> FindUnwritten(File& file, uint64_t length) {
  std::vector<int64_t> found;
  auto size = file.Size();
  if (!size.ok()) return found;
  const uint64_t records = *size / length;
  const uint64_t per_chunk = std::max<uint64_t>(1, kChunkBytes / length);
  std::string chunk;
  for (uint64_t first = 0; first < records; first += per_chunk) {
    uint64_t count = std::min(per_chunk, records - first);
    chunk.resize(count * length);
    auto got = file.ReadAt(first * length, chunk.data(), chunk.size());
    if (!got.ok()) break;
    count = std::min<uint64_t>(count, *got / length);
    for (uint64_t k = 0; k < count; ++k) {
      if (IsUnwrittenRecord(std::string_view(chunk.data() + k * length, length))) {
        found.push_back(static_cast<int64_t>(first + k + 1));
      }
    }
    if (*got < chunk.size()) break;
  }
  return found;
}

// Step 1: completes a trailing partial record and annuls the records never written.
void MendDataFile(FileReindex& out, const std::string& data_path, const FileTable& layout) {
  const auto length = static_cast<uint64_t>(layout.RecordLength);
  if (length == 0) return;
  auto opened = Platform().files->Open(data_path, OpenMode::kReadWrite);
  if (!opened.ok()) {
    out.error = opened.status().ToString();
    return;
  }
  File& file = **opened;
  auto size = file.Size();
  if (!size.ok()) return;
  std::vector<int64_t> unwritten = FindUnwritten(file, length);
  if (*size % length == 0 && unwritten.empty()) return;

  std::this_thread::sleep_for(kStillFor);
  if (!unwritten.empty()) AnnulUnwritten(out, file, layout, unwritten);
  if (*size % length == 0) return;
  auto again = file.Size();
  if (!again.ok() || *again != *size) {
    out.error = "the data file is being written; its partial record was left as it is";
    return;
  }
  const uint64_t partial = *size % length;
  const auto record = static_cast<int64_t>(*size / length) + 1;
  Status written = Status::Ok();
  bool locked = WithRecordLocked(file, layout, record, [&] {
    std::string tail = EmptyRecordImage(layout).substr(partial);
    written = file.WriteAt(*size, tail.data(), tail.size());
    if (written.ok()) written = file.Sync();
  });
  if (!locked) {
    out.error = "record " + std::to_string(record) +
                " is locked by another process; its partial record was left as it is";
    return;
  }
  if (!written.ok()) {
    out.error = written.ToString();
    return;
  }
  out.completed_record = record;
  out.partial_bytes = static_cast<int64_t>(partial);
}

// Step 2: the creation. Returns whether the engine built the index.
bool CreateIndex(FileReindex& out, int number, const std::string& index_path,
                 const FileTable& layout) {
  IndexSizes sizes = IndexCreationSizes(layout);
  const int16_t status =
      IndexCreate(Process().Company, number, index_path, sizes.length, sizes.count).status;
  if (status != kIndexOk) {
    out.error = "the index engine answered " + std::to_string(status) + " to creating " +
                index_path;
    return false;
  }
  return true;
}

// Closes the engine's handles and syncs what the rebuilds wrote.
void CloseAndSync() {
  if (!Process().Company.Engine) return;
  Process().Company.Engine->SetDurable(true);
  if (IndexCloseAll(Process().Company).status != kIndexOk) {
    std::fprintf(stderr, "qvole57 reindex: the index files could not be synced\n");
  }
}

// Whether step 3 can mend what the check found without rebuilding the index.
bool MendableInPlace(const FileCheck& check) {
  for (const IndexProblem& p : check.problems) {
    switch (p.kind) {
      case IndexProblem::Kind::kRecordWithoutKey:
      case IndexProblem::Kind::kUnwrittenRecord:
      case IndexProblem::Kind::kUnwrittenRecords:
      case IndexProblem::Kind::kDataFileMissing:  // stamping its numbers makes the file
        break;
      default:
        return false;
    }
  }
  return true;
}

// Step 3 without rebuilding: the keys that live records lack are stored (storing a key
// that is already there changes nothing, so a record whose keys arrived meanwhile is not
// harmed), and numbers handed out but never written are stamped as annulled records.
void MendInPlace(FileReindex& file, const std::string& data_path, const std::string& index_path,
                 const FileTable& layout) {
  std::vector<int64_t> unwritten;
  std::set<int64_t> keyed;
  for (const IndexProblem& p : file.check.problems) {
    if (p.kind == IndexProblem::Kind::kUnwrittenRecord) unwritten.push_back(p.record);
    if (p.kind == IndexProblem::Kind::kUnwrittenRecords) {
      const int64_t last = std::stoll(p.detail);
      if (last - p.record >= kMaxStamped) {
        file.error = "numbers " + std::to_string(p.record) + "-" + p.detail +
                     " were handed out but never written: too many to stamp as annulled";
        return;
      }
      for (int64_t r = p.record; r <= last; ++r) unwritten.push_back(r);
    }
  }
  // In file order, so stamping past the end never leaves a gap behind.
  std::sort(unwritten.begin(), unwritten.end());
  if (!unwritten.empty()) {
    auto opened = Platform().files->Open(data_path, OpenMode::kReadWriteCreate);
    if (!opened.ok()) {
      file.error = opened.status().ToString();
      return;
    }
    AnnulUnwritten(file, **opened, layout, unwritten);
  }
  std::shared_ptr<IndexStore> store;
  for (const IndexProblem& p : file.check.problems) {
    if (p.kind != IndexProblem::Kind::kRecordWithoutKey) continue;
    if (!store) {
      auto opened = EnvRegistry::Global().Open(index_path);
      if (!opened.ok()) {
        file.error = opened.status().ToString();
        return;
      }
      store = opened.value();
    }
    bool missing = false;
    int rc = store->ReplaceKey(p.index, static_cast<uint32_t>(p.record), p.key, p.key, &missing);
    if (rc != 0) {
      file.error =
          "storing a key of record " + std::to_string(p.record) + ": " + StoreResultText(rc);
      return;
    }
    keyed.insert(p.record);
  }
  file.keys_added += static_cast<int64_t>(keyed.size());
  if (store) {
    if (Status synced = store->Sync(); !synced.ok()) file.error = synced.ToString();
  }
}

}  // namespace

FileReindex ReindexDataFile(int number, std::string_view base) {
  FileReindex out;
  out.number = number;
  out.name = std::string(base) + Process().Company.CompanyNumber;
  const std::string data_path = CompanyFilePath(Process().Company, base, ".QVd");
  const std::string index_path = CompanyFilePath(Process().Company, base, ".QVC");
  const bool data_exists = IsRegularFile(data_path);
  out.used = data_exists || Platform().files->Exists(index_path);
  if (!out.used) return out;

  auto dict = LoadDictionary(Process().Company, std::string(base));
  if (dict->problem != DictionaryProblem::kNone) {
    out.error = "dictionary " + DictionaryPath(std::string(base)) +
                (dict->problem == DictionaryProblem::kMissing ? " is missing"
                                                               : " is damaged: " + dict->reason);
    return out;
  }
  if (data_exists) MendDataFile(out, data_path, dict->layout);
  // A partial record left as it is does not stop the rebuild: it is not a record, and
  // allocation goes past it.
  out.rebuilt = CreateIndex(out, number, index_path, dict->layout);
  return out;
}

std::vector<FileReindex> ReindexCompanyFiles(int settle_ms) {
  std::vector<FileReindex> files;
  for (const CatalogueFile& f : kCatalogue) files.push_back(ReindexDataFile(f.number, f.base));
  CloseAndSync();
  for (size_t k = 0; k < files.size(); ++k) {
    FileReindex& file = files[k];
    const CatalogueFile& f = kCatalogue[k];
    for (int round = 0; file.rebuilt; ++round) {
      file.check = CheckDataFileSettled(f.number, f.base, settle_ms);
      if (file.check.clean() || round == kMendingRounds) break;
      auto dict = LoadDictionary(Process().Company, std::string(f.base));
      if (dict->problem != DictionaryProblem::kNone) break;
      if (MendableInPlace(file.check)) {
        MendInPlace(file, file.check.data_path, file.check.index_path, dict->layout);
        continue;
      }
      // Something a rebuild mends: the whole of steps 1 and 2 again.
      FileReindex again = ReindexDataFile(f.number, f.base);
      file.rebuilt = again.rebuilt;
      file.annulled_unwritten += again.annulled_unwritten;
      if (again.completed_record > 0) {
        file.completed_record = again.completed_record;
        file.partial_bytes = again.partial_bytes;
      }
      if (!again.error.empty()) file.error = again.error;
      CloseAndSync();
    }
  }
  return files;
}

std::vector<std::string> ReindexLines(const FileReindex& file) {
  std::vector<std::string> lines;
  if (!file.used) {
    lines.push_back(file.name + ": not used yet (no data or index file)");
    return lines;
  }
  if (file.completed_record > 0) {
    lines.push_back(file.name + ": completed the partial record " +
                    std::to_string(file.completed_record) + " (" +
                    std::to_string(file.partial_bytes) +
                    " bytes were there) with the blanks and zeros it has always read as");
  }
  if (file.annulled_unwritten > 0) {
    lines.push_back(file.name + ": stamped " + std::to_string(file.annulled_unwritten) +
                    (file.annulled_unwritten == 1 ? " number" : " numbers") +
                    " handed out but never written as annulled records");
  }
  if (!file.rebuilt) {
    lines.push_back(file.name + ": not rebuilt: " + file.error);
    return lines;
  }
  if (!file.error.empty()) lines.push_back(file.name + ": " + file.error);
  if (file.keys_added > 0) {
    lines.push_back(file.name + ": stored the keys of " + std::to_string(file.keys_added) +
                    (file.keys_added == 1 ? " record" : " records") +
                    " written while the index was being rebuilt");
  }
  const FileCheck& c = file.check;
  if (!c.clean()) {
    std::vector<std::string> found = ReportLines(c);
    lines.insert(lines.end(), found.begin(), found.end());
    return lines;
  }
  lines.push_back(file.name + ": rebuilt from " + std::to_string(c.records) + " records (" +
                  std::to_string(c.annulled) + " annulled), next record number " +
                  std::to_string(c.next_record));
  return lines;
}

int RunReindex(int argc, char** argv) {
  const char* usage =
      "usage: qvole57 reindex [--totals] COMPANYHEADER\n"
      "  Rebuilds every index of the company from its records, completing a cut-short\n"
      "  record and stamping numbers never written as annulled records; may run beside\n"
      "  servers. --totals also recomputes every total from the lines (run it while no\n"
      "  server posts). Exit status: 0 rebuilt and clean, 1 problems left, 2 usage errors.\n";
  // --totals: after the indexes, every account's and cost centre's totals and the
  // header totals are recomputed from the lines (tools/totals_check.h).
  bool totals = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::string_view(argv[i]) == "--totals") {
      totals = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  std::string name;
  if (int status = ParseCompanyArgument(static_cast<int>(args.size()), args.data(), usage, name);
      status >= 0) {
    return status;
  }
  if (int status = OpenCompanyArgument("reindex", name); status >= 0) return status;
  // A record a dead writer left pending is replayed before any file is looked at: the
  // indexes are then rebuilt from whole members, and the log is left empty.
  const std::string log_name = "QVLOG" + Process().Company.CompanyNumber;
  const std::string log_path = RedoLogPath(Process().Company);
  if (PosixFileSystem()->FileSize(log_path) >= 0) {
    size_t replayed = 0;
    Status s = RecoverRedoLog(log_path, &replayed);
    if (!s.ok()) {
      std::fprintf(stderr, "qvole57 reindex: the redo log cannot be replayed: %s\n",
                   Cp1252ToUtf8(s.ToString()).c_str());
      return 1;
    }
    if (replayed > 0) {
      std::printf("%s: replayed %zu %s\n", log_name.c_str(), replayed,
                  replayed == 1 ? "record" : "records");
      // The replayed writes may have changed the company header record.
      Status reopened = OpenCompanyForTool(Process().Company.CompanyHeaderPath);
      if (!reopened.ok()) {
        std::fprintf(stderr, "qvole57 reindex: %s\n", Cp1252ToUtf8(reopened.context()).c_str());
        return 2;
      }
    }
  }
  size_t failed = 0;
  for (const FileReindex& file : ReindexCompanyFiles()) {
    for (const std::string& line : ReindexLines(file)) std::printf("%s\n", line.c_str());
    if (file.used && (!file.rebuilt || !file.check.clean())) ++failed;
  }
  if (totals) {
    const TotalsRecomputed done = RecomputeTotals();
    std::printf("totals: recomputed from %lld journal and %lld analytic lines: %lld accounts, "
                "%lld cost centres%s changed\n",
                static_cast<long long>(done.after.lines),
                static_cast<long long>(done.after.analytic_lines),
                static_cast<long long>(done.accounts_changed),
                static_cast<long long>(done.centres_changed),
                done.header_changed ? " and the header totals" : "");
    for (const std::string& line : done.after.problems) std::printf("%s\n", line.c_str());
    if (!done.after.clean()) ++failed;
  }
  const std::string& company = Process().Company.CompanyHeaderPath;
  if (failed == 0) {
    std::printf("%s: indexes rebuilt\n", Cp1252ToUtf8(company).c_str());
    return 0;
  }
  std::printf("%s: %zu %s not rebuilt cleanly\n", Cp1252ToUtf8(company).c_str(), failed,
              failed == 1 ? "file was" : "files were");
  return 1;
}

}  // namespace qv
