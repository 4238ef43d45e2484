#include "server/frame.h"

#include "index/company_files.h"
#include "automation/automation_error.h"
#include "state/process_state.h"

namespace qv {

void RequireOpenCompany() {
  if (Process().CompanyNumber.empty()) {
    throw AutomationError(kErrNoCompanyOpen, kServerSource, kNoCompanyOpenText);
  }
}

CompanyFilesScope::CompanyFilesScope(FrameOpening opening) {
  try {
    if (opening != FrameOpening::kAtStart) {
      watched_.emplace();
      one_dictionary_check_.emplace();
      OpenCompanyFilesAtFirstUse(opening == FrameOpening::kAtFirstUse);
    } else {
      OpenCompanyFiles();
    }
  } catch (...) {
    CloseCompanyFiles(false);
    throw;
  }
}

CompanyFilesScope::~CompanyFilesScope() { CloseCompanyFiles(false); }

}  // namespace qv
