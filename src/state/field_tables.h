// Field tables and index definitions of the catalogue files, process-wide.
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
// Thread-safety: owned by the process state; used by the server's one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file.h"

namespace qv {

inline constexpr int kMaxFields = 99;
inline constexpr int kMaxFieldCode = 40;
inline constexpr int kMaxIndexes = 10;
inline constexpr int kMaxSegments = 5;
inline constexpr int kCatalogueSize = 11;  // numbers 0..10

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

  std::unique_ptr<File> data;  // the open data file; null between calls
  bool written = false;         // data was written since it was opened (synced at "K")
};

}  // namespace qv
