// The table engine's implementation: one open table (its schema, data file, private
// index engine for opening and creating the index, and the shared IndexStore for walks
// and key upkeep), the filtered rows and the position among them.
//
// Rows are kept as record numbers (rows_), read when first needed, in record order or in
// the order of the sort field; the current row's image is kept while it is current.
// Place says where the position is:
//   kFirst        just opened or filtered: the first filtered row is current (the rows
//                 are read when that is first asked);
//   kRow          current_ is a row; pos_ is its place in rows_ when pos_known_;
//   kAfterDelete  the current row (current_) was deleted; rows_[pos_] is the row that
//                 followed it when pos_known_, else MoveNext finds it from current_;
//   kEnd          no current row, past the last (or Seek/GoToRecord found none).
#include "tableengine/table_engine.h"

#include "state/books.h"

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <optional>

#include "automation/error_numbers.h"
#include "company/installation.h"
#include "engines/indexengine/env_registry.h"
#include "engines/indexengine/index_cursor.h"
#include "engines/indexengine/index_engine.h"
#include "engines/indexengine/index_store.h"
#include "tableengine/guid_links.h"
#include "tableengine/table_schema.h"
#include "index/company_files.h"
#include "index/dictionary.h"
#include "index/dictionary_writer.h"
#include "index/index_gateway.h"
#include "state/message_texts.h"
#include "index/records.h"
#include "index/schema.h"
#include "transaction/write_transaction.h"
#include "platform/file_names.h"
#include "platform/platform.h"
#include "state/process_state.h"

namespace qv {

namespace {

constexpr int kHandle = 1;  // the one handle of the table's private index engine
constexpr size_t kScanBytes = 1 << 16;

bool EndsWithNoCase(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && EqualNoCase(text.substr(text.size() - tail.size()), tail);
}

}  // namespace

class TableEngine::Impl {
 public:
  explicit Impl(Books& books) : books_(books) {}
  ~Impl() { Close(); }

  void Open(const std::string& path);
  void Close();
  bool IsOpen() const { return schema_ != nullptr; }

  void SetFilter(std::string_view filter);
  void SortBy(std::string_view name);
  void SetIndex(int index);
  void Seek(std::string_view key);
  void GoToRecord(int32_t record);
  void MoveFirst();
  void MoveNext();
  bool IsEnd();
  int32_t CurrentRow();
  int32_t RowCount();
  double SumColumn(std::string_view name);
  TableValue GetValue(int column, int element);
  void AddNew();
  void Edit();
  void SetValue(int column, int element, const TableValue& value);
  void Update();
  void Delete(int32_t row);

 private:
  enum class Place { kFirst, kRow, kAfterDelete, kEnd };
  enum class Pending { kNone, kAdd, kEdit };

  void RequireOpen() const;
  // Raises kErrTableOpen for a table whose data file was opened read-only.
  void RequireWritable() const;
  uint64_t RecordStart(int32_t r) const {
    return static_cast<uint64_t>(r - 1) * static_cast<uint64_t>(schema_->layout().RecordLength);
  }
  // Reads record r; true when it is a row (whole, not annulled, written).
  bool ReadRow(int32_t r, std::string* image);
  void WriteAt(uint64_t offset, std::string_view bytes);
  void OpenIndex();
  std::shared_ptr<IndexStore> Store();
  [[noreturn]] void IndexFailure(const std::string& what, int rc);
  void RebuildIndex();

  // The filtered rows, read when first needed.
  std::vector<int32_t>& Rows();
  std::vector<int32_t> Scan();
  std::optional<std::vector<int32_t>> FromIndex();
  bool SkipScan(std::vector<int32_t>* named);
  // The named records that are rows matching the filter, in record order.
  std::vector<int32_t> CheckedRows(const std::vector<int32_t>& named);
  void Sort(std::vector<int32_t>& rows);

  void Discard() { pending_ = Pending::kNone; }
  void SetCurrent(int32_t r, std::string image, std::optional<size_t> pos);
  void SetEnd() {
    place_ = Place::kEnd;
    current_ = 0;
    image_.clear();
  }
  // Makes the first filtered row current when the position is still kFirst.
  void Settle();
  bool CurrentFrom(size_t i);
  const std::string& CurrentImage();
  bool DeleteOne(int32_t r);

  Books& books_;
  std::unique_ptr<TableSchema> schema_;
  std::string data_path_;
  std::string index_path_;
  std::unique_ptr<File> data_;
  std::unique_ptr<IndexEngine> engine_;
  std::shared_ptr<IndexStore> store_;
  int index_count_ = 0;  // indexes both the dictionary and the index file hold
  bool wrote_ = false;
  bool read_only_ = false;  // the data file could be opened for reading only
  int seek_index_ = 1;

