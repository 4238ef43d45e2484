// The status of an open file, for the caches that must tell one state of a file from
// another (index/record_cache.h).
//
// StatOpenFile fills *st with fstat of a file opened by PosixFileSystem(); any other File
// (a test double, a decorator) gives false, and a caller then keeps nothing.
//
// Thread-safety: as File.
#pragma once

#include <sys/stat.h>

#include "platform/file.h"

namespace qv {

bool StatOpenFile(File& file, struct stat* st);

}  // namespace qv
