/*
 * Guards members that need an open company, taking an empty company number in the process-wide
 * state to mean none is open.
 */
#include "server/frame.h"

#include "index/company_files.h"
#include "automation/automation_error.h"
#include "state/process_state.h"

namespace qv {

void RequireOpenCompany() {
  if (Process().Company.CompanyNumber.empty()) {
    throw AutomationError(kErrNoCompanyOpen, kServerSource, kNoCompanyOpenText);
  }
}

}  // namespace qv