  std::vector<BoundCondition> filter_;
  int sort_field_ = 0;
  std::optional<std::vector<int32_t>> rows_;
  Place place_ = Place::kFirst;
  size_t pos_ = 0;
  bool pos_known_ = false;
  int32_t current_ = 0;
  std::string image_;  // the current row's record

  Pending pending_ = Pending::kNone;
  int32_t edit_record_ = 0;
  std::string edit_image_;
  std::vector<bool> changed_;  // per field, set by SetValue during an Edit
};

// --- Opening and closing ---------------------------------------------------------------

void TableEngine::Impl::Open(const std::string& path) {
  Close();
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!EndsWithNoCase(name, ".QVD") || name.size() < 4 + 3) {
    TableFail(kErrTableOpen, "Nombre de tabla no v\xE1lido: " + path);
  }
  const std::string stem = name.substr(0, name.size() - 4);
  std::string base = stem.substr(0, stem.size() - 2);
  const std::string number = stem.substr(stem.size() - 2);
  // The catalogue's spelling, so files the table creates are named as the server names them.
  for (const CatalogueFile& f : kCatalogue) {
    if (EqualNoCase(f.base, base)) base = std::string(f.base);
  }
  const bool links = EqualNoCase(base, kGuidLinksBase);
  if (links) base = kGuidLinksBase;

  auto dict = LoadDictionary(books_, base);
  if (dict->problem == DictionaryProblem::kMissing && links) {
    // An installation older than the links table: its dictionary is laid out now.
    Status written = WriteDictionary(Process().CurrentDirectory + base + ".QVa", GuidLinksDictionary());
    if (!written.ok()) {
      TableFail(kErrTableOpen, "No se pudo crear el diccionario de " + base + ": " + written.ToString());
    }
    dict = LoadDictionary(books_, base);
  }
  if (dict->problem != DictionaryProblem::kNone) {
    TableFail(kErrTableOpen, "Diccionario " + base + ".QVa " +
                                 (dict->problem == DictionaryProblem::kMissing ? "inexistente"
                                                                               : "da\xF1" "ado (" + dict->reason + ")"));
  }
  auto schema = std::make_unique<TableSchema>(name, dict);

  const std::string exact = dir + base + number + ".QVd";
  auto file = Platform().files->Open(exact, OpenMode::kReadWrite);
  if (!file.ok()) {
    data_path_ = ResolveCase(exact);
    file = Platform().files->Open(data_path_, links ? OpenMode::kReadWriteCreate : OpenMode::kReadWrite);
  } else {
    data_path_ = exact;
  }
  // A data file that may not be written (a read-only file or mount) is read all the
  // same; writing to it is refused (RequireWritable).
  read_only_ = false;
  if (!file.ok() && WritingRefused(file.status())) {
    auto reading = Platform().files->Open(data_path_, OpenMode::kReadOnly);
    if (reading.ok()) {
      file = std::move(reading);
      read_only_ = true;
    }
  }
  if (!file.ok()) {
    TableFail(kErrTableOpen, (file.status().error_number() == ENOENT ? "Tabla inexistente: " : "No se pudo abrir la tabla: ") +
                                 path + " (" + file.status().ToString() + ")");
  }
  data_ = std::move(*file);
  schema_ = std::move(schema);
  index_path_ = dir + base + number + ".QVC";
  try {
    OpenIndex();
  } catch (...) {
    Close();
    throw;
  }
  place_ = Place::kFirst;
}

// Opens the index as the server does ("/O/", "M\" for an empty data file with locking,
// "/C/" for anything else), through a private engine so the server's handles stay as
// they are; the store itself is the registry's, shared with every user of the file.
void TableEngine::Impl::OpenIndex() {
  engine_ = NewLmdbIndexEngine(ProcessRecordKeySource(books_));
  int16_t status = engine_->Open(kHandle, index_path_).status;
  if (status == kIndexProtection) {
    TableFail(kErrTableOpen, "Error de protecci\xF3n en el \xEDndice " + index_path_);
  }
  bool create = status != kIndexOk;
  if (!create && books_.LockingEnabled) {
    auto size = data_->Size();
    if (size.ok() && *size == 0) create = engine_->CheckEmpty(kHandle).status != 0;
  }
  if (create) RebuildIndex();
  Store();
}

void TableEngine::Impl::RebuildIndex() {
  IndexSizes sizes = IndexCreationSizes(schema_->layout());
  std::string path = ResolveCase(index_path_);
  int16_t status = engine_->Create(kHandle, path, sizes.length, sizes.count).status;
  if (status != kIndexOk) {
    TableFail(kErrTableOpen, "No se pudo crear el \xEDndice " + path + " (estado " + std::to_string(status) + ")");
  }
  store_.reset();
}

