// `qvole57 recover COMPANYHEADER`: replays what the company's redo log holds pending
// (transaction/write_transaction.h) without a server: takes the log's writer lock (waiting for
// a running writer), replays the records not yet applied, syncs every file they name and
// resets the log. A company without a log has nothing to replay.
//
// Output: "QVLOGnn: replayed N records" or "QVLOGnn: nothing to replay"; errors on
// standard error. Exit status: 0 done, 1 the log could not be replayed (damaged, or a
// file could not be written), 2 usage errors and a company that cannot be opened.
#include <cstdio>
#include <string>

#include "transaction/write_transaction.h"
#include "platform/codepage.h"
#include "platform/platform.h"
#include "state/process_state.h"
#include "state/startup.h"
#include "tools/check.h"
#include "tools/commands.h"

namespace qv {

int RunRecover(int argc, char** argv) {
  const char* usage = "usage: qvole57 recover COMPANYHEADER\n";
  std::string name;
  if (int status = ParseCompanyArgument(argc, argv, usage, name); status >= 0) return status;
  if (int status = OpenCompanyArgument("recover", name); status >= 0) return status;
  const std::string log_name = "QVLOG" + Process().Company.CompanyNumber;
  const std::string path = RedoLogPath(Process().Company);
  if (PosixFileSystem()->FileSize(path) < 0) {
    std::printf("%s: nothing to replay\n", log_name.c_str());
    return 0;
  }
  size_t replayed = 0;
  Status s = RecoverRedoLog(path, &replayed);
  if (!s.ok()) {
    std::fprintf(stderr, "qvole57 recover: %s\n", Cp1252ToUtf8(s.ToString()).c_str());
    return 1;
  }
  if (replayed == 0) {
    std::printf("%s: nothing to replay\n", log_name.c_str());
  } else {
    std::printf("%s: replayed %zu %s\n", log_name.c_str(), replayed,
                replayed == 1 ? "record" : "records");
  }
  return 0;
}

}  // namespace qv
