#include "engines/indexengine/index_env.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engines/indexengine/index_store.h"
#include "engines/indexengine/index_store_raw.h"
#include "engines/indexengine/index_verify.h"
#include "platform/os_path.h"

namespace qv {

namespace {

constexpr unsigned kEnvFlags = MDB_NOSUBDIR | MDB_NOTLS | MDB_NOSYNC | MDB_NOMETASYNC;
constexpr int kMaxBeginAttempts = 64;
constexpr uint32_t kLmdbMagic = 0xBEEFC0DE;

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirectoryPartOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string EnvFileNameFor(const std::string& index_path) {
  const std::string name = FileNameOf(index_path);
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string company = stem.size() >= 3 ? stem.substr(stem.size() - 2) : stem;
  return "QVIDX" + Upper(company) + ".QVX";
}

}  // namespace

std::string IndexEnvPathFor(const std::string& index_path) {
  return DirectoryPartOf(index_path) + EnvFileNameFor(index_path);
}

std::string IndexDbPrefixFor(const std::string& index_path) {
  return Upper(FileNameOf(index_path)) + "/";
}

std::string IndexStubFor(const std::string& index_path, uint64_t id) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(id));
  return std::string(kIndexStubTag) + EnvFileNameFor(index_path) + "\n" + hex + "\n";
}

