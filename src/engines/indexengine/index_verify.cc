#include "engines/indexengine/index_verify.h"

#include <fcntl.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "engines/indexengine/index_store.h"
#include "platform/os_path.h"

namespace qv {

namespace {

constexpr uint32_t kLmdbMagic = 0xBEEFC0DE;
constexpr uint32_t kLmdbDataVersion = 1;
constexpr size_t kPageHeaderSize = 16;
constexpr size_t kMetaSize = 152 - kPageHeaderSize;  // through the transaction id
constexpr uint64_t kNoPage = ~uint64_t{0};
constexpr unsigned kMaxTreeDepth = 32;  // LMDB's cursor stack

// Exit statuses of the verifying child.
constexpr int kChildSound = 0;
constexpr int kChildDamaged = 1;
constexpr int kChildCannotVerify = 2;

template <typename T>
T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct MetaPage {
  uint32_t magic = 0, version = 0, page_size = 0;
  uint16_t depth[2] = {0, 0};
  uint64_t root[2] = {0, 0};
  uint64_t last_page = 0, txnid = 0;
};

MetaPage DecodeMeta(const unsigned char* m) {  // m: the meta, past the page header
  MetaPage meta;
  meta.magic = Load<uint32_t>(m);
  meta.version = Load<uint32_t>(m + 4);
  for (int db = 0; db < 2; ++db) {
    const unsigned char* rec = m + 24 + 48 * db;
    if (db == 0) meta.page_size = Load<uint32_t>(rec);
    meta.depth[db] = Load<uint16_t>(rec + 6);
    meta.root[db] = Load<uint64_t>(rec + 40);
  }
  meta.last_page = Load<uint64_t>(m + 120);
  meta.txnid = Load<uint64_t>(m + 128);
  return meta;
}

bool ReadAt(int fd, unsigned char* buf, size_t n, off_t at) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, buf + done, n - done, at + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

int WalkDatabase(MDB_txn* txn, MDB_dbi dbi, bool index_entries) {
  MDB_cursor* c = nullptr;
  int rc = mdb_cursor_open(txn, dbi, &c);
  if (rc != 0) return rc;
  MDB_val k, d;
  unsigned char sink = 0;
  while ((rc = mdb_cursor_get(c, &k, &d, MDB_NEXT)) == 0) {
    if (index_entries && (k.mv_size < 1 || d.mv_size < 4)) {
      rc = MDB_CORRUPTED;
      break;
    }
    // Touch both ends of the values, so data pages past the end of the file fault here.
    if (k.mv_size > 0) sink ^= static_cast<unsigned char*>(k.mv_data)[k.mv_size - 1];
    if (d.mv_size > 0) sink ^= static_cast<unsigned char*>(d.mv_data)[d.mv_size - 1];
  }
  mdb_cursor_close(c);
  [[maybe_unused]] static volatile unsigned char kept;
  kept = sink;  // the reads above must happen
  return rc == MDB_NOTFOUND ? 0 : rc;
}

// The free-page list: key a transaction id, data a count n and n page numbers, all
// 8 bytes. LMDB copies these lists by their count when it allocates pages.
int WalkFreeList(MDB_txn* txn, uint64_t last_page) {
  MDB_cursor* c = nullptr;
  int rc = mdb_cursor_open(txn, 0, &c);
  if (rc != 0) return rc;
  MDB_val k, d;
  while ((rc = mdb_cursor_get(c, &k, &d, MDB_NEXT)) == 0) {
    const auto* p = static_cast<const unsigned char*>(d.mv_data);
    if (k.mv_size != 8 || d.mv_size < 8 || d.mv_size % 8 != 0 ||
        Load<uint64_t>(p) != d.mv_size / 8 - 1) {
      rc = MDB_CORRUPTED;
      break;
    }
    for (size_t i = 1; i < d.mv_size / 8; ++i) {
      uint64_t page = Load<uint64_t>(p + 8 * i);
      if (page < 2 || page > last_page) {
        rc = MDB_CORRUPTED;
        break;
      }
    }
    if (rc != 0) break;
  }
  mdb_cursor_close(c);
  return rc == MDB_NOTFOUND ? 0 : rc;
}

// Runs in the child: reads every page LMDB can reach. Returns an exit status.
int WalkIndexFile(const std::string& os_path) {
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) != 0) return kChildCannotVerify;
  struct stat st;
  if (::stat(os_path.c_str(), &st) != 0) return kChildCannotVerify;
  size_t map_size = (static_cast<size_t>(st.st_size) + (size_t{1} << 20)) & ~((size_t{1} << 20) - 1);
  int rc;
  if ((rc = mdb_env_set_maxdbs(env, kIndexEnvDatabases + 1)) != 0 ||
      (rc = mdb_env_set_maxreaders(env, kIndexEnvReaders)) != 0 ||
      (rc = mdb_env_set_mapsize(env, map_size)) != 0 ||
      (rc = mdb_env_open(env, os_path.c_str(), MDB_NOSUBDIR | MDB_RDONLY | MDB_NOTLS, 0666)) !=
          0) {
    return IsCorruption(rc) ? kChildDamaged : kChildCannotVerify;
  }
  MDB_txn* txn = nullptr;
  if ((rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn)) != 0) {
    return IsCorruption(rc) ? kChildDamaged : kChildCannotVerify;
  }
  MDB_envinfo info;
  if ((rc = mdb_env_info(env, &info)) != 0) return kChildCannotVerify;

  rc = WalkFreeList(txn, info.me_last_pgno);
  // The main database names the others; only the names of this file's format are
  // opened (a foreign file is judged by its metadata later, not here).
  std::vector<std::string> names;
  if (rc == 0) {
    MDB_cursor* c = nullptr;
    rc = mdb_cursor_open(txn, 1, &c);
    MDB_val k, d;
    while (rc == 0 && (rc = mdb_cursor_get(c, &k, &d, MDB_NEXT)) == 0) {
      std::string_view name(static_cast<const char*>(k.mv_data), k.mv_size);
      // "N/meta" and "N/index.<x>" (index_store.h); the earlier layout's names unprefixed.
      const size_t slash = name.rfind('/');
      const std::string_view own = slash == std::string_view::npos ? name : name.substr(slash + 1);
      if (own == "meta" || (own.substr(0, 6) == "index." && own.size() <= 8)) {
        names.emplace_back(name);
      }
    }
    if (c != nullptr) mdb_cursor_close(c);
    if (rc == MDB_NOTFOUND) rc = 0;
  }
  for (const std::string& name : names) {
    if (rc != 0) break;
    bool index = name.size() < 4 || name.compare(name.size() - 4, 4, "meta") != 0;
    MDB_dbi dbi;
    rc = mdb_dbi_open(txn, name.c_str(), index ? MDB_DUPSORT : 0, &dbi);
    if (rc == 0 && index) rc = mdb_set_dupsort(txn, dbi, CompareIndexData);
    if (rc == 0) rc = WalkDatabase(txn, dbi, index);
  }
  mdb_txn_abort(txn);  // gives the reader slot back; the environment goes with the process
  if (rc == 0) return kChildSound;
  return IsCorruption(rc) || rc == MDB_CURSOR_FULL ? kChildDamaged : kChildCannotVerify;
}

}  // namespace

