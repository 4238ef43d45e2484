// VersionChecker: the product's data-version component, rebuilt.
//
// Given the full path of a company header file, it answers "OK" when this server may use
// the company's data, or a reason in Spanish (Windows-1252 bytes) why it may not. The
// server passes any answer other than "OK" on to its client unchanged.
//
// What it looks at, and nothing else: the file's length and the header field VERSION, a
// little-endian IEEE 754 single at byte offset 176 (positions 177-180 of the header
// record, which is the file's first 182 bytes). The answer is
//   "OK"                 VERSION is a number from 0 up to, not including,
//                        kNewestDataVersion + 1 (0 is what a header created without a
//                        known product version holds);
//   a reason             the file cannot be opened or read; it is shorter than the
//                        182-byte header record; VERSION is negative, infinite or not a
//                        number (the file is not a company header); VERSION is
//                        kNewestDataVersion + 1 or more (written by a newer product).
// The file is opened read-only through Platform().files and closed before returning;
// nothing is written and no lock is taken.
//
// Thread-safety: an instance holds no state; use it from the server's one thread.
#pragma once

#include <string>

namespace qv {

class VersionChecker {
 public:
  // The major data version this server reads and writes: versions 5.x.
  static constexpr int kNewestDataVersion = 5;
  static constexpr int kHeaderRecordBytes = 182;
  static constexpr int kVersionOffset = 176;

  static constexpr const char* kPass = "OK";

  std::string Check(const std::string& header_path) const;
};

}  // namespace qv
