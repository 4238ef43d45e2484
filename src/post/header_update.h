// Changing the company header record in place, under the lock of the header file's first
// byte (company/header_file.h), for the counters and totals that posting keeps.
//
// UpdateHeaderRecord(wait, change): opens the header file (Process().Company.CompanyHeaderPath),
// locks its first byte when LockingEnabled, reads the header record (the first
// kHeaderRecordLength bytes, padded with code 0 when the file is shorter), calls
// change(record), writes back the bytes of the record that change() altered, unlocks and
// closes. Each file step is retried while it fails:
//   kUntilDone   the record retry rule: at once, then from the 500th failure on a growing
//                pause (1 ms doubling to 100 ms) before each try, within the wait bound
//                (transaction/file_wait.h): once it is spent, one log line and automation
//                error 70 "Archivo en uso por otro proceso: ..." (a header held locked by
//                a hung process, a header that cannot be opened for writing);
//   kBounded     the header retry rule (kHeaderRetryAttempts failures, pauses after the
//                first 100): once spent, the update is abandoned before anything is
//                written and UpdateHeaderRecord returns false.
// A failure that waiting cannot cure (the header file is gone or is not a file) raises
// automation error 75 (path or file access) with kServerSource, under either rule:
// nothing was written. change() may send index commands; it runs while the lock is held.
//
// Thread-safety: the server's one thread; other processes are kept out by the lock.
#pragma once

#include <functional>
#include <string>

namespace qv {

enum class HeaderWait { kUntilDone, kBounded };

bool UpdateHeaderRecord(HeaderWait wait, const std::function<void(std::string& record)>& change);

}  // namespace qv
