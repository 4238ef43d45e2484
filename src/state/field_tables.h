// Field tables and index definitions of the catalogue files of a company's Books.
//
// For catalogue number n (1..10; 0 and 7 name no data file) the table holds the layout
// read from the file's dictionary by OpenDataFile, the current row of field texts
// (FieldValue) that records are decoded into and encoded from, the index definitions
// read by LoadIndexDefinitions, and the open data file. Field index i runs 1..99
// (0 holds no field and is never filled); codes run 0..40; index numbers 1..10;
// segments 1..5.
//
// Invariant: while a file is open, FieldOffset[i+1] = FieldOffset[i] + FieldWidth[i] and
// FieldOffset[FieldCount+1] = RecordLength + 1.
//
// Thread-safety: owned by a Books (state/books.h); used by the thread of its session.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file.h"

namespace qv {

struct Books;

inline constexpr int kMaxFields = 99;
inline constexpr int kMaxFieldCode = 40;
inline constexpr int kMaxIndexes = 10;
inline constexpr int kMaxSegments = 5;
inline constexpr int kCatalogueSize = 11;  // numbers 0..10

// The data file of a catalogue file. A frame that opens files at their first use
// (index/company_files.h) leaves a file it has not opened yet pending: the first use of
// the slot (testing whether it is open, reaching the file) opens it, with its index,
// through the opener the index layer leaves with it (with the Books the slot belongs to),
// so code that works on the records sees
// an open file exactly where an opening at the frame's start would have given one.
// Opened() and pending() look without opening. An opening that fails leaves the slot
// empty (not open, no longer pending) and raises what the opening raises.
class DataFileSlot {
 public:
  // Opens file `number` of books into books.Files[number].data.
  using Opener = void (*)(Books& books, int number);

  explicit operator bool() const { return get() != nullptr; }
  bool operator==(std::nullptr_t) const { return get() == nullptr; }
  File* operator->() const { return get(); }
  File& operator*() const { return *get(); }
  File* get() const {
    if (pending_ != 0) OpenPending();
    return file_.get();
  }

  File* Opened() const { return file_.get(); }
  bool pending() const { return pending_ != 0; }
  void SetPending(Opener opener, Books& books, int number) {
    opener_ = opener;
    books_ = &books;
    pending_ = number;
  }

  void reset() {
    file_.reset();
    pending_ = 0;
  }
  DataFileSlot& operator=(std::unique_ptr<File> file) {
    file_ = std::move(file);
    pending_ = 0;
    return *this;
  }

 private:
  void OpenPending() const;

  std::unique_ptr<File> file_;
  Opener opener_ = nullptr;
  Books* books_ = nullptr;
  mutable int pending_ = 0;  // the catalogue number to open at first use; 0: none
};

struct FileTable {
  int16_t FieldCount = 0;
  int32_t RecordLength = 0;
  std::string FileBaseName;
  std::array<std::string, kMaxFields + 2> FieldValue{};
  std::array<int16_t, kMaxFields + 2> FieldType{};
  std::array<int16_t, kMaxFields + 2> FieldDeclaredSize{};
  std::array<int16_t, kMaxFields + 2> FieldWidth{};
  std::array<int16_t, kMaxFields + 2> FieldOffset{};
  std::array<int16_t, kMaxFieldCode + 1> FieldByCode{};

  int16_t IndexCount = 0;
  std::array<int16_t, kMaxIndexes + 1> KeySegments{};
  std::array<std::array<int16_t, kMaxSegments + 1>, kMaxIndexes + 1> SegmentField{};
  std::array<std::array<int16_t, kMaxSegments + 1>, kMaxIndexes + 1> SegmentStart{};
  std::array<std::array<int16_t, kMaxSegments + 1>, kMaxIndexes + 1> SegmentLength{};

  // The empty record image of the layout (records.h), made when the layout is applied;
  // empty when the table was filled another way.
  std::string EmptyImage;
  // The parsed dictionary whose layout LoadFieldTables applied last, held so it cannot be
  // mistaken for another one; null when the layout came another way.
  std::shared_ptr<const void> LayoutSource;

  DataFileSlot data;  // the open (or pending) data file; empty between calls
  bool written = false;         // data was written since it was opened (synced at "K")
};

}  // namespace qv
