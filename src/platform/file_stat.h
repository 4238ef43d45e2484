// The status of an open file, for the caches that must tell one state of a file from
// another (index/record_cache.h, the dictionary cache, the kept company checks).
//
// StatOpenFile fills *st with fstat of a file opened by PosixFileSystem(); any other File
// (a test double, a decorator) gives false, and a caller then keeps nothing.
//
// Thread-safety: as File.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/file.h"

namespace qv {

bool StatOpenFile(File& file, struct stat* st);

// A file time in nanoseconds.
int64_t StampNanos(const struct timespec& t);
// File times move in steps (a clock tick; a second or two on some file systems), so a file
// written twice close together can keep the same size and times. A state observed while
// its modification and change times are younger than kSettledNanos may be followed by a
// write that leaves them as they were: a cache keeps nothing under such a stamp.
inline constexpr int64_t kSettledNanos = int64_t{2} * 1000 * 1000 * 1000;
bool TimesSettled(const struct stat& st);

}  // namespace qv
