// The live journal of a company as its files hold it, read in the test's own process the
// way a tool reads it (the server that wrote it may be gone): annulled lines left out.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qv::testing {

struct LiveJournal {
  std::map<std::string, int> lines_per_entry;  // by entry number
  std::vector<std::string> accounts;           // by record, trailing blanks dropped
};

// Opens the company at company_header in this process, reads every journal record and
// leaves the process state reset.
LiveJournal ReadLiveJournal(const std::string& company_header);

}  // namespace qv::testing
