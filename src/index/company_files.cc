#include "index/company_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

#include "company/installation.h"
#include "convert/currency.h"
#include "engines/indexengine/command_adapter.h"
#include "engines/indexengine/env_registry.h"
#include "index/currency_file.h"
#include "index/dictionary.h"
#include "index/index_gateway.h"
#include "state/message_texts.h"
#include "index/record_cache.h"
#include "transaction/write_transaction.h"
#include "platform/change_watch.h"
#include "platform/file_names.h"
#include "platform/file_stat.h"
#include "platform/os_path.h"
#include "platform/platform.h"
#include "automation/automation_error.h"
#include "state/process_state.h"

namespace qv {

namespace {

[[noreturn]] void Fatal(const std::string& text) {
  Platform().messages->Fatal(kApplicationTitle, text);
  std::abort();  // Fatal never returns
}

// Closes the data file of t; when it was written and syncing is on, syncs it first.
void CloseDataFile(FileTable& t, bool durable) {
  if (t.data.Opened() && t.written && durable) {
    Status synced = t.data.Opened()->Sync();
    if (!synced.ok()) {
      Platform().messages->Show(kApplicationTitle, "No se pudo asegurar " + synced.ToString(),
                                MessageLevel::kExclamation);
    }
  }
  t.data.reset();
  t.written = false;
}

bool AnyWritten(Books& books) {
  for (const FileTable& t : books.Files) {
    if (t.data.Opened() && t.written) return true;
  }
  return false;
}

void CreateIndex(Books& books, int number, const std::string& index_path) {
  IndexSizes sizes = IndexCreationSizes(books, number);
  const int16_t status = IndexCreate(books, number, index_path, sizes.length, sizes.count).status;
  const std::string command = CreateCommandText(number, index_path, sizes.length, sizes.count);
  if (status == kIndexOk) return;
  if (status == kIndexCannotCreate) {
    bool odd_name = false;
    for (char c : command) odd_name = odd_name || static_cast<unsigned char>(c) > 92;
    Fatal(odd_name ? IndexMessage(kMsgInvalidFileName) + " " + index_path
                   : IndexMessage(kMsgFileInUse));
  }
  Fatal(IndexMessage(kMsgIndexErrorNo) + " \r " + std::to_string(status) + command + " " +
        IndexMessage(kMsgFileCreation));
}

// dir BASE nn ext as the server names it, before any search for another case.
std::string ExactCompanyFilePath(Books& books, std::string_view base, std::string_view ext) {
  const Books& p = books;
  return p.DataDirectory + std::string(base) + p.CompanyNumber + std::string(ext);
}

// Set from the start of a frame that opens at first use to its end: the data files it
// opens read through the record cache (record_cache.h).
bool g_reading_frame = false;

// Whether the index file of base has handed out record numbers (its counter is past 1):
// then records were written to a data file of base. A missing or unreadable index has
// handed out none.
bool IndexHandedOutRecords(Books& books, std::string_view base) {
  const std::string path = CompanyFilePath(books, base, ".QVC");
  if (!Platform().files->Exists(path)) return false;
  auto store = EnvRegistry::Global().Open(path);
  if (!store.ok()) return false;
  IndexStore::Meta meta;
  const bool handed_out = (*store)->LoadMeta(&meta) == 0 && meta.next_record > 1;
  (*store)->ReleaseView();
  return handed_out;
}

// The data file of base is gone (under every spelling) while its index names records.
bool DataFileLost(Books& books, std::string_view base) {
  return !Platform().files->Exists(CompanyFilePath(books, base, ".QVd")) &&
         IndexHandedOutRecords(books, base);
}

[[noreturn]] void RaiseDataFileLost(Books& books, std::string_view base) {
  throw AutomationError(kErrPathFileAccess,
                        "Archivo de datos da\xF1"
                        "ado: " +
                            ExactCompanyFilePath(books, base, ".QVd") +
                            " no existe, pero su \xED"
                            "ndice nombra registros. Restaure el "
                            "archivo, o reconstruya los \xED"
                            "ndices con qvole57 reindex");
}

// The data file of base, read-write; in a frame that only reads, read-only when it may
// not be written. The exact name is tried first: when it opens, no other file can be the
// one meant (an exact match wins over the others). Otherwise the file is looked for
// without regard to case, and created empty when there is none, unless its index names
// records (DataFileLost): a file created then would take the next record past holes
// where those records were, so it is refused until `reindex` has mended the index.
Result<std::unique_ptr<File>> OpenCompanyDataFile(Books& books, std::string_view base) {
  const std::string exact = ExactCompanyFilePath(books, base, ".QVd");
  auto file = Platform().files->Open(exact, OpenMode::kReadWrite);
  if (file.ok()) return file;
  if (g_reading_frame && WritingRefused(file.status())) {
    return Platform().files->Open(exact, OpenMode::kReadOnly);
  }
  if (file.status().error_number() == ENOENT && DataFileLost(books, base))
    RaiseDataFileLost(books, base);
  const std::string found = CompanyFilePath(books, base, ".QVd");
  file = Platform().files->Open(found, OpenMode::kReadWriteCreate);
  if (!file.ok() && g_reading_frame && WritingRefused(file.status())) {
    return Platform().files->Open(found, OpenMode::kReadOnly);
  }
  return file;
}

// What tells one state of a file or directory from another: a change of content, a
// replacement, a rename or an entry added or removed moves at least one of these.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static Stamp Of(const struct stat& st) {
    return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

bool StatPath(const std::string& path, struct stat* st) {
  return ::stat(OsPath(path).c_str(), st) == 0;
}

// The data directory as last found holding every data file and index of the catalogue
// under its exact name: while the directory keeps that stamp, no entry of it was added,
// removed or renamed since, so those files are all still there.
struct CompleteDirectory {
  bool valid = false;
  std::string dir;
  std::string company;
  Stamp stamp;
  uint64_t watch = 0;  // the directory's watch generation before it was looked at; 0: none
};

CompleteDirectory& KeptDirectory() {
  static CompleteDirectory kept;
  return kept;
}

// The identity (device, inode) of each index file as last opened at a frame's start by
// this process, by exact path.
std::map<std::string, std::pair<dev_t, ino_t>>& OpenedIndexes() {
  static std::map<std::string, std::pair<dev_t, ino_t>> opened;
  return opened;
}

// A catalogue file that the frame opens at its start, and the identity of its index file
// then (device 0 when it was not found).
struct OpenNow {
  int number;
  std::string index_path;
  std::pair<dev_t, ino_t> index{0, 0};
};

// The catalogue files that an opening at the frame's start must reach at once:
//   - a data file or index not found under its exact name: the opening creates it (or
//     finds it in another case);
//   - an index file this process has not opened under its present identity (the first
//     frame of the process, or a file replaced since): the opening checks it and rebuilds
//     it when it is damaged, as an opening at every frame's start would have.
// While the data directory keeps the stamp (or watch generation) it had when all of them
// were last found, no entry of it was added, removed or renamed: nothing to do.
std::vector<OpenNow> CatalogueFilesToOpenNow(Books& books) {
  std::vector<OpenNow> now;
  // At the frame's start a write transaction has captured nothing yet: the files under
  // it are the ones the frame will see.
  FileSystem* files = FilesUnderCapture(books);
  if (files != PosixFileSystem()) {
    for (const CatalogueFile& f : kCatalogue) {
      if (!files->Exists(ExactCompanyFilePath(books, f.base, ".QVd")) ||
          !files->Exists(ExactCompanyFilePath(books, f.base, ".QVC"))) {
        now.push_back({f.number, {}, {0, 0}});
      }
    }
    return now;
  }
  const Books& p = books;
  CompleteDirectory& kept = KeptDirectory();
  const uint64_t watch = WatchGeneration(p.DataDirectory);
  const bool same_place = kept.valid && kept.dir == p.DataDirectory && kept.company == p.CompanyNumber;
  if (same_place && watch != 0 && kept.watch == watch) return now;
  struct stat dir_stat;
  const bool have_dir = !p.DataDirectory.empty() && StatPath(p.DataDirectory, &dir_stat);
  if (have_dir && same_place && kept.stamp == Stamp::Of(dir_stat)) {
    kept.watch = watch;
    return now;
  }
  bool all_found = true;
  struct stat st;
  for (const CatalogueFile& f : kCatalogue) {
    const std::string index = ExactCompanyFilePath(books, f.base, ".QVC");
    if (!StatPath(ExactCompanyFilePath(books, f.base, ".QVd"), &st) || !S_ISREG(st.st_mode) ||
        !StatPath(index, &st)) {
      all_found = false;
      now.push_back({f.number, {}, {0, 0}});
      continue;
    }
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    auto opened = OpenedIndexes().find(index);
    if (opened == OpenedIndexes().end() || opened->second != id) now.push_back({f.number, index, id});
  }
  // The directory's stamp was taken before the files were looked at: a change after it
  // moves the stamp, and the next call looks again.
  kept.valid = have_dir && all_found && (TimesSettled(dir_stat) || watch != 0);
  if (kept.valid) {
    kept = CompleteDirectory{true, p.DataDirectory, p.CompanyNumber, Stamp::Of(dir_stat), watch};
  }
  return now;
}

// The currency file as last read: its path, its stamp then, and its bytes.
struct KeptCurrencyFile {
  bool valid = false;
  std::string path;
  Stamp stamp;
  std::string bytes;
  uint64_t watch = 0;  // its directory's watch generation before it was read; 0: none
};

KeptCurrencyFile& KeptCurrency() {
  static KeptCurrencyFile kept;
  return kept;
}

// Opens a pending data file at its first use.
void OpenPendingDataFile(Books& books, int number) {
  for (const CatalogueFile& f : kCatalogue) {
    if (f.number == number) OpenDataAndIndex(books, number, std::string(f.base));
  }
}

}  // namespace

std::string CompanyFilePath(Books& books, std::string_view base, std::string_view ext) {
  return ResolveCase(ExactCompanyFilePath(books, base, ext));
}

void OpenDataFile(Books& books, int number, const std::string& base) {
  // The layout, the index definitions and the engine's key widths all come from one
  // check of the dictionary file.
  DictionaryReuseScope one_dictionary_check;
  LoadFieldTables(books, number, base);
  OpenDataAndIndex(books, number, base);
}

void OpenDataAndIndex(Books& books, int number, const std::string& base) {
  FileTable& t = books.Files.at(static_cast<size_t>(number));
  DictionaryReuseScope one_dictionary_check;
  if (t.data.Opened())
    CloseDataFile(t, t.written && SettingsDurable() && !RedoCaptureActive(books));
  t.data.reset();
  auto file = OpenCompanyDataFile(books, base);
  if (!file.ok()) {
    throw AutomationError(kErrPathFileAccess,
                          "Error de acceso a la ruta o el archivo: " + file.status().ToString());
  }
  t.data = g_reading_frame ? CachingReadFile(std::move(*file)) : std::move(*file);
  t.written = false;
  // The index definitions came with the layout, from the same reading of the dictionary.

  // The engine finds an index file named in another case itself, and only when none has
  // the exact name; creation names the file found, as its messages show the path.
  int16_t status = IndexOpen(books, number, ExactCompanyFilePath(books, base, ".QVC")).status;
  bool create = status != kIndexOk;
  if (status == kIndexProtection) Fatal(IndexMessage(kMsgIndexProtection));
  if (status == kIndexOk && books.LockingEnabled) {
    const std::optional<uint64_t> known = SizeAtOpening(*t.data);
    auto size = known ? Result<uint64_t>(*known) : t.data->Size();
    if (size.ok() && *size == 0) create = IndexCheckEmpty(books, number).status != 0;
  }
  if (create) CreateIndex(books, number, CompanyFilePath(books, base, ".QVC"));
  t.FileBaseName = base;
}

void OpenCompanyFiles(Books& books) {
  EnvRegistry::OpeningSpan one_environment_check;
  for (const CatalogueFile& f : kCatalogue) OpenDataFile(books, f.number, std::string(f.base));
  ReadCurrencyTable(books);
}

void OpenCompanyFilesAtFirstUse(Books& books, bool cache_reads) {
  g_reading_frame = cache_reads;
  {
    DictionaryReuseScope one_dictionary_check;
    PollDictionaryWatches();
    for (const CatalogueFile& f : kCatalogue) {
      FileTable& t = books.Files.at(static_cast<size_t>(f.number));
      LoadFieldTables(books, f.number, std::string(f.base));
      CloseDataFile(t, t.written && SettingsDurable() && !RedoCaptureActive(books));
      t.FileBaseName = std::string(f.base);
      t.data.SetPending(&OpenPendingDataFile, books, f.number);
    }
  }
  // What an opening at the frame's start would have created is created now. A lost data
  // file (among those found missing, whose index_path is empty) is left pending: only
  // the member that uses it is refused.
  for (const OpenNow& f : CatalogueFilesToOpenNow(books)) {
    FileTable& t = books.Files.at(static_cast<size_t>(f.number));
    if (t.data.pending() && f.index_path.empty() && DataFileLost(books, t.FileBaseName)) continue;
    if (t.data.pending()) (void)t.data.get();
    if (t.data.Opened() && f.index.first != 0) {
      OpenedIndexes()[f.index_path] = f.index;
    }
  }
  ReadCurrencyTableKept(books);
}

void ReadCurrencyTableKept(Books& books) {
  KeptCurrencyFile& kept = KeptCurrency();
  if (FilesUnderCapture(books) != PosixFileSystem()) {
    kept.valid = false;
    ReadCurrencyTable(books);
    return;
  }
  const std::string candidate = ConceptFileInPlace(books, CurrencyFileName(books));
  // A currency registered by the running write transaction is in its capture, not yet
  // in the file: the table is read through the capture, and what is kept stays as it
  // is (the commit writes the file, which moves its stamp and its directory's watch).
  if (!candidate.empty() && CapturedWritesTo(books, candidate)) {
    ReadCurrencyTable(books);
    return;
  }
  const uint64_t watch = candidate.empty() ? 0 : WatchGeneration(DirectoryOf(candidate));
  if (kept.valid && kept.path == candidate && watch != 0 && kept.watch == watch) {
    books.CurrencyFilePath = candidate;
    FillCurrencyTable(books, kept.bytes);
    return;
  }
  struct stat st;
  const bool found = !candidate.empty() && StatPath(candidate, &st) && S_ISREG(st.st_mode) &&
                     st.st_size > 0;
  if (found && kept.valid && kept.path == candidate && kept.stamp == Stamp::Of(st)) {
    kept.watch = watch;
    books.CurrencyFilePath = candidate;
    FillCurrencyTable(books, kept.bytes);
    return;
  }
  // Read after the stat: a change in between moves the stamp away from the one kept.
  std::string bytes;
  books.CurrencyFilePath = ReadCurrencyFile(books, &bytes);
  kept.valid =
      found && books.CurrencyFilePath == candidate && (TimesSettled(st) || watch != 0);
  if (kept.valid) kept = KeptCurrencyFile{true, candidate, Stamp::Of(st), bytes, watch};
  FillCurrencyTable(books, std::move(bytes));
}

void CloseCompanyFiles(Books& books, bool closeCompany) {
  g_reading_frame = false;
  // The setting is read only when a call wrote, which is when it matters; a call that
  // only read leaves the engine as the last writing call set it.
  bool wrote = AnyWritten(books);
  // Inside a write transaction the redo log makes the call durable: nothing to sync.
  bool durable = wrote && SettingsDurable() && !RedoCaptureActive(books);
  for (FileTable& t : books.Files) CloseDataFile(t, durable);
  if (wrote && books.Engine) books.Engine->SetDurable(durable);
  (void)IndexCloseAll(books);
  if (closeCompany) {
    // What the company's log still names is synced before the company goes.
    if (!RedoCaptureActive(books)) CheckpointRedoLogs();
    books.CompanyNumber.clear();
  }
}

CompanyFilesScope::CompanyFilesScope(Books& books, FrameOpening opening) : books_(books) {
  try {
    if (opening != FrameOpening::kAtStart) {
      watched_.emplace();
      // After the span's poll, whose generations the look trusts.
      static_cast<void>(ReplayBeforeReading(books));
      one_dictionary_check_.emplace();
      OpenCompanyFilesAtFirstUse(books, opening == FrameOpening::kAtFirstUse);
    } else {
      static_cast<void>(ReplayBeforeReading(books));
      OpenCompanyFiles(books);
    }
  } catch (...) {
    CloseCompanyFiles(books, false);
    throw;
  }
}

CompanyFilesScope::~CompanyFilesScope() { CloseCompanyFiles(books_, false); }

}  // namespace qv