std::shared_ptr<IndexStore> TableEngine::Impl::Store() {
  if (store_ && !store_->damaged()) return store_;
  // The exact name first: a directory listing only when no file has it.
  auto opened = EnvRegistry::Global().Open(index_path_);
  if (!opened.ok() && opened.status().error_number() == ENOENT) {
    opened = EnvRegistry::Global().Open(ResolveCase(index_path_));
  }
  if (!opened.ok()) {
    TableFail(kErrTableOpen, "No se pudo abrir el \xEDndice " + index_path_ + ": " + opened.status().ToString());
  }
  store_ = opened.value();
  IndexStore::Meta meta;
  int rc = store_->LoadMeta(&meta);
  if (rc != 0) IndexFailure("leer el \xEDndice", rc);
  index_count_ = std::min<int>(schema_->layout().IndexCount, static_cast<int>(meta.count));
  return store_;
}

void TableEngine::Impl::IndexFailure(const std::string& what, int rc) {
  if (store_ && IsCorruption(rc)) store_->MarkDamaged();
  TableFail(kErrTableStorage, "No se pudo " + what + " de la tabla " + schema_->table() + " (" +
                                  StoreResultText(rc) + ")");
}

void TableEngine::Impl::Close() {
  Discard();
  if (schema_ && wrote_ && SettingsDurable() && !RedoCaptureActive(books_)) {
    // What the table wrote is made durable as the server does at "K".
    Status synced = data_ ? data_->Sync() : Status::Ok();
    if (synced.ok() && store_ && store_->touched()) synced = store_->Sync();
    if (!synced.ok()) {
      Platform().messages->Show(kApplicationTitle, "No se pudo asegurar " + synced.ToString(),
                                MessageLevel::kExclamation);
    }
  }
  // No snapshot outlives the table: the next reader of the file sees it as it is then.
  if (store_) store_->ReleaseView();
  store_.reset();
  engine_.reset();
  data_.reset();
  schema_.reset();
  wrote_ = false;
  seek_index_ = 1;
  filter_.clear();
  sort_field_ = 0;
  rows_.reset();
  SetEnd();
  place_ = Place::kFirst;
}

void TableEngine::Impl::RequireOpen() const {
  if (!schema_) TableFail(kErrTableNotOpen, "No hay ninguna tabla abierta");
}

void TableEngine::Impl::RequireWritable() const {
  RequireOpen();
  if (read_only_) {
    TableFail(kErrTableOpen, "No se puede escribir en la tabla " + schema_->table() +
                                 ": su archivo " + data_path_ + " es de solo lectura");
  }
}

// --- Records -----------------------------------------------------------------------------

bool TableEngine::Impl::ReadRow(int32_t r, std::string* image) {
  if (r < 1) return false;
  const auto length = static_cast<size_t>(schema_->layout().RecordLength);
  image->assign(length, '\0');
  size_t got = 0;
  RetryFileStep([&] {
    auto read = data_->ReadAt(RecordStart(r), image->data(), length);
    if (!read.ok()) return read.status();
    got = *read;
    return Status::Ok();
  });
  return got == length && IsLiveImage(*image);
}

void TableEngine::Impl::WriteAt(uint64_t offset, std::string_view bytes) {
  RetryFileStep([&] { return data_->WriteAt(offset, bytes.data(), bytes.size()); });
  wrote_ = true;
}

// --- The filtered rows -------------------------------------------------------------------

std::vector<int32_t>& TableEngine::Impl::Rows() {
  if (!rows_) {
    std::optional<std::vector<int32_t>> rows = FromIndex();
    if (!rows) rows = Scan();
    Sort(*rows);
    rows_ = std::move(rows);
  }
  return *rows_;
}

std::vector<int32_t> TableEngine::Impl::Scan() {
  std::vector<int32_t> rows;
  const auto length = static_cast<uint64_t>(schema_->layout().RecordLength);
  auto size = data_->Size();
  if (!size.ok()) TableFail(kErrTableOpen, "No se pudo leer la tabla " + schema_->table());
  const uint64_t records = std::min<uint64_t>(*size / length, INT32_MAX);
  const uint64_t per_chunk = std::max<uint64_t>(1, kScanBytes / length);
  std::string chunk;
  for (uint64_t first = 0; first < records; first += per_chunk) {
    uint64_t count = std::min(per_chunk, records - first);
    chunk.resize(count * length);
    size_t got = 0;
    RetryFileStep([&] {
      auto read = data_->ReadAt(first * length, chunk.data(), chunk.size());
      if (!read.ok()) return read.status();
      got = *read;
      return Status::Ok();
    });
    count = std::min<uint64_t>(count, got / length);
    for (uint64_t k = 0; k < count; ++k) {
      std::string_view image(chunk.data() + k * length, length);
      if (IsLiveImage(image) && schema_->Matches(image, filter_)) {
        rows.push_back(static_cast<int32_t>(first + k + 1));
      }
    }
    if (got < chunk.size()) break;  // the file shrank meanwhile
  }
  return rows;
}