Status CheckIndexHeader(const std::string& path) {
  std::string os_path = OsPath(path);
  int fd = ::open(os_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error(errno, "open " + path);
  // The meta pages are read before the size is taken: another process's commit writes
  // its pages before the meta page that names them, so a size taken afterwards covers
  // every page either meta page names unless the file was really cut.
  unsigned char buf[kPageHeaderSize + kMetaSize];
  MetaPage meta[2];
  bool read = ReadAt(fd, buf, sizeof buf, 0);
  if (read) meta[0] = DecodeMeta(buf + kPageHeaderSize);
  uint32_t page_size = meta[0].page_size;
  bool page_size_sound = page_size >= 512 && page_size <= 65536 &&
                         (page_size & (page_size - 1)) == 0;
  bool both = read && page_size_sound &&
              ReadAt(fd, buf, sizeof buf, static_cast<off_t>(page_size));
  if (both) meta[1] = DecodeMeta(buf + kPageHeaderSize);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Status::Error(err, "fstat " + path);
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  both = both && size >= 2 * uint64_t{page_size};
  ::close(fd);
  if (!read) return Status::Ok();  // too short to be anything; judged when opened

  for (int i = 0; i < (both ? 2 : 1); ++i) {
    if (meta[i].magic != kLmdbMagic) return Status::Error(MDB_INVALID, "not an index file " + path);
    if (meta[i].version != kLmdbDataVersion) {
      return Status::Error(MDB_VERSION_MISMATCH, "index file of another version " + path);
    }
  }
  if (!page_size_sound) return Status::Error(MDB_CORRUPTED, "index page size damaged " + path);
  if (!both) return Status::Ok();  // shorter than its meta pages: judged as truncated
  const MetaPage& in_effect = meta[meta[0].txnid < meta[1].txnid ? 1 : 0];
  if (in_effect.last_page < 1 ||
      in_effect.last_page >= size / page_size) {
    return Status::Error(MDB_CORRUPTED, "index file shorter than its metadata " + path);
  }
  for (int db = 0; db < 2; ++db) {
    uint64_t root = in_effect.root[db];
    if (root == kNoPage) continue;
    if (root < 2 || root > in_effect.last_page || in_effect.depth[db] > kMaxTreeDepth) {
      return Status::Error(MDB_CORRUPTED, "index meta page damaged " + path);
    }
  }
  return Status::Ok();
}

Status VerifyIndexTrees(const std::string& path) {
  std::string os_path = OsPath(path);
  pid_t pid = ::fork();
  if (pid < 0) return Status::Ok();  // no child: used unverified, as before
  if (pid == 0) {
    // LMDB's assertion messages about the damage are of no use in the log.
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDERR_FILENO);
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(kIndexVerifyTimeoutSeconds);
    ::_exit(WalkIndexFile(os_path));
  }
  int wstatus = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
  }
  if (waited != pid) return Status::Ok();
  // Only the child's own answers of "sound" and "cannot verify" let the file be mapped;
  // any other end (a signal, or a status the child never gives: a runtime that caught
  // its fault, such as a sanitizer, ends it with a status of its own) means damaged.
  if (WIFEXITED(wstatus) &&
      (WEXITSTATUS(wstatus) == kChildSound || WEXITSTATUS(wstatus) == kChildCannotVerify)) {
    return Status::Ok();
  }
  return Status::Error(MDB_CORRUPTED, "index file damaged " + path);
}

Status VerifyIndexFile(const std::string& path) {
  Status header = CheckIndexHeader(path);
  if (!header.ok()) return header;
  return VerifyIndexTrees(path);
}

}  // namespace qv
