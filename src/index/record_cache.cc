#include "index/record_cache.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file_stat.h"

namespace qv {

namespace {

// Pages come from mappings of their own, outside the malloc heap: a cache that fills and
// empties while a large result is built leaves no holes between the result's blocks, and
// once no page is in use every mapping is returned to the system.
class PagePool {
 public:
  char* Take() {
    if (free_.empty()) {
      void* slab = ::mmap(nullptr, kSlab, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (slab == MAP_FAILED) return nullptr;
      slabs_.push_back(slab);
      for (size_t at = 0; at < kSlab; at += kRecordCachePage) free_.push_back(static_cast<char*>(slab) + at);
    }
    char* page = free_.back();
    free_.pop_back();
    ++in_use_;
    return page;
  }
  void Give(char* page) {
    free_.push_back(page);
    if (--in_use_ > 0) return;
    for (void* slab : slabs_) ::munmap(slab, kSlab);
    slabs_.clear();
    free_.clear();
  }

 private:
  static constexpr size_t kSlab = 64 * kRecordCachePage;
  std::vector<void*> slabs_;
  std::vector<char*> free_;
  size_t in_use_ = 0;
};

PagePool& Pool() {
  static PagePool* pool = new PagePool();  // never destroyed: pages may outlive statics
  return *pool;
}

struct GivePage {
  void operator()(char* page) const { Pool().Give(page); }
};

struct Page {
  std::unique_ptr<char, GivePage> bytes;
  size_t length = 0;  // short only for the page that holds the end of the file
};

struct FilePages {
  off_t size = 0;
  int64_t mtime = 0;
  int64_t ctime = 0;
  std::unordered_map<uint64_t, Page> pages;
};

struct Cache {
  std::map<std::pair<dev_t, ino_t>, FilePages> files;
  size_t bytes = 0;
  uint64_t epoch = 1;  // moves whenever an entry of `files` is removed
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

class CachedFile final : public File {
 public:
  CachedFile(std::unique_ptr<File> file, std::pair<dev_t, ino_t> id, const FilePages& stamp)
      : file_(std::move(file)), id_(id), size_(stamp.size), mtime_(stamp.mtime), ctime_(stamp.ctime) {}

  Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) override {
    // Scans read in large blocks, once each: they go to the file and keep nothing.
    if (n > kRecordCachePage) return file_->ReadAt(offset, buf, n);
    auto* out = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n) {
      const uint64_t at = offset + done;
      const uint64_t number = at / kRecordCachePage;
      const Page* page = PageOf(number);
      if (!page) return file_->ReadAt(offset, buf, n);  // no page (a failed read, no memory)
      const size_t within = static_cast<size_t>(at % kRecordCachePage);
      if (within >= page->length) break;  // end of file
      const size_t take = std::min(n - done, page->length - within);
      std::memcpy(out + done, page->bytes.get() + within, take);
      done += take;
      if (page->length < kRecordCachePage) break;
    }
    return done;
  }

  Status WriteAt(uint64_t offset, const void* buf, size_t n) override {
    written_ = true;
    Drop();
    return file_->WriteAt(offset, buf, n);
  }
  Result<uint64_t> Size() override { return file_->Size(); }
  Status Lock(uint64_t offset, uint64_t length) override { return file_->Lock(offset, length); }
  Status Unlock(uint64_t offset, uint64_t length) override { return file_->Unlock(offset, length); }
  Status Sync() override { return file_->Sync(); }
  const std::string& path() const override { return file_->path(); }
  uint64_t size_at_opening() const { return static_cast<uint64_t>(size_); }

 private:
  // The page, read and kept when it is not; null when reading it failed.
  const Page* PageOf(uint64_t number) {
    Cache& cache = TheCache();
    if (pages_ && epoch_ == cache.epoch) {
      auto it = pages_->pages.find(number);
      if (it != pages_->pages.end()) return &it->second;
    }
    auto file = cache.files.find(id_);
    if (file != cache.files.end()) {
      pages_ = &file->second;
      epoch_ = cache.epoch;
      auto it = file->second.pages.find(number);
      if (it != file->second.pages.end()) return &it->second;
    }
    Page page;
    page.bytes.reset(Pool().Take());
    if (!page.bytes) return nullptr;
    auto got = file_->ReadAt(number * kRecordCachePage, page.bytes.get(), kRecordCachePage);
    if (!got.ok()) return nullptr;
    page.length = *got;
    if (cache.bytes + kRecordCachePage > kRecordCacheBytes) {
      ClearRecordCache();
    }
    file = cache.files.find(id_);
    if (file == cache.files.end() && !written_) {
      // Dropped with the others when the budget was reached: kept again from here.
      file = cache.files.emplace(id_, FilePages{size_, mtime_, ctime_, {}}).first;
    }
    if (file == cache.files.end()) {
      // Written through this wrapper: the page serves this read alone.
      scratch_ = std::move(page);
      return &scratch_;
    }
    cache.bytes += kRecordCachePage;
    return &(file->second.pages[number] = std::move(page));
  }

  void Drop() {
    Cache& cache = TheCache();
    auto file = cache.files.find(id_);
    if (file == cache.files.end()) return;
    cache.bytes -= file->second.pages.size() * kRecordCachePage;
    cache.files.erase(file);
    ++cache.epoch;
  }

  std::unique_ptr<File> file_;
  std::pair<dev_t, ino_t> id_;
  off_t size_;
  int64_t mtime_;
  int64_t ctime_;
  bool written_ = false;
  Page scratch_;
  FilePages* pages_ = nullptr;  // this file's entry, while the cache's epoch is epoch_
  uint64_t epoch_ = 0;
};

}  // namespace

std::unique_ptr<File> CachingReadFile(std::unique_ptr<File> file) {
  struct stat st;
  if (!file || !StatOpenFile(*file, &st) || !S_ISREG(st.st_mode)) return file;
  Cache& cache = TheCache();
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  auto kept = cache.files.find(id);
  const bool same = kept != cache.files.end() && kept->second.size == st.st_size &&
                    kept->second.mtime == StampNanos(st.st_mtim) &&
                    kept->second.ctime == StampNanos(st.st_ctim);
  if (same) return std::make_unique<CachedFile>(std::move(file), id, kept->second);
  if (kept != cache.files.end()) {
    cache.bytes -= kept->second.pages.size() * kRecordCachePage;
    cache.files.erase(kept);
    ++cache.epoch;
  }
  if (!TimesSettled(st)) return file;
  FilePages& pages = cache.files[id];
  pages.size = st.st_size;
  pages.mtime = StampNanos(st.st_mtim);
  pages.ctime = StampNanos(st.st_ctim);
  return std::make_unique<CachedFile>(std::move(file), id, pages);
}

std::optional<uint64_t> SizeAtOpening(File& file) {
  auto* cached = dynamic_cast<CachedFile*>(&file);
  if (!cached) return std::nullopt;
  return cached->size_at_opening();
}

void ClearRecordCache() {
  Cache& cache = TheCache();
  cache.files.clear();
  cache.bytes = 0;
  ++cache.epoch;
}

}  // namespace qv