// Serves the filter from the index whose leading whole fields carry the most equality
// conditions (a range on the field after them counts half); nullopt when no index does.
// Every record named is read and checked against the whole filter, so the rows are the
// ones a scan gives (for an index in step with its records), only found faster.
std::optional<std::vector<int32_t>> TableEngine::Impl::FromIndex() {
  if (filter_.empty()) return std::nullopt;
  const FileTable& t = schema_->layout();
  int best = 0, best_score = 0;
  std::string best_prefix, best_low, best_high;
  for (int x = 1; x <= index_count_; ++x) {
    std::string prefix, low, high;
    int eq = 0;
    bool range = false;
    for (int s = 1; s <= t.KeySegments[x] && s <= kMaxSegments; ++s) {
      if (!schema_->WholeFieldSegment(x, s)) break;
      const int f = t.SegmentField[x][s];
      const BoundCondition* equal = nullptr;
      for (const BoundCondition& c : filter_) {
        // A blank date has two stored forms (blanks, zero bytes): no one key serves it.
        if (c.field == f && c.op == FilterOp::kEqual && !c.bytes.empty()) equal = &c;
      }
      if (equal != nullptr) {
        prefix += equal->bytes;
        ++eq;
        continue;
      }
      for (const BoundCondition& c : filter_) {
        if (c.field != f || c.bytes.empty()) continue;
        if (c.op == FilterOp::kAtLeast && (low.empty() || c.bytes > low)) low = c.bytes;
        if (c.op == FilterOp::kAtMost && (high.empty() || c.bytes < high)) high = c.bytes;
      }
      range = !low.empty() || !high.empty();
      break;
    }
    // A range alone serves only when closed at both ends; an open one may cover the table.
    range = range && (eq > 0 || (!low.empty() && !high.empty()));
    const int score = eq * 2 + (range ? 1 : 0);
    if (score > best_score) {
      best = x;
      best_score = score;
      best_prefix = prefix;
      best_low = range ? low : "";
      best_high = range ? high : "";
    }
  }
  std::shared_ptr<IndexStore> store = Store();
  std::vector<int32_t> named;
  if (best == 0) {
    if (!SkipScan(&named)) return std::nullopt;
  } else {
    IndexCursor cursor;
    std::string key;
    uint32_t record = 0;
    int rc = cursor.Open(*store, best);
    if (rc == 0) rc = cursor.SeekAtLeast(best_prefix + best_low, 0);
    while (rc == 0) {
      rc = cursor.Current(&key, &record);
      if (rc != 0) break;
      if (key.compare(0, best_prefix.size(), best_prefix) != 0) break;
      if (!best_high.empty() &&
          key.compare(best_prefix.size(), best_high.size(), best_high) > 0) {
        break;
      }
      named.push_back(static_cast<int32_t>(record));
      rc = cursor.Next();
    }
    if (rc != 0 && !IsNotFound(rc)) IndexFailure("leer el \xEDndice", rc);
  }
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  return CheckedRows(named);
}

std::vector<int32_t> TableEngine::Impl::CheckedRows(const std::vector<int32_t>& named) {
  std::vector<int32_t> rows;
  std::string image;
  for (int32_t r : named) {
    if (ReadRow(r, &image) && schema_->Matches(image, filter_)) rows.push_back(r);
  }
  return rows;
}

// Equality on the fields after the first of an index whose first field has none (the
// entry number of the journal's date + entry index): for each value of the first field,
// in key order, the keys that go on with the values given are read, and the walk jumps to
// the next value of the first field. So "ASIENTO=n" on the journal costs a few seeks per
// date instead of a read of every record. The walk gives up (the filter is scanned) when
// the first field takes so many values that the jumps would cost more than a scan.
bool TableEngine::Impl::SkipScan(std::vector<int32_t>* named) {
  const FileTable& t = schema_->layout();
  int best = 0;
  std::string best_rest;
  for (int x = 1; x <= index_count_; ++x) {
    if (t.KeySegments[x] < 2 || !schema_->WholeFieldSegment(x, 1) || schema_->FixedKeyWidth(x) < 0) continue;
    std::string rest;
    for (int s = 2; s <= t.KeySegments[x] && s <= kMaxSegments && schema_->WholeFieldSegment(x, s); ++s) {
      const BoundCondition* equal = nullptr;
      for (const BoundCondition& c : filter_) {
        if (c.field == t.SegmentField[x][s] && c.op == FilterOp::kEqual && !c.bytes.empty()) equal = &c;
      }
      if (equal == nullptr) break;
      rest += equal->bytes;
    }
    if (rest.size() > best_rest.size()) {
      best = x;
      best_rest = rest;
    }
  }
  if (best == 0) return false;

  const auto lead_width = static_cast<size_t>(t.FieldWidth[t.SegmentField[best][1]]);
  const auto key_width = static_cast<size_t>(schema_->FixedKeyWidth(best));
  // Past every key that begins with a given first field: keys are key_width long.
  const std::string past(key_width - lead_width + 1, '\xFF');
  std::shared_ptr<IndexStore> store = Store();
  IndexCursor cursor;
  uint64_t entries = 0;
  int rc = cursor.Open(*store, best);
  if (rc == 0) rc = cursor.Count(&entries);
  if (rc != 0) IndexFailure("leer el \xEDndice", rc);
  const size_t max_jumps = std::max<size_t>(1024, static_cast<size_t>(entries / 8));
  size_t jumps = 0;
  std::string key, target;
  uint32_t record = 0;
  rc = cursor.SeekAtLeast("", 0);
  while (rc == 0) {
    rc = cursor.Current(&key, &record);
    if (rc != 0) break;
    if (key.size() < lead_width) {
      rc = cursor.SeekAtLeast(key + past, 0);
      continue;
    }
    target.assign(key, 0, lead_width);
    target += best_rest;
    const int order = key.compare(0, target.size(), target);
    if (order == 0) {
      named->push_back(static_cast<int32_t>(record));
      rc = cursor.Next();
      continue;
    }
    if (++jumps > max_jumps) {
      named->clear();
      return false;
    }
    rc = order < 0 ? cursor.SeekAtLeast(target, 0)
                   : cursor.SeekAtLeast(key.substr(0, lead_width) + past, 0);
  }
  if (rc != 0 && !IsNotFound(rc)) IndexFailure("leer el \xEDndice", rc);
  return true;
}

