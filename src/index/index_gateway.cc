#include "index/index_gateway.h"

#include <utility>

#include "engines/indexengine/command_parser.h"
#include "index/record_key_source.h"
#include "state/process_state.h"

namespace qv {

RecordKeySource* ProcessRecordKeySource() {
  static DataFileKeySource source;
  return &source;
}

namespace {

// A command that works on handle f of a data file that is still pending opens that file
// (and so its index) first, as an opening at the frame's start would have.
void OpenPendingHandle() {
  ProcessState& p = Process();
  bool any = false;
  for (const FileTable& t : p.Files) any = any || t.data.pending();
  if (!any) return;
  const std::string& command = p.IndexCommand;
  bool forward = false;
  int32_t handle = 0;
  if (!ParseStepCommand(command, &forward, &handle)) {
    IndexCommandParts parts;
    if (!ParseIndexCommand(command, &parts) || parts.op == IndexOp::kOpen ||
        parts.op == IndexOp::kCreate || parts.op == IndexOp::kClose) {
      return;
    }
    handle = parts.handle;
  }
  if (handle < 1 || handle >= kCatalogueSize || !p.Files[static_cast<size_t>(handle)].data.pending()) {
    return;
  }
  (void)p.Files[static_cast<size_t>(handle)].data.get();
}

}  // namespace

int16_t SendIndexCommand() {
  OpenPendingHandle();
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
