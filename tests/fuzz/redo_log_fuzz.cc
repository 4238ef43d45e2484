// Fuzz target for the redo log reader: every input is the bytes of a log file, as a
// writer that died, a damaged disk or another program may leave it.
//
// Checked for every input:
//   - ParseRedoLog either refuses the bytes (only with EBADMSG) or gives records whose
//     sequences run on from the header's base without a gap, with the end of the last one
//     inside the input;
//   - every record it gives encodes again to exactly the bytes it was read from, so what
//     replay applies is what the writer logged, byte for byte.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engines/redolog/redo_log.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qv::Result<qv::ParsedRedoLog> log = qv::ParseRedoLog(bytes, "fuzz.QVL");
  if (!log.ok()) {
    FUZZ_CHECK(log.status().error_number() == EBADMSG);
    return 0;
  }
  FUZZ_CHECK(log->end <= size);
  uint64_t at = qv::kRedoHeaderSize;
  uint64_t sequence = log->header.base;
  for (const qv::RedoRecord& r : log->records) {
    FUZZ_CHECK(r.sequence == sequence);
    qv::Result<std::string> again = qv::EncodeRedoRecord(log->header.epoch, r);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(at + again->size() <= size);
    FUZZ_CHECK(bytes.substr(at, again->size()) == *again);
    at += again->size();
    ++sequence;
  }
  FUZZ_CHECK(at == log->end);
  return 0;
}
