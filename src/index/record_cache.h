// The pages of data files kept between the calls that only read, so a walk over records
// already read costs no system call.
//
// A data file opened by a frame that opens at first use (company_files.h) is wrapped by
// CachingReadFile when the real file system opened it. Its reads are served from 4096-byte
// pages kept per file (device and inode); a page not kept is read with one ReadAt of the
// whole page and kept. A read longer than a page (a scan's block) goes to the file and
// keeps nothing. Everything else (writes, locks, size, sync) goes to the file.
//
// What keeps another program's changes visible at the next call: the pages of a file are
// used only while one fstat at its opening shows the stamp (device, inode, size,
// modification and change times) they were read under, and only when that stamp was
// taken while its times were two seconds old or more (times move in steps, so a write in
// the same step as a look could leave them as they were). Any write to the file, by this
// process or another, moves its times, so the next opening drops the pages. A file whose
// times are recent is read through, and nothing of it is kept. Within one call the pages
// read stay as read: a call sees what a call that read those records at its own pace
// would have seen. A write through the wrapper drops the file's pages at once.
//
// Memory: at most kRecordCacheBytes of pages over all files; reaching it drops them all.
//
// Thread-safety: the server's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/file.h"

namespace qv {

inline constexpr size_t kRecordCachePage = 4096;
inline constexpr size_t kRecordCacheBytes = size_t{16} << 20;

// The file wrapped when it can be (see above); otherwise the file itself.
std::unique_ptr<File> CachingReadFile(std::unique_ptr<File> file);

// The size the file had when CachingReadFile looked at it (its opening), when `file` is
// one it wrapped; an opening that asks for the size uses it instead of asking again.
std::optional<uint64_t> SizeAtOpening(File& file);

// Drops every kept page.
void ClearRecordCache();

}  // namespace qv
