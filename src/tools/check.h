// `qvole57 check COMPANYHEADER`: verifies that a company's indexes agree with its records,
// and the company opening that the tools share (check, reindex, passwd).
//
// What agreeing means, per catalogue file (data file BASEnn.QVd, index file BASEnn.QVC,
// dictionary BASE.QVa of the installation):
//   - every live record (one whose first bytes are not "ANULADO") has, in every index x
//     the dictionary defines, its key: the key the server builds from the record's
//     fields (index/keys.h), stored for that record number;
//   - every key of the index file names a whole record of the data file that is live
//     and whose key for that index is that key (so no key points past the end of the
//     file, at an annulled record, or at a record whose fields changed without it);
//   - the next record number the index file hands out lies after every record of the
//     data file, a trailing partial record included: a number at or below the last
//     record would make the next insertion overwrite a record;
//   - every number handed out was written: no record of the file is all zero bytes (a
//     hole left when the insertion of that number never wrote its record and a later
//     one wrote past it), and the file does not end before the last number handed out
//     (the next insertion would leave such holes). Holes count as neither live nor
//     annulled: no key may name them;
//   - the text fields of live records hold no NUL byte: every writer fills them with
//     blanks, so NULs are bytes no record write put there (a gap past a partial record
//     filled by the file system, a file written over);
//   - the data file's length is a multiple of its record length: a trailing partial
//     record is read as far as it goes, like every reader does, and reported;
//   - the index file exists when the data file holds records, is a finished index file
//     of ours, and holds the indexes (count and key widths) of the dictionary;
//   - the data file exists when the index file has handed out record numbers (a deleted
//     data file, which the server refuses to create anew until reindex has run).
// A file whose data and index files are both absent has simply never been used: it is
// clean.
//
// The check only reads: files are opened read-only, the index files through the
// process's environment registry (engines/indexengine/env_registry.h), in one read
// snapshot per file taken before the data file is read, so a key committed by an
// insertion is looked for in a data file read after it. Nothing is created or rebuilt.
//
// Live companies. A server working on the company meanwhile may be caught between two
// steps of one change (keys inserted, record not yet written; keys removed, record not
// yet stamped). So when a file shows problems, it is checked a second time a moment later
// and only the problems seen both times are reported.
//
// Memory: one byte per record, and one index at a time as two sorted lists of
// (key, record number).
//
// Output of RunCheck (standard output, UTF-8; keys in double quotes, with "\" "\"" and
// control bytes escaped): one line per problem, then one summary line per file:
//   EXTRA01 index 2: record 17 has no key "..."
//   EXTRA01 index 1: key "..." points at record 50, past the last record (40)
//   EXTRA01 index 1: key "..." points at annulled record 12
//   EXTRA01 index 2: key "..." does not match record 12
//   EXTRA01 index 1: key "..." points at record 33, which was never written
//   EXTRA01: next record number 30 is not after the last record (40)
//   EXTRA01: record 33 was never written (all its bytes are zero)
//   EXTRA01: records 41-42 were handed out but never written
//   EXTRA01: the data file ends in a partial record 41 (17 of 306 bytes)
//   EXTRA01: the data file is missing, but its index handed out records 1-40 (restore
//            it, or run reindex to write those numbers off)
//   EXTRA01: record 12: text fields 5, 7 hold NUL bytes where blanks belong
//   EXTRA01: 40 records, 2 annulled, 3 indexes, next record number 41: clean
// Exit status: 0 clean, 1 anything wrong (a problem, or a file that could not be read),
// 2 usage errors and a company that cannot be opened (nothing was checked).
//
// Thread-safety: the server's one thread; uses the process-wide company state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace qv {

// --- Company opening for the tools -----------------------------------------------------

// The header file a tool's COMPANYHEADER argument names: the name, with ".QVT" appended
// unless it ends with it (in any case), as a path relative to the working directory,
// found without regard to case; when no such file exists and the name holds no "/", the
// file of that name in the data directory of the settings (DATOS_DIR of the current
// user, else of the machine). ENOENT when none exists.
Result<std::string> FindCompanyHeader(const std::string& name);

// Reads a tool's one argument, COMPANYHEADER, into name. Returns -1 when the tool goes
// on, else the exit status to end with: 0 after printing usage for -h/--help, 2 after
// printing it to standard error for a missing, extra or unknown argument.
int ParseCompanyArgument(int argc, char** argv, const char* usage, std::string& name);

