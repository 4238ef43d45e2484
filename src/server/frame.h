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

#include <utility>

#include "index/company_files.h"
#include "state/process_state.h"

namespace qv {

inline constexpr const char* kNoCompanyOpenText =
    "Empresa No Abierta ... Abrir Empresa y reintentar";

// Raises the company guard's error when no company is open.
void RequireOpenCompany();

// Runs work() in the frame above and returns what it returns.
template <typename Work>
decltype(auto) RunFramed(Work&& work) {
  RequireOpenCompany();
  CompanyFilesScope files(Process().Company);
  return std::forward<Work>(work)();
}

}  // namespace qv
