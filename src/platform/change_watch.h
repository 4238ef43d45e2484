// Change watches: one inotify descriptor for the process, with a watch per directory
// asked about, so a cache can learn with one read per call that nothing in the
// directories it depends on changed, instead of one stat per file.
//
// WatchGeneration(dir) adds a watch on dir at its first use and returns the directory's
// generation: a number that moves whenever an event may have come for it (a file in it
// written, its attributes changed, an entry created, removed or renamed, the directory
// itself removed or moved) or the event queue overflowed. 0 means "not watched": the
// directory cannot be watched (inotify unavailable, the watch refused, a file system
// whose changes made on other machines inotify does not see: only local file systems are
// watched) or does not exist, and the caller must stat as before. A directory found
// missing is not remembered as refused: once created it is watched from its next use.
//
// Events are taken in by PollChangeWatches(), one non-blocking read; a generation read
// between two polls says what was known at the last one. A cache that trusts it must
// poll at the start of each call: a change made by another program before that poll moves
// the generation (the kernel queues the event before the change's system call returns).
// An entry is trustworthy only when the watch was in place before the entry's own stat or
// reading: take the generation first, then read.
//
// Writes through a shared memory mapping raise no event: the files cached this way
// (dictionaries, the currency table, the VAT types file, the data directory's entries) are
// written with write(2) by every program of the product.
//
// A forked child drops the parent's watches (they share the descriptor, and each would
// take the other's events) and starts its own at its first use.
//
// Thread-safety: the server's one thread.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

uint64_t WatchGeneration(const std::string& dir);
void PollChangeWatches();

// A span of the server's work (a framed call) that begins with a poll. While one is open
// on the calling thread, an unchanged generation stands for a directory unchanged since
// the span began: caches that are not told when a call starts (the settings store, the
// index file registry) trust it only then, and stat as before everywhere else. Spans
// nest; only the outermost polls.
class WatchedSpan {
 public:
  WatchedSpan();
  ~WatchedSpan();
  WatchedSpan(const WatchedSpan&) = delete;
  WatchedSpan& operator=(const WatchedSpan&) = delete;
};
bool InWatchedSpan();
// Closes the descriptor and forgets every watch (tests).
void ResetChangeWatches();

}  // namespace qv
