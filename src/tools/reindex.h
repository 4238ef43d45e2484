// `qvole57 reindex COMPANYHEADER`: rebuilds every index of a company's nine catalogue
// files from their records.
//
// First the company's redo log: records a dead writer left pending are replayed (waiting
// for a running writer's lock, as `qvole57 recover` does) before any file is looked at, so
// no half member is indexed and the log is left empty; "QVLOGnn: replayed N records" is
// printed, and a log that cannot be replayed ends the command with status 1.
// Then, for each catalogue file that is in use (its data or its index file exists):
//   1. The data file is mended where a record was cut short or never written:
//      - a trailing partial record (a write cut short) is completed with the bytes every
//        reader already reads there: the tail of an empty record (blanks in text fields,
//        zero bytes in numeric ones); the bytes that are there are kept;
//      - a record of all zero bytes (a number handed out whose record was never written,
//        left as a hole when a later record was written past it) is stamped as an
//        annulled record, exactly as record deletion leaves one.
//      Both are done only after they have stayed so for a moment, each under the lock of
//      the record's bytes and after reading it again, so a record being written by a
//      server right now is left alone. What was written is synced.
//   2. The index is created anew through the index engine's creation command ("/C/"
//      path "/ length/ count/A/ number", sizes from the dictionary), which builds it from
//      the records: annulled records ("ANULADO") get no keys, and the next record number
//      lies after the last record and never below what the old file would have handed
//      out, so no number is ever given twice. A sound index file is rebuilt in place in
//      one write transaction (other processes see the old index or the new one, and
//      insertions wait for it); a damaged or foreign one is replaced, which other
//      processes notice at their next opening through the registry's stat check.
//   3. The index files are synced ("K" with durability on, whatever the Durable
//      setting says: a repair is worth the sync), and every rebuilt file is checked
//      (check.h). What the check can still find, and how it is mended, up to three
//      rounds, each followed by a new check:
//      - live records without their keys: a record that a server inserted just as its
//        index was being rebuilt (the insertion stored its keys in the old index and
//        wrote the record after the rebuild had read the file). The keys are stored,
//        one write each, harmless if the key arrived meanwhile.
//      - numbers handed out but never written, past the end of the file or as holes:
//        stamped as annulled records as in step 1 (at most 10,000 past the end: more
//        means a damaged counter, which is reported and left alone). A data file that
//        is missing while its index handed out numbers (deleted) is made again this
//        way: its numbers are written off as annulled records, never handed out again.
//      - anything else: steps 1 and 2 again.
// The data files are written only to stamp and complete records as above; no record that
// holds data is ever changed.
//
// Output (standard output): per file one line saying what was done, the check's lines for
// a file that still has problems, and a last line for the company.
// Exit status: 0 when every file in use was rebuilt and checks clean, 1 otherwise, 2 for
// usage errors and a company that cannot be opened (nothing was changed).
//
// Thread-safety: the server's one thread; uses the process-wide state and index engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/check.h"

namespace qv {

struct FileReindex {
  int number = 0;
  std::string name;              // base + company number
  bool used = false;             // the data or the index file existed
  bool rebuilt = false;          // the engine answered 0 to the creation command
  int64_t completed_record = 0;  // the partial record completed in step 1; 0: none
  int64_t partial_bytes = 0;     // bytes of it that were there
  std::string error;             // why the file could not be rebuilt (or completed)
  int64_t keys_added = 0;        // records whose missing keys were stored after the rebuild
  int64_t annulled_unwritten = 0;  // numbers never written, stamped as annulled records
  FileCheck check;               // the check after rebuilding
};

// Mends and rebuilds catalogue file `number` (base name `base`) of the open company:
// steps 1 and 2 above. Sends no "K".
FileReindex ReindexDataFile(int number, std::string_view base);

// The whole of reindex for the open company: every catalogue file, "K", then the checks
// and mending rounds of step 3. settle_ms as for CheckDataFileSettled.
std::vector<FileReindex> ReindexCompanyFiles(int settle_ms = 200);

// The report lines of one file.
std::vector<std::string> ReindexLines(const FileReindex& file);

}  // namespace qv