void TableEngine::Impl::Sort(std::vector<int32_t>& rows) {
  if (sort_field_ == 0) return;
  const int f = sort_field_;
  const FieldKind kind = schema_->Kind(f);
  struct Keyed {
    int32_t r;
    double number;
    std::string bytes;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  std::string image;
  for (int32_t r : rows) {
    // A row gone meanwhile sorts first; it is skipped when visited.
    Keyed k{r, 0, ""};
    if (ReadRow(r, &image)) {
      if (kind == FieldKind::kNumber) k.number = schema_->Number(image, f);
      if (kind == FieldKind::kDate) k.bytes = schema_->DateKey(image, f);
      if (kind == FieldKind::kText) k.bytes = std::string(schema_->Bytes(image, f));
    }
    keyed.push_back(std::move(k));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    return kind == FieldKind::kNumber ? a.number < b.number : a.bytes < b.bytes;
  });
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = keyed[i].r;
}

// --- Position ----------------------------------------------------------------------------

void TableEngine::Impl::SetCurrent(int32_t r, std::string image, std::optional<size_t> pos) {
  place_ = Place::kRow;
  current_ = r;
  image_ = std::move(image);
  pos_known_ = pos.has_value();
  pos_ = pos.value_or(0);
}

// Makes current the first row at or after place i of the rows that still is a row;
// false (nothing changed) when there is none.
bool TableEngine::Impl::CurrentFrom(size_t i) {
  std::vector<int32_t>& rows = Rows();
  std::string image;
  for (; i < rows.size(); ++i) {
    if (ReadRow(rows[i], &image)) {
      SetCurrent(rows[i], std::move(image), i);
      return true;
    }
  }
  return false;
}

void TableEngine::Impl::Settle() {
  if (place_ != Place::kFirst) return;
  if (!CurrentFrom(0)) SetEnd();
}

const std::string& TableEngine::Impl::CurrentImage() {
  Settle();
  if (place_ != Place::kRow) TableFail(kErrTableNoRow, "No hay fila actual en la tabla " + schema_->table());
  return image_;
}

void TableEngine::Impl::MoveFirst() {
  RequireOpen();
  Discard();
  place_ = Place::kFirst;
  Settle();
}

void TableEngine::Impl::MoveNext() {
  RequireOpen();
  Discard();
  if (place_ == Place::kFirst) Settle();
  if (place_ == Place::kEnd) return;
  std::vector<int32_t>& rows = Rows();
  size_t from = 0;
  if (place_ == Place::kAfterDelete && pos_known_) {
    from = pos_;
  } else if (pos_known_) {
    from = pos_ + 1;
  } else {
    // A row made current (or deleted) after Seek, GoToRecord or AddNew: its place among
    // the rows, else (in record order) the first row after it.
    auto it = std::find(rows.begin(), rows.end(), current_);
    if (it != rows.end()) {
      from = static_cast<size_t>(it - rows.begin()) + 1;
    } else if (sort_field_ == 0) {
      from = static_cast<size_t>(std::upper_bound(rows.begin(), rows.end(), current_) - rows.begin());
    } else {
      from = rows.size();
    }
  }
  if (!CurrentFrom(from)) SetEnd();
}

bool TableEngine::Impl::IsEnd() {
  RequireOpen();
  Settle();
  return place_ == Place::kEnd;
}

