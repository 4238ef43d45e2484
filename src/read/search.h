// Searches of the journal: by reference through its reference index, by a piece of the
// description or by an exact amount through a byte scan of its data file.
//
// BuscarReferencia, BuscarDescripcion and BuscarImporte deliver the lines they find as
// an extract: each empties colExtracto, sets the running balance of the extract to 0 and
// appends one ExtractoClass per line found, built as the ledger extract builds its lines,
// so Saldo runs over the lines found in the order found. They run in the frame of a data
// member (company guard, files opened, work, files closed) that Enlace::Call provides.
//
//   BuscarReferencia   "S\4\2\" + the reference cut or padded to the width of the
//                      reference field (code 22); while the status is 0 the record is read
//                      and taken as long as its reference equals that text; "N\2". Lines
//                      come in the order of the reference index. True when the search
//                      itself answered 0.
//   BuscarDescripcion  FieldScan over the description (code 4), exact or ignoring case.
//   BuscarImporte      FieldScan over the amount (code 6) with the eight bytes of Importe
//                      followed by the eight bytes of -Importe, either half: a line
//                      matches when its stored amount is bit for bit Importe or its
//                      negation, so debit and credit lines are both found; file order.
//   ExisteReferencia   the entry number (code 3) of the first line of the reference
//                      index with that reference, 0 when there is none.
//   LeerReferencia     always False; nothing is read.
//
// FieldScan (the byte scan). Reads the data file of a catalogue file in blocks of whole
// records (kScanBlockBytes rounded down to whole records, at least one record) and looks
// for the text in each block with a substring search, checking only afterwards whether
// a hit lies wholly inside the wanted field of its record; only the records hit are
// returned, and nothing is decoded. A hit that does not lie inside the field is passed
// over: the search goes on at the field of the same record when the hit lies before it,
// else at the field of the next record (no later start in this record can end inside
// the field). Since blocks hold whole records and a match must lie inside one field, no
// match is lost at a block boundary.
//   - Exact: byte for byte. Ignoring case: both sides folded with FoldCaseByte (the
//     capitals of Windows-1252 to their small letters).
//   - Either half: the text is cut into a left and a right half, each as long as half the
//     text rounded down; a record matches when either half lies inside the field (the
//     right half is always compared exactly). Compared exactly, halves that begin alike
//     (an amount and its negation differ only in their last byte) are found in one pass
//     over the block.
//   - An empty text lies inside every field: every record is returned.
//   - Records whose first bytes are "ANULADO" (annulled by record deletion, their fields
//     blanked) hold no values and are never returned.
//   - Bytes beyond the end of the file are never searched, so a scan never returns a
//     record number beyond the last (possibly partial) record of the file.
//   - No open company, a file that is not open, or a field outside the file's fields:
//     Next() returns 0 at once.
// The scan state lives in the FieldScan object for one scan; Next() returns the record
// numbers in file order, then 0 on every later call.
//
// Thread-safety: the server's one thread; works on the process-wide field tables and the
// open data files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "automation/variant.h"

namespace qv {

struct EnlaceState;

// Block size of the byte scan before rounding to whole records.
inline constexpr size_t kScanBlockBytes = size_t{1} << 20;

class FieldScan {
 public:
  FieldScan(int file, int field, std::string text, bool ignore_case, bool either_half);
  FieldScan(const FieldScan&) = delete;
  FieldScan& operator=(const FieldScan&) = delete;

  // The record number (1 = first) of the next record whose field holds the text; 0 when
  // there is no further one.
  int32_t Next();

 private:
  bool Start();
  bool LoadBlock();
  size_t FindFrom(size_t k);

  int file_;
  int field_;
  std::string t1_, t2_;  // the text (or its left half) and, with halves, its right half
  bool ignore_case_;
  bool either_half_;
  size_t shared_prefix_ = 0;  // exact halves: how many leading bytes they share

  bool started_ = false;
  bool done_ = false;
  size_t record_length_ = 0;
  size_t field_start_ = 0;  // 0-based offset of the field in the record
  size_t field_end_ = 0;    // one past its last byte
  size_t block_bytes_ = 0;

  uint64_t block_pos_ = 0;   // file offset of the block in the buffer
  std::string buffer_;       // the block as read
  std::string folded_;       // the block folded, when ignoring case
  size_t valid_ = 0;         // bytes of the buffer read from the file
  bool last_block_ = false;  // the read of this block reached the end of the file
  bool loaded_ = false;
  size_t k_ = 0;             // where the next match is looked for
  bool known_ = false;       // next1_ and next2_ hold positions found in this block
  size_t next1_ = 0, next2_ = 0;  // next positions of t1 and t2 found (npos: none left)
};

bool BuscarReferencia(EnlaceState& e, std::string_view referencia);
bool BuscarDescripcion(EnlaceState& e, std::string_view descripcion, bool ignore_case);
bool BuscarImporte(EnlaceState& e, double importe);
int32_t ExisteReferencia(std::string_view referencia);

}  // namespace qv
