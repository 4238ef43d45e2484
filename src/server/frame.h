// The frame in which every member that works on the company's records runs:
//   1. RequireOpenCompany: no company open raises kErrNoCompanyOpen (source
//      kServerSource, description kNoCompanyOpenText) and nothing is touched;
//   2. OpenCompanyFiles (index/company_files.h); for the members that only read,
//      OpenCompanyFilesAtFirstUse, which opens each data file when the work first uses it;
//   3. the member's work;
//   4. CloseCompanyFiles(false): the data files are closed and the index engine is sent
//      "K"; the company stays open.
// Step 4 runs on every way out of steps 2 and 3: a normal return, an early return, and
// an exception (an automation error raised to the client included), so data files are
// never held open between two calls. A writing member (server/writing_members.h) runs the
// whole frame inside its WriteTransaction: the files are closed before it commits.
//
// Thread-safety: the server's one thread; works on the process-wide state.
#pragma once

#include <optional>
#include <utility>

#include "index/dictionary.h"
#include "platform/change_watch.h"

namespace qv {

inline constexpr const char* kNoCompanyOpenText =
    "Empresa No Abierta ... Abrir Empresa y reintentar";

// Raises the company guard's error when no company is open.
void RequireOpenCompany();

// When the frame opens the data files: all at its start, or each at its first use
// (index/company_files.h, OpenCompanyFilesAtFirstUse): members that only read, reading
// through the record cache; members that write, inside a capturing write transaction
// (nothing reaches the files before the commit, so a first use that fails leaves nothing
// half written), reading the files themselves.
enum class FrameOpening { kAtStart, kAtFirstUse, kAtFirstUseWriting };

// Holds the company's data files open for its lifetime: opens them on construction
// (closing again what was opened when opening fails) and closes them on destruction.
class CompanyFilesScope {
 public:
  explicit CompanyFilesScope(FrameOpening opening = FrameOpening::kAtStart);
  ~CompanyFilesScope();
  CompanyFilesScope(const CompanyFilesScope&) = delete;
  CompanyFilesScope& operator=(const CompanyFilesScope&) = delete;

 private:
  // A frame that opens at first use takes in the change watches' events once, at its
  // start (platform/change_watch.h): the kept checks of the call rest on that poll.
  std::optional<WatchedSpan> watched_;
  // A frame that opens at first use checks each dictionary once, at its start: the
  // openings during the call take the layouts checked then (a dictionary changed during
  // the call takes effect at the next one).
  std::optional<DictionaryReuseScope> one_dictionary_check_;
};

// Runs work() in the frame above and returns what it returns.
template <typename Work>
decltype(auto) RunFramed(Work&& work) {
  RequireOpenCompany();
  CompanyFilesScope files;
  return std::forward<Work>(work)();
}

}  // namespace qv