// Opens the company whose header is at header_path for a tool: the checks of a client's
// opening (company_open.h: a non-empty header, VersionChecker, a company number 01..99)
// and the part of the company state the record layer needs (CompanyHeaderPath,
// CompanyHeader, CompanyNumber, DataDirectory = the header's directory, CurrentDirectory
// = the installation directory, LockingEnabled on), but no password: the tools work on
// the files directly, as their owner does.
// The settings of the current user are used, or the machine's when the user's name no
// installation (DIRECTORY). Fails, leaving no company open, with a text for the user.
Status OpenCompanyForTool(const std::string& header_path);
// A tool's start-up, then the company its command line names (FindCompanyHeader, then
// OpenCompanyForTool). Returns -1 when the company is open, else 2 after printing
// "qvole57 TOOL: reason" to standard error.
int OpenCompanyArgument(const char* tool, const std::string& name);

// --- Checking ----------------------------------------------------------------------------

// Whether a record image is all zero bytes: a number that was handed out and never
// written, left as a hole when a later record was written past it. Every record the
// server writes holds at least the blanks of its text fields.
bool IsUnwrittenRecord(std::string_view image);

struct IndexProblem {
  enum class Kind {
    kRecordWithoutKey,   // record `record` lacks `key` in index `index`
    kKeyPastEnd,         // index `index` holds `key` for a record past the last one
    kKeyToAnnulled,      // ... for an annulled record
    kKeyToUnwritten,     // ... for a record that was never written
    kKeyMismatch,        // ... for a live record whose key for that index differs
    kAllocationBehind,   // the next record number is `record`, not after the last record
    kUnwrittenRecord,    // record `record` of the file was never written: all zero bytes
    kUnwrittenRecords,   // numbers `record`..`detail` were handed out, but the file ends
                         // before them
    kPartialRecord,      // record `record` is partial: `detail` bytes of it are there
    kNulInText,          // text fields of live record `record` (numbers in `detail`)
                         // hold NUL bytes where blanks belong
    kNoIndexFile,        // the data file holds records but there is no index file
    kDataFileMissing,    // there is no data file, but the index handed out numbers
                         // 1..`record` (the file was deleted or moved away)
    kIndexUnusable,      // the index file is damaged, foreign, unfinished, or built for
                         // other indexes than the dictionary's; `detail` says which
    kFileUnreadable,     // the dictionary, data or index file cannot be read: `detail`
  };
  Kind kind;
  int index = 0;
  int64_t record = 0;
  std::string key;     // Windows-1252 bytes, as stored
  std::string detail;

  bool operator==(const IndexProblem&) const = default;
};

struct FileCheck {
  int number = 0;               // catalogue number
  std::string name;             // base + company number, "EXTRA01"
  std::string data_path;
  std::string index_path;
  bool used = false;            // the data or the index file exists
  int64_t records = 0;          // whole records of the data file
  int64_t annulled = 0;         // of which annulled
  int32_t record_length = 0;
  int index_count = 0;          // indexes the dictionary defines
  int64_t next_record = 0;      // next record number of the index file; 0 when unknown
  std::vector<IndexProblem> problems;
  bool clean() const { return problems.empty(); }
};

// Checks catalogue file `number` with base name `base` of the open company once.
FileCheck CheckDataFile(int number, std::string_view base);

// The same, but a file with problems is checked again after settle_ms and keeps only
// the problems seen both times.
FileCheck CheckDataFileSettled(int number, std::string_view base, int settle_ms = 200);

// The second of two checks of one file, taken apart in time, keeping only the problems
// the first also saw (equal in every member): its counts and next record number are the
// later ones.
FileCheck KeepProblemsSeenTwice(FileCheck first, FileCheck second);

// CheckDataFileSettled for every catalogue file of the open company, in catalogue order.
std::vector<FileCheck> CheckCompanyFiles(int settle_ms = 200);

// The report lines of a file: its problems, one line each, then its summary.
std::vector<std::string> ReportLines(const FileCheck& check);

// `key` in double quotes, as UTF-8, with "\", double quote and control bytes escaped.
std::string QuoteKey(std::string_view key);

}  // namespace qv
