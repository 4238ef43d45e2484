// DataFileKeySource: tells the index engine what the data file behind an index file
// holds, so that an index created for a populated data file is built from its records.
//
// An index path names its data file and dictionary: for DIR/BASEnn.QVC (nn the company
// number, the last two characters before the extension; the extension matched without
// regard to case) the data file is DIR/BASEnn.QVd and the dictionary BASE.QVa in
// Process().CurrentDirectory, both found without regard to case.
//
// Keys are built exactly as the server builds them for an insertion (keys.h), from each
// record decoded through the dictionary. Records whose first bytes are "ANULADO" are
// annulled and yield no keys; a record of zero bytes only is a number that was handed
// out and never written (its insertion died before writing it) and yields none either.
// A trailing part of a record (the file's length is not a multiple of the record
// length) is not a record, but it holds a number: ForEachRecord counts it, so an index
// built from the file hands out numbers after it and never writes over those bytes.
//
// The source works on private field tables and its own read-only descriptor: it never
// disturbs books.Files, so it may run in the middle of a call that holds files open.
//
// Key widths: when every segment of every index cuts from a text field, each key has a
// fixed width (the segment lengths, shortened where a segment runs past its field's
// end) and DescribeKeys gives them; when a segment cuts from a numeric field, whose text
// varies in length, the widths are left empty.
//
// Thread-safety: stateless; the server's one thread.
#pragma once

#include <string>

#include "engines/indexengine/index_engine.h"
#include "state/books.h"

namespace qv {

class DataFileKeySource : public RecordKeySource {
 public:
  // Dictionaries are loaded as books see them (state/books.h: a running capture).
  explicit DataFileKeySource(const Books& books) : books_(books) {}
  Result<FileKeys> DescribeKeys(const std::string& index_path) override;
  Result<int32_t> ForEachRecord(const std::string& index_path, const Visitor& visit) override;

 private:
  const Books& books_;
};

// The parts of an index path: DIR/BASEnn.QVC -> dir "DIR/", base "BASE", number "nn".
struct IndexPathParts {
  std::string dir;
  std::string base;
  std::string number;
};
Result<IndexPathParts> SplitIndexPath(const std::string& index_path);

}  // namespace qv
