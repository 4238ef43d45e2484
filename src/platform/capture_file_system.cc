#include "platform/capture_file_system.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <utility>

namespace qv {

struct CaptureFileSystem::Entry {
  std::string path;
  std::unique_ptr<File> real;                  // the path's one descriptor
  std::vector<std::unique_ptr<File>> retired;  // read-only ones replaced by a writable one
  bool writable = false;
  bool live = true;  // inside the transaction: writes go to the overlay
  // The bytes written, by offset: extents that neither overlap nor touch (a write that
  // overlaps or touches extents is merged with them, its bytes winning), so a read lays
  // the few extents it meets over the file's bytes and the commit writes each run of
  // touching writes in one call.
  std::map<uint64_t, std::string> overlay;
  uint64_t overlay_end = 0;
  // Ranges locked inside the transaction. Unlocks wait for Release(), so each stays held
  // until then and locking it again needs no call.
  std::set<std::pair<uint64_t, uint64_t>> held;

  void Overlay(uint64_t offset, std::string_view bytes);
  std::vector<std::pair<uint64_t, uint64_t>> deferred_unlocks;
  std::vector<Write>* log = nullptr;  // the file system's list of writes
};

void CaptureFileSystem::Entry::Overlay(uint64_t offset, std::string_view bytes) {
  const uint64_t end = offset + bytes.size();
  overlay_end = std::max(overlay_end, end);
  // The extents the write overlaps or touches: from the last one starting at or before
  // offset (when it reaches offset) to the last one starting at or before end.
  auto first = overlay.upper_bound(offset);
  if (first != overlay.begin()) {
    auto before = std::prev(first);
    if (before->first + before->second.size() >= offset) first = before;
  }
  auto last = overlay.upper_bound(end);
  if (first == last) {
    overlay.emplace(offset, bytes);
    return;
  }
  // The common case of a file written forward: the write extends the one extent it meets.
  if (std::next(first) == last && first->first <= offset &&
      first->first + first->second.size() <= end) {
    std::string& ext = first->second;
    ext.resize(static_cast<size_t>(offset - first->first));
    ext.append(bytes);
    return;
  }
  const uint64_t from = std::min(offset, first->first);
  const auto back = std::prev(last);
  const uint64_t to = std::max(end, back->first + back->second.size());
  std::string merged(static_cast<size_t>(to - from), '\0');
  for (auto it = first; it != last; ++it) {
    std::memcpy(merged.data() + (it->first - from), it->second.data(), it->second.size());
  }
  std::memcpy(merged.data() + (offset - from), bytes.data(), bytes.size());
  overlay.erase(first, last);
  overlay.emplace(from, std::move(merged));
}

namespace {

class CaptureFile final : public File {
 public:
  explicit CaptureFile(std::shared_ptr<CaptureFileSystem::Entry> e) : e_(std::move(e)) {}

  Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) override {
    if (!e_->live || e_->overlay.empty()) return e_->real->ReadAt(offset, buf, n);
    auto it = e_->overlay.upper_bound(offset);
    if (it != e_->overlay.begin()) --it;
    // Bytes the transaction wrote itself (a total read again after its first change) come
    // from the overlay alone: whatever the file holds there is covered.
    if (n > 0 && it->first <= offset && offset + n <= it->first + it->second.size()) {
      std::memcpy(buf, it->second.data() + (offset - it->first), n);
      return n;
    }
    auto got = e_->real->ReadAt(offset, buf, n);
    if (!got.ok()) return got;
    auto* out = static_cast<char*>(buf);
    const uint64_t end = offset + n;
    uint64_t reach = offset + *got;
    if (e_->overlay_end > reach) reach = std::min(end, e_->overlay_end);
    if (reach > offset + *got) std::memset(out + *got, 0, reach - offset - *got);
    for (; it != e_->overlay.end() && it->first < reach; ++it) {
      const uint64_t from = std::max(offset, it->first);
      const uint64_t to = std::min(reach, it->first + it->second.size());
      if (from >= to) continue;
      std::memcpy(out + (from - offset), it->second.data() + (from - it->first), to - from);
    }
    return static_cast<size_t>(reach - offset);
  }

  Status WriteAt(uint64_t offset, const void* buf, size_t n) override {
    if (!e_->live) return e_->real->WriteAt(offset, buf, n);
    if (!e_->writable) return Status::Error(EBADF, "write " + e_->path);
    if (n == 0) return Status::Ok();
    std::string bytes(static_cast<const char*>(buf), n);
    e_->Overlay(offset, bytes);
    e_->log->push_back({e_->path, offset, std::move(bytes)});
    return Status::Ok();
  }

  Result<uint64_t> Size() override {
    auto size = e_->real->Size();
    if (!size.ok() || !e_->live) return size;
    return std::max(*size, e_->overlay_end);
  }

  Status Lock(uint64_t offset, uint64_t length) override {
    if (!e_->live) return e_->real->Lock(offset, length);
    const std::pair<uint64_t, uint64_t> range{offset, length};
    if (e_->held.count(range) != 0) return Status::Ok();
    Status s = e_->real->Lock(offset, length);
    if (s.ok()) e_->held.insert(range);
    return s;
  }

  Status Unlock(uint64_t offset, uint64_t length) override {
    if (!e_->live) return e_->real->Unlock(offset, length);
    // The range stays in held, so locking it again before Release() succeeds without a call.
    e_->deferred_unlocks.emplace_back(offset, length);
    return Status::Ok();
  }