int32_t TableEngine::Impl::CurrentRow() {
  RequireOpen();
  if (pending_ == Pending::kEdit) return edit_record_;
  Settle();
  return place_ == Place::kRow ? current_ : 0;
}

int32_t TableEngine::Impl::RowCount() {
  RequireOpen();
  return static_cast<int32_t>(Rows().size());
}

void TableEngine::Impl::SetFilter(std::string_view filter) {
  RequireOpen();
  std::vector<BoundCondition> bound = schema_->Bind(ParseFilter(filter));
  Discard();
  filter_ = std::move(bound);
  rows_.reset();
  place_ = Place::kFirst;
}

void TableEngine::Impl::SortBy(std::string_view name) {
  RequireOpen();
  sort_field_ = schema_->FieldByName(name);
  if (!rows_) return;
  Sort(*rows_);
  if (place_ == Place::kRow && pos_known_) {
    auto it = std::find(rows_->begin(), rows_->end(), current_);
    pos_known_ = it != rows_->end();
    pos_ = static_cast<size_t>(it - rows_->begin());
  } else if (place_ == Place::kAfterDelete) {
    place_ = Place::kFirst;
  }
}

void TableEngine::Impl::SetIndex(int index) {
  RequireOpen();
  if (index < 1 || index > index_count_) {
    TableFail(kErrTableIndex, "La tabla " + schema_->table() + " no tiene el \xEDndice " + std::to_string(index) +
                                  " (tiene " + std::to_string(index_count_) + ")");
  }
  seek_index_ = index;
}

void TableEngine::Impl::Seek(std::string_view key) {
  RequireOpen();
  Discard();
  if (seek_index_ > index_count_) SetIndex(seek_index_);
  const int x = seek_index_;
  std::string wanted(key);
  const int width = schema_->FixedKeyWidth(x);
  if (width >= 0) {
    // Fixed-width fields: trailing blanks never matter, so the key is padded to the
    // key's width; one longer than it names no row.
    while (!wanted.empty() && wanted.back() == ' ') wanted.pop_back();
    if (wanted.size() > static_cast<size_t>(width)) {
      SetEnd();
      return;
    }
    wanted = FitText(wanted, static_cast<size_t>(width));
  }
  std::shared_ptr<IndexStore> store = Store();
  if (wanted.size() > store->max_key_size()) {
    SetEnd();
    return;
  }
  std::vector<int32_t> named;
  {
    IndexCursor cursor;
    std::string found;
    uint32_t record = 0;
    int rc = cursor.Open(*store, x);
    if (rc == 0) rc = cursor.SeekAtLeast(wanted, 0);
    while (rc == 0) {
      rc = cursor.Current(&found, &record);
      if (rc != 0 || found != wanted) break;
      named.push_back(static_cast<int32_t>(record));
      rc = cursor.Next();
    }
    if (rc != 0 && !IsNotFound(rc)) IndexFailure("leer el \xEDndice", rc);
  }
  // The first record of the key that still is a row holding it (a key left behind by a
  // failed change names a record that no longer has it).
  std::string image;
  for (int32_t r : named) {
    if (ReadRow(r, &image) && schema_->Key(x, image) == wanted) {
      SetCurrent(r, std::move(image), std::nullopt);
      return;
    }
  }
  SetEnd();
}

void TableEngine::Impl::GoToRecord(int32_t record) {
  RequireOpen();
  Discard();
  std::string image;
  if (ReadRow(record, &image)) {
    SetCurrent(record, std::move(image), std::nullopt);
  } else {
    SetEnd();
  }
}

double TableEngine::Impl::SumColumn(std::string_view name) {
  RequireOpen();
  const int f = schema_->FieldByName(name);
  if (schema_->Kind(f) == FieldKind::kDate) {
    TableFail(kErrTableColumn, "La columna " + std::string(name) + " es de fechas y no se puede sumar");
  }
  double sum = 0;
  std::string image;
  for (int32_t r : Rows()) {
    if (ReadRow(r, &image)) sum += schema_->Number(image, f);
  }
  return sum;
}

// --- Values and changes ------------------------------------------------------------------

TableValue TableEngine::Impl::GetValue(int column, int element) {
  RequireOpen();
  const int f = schema_->FieldOfColumn(column, element);
  if (pending_ != Pending::kNone) return schema_->Value(edit_image_, f);
  return schema_->Value(CurrentImage(), f);
}

void TableEngine::Impl::AddNew() {
  RequireWritable();
  Discard();
  edit_image_ = EmptyRecordImage(schema_->layout());
  edit_record_ = 0;
  changed_.assign(static_cast<size_t>(schema_->field_count()) + 1, false);
  pending_ = Pending::kAdd;
}

