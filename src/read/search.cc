#include "read/search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string.h>

#include "automation/number_text.h"
#include "engines/indexengine/index_engine.h"
#include "index/index_gateway.h"
#include "index/records.h"
#include "index/schema.h"
#include "read/extract_reader.h"
#include "automation/case_fold.h"
#include "state/enlace_state.h"
#include "state/process_state.h"

namespace qv {

namespace {

constexpr size_t kNone = std::string::npos;

size_t Find(std::string_view hay, size_t from, std::string_view needle) {
  if (from > hay.size()) return kNone;
  if (needle.empty()) return from;
  const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : kNone;
}

void FoldInto(std::string_view from, std::string& to) {
  static const auto table = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = FoldCaseByte(static_cast<char>(c));
    return t;
  }();
  to.resize(from.size());
  for (size_t i = 0; i < from.size(); ++i) {
    to[i] = table[static_cast<unsigned char>(from[i])];
  }
}

// Starts an extract result as the ledger extract does: an empty list, balance 0.
void StartExtract(EnlaceState& e) {
  e.colExtracto.clear();
  SetExtractBalance(e, 0);
}

}  // namespace

FieldScan::FieldScan(int file, int field, std::string text, bool ignore_case, bool either_half)
    : file_(file), field_(field), ignore_case_(ignore_case), either_half_(either_half) {
  if (either_half) {
    const size_t half = text.size() / 2;
    t1_ = text.substr(0, half);
    t2_ = text.substr(text.size() - half);
  } else {
    t1_ = std::move(text);
  }
  if (either_half_ && !ignore_case_) {
    while (shared_prefix_ < t1_.size() && t1_[shared_prefix_] == t2_[shared_prefix_]) ++shared_prefix_;
  }
  if (ignore_case_) {
    std::string folded;
    FoldInto(t1_, folded);
    t1_ = std::move(folded);
  }
}

bool FieldScan::Start() {
  started_ = true;
  if (Process().Company.CompanyNumber.empty() || file_ < 1 || file_ >= kCatalogueSize) return false;
  const FileTable& t = FileTableOf(Process().Company, file_);
  if (!t.data || t.RecordLength <= 0 || field_ < 1 || field_ > t.FieldCount) return false;
  record_length_ = static_cast<size_t>(t.RecordLength);
  field_start_ = static_cast<size_t>(t.FieldOffset[static_cast<size_t>(field_)]);
  field_end_ = field_start_ + static_cast<size_t>(t.FieldWidth[static_cast<size_t>(field_)]);
  block_bytes_ = std::max<size_t>(1, kScanBlockBytes / record_length_) * record_length_;
  block_pos_ = 0;
  loaded_ = false;
  return true;
}

bool FieldScan::LoadBlock() {
  FileTable& t = FileTableOf(Process().Company, file_);
  if (!t.data) return false;
  buffer_.resize(block_bytes_);
  size_t got = 0;
  // Read until the block is full or the file ends (a read of 0 bytes).
  for (bool at_end = false; got < block_bytes_ && !at_end;) {
    size_t n = 0;
    RetryFileStep([&] {
      auto read = t.data->ReadAt(block_pos_ + got, buffer_.data() + got, block_bytes_ - got);
      if (!read.ok()) return read.status();
      n = *read;
      return Status::Ok();
    });
    got += n;
    at_end = n == 0;
  }
  valid_ = got;
  last_block_ = got < block_bytes_;
  if (ignore_case_) FoldInto(std::string_view(buffer_.data(), valid_), folded_);
  loaded_ = true;
  k_ = 0;
  known_ = false;
  return true;
}

// The first position at or after k where t1 (compared as asked) or, with halves, t2
// (exactly) begins; kNone when neither occurs. Positions found are kept until k passes
// them, so each stretch of the block is searched once per half.
size_t FieldScan::FindFrom(size_t k) {
  const std::string_view raw(buffer_.data(), valid_);
  if (shared_prefix_ > 0) {
    // Both halves begin with the same bytes (the two signs of an amount differ only in
    // their last byte): one pass looks for those bytes and checks either half there.
    const std::string_view prefix = std::string_view(t1_).substr(0, shared_prefix_);
    for (size_t p = k;; ++p) {
      p = Find(raw, p, prefix);
      if (p == kNone) return kNone;
      if (raw.compare(p, t1_.size(), t1_) == 0 || raw.compare(p, t2_.size(), t2_) == 0) return p;
    }
  }
  const std::string_view hay1 = ignore_case_ ? std::string_view(folded_) : raw;
  if (!known_ || (next1_ != kNone && next1_ < k)) next1_ = Find(hay1, k, t1_);
  if (either_half_ && (!known_ || (next2_ != kNone && next2_ < k))) next2_ = Find(raw, k, t2_);
  known_ = true;
  return either_half_ ? std::min(next1_, next2_) : next1_;
}