int ReadIndexStub(const std::string& index_path, uint64_t* id) {
  const int fd = ::open(OsPath(index_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return MDB_INVALID;
  }
  char bytes[64];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::pread(fd, bytes + got, sizeof bytes - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  uint32_t magic = 0;
  if (got >= 20) std::memcpy(&magic, bytes + 16, sizeof magic);
  if (magic == kLmdbMagic) return MDB_VERSION_MISMATCH;
  // The stub of this place with any identity: the same length, the same bytes up to it.
  const std::string expected = IndexStubFor(index_path, 0);
  const size_t head = expected.size() - 17;
  if (static_cast<uint64_t>(st.st_size) != expected.size() || got != expected.size() ||
      std::memcmp(bytes, expected.data(), head) != 0 || bytes[got - 1] != '\n') {
    return MDB_INVALID;
  }
  uint64_t value = 0;
  for (size_t i = head; i < got - 1; ++i) {
    const char c = bytes[i];
    if (c >= '0' && c <= '9') {
      value = value * 16 + static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = value * 16 + static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return MDB_INVALID;
    }
  }
  if (id != nullptr) *id = value;
  return 0;
}

int WriteIndexStub(const std::string& index_path, uint64_t id) {
  const std::string temporary = index_path + ".new-" + std::to_string(::getpid());
  const std::string os_temporary = OsPath(temporary);
  const int fd = ::open(os_temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  const std::string bytes = IndexStubFor(index_path, id);
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(os_temporary.c_str(), OsPath(index_path).c_str()) != 0) err = errno;
  if (err != 0) ::unlink(os_temporary.c_str());
  return err;
}

Result<std::unique_ptr<IndexEnv>> IndexEnv::Open(const std::string& path, bool create,
                                                 size_t initial_map_size) {
  struct stat st;
  size_t map_size = initial_map_size;
  if (::stat(OsPath(path).c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Status::Error(MDB_INVALID, "not a regular file " + path);
    // Room for the file to double before the first growth.
    size_t wanted = static_cast<size_t>(st.st_size) * 2;
    wanted = (wanted + (size_t{1} << 20) - 1) & ~((size_t{1} << 20) - 1);
    map_size = std::max(map_size, wanted);
    // Damage LMDB would fault on is found before the file is mapped (index_verify.h).
    if (st.st_size > 0) {
      Status verified = VerifyIndexFile(path);
      if (!verified.ok()) return verified;
    }
  } else if (errno != ENOENT || !create) {
    return Status::Error(errno, "stat " + path);
  }

  std::unique_ptr<IndexEnv> e(new IndexEnv());
  e->path_ = path;
  e->owner_ = ::getpid();
  int rc = mdb_env_create(&e->env_);
  if (rc != 0) return Status::Error(rc, "mdb_env_create");
  if ((rc = mdb_env_set_maxdbs(e->env_, kIndexEnvDatabases)) != 0 ||
      (rc = mdb_env_set_maxreaders(e->env_, kIndexEnvReaders)) != 0 ||
      (rc = mdb_env_set_mapsize(e->env_, map_size)) != 0 ||
      (rc = mdb_env_open(e->env_, OsPath(path).c_str(), kEnvFlags, 0666)) != 0) {
    mdb_env_close(e->env_);
    e->env_ = nullptr;
    return Status::Error(rc, "open index environment " + path);
  }
  int fd = -1;
  if ((rc = mdb_env_get_fd(e->env_, &fd)) != 0) return Status::Error(rc, "index fd");
  if (::fstat(fd, &st) != 0) return Status::Error(errno, "fstat " + path);
  e->dev_ = st.st_dev;
  e->ino_ = st.st_ino;
  MDB_stat ms;
  if ((rc = mdb_env_stat(e->env_, &ms)) != 0) return Status::Error(rc, "stat index " + path);
  e->page_size_ = ms.ms_psize;
  if (!e->SizeIsConsistent(static_cast<uint64_t>(st.st_size))) {
    return Status::Error(MDB_CORRUPTED, "index environment truncated " + path);
  }
  int dead = 0;
  mdb_reader_check(e->env_, &dead);  // frees the slots of readers that died
  e->NoteVerified(st.st_mtim);
  e->max_key_ = mdb_env_get_maxkeysize(e->env_);
  if ((rc = e->LoadOrMakeId()) != 0) return Status::Error(rc, "index environment " + path);
  return e;
}

int IndexEnv::LoadOrMakeId() {
  auto read = [&](MDB_txn* txn, MDB_dbi dbi) {
    MDB_val k{2, const_cast<char*>("id")}, d;
    int rc = mdb_get(txn, dbi, &k, &d);
    if (rc != 0) return rc;
    if (d.mv_size != 8) return MDB_CORRUPTED;
    std::memcpy(&id_, d.mv_data, 8);
    return 0;
  };
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return rc;
  MDB_dbi dbi = 0;
  rc = mdb_dbi_open(txn, "QVIDX", 0, &dbi);
  if (rc == 0) rc = read(txn, dbi);
  mdb_txn_abort(txn);
  if (rc != MDB_NOTFOUND) return rc;
  // Only an environment nothing was ever committed to lacks its identity: one with
  // commits and none is damaged (writing there could fault).
  if (LastTxnId() != 0) return MDB_CORRUPTED;
  // A new environment: its identity is made once (another process making it at the same
  // moment keeps the one written first).
  uint64_t made = 0;
  if (::getrandom(&made, sizeof made, 0) != static_cast<ssize_t>(sizeof made)) {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    made = (static_cast<uint64_t>(now.tv_sec) << 32) ^ static_cast<uint64_t>(now.tv_nsec) ^
           (static_cast<uint64_t>(::getpid()) << 16) ^ ino_;
  }
  if ((rc = mdb_txn_begin(env_, nullptr, 0, &txn)) != 0) return rc;
  rc = mdb_dbi_open(txn, "QVIDX", MDB_CREATE, &dbi);
  if (rc == 0) {
    MDB_val k{2, const_cast<char*>("id")}, d{8, &made};
    rc = mdb_put(txn, dbi, &k, &d, MDB_NOOVERWRITE);
    if (rc == MDB_KEYEXIST) {
      rc = read(txn, dbi);
    } else if (rc == 0) {
      id_ = made;
    }
  }
  if (rc != 0) {
    mdb_txn_abort(txn);
    return rc;
  }
  if ((rc = mdb_txn_commit(txn)) != 0) return rc;
  NoteOwnCommit();
  return 0;
}

IndexEnv::~IndexEnv() {
  if (env_ == nullptr) return;
  // After fork() the environment belongs to the parent: leave it alone.
  if (::getpid() != owner_) return;
  if (batch_txn_ != nullptr) mdb_txn_abort(batch_txn_);
  mdb_env_close(env_);
}

bool IndexEnv::SizeIsConsistent(uint64_t file_size) {
  // The metadata pages live in the first two pages; reading them from a shorter
  // mapping would fault.
  if (page_size_ == 0 || file_size < 2 * uint64_t{page_size_}) return false;
  MDB_envinfo info;
  if (mdb_env_info(env_, &info) != 0) return false;
  const uint64_t needed = (uint64_t{info.me_last_pgno} + 1) * page_size_;
  if (file_size >= needed) return true;
  // Another process may have committed since file_size was taken. Its pages reach the
  // file before its meta page names them, so a size taken after the meta was read covers
  // every page the meta names unless the file was really cut.
  struct stat st;
  if (::stat(OsPath(path_).c_str(), &st) != 0) return false;
  return static_cast<uint64_t>(st.st_size) >= needed;
}

uint64_t IndexEnv::LastTxnId() {
  MDB_envinfo info;
  return mdb_env_info(env_, &info) == 0 ? static_cast<uint64_t>(info.me_last_txnid) : 0;
}

void IndexEnv::NoteVerified(const struct timespec& mtime) {
  verified_mtime_ = mtime;
  verified_txnid_ = LastTxnId();
}

void IndexEnv::NoteOwnCommit() {
  touched_ = true;
  // This commit explains the file's new modification time.
  int fd = -1;
  struct stat st;
  if (mdb_env_get_fd(env_, &fd) == 0 && ::fstat(fd, &st) == 0) NoteVerified(st.st_mtim);
}

bool IndexEnv::ModifiedSinceVerified(const struct timespec& mtime) const {
  return mtime.tv_sec != verified_mtime_.tv_sec || mtime.tv_nsec != verified_mtime_.tv_nsec;
}

bool IndexEnv::CommittedSinceVerified() { return LastTxnId() != verified_txnid_; }

void IndexEnv::Detach(IndexStore* store) {
  stores_.erase(std::remove(stores_.begin(), stores_.end(), store), stores_.end());
}

void IndexEnv::BeforeBatchWrite() {
  for (IndexStore* store : stores_) store->BatchWrite();
}

void IndexEnv::ReleaseViews() {
  for (IndexStore* store : stores_) store->ReleaseView();
}

int IndexEnv::AdoptMapSize() {
  ReleaseViews();
  return mdb_env_set_mapsize(env_, 0);
}

int IndexEnv::GrowMap() {
  ReleaseViews();
  MDB_envinfo info;
  int rc = mdb_env_info(env_, &info);
  if (rc != 0) return rc;
  return mdb_env_set_mapsize(env_, info.me_mapsize * 2);
}

int IndexEnv::BeginBatch() {
  ReleaseViews();
  MDB_envinfo info;
  int rc = mdb_env_info(env_, &info);
  if (rc != 0) return rc;
  // A map that fills inside the batch cannot grow: leave room for the batch first.
  if ((uint64_t{info.me_last_pgno} + 1) * page_size_ > info.me_mapsize / 2) {
    if ((rc = mdb_env_set_mapsize(env_, info.me_mapsize * 2)) != 0) return rc;
  }
  for (int attempt = 0; attempt < kMaxBeginAttempts; ++attempt) {
    rc = mdb_txn_begin(env_, nullptr, 0, &batch_txn_);
    if (rc != MDB_MAP_RESIZED) break;
    batch_txn_ = nullptr;
    if ((rc = mdb_env_set_mapsize(env_, 0)) != 0) return rc;
  }
  if (rc != 0) {
    batch_txn_ = nullptr;
    return rc;
  }
  batch_edits_ = batch_bytes_ = 0;
  for (IndexStore* store : stores_) store->BatchBegan();
  return 0;
}

int IndexEnv::ReserveBatch() {
  if (batch_txn_ == nullptr) return 0;
  // Every page the commit writes is a dirty page of the transaction, or one of the free
  // list it saves; a page dirtied once stays dirty for the rest of the transaction. Two
  // bounds of the dirty pages, the smaller taken:
  //   - per edit: the path from a root to a leaf of its tree and of the duplicates'
  //     subtree, every page of both doubled by a split, plus a new root each. The depth of
  //     the trees the stores opened bounds the first path, kDupDepth the subtree's (which
  //     mdb_stat does not report); the main tree's path is dirtied once;
  //   - for the whole batch: every page in use copied once, plus the pages the batch's
  //     new entries fill, each at least a quarter full, as many branch pages again.
  constexpr uint64_t kDupDepth = 3;
  constexpr uint64_t kSlackPages = 16;
  uint64_t depth = 1, main_depth = 1;
  for (IndexStore* store : stores_) depth = std::max(depth, store->TreeDepth(batch_txn_));
  MDB_stat st;
  if (mdb_stat(batch_txn_, 1, &st) == 0) main_depth = std::max<uint64_t>(main_depth, st.ms_depth);
  MDB_envinfo info;
  int rc = mdb_env_info(env_, &info);
  if (rc != 0) return rc;
  const uint64_t in_use = uint64_t{info.me_last_pgno} + 1;
  const uint64_t per_edit = batch_edits_ * (2 * (depth + kDupDepth) + 2) + 2 * main_depth + 1;
  const uint64_t whole = in_use + 2 * (4 * batch_bytes_ / page_size_ + 1);
  const uint64_t dirty = std::min(per_edit, whole);
  // The free list records each page the transaction frees (at most one per dirty page) as
  // 8 bytes, in a tree of its own.
  const uint64_t pages = dirty + dirty * 8 / page_size_ + 2 * (main_depth + 1) + kSlackPages;
  int fd = -1;
  if ((rc = mdb_env_get_fd(env_, &fd)) != 0) return rc;
  if (pages > (uint64_t{1} << 40) / page_size_) return EFBIG;
  // Blocks once allocated stay allocated (nothing of ours cuts an environment; a file
  // replaced is another IndexEnv): a reservation that ends inside what was reserved
  // before needs no call. Otherwise it goes a step further, for the next batches.
  constexpr uint64_t kReserveAhead = uint64_t{128} << 10;
  const uint64_t from = in_use * page_size_;
  const uint64_t to = from + pages * page_size_;
  if (to <= reserved_end_) return 0;
  while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                     static_cast<off_t>(to + kReserveAhead - from)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return 0;
    return errno;
  }
  reserved_end_ = to + kReserveAhead;
  return 0;
}

void IndexEnv::EndBatch() {
  // Stores are told while the transaction is still open: their users' cursors in it are
  // closed first.
  for (IndexStore* store : stores_) store->BatchEnding();
}

int IndexEnv::CommitBatch() {
  if (batch_txn_ == nullptr) return 0;
  EndBatch();
  const int rc = mdb_txn_commit(batch_txn_);
  batch_txn_ = nullptr;
  for (IndexStore* store : stores_) store->BatchEnded(rc == 0);
  if (rc != 0) return rc;
  NoteOwnCommit();
  return 0;
}

void IndexEnv::AbortBatch() {
  if (batch_txn_ == nullptr) return;
  EndBatch();
  mdb_txn_abort(batch_txn_);
  batch_txn_ = nullptr;
  for (IndexStore* store : stores_) store->BatchEnded(false);
}

Status IndexEnv::Sync() {
  int rc = mdb_env_sync(env_, 1);
  if (rc != 0) return Status::Error(rc, "sync index environment " + path_);
  touched_ = false;
  return Status::Ok();
}

}  // namespace qv