void TableEngine::Impl::Edit() {
  RequireWritable();
  Discard();
  const int32_t r = CurrentRow();
  std::string image;
  if (r < 1 || !ReadRow(r, &image)) {
    TableFail(kErrTableNoRow, "No hay fila actual que modificar en la tabla " + schema_->table());
  }
  edit_image_ = std::move(image);
  edit_record_ = r;
  changed_.assign(static_cast<size_t>(schema_->field_count()) + 1, false);
  pending_ = Pending::kEdit;
}

void TableEngine::Impl::SetValue(int column, int element, const TableValue& value) {
  RequireOpen();
  if (pending_ == Pending::kNone) {
    TableFail(kErrTableState, "SetValue sin AddNew ni Edit en la tabla " + schema_->table());
  }
  const int f = schema_->FieldOfColumn(column, element);
  schema_->Store(edit_image_, f, value);
  changed_[static_cast<size_t>(f)] = true;
}

void TableEngine::Impl::Update() {
  RequireOpen();
  if (pending_ == Pending::kNone) {
    TableFail(kErrTableState, "Update sin AddNew ni Edit en la tabla " + schema_->table());
  }
  const FileTable& t = schema_->layout();
  const Pending pending = pending_;
  pending_ = Pending::kNone;

  if (pending == Pending::kAdd) {
    // As InsertRecord: the keys first, then the record at the number the index gives.
    std::vector<std::string> keys;
    for (int x = 1; x <= index_count_; ++x) keys.push_back(schema_->Key(x, edit_image_));
    std::vector<std::string_view> views(keys.begin(), keys.end());
    uint32_t record = 0;
    int rc = Store()->InsertKeys(views, &record);
    if (IsCorruption(rc)) {
      // A damaged index is rebuilt from the records once, and the insertion retried.
      store_->MarkDamaged();
      RebuildIndex();
      rc = Store()->InsertKeys(views, &record);
    }
    if (IsKeyTooLong(rc)) {
      TableFail(kErrTableValue, "Clave demasiado larga para el \xEDndice de la tabla " + schema_->table());
    }
    if (rc != 0) IndexFailure("a\xF1" "adir la fila", rc);
    const auto r = static_cast<int32_t>(record);
    WriteAt(RecordStart(r), edit_image_);
    std::string image = std::move(edit_image_);
    std::optional<size_t> pos;
    if (rows_ && schema_->Matches(image, filter_)) {
      rows_->push_back(r);
      pos = rows_->size() - 1;
    }
    SetCurrent(r, std::move(image), pos);
    return;
  }

  // As UpdateIndexedField, field by field: the keys that change are replaced, then the
  // changed fields alone are written over the record as it is stored now.
  const int32_t r = edit_record_;
  std::string stored;
  if (!ReadRow(r, &stored)) {
    TableFail(kErrTableNoRow, "La fila " + std::to_string(r) + " de la tabla " + schema_->table() +
                                  " ya no existe");
  }
  std::string updated = stored;
  for (int f = 1; f <= t.FieldCount; ++f) {
    if (!changed_[static_cast<size_t>(f)]) continue;
    std::memcpy(updated.data() + t.FieldOffset[f], edit_image_.data() + t.FieldOffset[f],
                static_cast<size_t>(t.FieldWidth[f]));
  }
  for (int x = 1; x <= index_count_; ++x) {
    std::string old_key = schema_->Key(x, stored);
    std::string new_key = schema_->Key(x, updated);
    if (old_key == new_key) continue;
    bool missing = false;
    int rc = Store()->ReplaceKey(x, static_cast<uint32_t>(r), old_key, new_key, &missing);
    if (IsKeyTooLong(rc)) {
      TableFail(kErrTableValue, "Clave demasiado larga para el \xEDndice de la tabla " + schema_->table());
    }
    if (rc != 0 || missing) {
      // As the server's key replacement: reported, and the work goes on.
      Platform().messages->Show(kApplicationTitle,
                                IndexMessage(kMsgReindexFile) + " " + schema_->Title(),
                                MessageLevel::kExclamation);
      if (rc != 0 && IsCorruption(rc)) store_->MarkDamaged();
    }
  }
  for (int f = 1; f <= t.FieldCount; ++f) {
    if (!changed_[static_cast<size_t>(f)]) continue;
    WriteAt(RecordStart(r) + static_cast<uint64_t>(t.FieldOffset[f]),
            std::string_view(updated).substr(static_cast<size_t>(t.FieldOffset[f]),
                                             static_cast<size_t>(t.FieldWidth[f])));
  }
  if (place_ == Place::kRow && current_ == r) image_ = std::move(updated);
}