int32_t FieldScan::Next() {
  if (done_) return 0;
  if (!started_ && !Start()) {
    done_ = true;
    return 0;
  }
  for (;;) {
    if (!loaded_ && !LoadBlock()) {
      done_ = true;
      return 0;
    }
    const size_t m = FindFrom(k_);
    // An empty text "occurs" at the end of the block too, where no record begins.
    if (m == kNone || m >= valid_) {
      if (last_block_) {
        done_ = true;
        return 0;
      }
      block_pos_ += block_bytes_;
      loaded_ = false;
      continue;
    }
    const size_t in_block = m / record_length_;
    const size_t offset = m % record_length_;
    const size_t record_begin = in_block * record_length_;
    // A match inside the field starts at or after the field's first byte; once one
    // starts too late to end inside the field, none later in the record can. So the
    // search goes on at the field of this record or of the next one.
    const size_t next_field = record_begin + record_length_ + field_start_;
    if (offset < field_start_) {
      k_ = record_begin + field_start_;
      continue;
    }
    k_ = next_field;
    if (offset + t1_.size() > field_end_) continue;
    const std::string_view record(buffer_.data() + record_begin,
                                  std::min(record_length_, valid_ - record_begin));
    if (IsAnnulledImage(record)) continue;
    return static_cast<int32_t>(block_pos_ / record_length_ + in_block + 1);
  }
}

bool BuscarReferencia(EnlaceState& e, std::string_view referencia) {
  StartExtract(e);
  const int field = FieldOf(Process().Company, kJournal, kJournalCodeReference);
  if (field == 0) return false;
  const std::string key =
      FitText(referencia,
              static_cast<size_t>(
                  FileTableOf(Process().Company, kJournal).FieldWidth[static_cast<size_t>(field)]));
  bool found = false;
  for (IndexAnswer at = IndexSearch(Process().Company, kJournal, 4, key); at.ok();
       at = IndexNext(Process().Company, kJournal)) {
    found = true;
    const int32_t r = at.record;
    ReadRecord(Process().Company, kJournal, r);
    if (FileTableOf(Process().Company, kJournal).FieldValue[static_cast<size_t>(field)] != key)
      break;
    AddExtractLine(e, kJournal, r);
  }
  return found;
}

namespace {

// Adds every journal line the scan returns; true when there was one.
bool AddScanned(EnlaceState& e, FieldScan& scan) {
  bool found = false;
  for (int32_t r = scan.Next(); r != 0; r = scan.Next()) {
    found = true;
    ReadRecord(Process().Company, kJournal, r);
    AddExtractLine(e, kJournal, r);
  }
  return found;
}

}  // namespace

bool BuscarDescripcion(EnlaceState& e, std::string_view descripcion, bool ignore_case) {
  StartExtract(e);
  FieldScan scan(kJournal, FieldOf(Process().Company, kJournal, kJournalCodeDescription),
                 std::string(descripcion), ignore_case, /*either_half=*/false);
  return AddScanned(e, scan);
}

bool BuscarImporte(EnlaceState& e, double importe) {
  StartExtract(e);
  std::string text(16, '\0');
  const double negated = -importe;
  std::memcpy(text.data(), &importe, 8);
  std::memcpy(text.data() + 8, &negated, 8);
  static_assert(std::endian::native == std::endian::little, "stored doubles are little-endian");
  FieldScan scan(kJournal, FieldOf(Process().Company, kJournal, kJournalCodeAmount),
                 std::move(text),
                 /*ignore_case=*/false, /*either_half=*/true);
  return AddScanned(e, scan);
}

int32_t ExisteReferencia(std::string_view referencia) {
  const int field = FieldOf(Process().Company, kJournal, kJournalCodeReference);
  if (field == 0) return 0;
  const std::string key =
      FitText(referencia,
              static_cast<size_t>(
                  FileTableOf(Process().Company, kJournal).FieldWidth[static_cast<size_t>(field)]));
  const IndexAnswer found = IndexSearch(Process().Company, kJournal, 4, key);
  if (!found.ok()) return 0;
  return RoundToInt32(
      ParseNumberText(ReadField(Process().Company, kJournal, found.record,
                                FieldOf(Process().Company, kJournal, kJournalCodeEntry))));
}

}  // namespace qv
