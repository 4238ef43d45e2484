/*
 * Scans table 2 of the company through the process-wide state, tallying lines per entry and
 * collecting accounts.
 */
#include "e2e/live_journal_support.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "company/company_open.h"
#include "index/company_files.h"
#include "index/records.h"
#include "state/process_state.h"
#include "state/startup.h"
#include "tools/check.h"

namespace qv::testing {

LiveJournal ReadLiveJournal(const std::string& company_header) {
  ResetProcessState();
  RunStartUp(Process().Start);
  LiveJournal j;
  EXPECT_TRUE(OpenCompanyForTool(company_header).ok());
  OpenCompanyFiles(Process().Company);
  const FileTable& t = Process().Company.Files[2];
  // Integer division drops a partial tail: 250 bytes at length 100 give 2 records, numbered from
  // 1.
  const int64_t records = static_cast<int64_t>(t.data->Size().value()) / t.RecordLength;
  for (int32_t r = 1; r <= records; ++r) {
    // Refills the field values that t refers to, so results are copied out before the next read.
    ReadRecord(Process().Company, 2, r);
    if (t.FieldValue[1].rfind("ANULADO", 0) == 0) continue;
    ++j.lines_per_entry[t.FieldValue[t.FieldByCode[3]]];
    const std::string& account = t.FieldValue[2];
    const size_t end = account.find_last_not_of(' ');
    // An all-blank account is kept as an empty string, so accounts has one element per line
    // counted.
    j.accounts.push_back(account.substr(0, end == std::string::npos ? 0 : end + 1));
  }
  CloseCompanyFiles(Process().Company, false);
  ResetProcessState();
  return j;
}

}  // namespace qv::testing
