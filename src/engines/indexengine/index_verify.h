// Index file verification: finding damage before LMDB can fault on it.
//
// LMDB trusts the pages of its file: a tree page overwritten with garbage can make it
// read outside its mapping (SIGBUS, SIGSEGV) or trip one of its assertions (abort), and
// that ends the whole process, so the damage would never be answered as damage and the
// repair path (rebuild from the records) would never run. Two checks keep that from
// happening; every IndexStore opened on an existing file passes both first:
//
//   CheckIndexHeader   reads the two meta pages with pread (no mapping involved) and
//                      checks them against LMDB's layout and the file's size.
//   VerifyIndexTrees   opens the file in a child process (fork) and reads every page
//                      LMDB can reach: the free-page list, the main database, and every
//                      entry of every named database (duplicates included). The child's
//                      death by a signal, an exit status it never gives (a sanitizer's
//                      runtime that caught the fault exits with its own), an LMDB result
//                      that says damage, or a free-page list naming pages outside the
//                      file means damaged. The parent only maps the file once the child
//                      found it sound (or could not verify it: see VerifyIndexTrees).
//
// Cost: one fork per file per process (EnvRegistry caches the opened stores), plus a
// second one when a cached file was changed behind LMDB's back (see EnvRegistry::Open).
//
// LMDB's meta page layout (LMDB 0.9, 64-bit; the 16-byte page header comes first):
//   offset  size  field
//     16     4    magic 0xBEEFC0DE
//     20     4    data version (1)
//     24     8    fixed map address (unused)
//     32     8    map size
//     40    48    free-page database record: pad = page size (4), flags (2),
//                 depth (2), branch pages, leaf pages, overflow pages, entries,
//                 root page (8 each)
//     88    48    main database record, as above (pad unused)
//    136     8    last page number used
//    144     8    transaction id; the meta with the higher one is in effect
// Meta page i (0 or 1) starts at i * page size. A root page number of all one bits
// means an empty tree.
//
// Thread-safety: free functions without shared state. VerifyIndexTrees forks: call it
// only from a process whose other threads hold no lock the child needs (the server and
// the tools are single-threaded).
#pragma once

#include <cstdint>
#include <string>

#include "platform/status.h"

namespace qv {

// Seconds the verifying child may take before it is taken for stuck on a damaged file.
inline constexpr unsigned kIndexVerifyTimeoutSeconds = 120;

// Ok for a file of at least two pages whose meta pages are LMDB's and fit the file, and
// for a file too short to hold them (the caller's other checks judge those). Otherwise
// an error whose number is MDB_INVALID (not an LMDB file: bad magic or version) or
// MDB_CORRUPTED (a meta page names pages past the end of the file, a tree deeper than
// LMDB allows, a page size that disagrees with the file's).
Status CheckIndexHeader(const std::string& path);

// Ok when the child found every reachable page sound, or could not run at all (no
// process could be made: the file is then used unverified, as before). MDB_CORRUPTED
// when the file is damaged.
Status VerifyIndexTrees(const std::string& path);

// Both, in that order: the checks every existing index file passes before it is mapped.
Status VerifyIndexFile(const std::string& path);

}  // namespace qv