  // Inside the transaction nothing of this file is written yet: the commit makes the
  // bytes durable (through the log, or a checkpoint's sync).
  Status Sync() override { return e_->live ? Status::Ok() : e_->real->Sync(); }

  const std::string& path() const override { return e_->path; }

 private:
  std::shared_ptr<CaptureFileSystem::Entry> e_;
};

}  // namespace

CaptureFileSystem::CaptureFileSystem(FileSystem* base) : base_(base) {}

CaptureFileSystem::~CaptureFileSystem() { Release(); }

Result<std::shared_ptr<CaptureFileSystem::Entry>> CaptureFileSystem::EntryFor(
    const std::string& path, OpenMode mode) {
  const bool want_write = mode != OpenMode::kReadOnly;
  auto it = entries_.find(path);
  if (it != entries_.end()) {
    std::shared_ptr<Entry> e = it->second;
    // The writable descriptor is opened before the old one is moved away, so a failed open leaves
    // the entry usable for reading. The swap happens inside the shared entry, so handles already
    // open on the path use the new descriptor too.
    if (want_write && !e->writable) {
      auto opened = base_->Open(path, mode);
      if (!opened.ok()) return opened.status();
      e->retired.push_back(std::move(e->real));
      e->real = std::move(*opened);
      e->writable = true;
    }
    return e;
  }
  auto opened = base_->Open(path, mode);
  if (!opened.ok()) return opened.status();
  auto e = std::make_shared<Entry>();
  e->path = path;
  e->real = std::move(*opened);
  e->writable = want_write;
  e->log = &writes_;
  e->live = !released_;
  entries_[path] = e;
  return e;
}

Result<std::unique_ptr<File>> CaptureFileSystem::Open(const std::string& path, OpenMode mode) {
  if (released_) return base_->Open(path, mode);
  auto e = EntryFor(path, mode);
  if (!e.ok()) return e.status();
  return std::unique_ptr<File>(std::make_unique<CaptureFile>(std::move(*e)));
}

bool CaptureFileSystem::Exists(const std::string& path) {
  return entries_.count(path) != 0 || base_->Exists(path);
}

bool CaptureFileSystem::IsDirectory(const std::string& path) { return base_->IsDirectory(path); }

int64_t CaptureFileSystem::FileSize(const std::string& path) {
  auto it = entries_.find(path);
  if (it == entries_.end()) return base_->FileSize(path);
  auto size = it->second->real->Size();
  if (!size.ok()) return -1;
  const uint64_t total = std::max(*size, it->second->live ? it->second->overlay_end : 0);
  return static_cast<int64_t>(total);
}

// Directory creation, copies and removals go straight to the base and are not in writes(), so
// Release() does not undo them.
Status CaptureFileSystem::CreateDirectory(const std::string& path) {
  return base_->CreateDirectory(path);
}

Status CaptureFileSystem::CopyFile(const std::string& from, const std::string& to,
                                   const CopyOptions& options) {
  return base_->CopyFile(from, to, options);
}

Status CaptureFileSystem::Remove(const std::string& path) { return base_->Remove(path); }

bool CaptureFileSystem::HoldsWritesTo(const std::string& path) const {
  auto it = entries_.find(path);
  return it != entries_.end() && it->second->live && !it->second->overlay.empty();
}

Status CaptureFileSystem::ReserveWrites() {
  // One span per file, from its lowest write to the end of its highest: one call a file,
  // however many scattered totals of it a posting writes.
  std::map<std::string, std::pair<uint64_t, uint64_t>> spans;  // [from, to)
  for (const Write& w : writes_) {
    const uint64_t end = w.offset + w.bytes.size();
    auto [it, fresh] = spans.try_emplace(w.path, w.offset, end);
    if (!fresh) {
      it->second.first = std::min(it->second.first, w.offset);
      it->second.second = std::max(it->second.second, end);
    }
  }
  for (const auto& [path, span] : spans) {
    auto it = entries_.find(path);
    if (it == entries_.end()) return Status::Error(EBADF, "reserve " + path);
    Status s = it->second->real->Reserve(span.first, span.second - span.first);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

Status CaptureFileSystem::ApplyWrites() {
  for (const auto& [path, e] : entries_) {
    if (!e->live) continue;
    for (const auto& [offset, bytes] : e->overlay) {
      Status s = e->real->WriteAt(offset, bytes.data(), bytes.size());
      if (!s.ok()) return s;
    }
  }
  return Status::Ok();
}

void CaptureFileSystem::Release() {
  if (released_) return;
  released_ = true;
  for (auto& [path, e] : entries_) {
    e->live = false;
    e->overlay.clear();
    e->overlay_end = 0;
    // When no File of the transaction holds the entry any more, its descriptor closes
    // below and its locks end with it: unlocking each range first would only cost calls.
    const bool closes_here = e.use_count() == 1 && e->real->LocksEndWithClose();
    // A surviving File keeps the descriptor open, so its ranges must be unlocked one by one. Only
    // ranges the transaction asked to unlock are released; others stay locked on that descriptor.
    if (!closes_here) {
      for (const auto& [offset, length] : e->deferred_unlocks) {
        static_cast<void>(e->real->Unlock(offset, length));
      }
    }
    e->deferred_unlocks.clear();
    e->held.clear();
    e->retired.clear();
    // The list belongs to this object, which a surviving File may outlive; with live false,
    // WriteAt no longer reaches for it.
    e->log = nullptr;
  }
  entries_.clear();
  writes_.clear();
}

}  // namespace qv
