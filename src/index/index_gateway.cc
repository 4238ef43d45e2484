#include "index/index_gateway.h"

#include <utility>

#include "index/record_key_source.h"
#include "state/process_state.h"

namespace qv {

RecordKeySource* ProcessRecordKeySource() {
  static DataFileKeySource source;
  return &source;
}

int16_t SendIndexCommand() {
  ProcessState& p = Process();
  if (!p.Engine) p.Engine = NewLmdbIndexEngine(ProcessRecordKeySource());
  int32_t record_no = p.IndexRecordNo;
  p.IndexStatus = p.Engine->Execute(p.IndexCommand, record_no);
  p.IndexRecordNo = record_no;
  return p.IndexStatus;
}

int16_t SendIndexCommand(std::string command) {
  Process().IndexCommand = std::move(command);
  return SendIndexCommand();
}

}  // namespace qv
