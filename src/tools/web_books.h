// What the web view reads from the books, and the one place it reads them: the companies
// of the installation, and for one of them a trial balance, an account's extract and
// monthly totals, an entry with its VAT and portfolio rows, and the VAT register, each
// as rows of UTF-8 cells (tools/book_reports.h gives their columns).
//
// Companies are the headers of the settings' data directory (LoadEmpresas); a page names
// one by its header's name without ".QVT" (compared without regard to case), and nothing
// else is ever opened: a name that is not in that list, whatever it holds (a "/", a
// ".."), is kNoCompany. Texts of the URL are UTF-8 and converted to Windows-1252 before
// they are compared with the books; one that Windows-1252 cannot hold names nothing.
//
// Reading: each call opens the company as the tools open it (OpenCompanyForTool: the
// header read afresh, no password, nothing opened for writing) and reads through the
// export's reports (BookFile: read-only, no lock), so a server may post meanwhile and a
// page shows the books as they stood when it was read.
//
// Thread-safety: the company state is process-wide (Process()), so every call takes the
// object's one mutex for the whole of its reading; calls from many threads are
// serialised, and nothing else in the process may open a company meanwhile.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/book_reports.h"

namespace qv {

enum class WebRead {
  kOk,
  kNoCompany,   // no company of that name in the data directory
  kNoAccount,   // no such account in the chart
  kNoEntry,     // no journal line of that date and number
  kBadRange,    // a trial balance range that is not within one financial year
  kUnreadable,  // a file could not be read or the company not opened: problem says
};

using WebRows = std::vector<std::vector<std::string>>;

struct WebCompany {
  std::string name;    // the header's name without ".QVT", UTF-8
  std::string number;  // "01".."99"; empty when the header cannot be opened
  std::string year;    // the financial year, four digits; empty when unknown
  std::string problem; // why it cannot be opened, when it cannot
};

// What every page of one company shows beside its rows.
struct WebBooksHeading {
  std::string company, year;  // year: four digits
  int places = 2;             // the company currency's decimals
  int opening_month = 1;      // the financial year's first month
};

class WebBooks {
 public:
  std::vector<WebCompany> Companies();

  WebRead TrialBalance(const std::string& company, const DateRange& range,
                       WebBooksHeading* heading, WebRows* rows, std::string* problem);
  // The extract's rows and the account's chart totals (title, level, periods).
  WebRead Extract(const std::string& company, const std::string& account,
                  const DateRange& range, WebBooksHeading* heading, AccountTotals* totals,
                  WebRows* rows, std::string* problem);
  WebRead Monthly(const std::string& company, const std::string& account,
                  WebBooksHeading* heading, AccountTotals* totals, std::string* problem);
  // date: YYYY-MM-DD; number: the entry number as the journal shows it.
  WebRead Entry(const std::string& company, const EntryKey& entry, WebBooksHeading* heading,
                WebRows* lines, WebRows* vat, WebRows* portfolio, std::string* problem);
  WebRead Vat(const std::string& company, const DateRange& range, WebBooksHeading* heading,
              WebRows* rows, std::string* problem);

 private:
  // Opens the named company (the mutex held); kOk, kNoCompany or kUnreadable.
  WebRead Open(const std::string& company, WebBooksHeading* heading, std::string* problem);
  // The chart's totals of the account (UTF-8) of the open company, and its code as the
  // books spell it; kOk, kNoAccount or kUnreadable.
  WebRead Account(const std::string& account, std::string* code, AccountTotals* totals,
                  std::string* problem);

  std::mutex mutex_;
};

}  // namespace qv
