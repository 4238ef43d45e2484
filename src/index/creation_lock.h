// The creation lock of a data file: what makes "search for a record, insert it when it is
// missing" one step across processes, so that two processes looking for the same missing
// account (chart, cost centre, customer or supplier record) create it once.
//
// Guarantee: while a CreationLock on a data file is alive, no other CreationLock on the
// same file exists, in this process or in any other process of ours. Every piece of code
// of ours that creates records keyed by code (FindOrCreateRecord, CreateAccount,
// CrearDatos) holds it around its search and its insertion.
//
// Locking contract:
//   - The lock is an exclusive byte-range lock of one byte, kCreationLockByte (2^62), of
//     the data file. That byte lies far past any record (2^31 records of 64 KiB end below
//     2^47), so it never meets a record's or a field's lock (index/records.h) and holding
//     it blocks no reader or writer of records: it excludes only other creators.
//   - It is an open-file-description lock (platform/file.h) taken through a descriptor
//     that the CreationLock opens for itself and keeps until it is destroyed. Closing or
//     reopening the file table's own descriptor (OpenDataFile, "/O/" on the index) never
//     drops it, so a holder may, and should, open the file's index again once the lock is
//     held: that drops any read snapshot the process kept and the search that follows
//     sees every key another creator committed before releasing the lock. The search
//     done before taking the lock is only a shortcut for the common case (found).
//   - Taking it waits under the record retry rule (RetryFileStep, index/records.h): at
//     once, then with growing pauses, within the wait bound; a lock held past it raises
//     error 70 from the constructor (nothing taken). The destructor releases it on every
//     way out.
//   - When the data file cannot be opened a second time, no lock is taken and the caller
//     goes on unlocked, as it would against a file it can no longer reach.
//
// Thread-safety: the server's one thread; other processes are kept out by the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file.h"
#include "state/books.h"

namespace qv {

inline constexpr uint64_t kCreationLockByte = uint64_t{1} << 62;

// Holds the creation lock of the data file at `data_path` for its lifetime.
class CreationLock {
 public:
  explicit CreationLock(const std::string& data_path);
  ~CreationLock();
  CreationLock(const CreationLock&) = delete;
  CreationLock& operator=(const CreationLock&) = delete;

 private:
  std::unique_ptr<File> file_;  // the lock's own descriptor; null when the open failed
};

// Opens the index of open data file n again ("/O/"), dropping this process's read
// snapshot, so the searches that follow see every key another creator committed before
// its lock was released. What "/O/" cannot simply reopen (an index to create or repair)
// takes the opening's own path (OpenDataFile). Field 1 of the row (the key being looked
// for) is kept; a file with no base name is left alone. Called once the lock is held.
void ReopenIndex(Books& books, int n);

}  // namespace qv