// As DeleteRecord: under a lock of the whole record (LockingEnabled), the record's keys
// are removed, then the record is blanked and stamped "ANULADO" in one write. A key the
// index lacks is reported ("Reindexar") and the record is annulled all the same.
bool TableEngine::Impl::DeleteOne(int32_t r) {
  const FileTable& t = schema_->layout();
  const bool locking = books_.LockingEnabled;
  const ByteRange range = LockRange(t, r, 0, 0);
  if (locking) RetryFileStep([&] { return data_->Lock(range.offset, range.length); });
  struct Unlock {
    Impl* self;
    bool locking;
    ByteRange range;
    ~Unlock() {
      // Never raises (a destructor); a lock left held ends when the file is closed.
      if (locking) {
        static_cast<void>(
            RetryReleaseStep([&] { return self->data_->Unlock(range.offset, range.length); }));
      }
    }
  } unlock{this, locking, range};

  std::string image;
  if (!ReadRow(r, &image)) return false;
  std::vector<std::string> keys;
  for (int x = 1; x <= index_count_; ++x) keys.push_back(schema_->Key(x, image));
  std::vector<std::string_view> views(keys.begin(), keys.end());
  bool missing = false;
  int rc = Store()->RemoveKeys(static_cast<uint32_t>(r), views, &missing);
  if (rc != 0 || missing) {
    if (rc != 0 && IsCorruption(rc)) store_->MarkDamaged();
    Platform().messages->Show(kApplicationTitle, IndexMessage(kMsgReindexFile) + " " + schema_->Title(),
                              MessageLevel::kStop);
  }
  // Blank texts; numbers as a blank text writes them (0).
  FileTable blank;
  ApplyLayout(t, blank);
  std::string out = EncodeRecord(blank);
  StampAnnulled(out);
  WriteAt(RecordStart(r), out);
  return true;
}

void TableEngine::Impl::Delete(int32_t row) {
  RequireWritable();
  Discard();
  if (row == -1) {
    for (int32_t r : Rows()) DeleteOne(r);
    rows_->clear();
    SetEnd();
    return;
  }
  std::string image;
  if (row < 1 || !ReadRow(row, &image)) {
    TableFail(kErrTableNoRow, "La tabla " + schema_->table() + " no tiene la fila " + std::to_string(row));
  }
  const bool was_current = (place_ == Place::kRow || place_ == Place::kFirst) && CurrentRow() == row;
  DeleteOne(row);
  size_t next = 0;
  bool have_next = false;
  if (rows_) {
    auto it = std::find(rows_->begin(), rows_->end(), row);
    if (it != rows_->end()) {
      const auto at = static_cast<size_t>(it - rows_->begin());
      rows_->erase(it);
      if (place_ == Place::kRow && pos_known_ && !was_current && pos_ > at) --pos_;
      if (place_ == Place::kAfterDelete && pos_known_ && pos_ > at) --pos_;
      if (was_current) {
        next = at;
        have_next = true;
      }
    } else if (was_current && sort_field_ == 0) {
      next = static_cast<size_t>(std::upper_bound(rows_->begin(), rows_->end(), row) - rows_->begin());
      have_next = true;
    }
  }
  if (!was_current) return;
  place_ = Place::kAfterDelete;
  // When the set was never read (a row found by Seek or GoToRecord), the place of the
  // row that followed is found by MoveNext, from the deleted record's number.
  pos_known_ = have_next;
  pos_ = next;
  current_ = row;
  image_.clear();
}

// --- TableEngine -------------------------------------------------------------------------

TableEngine::TableEngine(Books& books) : impl_(std::make_unique<Impl>(books)) {}
TableEngine::~TableEngine() = default;

void TableEngine::Open(const std::string& path) { impl_->Open(path); }
void TableEngine::Close() { impl_->Close(); }
bool TableEngine::IsOpen() const { return impl_->IsOpen(); }
void TableEngine::SetFilter(std::string_view filter) { impl_->SetFilter(filter); }
void TableEngine::SortBy(std::string_view column_name) { impl_->SortBy(column_name); }
void TableEngine::SetIndex(int index) { impl_->SetIndex(index); }
void TableEngine::Seek(std::string_view key) { impl_->Seek(key); }
void TableEngine::GoToRecord(int32_t record) { impl_->GoToRecord(record); }
void TableEngine::MoveFirst() { impl_->MoveFirst(); }
void TableEngine::MoveNext() { impl_->MoveNext(); }
bool TableEngine::IsEnd() { return impl_->IsEnd(); }
int32_t TableEngine::CurrentRow() { return impl_->CurrentRow(); }
int32_t TableEngine::RowCount() { return impl_->RowCount(); }
double TableEngine::SumColumn(std::string_view column_name) { return impl_->SumColumn(column_name); }
TableValue TableEngine::GetValue(int column, int element) { return impl_->GetValue(column, element); }
void TableEngine::AddNew() { impl_->AddNew(); }
void TableEngine::Edit() { impl_->Edit(); }
void TableEngine::SetValue(int column, int element, const TableValue& value) {
  impl_->SetValue(column, element, value);
}
void TableEngine::Update() { impl_->Update(); }
void TableEngine::Delete(int32_t row) { impl_->Delete(row); }

}  // namespace qv
