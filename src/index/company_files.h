// Opening and closing a company's data files: the catalogue, the data files with their
// dictionaries and indexes, and the currency table, at the start and end of every call
// that works on records.
//
// The catalogue of data files (numbers and base names) is index/schema.h's kCatalogue.
//
// Files of a company (dir = DataDirectory, nn = CompanyNumber), found without regard to
// case, created with these names when absent:
//   data file   dir BASE nn ".QVd"   opened read-write, shared, created empty; in the
//                                    frame of the members that only read, opened
//                                    read-only when it may not be written (EACCES,
//                                    EPERM, EROFS: a read-only file or mount)
//   index file  dir BASE nn ".QVC"   kept by the index engine
//
// OpenDataFile(number, base): the dictionary's layout into books.Files[number]
// (dictionary.h: a missing dictionary ends the process); the data file opened; then the
// index: "/O/" path "/" number. 26 ends the process ("Error de protección..."); 0 with
// LockingEnabled and an empty data file sends "M\" number, whose non-zero answer means
// the index is created again; any other answer creates it:
// "/C/" path "/ length/ count/A/ number". Creation failures end the process: 23 with
// "NOMBRE DE ARCHIVO INVALIDO <path>" when a character of the command is above "\"
// (code 92), else "Archivo en uso por otro proceso"; another status with
// "ERROR INDEXADOS Nº \r s<command> CREACIÓN ARCHIVO". A data file that cannot be opened
// raises automation error 75 (path or file access) to the client. So does a data file
// missing under every spelling while its index file has handed out record numbers (the
// file was deleted or moved away): it is not created anew, since its next record would
// be written past holes where the lost ones were, until `qvole57 reindex` has written
// those numbers off; a frame that opens at first use leaves it pending, so only a member
// that uses it is refused.
//
// OpenCompanyFiles(): OpenDataFile for the catalogue in order, then the currency table
// (ReadCurrencyTable, index/currency_file.h, which holds the file's format).
//
// OpenCompanyFilesAtFirstUse(): the frame of the members that only read, and of the members
// that write while their write transaction captures (nothing reaches the files before
// the commit; the kept checks below then look at the files under the capture, which hold
// what the capture shows at the frame's start). At its start
// every dictionary of the catalogue is loaded and checked, as OpenCompanyFiles does (a
// missing or damaged one ends the process there), and every data file whose data file
// or index is not found under its exact name is opened at once (so what OpenDataFile
// creates is still created at the frame's start), and so is every file whose index this
// process has not yet opened under its present device and inode (so a damaged index is
// still checked and rebuilt at the frame's start, as every opening of it did). Every other data file is left pending
// (state/field_tables.h: DataFileSlot): the first use of it, by the record layer, by an
// index command naming its handle (index_gateway.h) or by any code that tests whether it
// is open, opens it and its index with OpenDataAndIndex. The currency table is filled as
// OpenCompanyFiles fills it, from the file's bytes kept since the last reading while one
// stat shows the file unchanged (device, inode, size, modification and change times, the
// times settled as the dictionary cache requires; dictionary.h), except while the running
// write transaction holds writes to it (a currency registered earlier in the member): it
// is then read through the capture. Whether every data file
// and index still exists is known from one stat of the data directory while it keeps the
// (settled) stamp it had when all of them were last found: entries cannot be added,
// removed or renamed without moving it. With a file system other than the real one
// (tests) nothing is kept and every file is looked at. Where the directories can be
// watched (platform/change_watch.h), the frame takes in the watches' events once at its
// start, and the dictionaries, the currency file and the data directory whose directory
// saw no event since they were last looked at are used without any stat. The data files such a frame opens
// read through the record cache (record_cache.h) when cache_reads is set (members that
// only read); a writing member's read the files themselves. "K" at the frame's end closes what the
// call opened.
//
// CloseCompanyFiles(closeCompany): closes every data file, then sends "K". Durability:
// inside a write transaction (transaction/write_transaction.h) nothing is synced: the redo log
// makes the member durable. Otherwise a data file written since it was opened is synced
// (fdatasync) before it is closed, unless the setting Durable is 0; the engine, told the
// same setting, syncs the index files it wrote at "K" (the setting is read only when the
// call wrote a data file). With closeCompany the company's redo logs are checkpointed and
// the company is closed (CompanyNumber emptied); emptying the entry under construction is
// the caller's (it is per object).
//
// Thread-safety: the server's one thread; works on the process-wide state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engines/indexengine/env_registry.h"
#include "index/currency_file.h"
#include "index/dictionary.h"
#include "index/schema.h"
#include "platform/change_watch.h"
#include "state/books.h"

namespace qv {

void OpenCompanyFiles(Books& books);
void OpenDataFile(Books& books, int number, const std::string& base);
// The second half of OpenDataFile: the data file and its index, with the layout already
// in books.Files[number].
void OpenDataAndIndex(Books& books, int number, const std::string& base);
// cache_reads: the data files opened read through the record cache (members that only
// read). A writing member passes false, and opens at first use only inside a capturing
// write transaction, where an opening that fails midway leaves nothing applied.
void OpenCompanyFilesAtFirstUse(Books& books, bool cache_reads = true);
void CloseCompanyFiles(Books& books, bool closeCompany);

// When a frame opens the data files: all at its start, or each at its first use
// (OpenCompanyFilesAtFirstUse): members that only read, reading through the record
// cache; members that write, inside a capturing write transaction (nothing reaches the
// files before the commit, so a first use that fails leaves nothing half written),
// reading the files themselves.
enum class FrameOpening { kAtStart, kAtFirstUse, kAtFirstUseWriting };

// Holds the company's data files open for its lifetime: opens them on construction
// (closing again what was opened when opening fails) and closes them on destruction.
// Outside a write transaction, a record a dead writer left pending in the company's redo
// log is replayed before anything is opened (ReplayBeforeReading, write_transaction.h).
class CompanyFilesScope {
 public:
  explicit CompanyFilesScope(Books& books, FrameOpening opening = FrameOpening::kAtStart);
  ~CompanyFilesScope();
  CompanyFilesScope(const CompanyFilesScope&) = delete;
  CompanyFilesScope& operator=(const CompanyFilesScope&) = delete;

 private:
  Books& books_;
  // A frame that opens at first use takes in the change watches' events once, at its
  // start (platform/change_watch.h): the kept checks of the call rest on that poll.
  std::optional<WatchedSpan> watched_;
  // A frame that opens at first use checks each dictionary once, at its start: the
  // openings during the call take the layouts checked then (a dictionary changed during
  // the call takes effect at the next one).
  std::optional<DictionaryReuseScope> one_dictionary_check_;
  // The company's index environment is looked at once in the frame, by its first index
  // opening (engines/indexengine/env_registry.h).
  EnvRegistry::OpeningSpan one_environment_check_;
};

// ReadCurrencyTable (index/currency_file.h) from the bytes kept since the last reading
// while the file is unchanged (see OpenCompanyFilesAtFirstUse).
void ReadCurrencyTableKept(Books& books);

// dir BASE nn ext for the open company, resolved without regard to case.
std::string CompanyFilePath(Books& books, std::string_view base, std::string_view ext);

}  // namespace qv
