/*
 * Answers the web view's questions about one company's books by reading them into plain rows of
 * cells. The public calls take the mutex first, because the company they open lives in
 * process-wide state; those about one company then go through Open, which matches the requested
 * name to a listed header and fills the heading. Only after that can Account look up the chart or
 * Collect run a report, since both work on whichever company is open. Outcomes travel as WebRead
 * values, and the output arguments are filled along the way, so a caller should use the rows only
 * on kOk.
 */
#include "tools/web_books.h"

#include "company/company_open.h"
#include "company/header_file.h"
#include "index/currency_file.h"
#include "index/schema.h"
#include "platform/codepage.h"
#include "state/process_state.h"
#include "tools/book_file.h"
#include "tools/check.h"

namespace qv {

namespace {

// The header name a page shows and is named by: the file's name without its folder and
// ".QVT" (Windows-1252, as listed).
std::string CompanyNameOf(const std::string& header_path) {
  // With no "/" in the path find_last_of gives npos, and npos + 1 wraps to 0, so the whole string
  // is kept. "DATA/ACME.QVT" becomes "ACME.QVT" here and "ACME" after the next line.
  std::string name = header_path.substr(header_path.find_last_of('/') + 1);
  // Four characters go whatever they are; the length test keeps resize from wrapping below zero on
  // a shorter name.
  if (name.size() >= 4) name.resize(name.size() - 4);
  return name;
}

// The open company's year, four digits (a two-digit year from 80 on is of the 1900s, as
// file dates are); empty when the header holds none.
std::string FourDigitYear() {
  // Reads the process-wide company, so it describes the one opened last and must follow a
  // successful open.
  const std::string yy = Año(Process().Company);
  // Exactly two digits may pass, which makes the text comparison below agree with numeric order.
  if (yy.size() != 2 || yy[0] < '0' || yy[0] > '9' || yy[1] < '0' || yy[1] > '9') return {};
  // "80" gives "1980" and "05" gives "2005", while "79" gives "2079".
  return (yy >= "80" ? "19" : "20") + yy;
}

// Runs a report into rows; false when its file could not be read (*problem says).
template <typename Read>
bool Collect(std::string_view base, const DateRange& range, int places, WebRows* rows,
             std::string* problem, Read read) {
  // The file is opened for this one report and closed on return. Its problem is tested before a
  // report is built on it.
  BookFile file(base);
  if (!file.problem().empty()) {
    *problem = file.problem();
    return false;
  }
  // Rows are appended to what *rows already holds, without clearing it, so the caller passes an
  // empty vector.
  BookReports reports([rows](const std::vector<std::string>& cells) { rows->push_back(cells); },
                      range, places);
  // A read that fails midway leaves the rows gathered so far in *rows; the false result is what
  // tells the caller to drop them.
  if (!read(reports, file)) {
    *problem = file.problem();
    return false;
  }
  return true;
}

}  // namespace

// Opens the listed companies one after another to learn their number and year. One that fails to
// open stays in the list with its problem, so a single bad header does not hide the others.
// Afterwards the process is left on the last company tried, which does no harm because the other
// calls reopen theirs.
std::vector<WebCompany> WebBooks::Companies() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> headers;
  LoadEmpresas(headers);
  std::vector<WebCompany> out;
  for (const std::string& path : headers) {
    WebCompany c;
    c.name = Cp1252ToUtf8(CompanyNameOf(path));
    Status opened = OpenCompanyForTool(path);
    if (opened.ok()) {
      // Copied out now, because the next turn of the loop opens another company into the same
      // state.
      c.number = Process().Company.CompanyNumber;
      c.year = FourDigitYear();
    } else {
      c.problem = Cp1252ToUtf8(opened.context());
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Takes no lock itself: the callers hold mutex_ already, and a std::mutex may not be locked twice
// by one thread.
WebRead WebBooks::Open(const std::string& company, WebBooksHeading* heading,
                       std::string* problem) {
  std::optional<std::string> wanted = Utf8ToCp1252(company);
  // Text that has no Windows-1252 form and an empty name end here, before the directory is listed.
  if (!wanted || wanted->empty()) return WebRead::kNoCompany;
  std::vector<std::string> headers;
  LoadEmpresas(headers);
  const std::string* found = nullptr;
  for (const std::string& path : headers) {
    // Both sides are upper-cased, so "acme" finds "ACME.QVT". The loop runs to its end, so of two
    // headers that differ only in case the later one in the list is taken.
    if (UpperCaseCp1252(CompanyNameOf(path)) == UpperCaseCp1252(*wanted)) found = &path;
  }
  if (!found) return WebRead::kNoCompany;
  Status opened = OpenCompanyForTool(*found);
  if (!opened.ok()) {
    *problem = Cp1252ToUtf8(opened.context());
    return WebRead::kUnreadable;
  }
  // Works on the company just opened, so it comes after the open and before the decimals are used
  // below.
  ReadCurrencyTable(Process().Company);
  // The heading takes the header's own spelling, not the request's; the pages build their links
  // from it.
  heading->company = Cp1252ToUtf8(CompanyNameOf(*found));
  heading->year = FourDigitYear();
  // Without a currency file two decimals are used; otherwise the first entry of the currency
  // decimals decides.
  heading->places =
      Process().Company.CurrencyFilePath.empty() ? 2 : Process().Company.CurrencyDecimals[0];
  heading->opening_month = OpeningMonth();
  return WebRead::kOk;
}

WebRead WebBooks::TrialBalance(const std::string& company, const DateRange& range,
                               WebBooksHeading* heading, WebRows* rows,
                               std::string* problem) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (WebRead opened = Open(company, heading, problem); opened != WebRead::kOk) return opened;
  // The periods depend on the opening month, which Open has just put in the heading, so the range
  // can be judged only now. On kBadRange the heading is therefore already filled.
  std::optional<std::vector<int>> periods = TrialPeriods(range, heading->opening_month);
  if (!periods) return WebRead::kBadRange;
  const bool read = Collect("PLANC", range, heading->places, rows, problem,
                            [&](BookReports& r, BookFile& f) {
                              return r.TrialBalance(f, *periods);
                            });
  return read ? WebRead::kOk : WebRead::kUnreadable;
}

// Needs an open company and the mutex held. *code and *totals are written only when the account is
// found.
WebRead WebBooks::Account(const std::string& account, std::string* code,
                          AccountTotals* totals, std::string* problem) {
  std::optional<std::string> cp1252 = Utf8ToCp1252(account);
  if (!cp1252 || cp1252->empty()) return WebRead::kNoAccount;
  BookFile chart("PLANC");
  std::optional<AccountTotals> found = ReadAccountTotals(chart, *cp1252);
  // Tested before `found`, so that a chart with a read problem is reported as unreadable and not
  // as a missing account.
  if (!chart.problem().empty()) {
    *problem = chart.problem();
    return WebRead::kUnreadable;
  }
  if (!found) return WebRead::kNoAccount;
  *code = std::move(*cp1252);
  *totals = std::move(*found);
  return WebRead::kOk;
}

WebRead WebBooks::Extract(const std::string& company, const std::string& account,
                          const DateRange& range, WebBooksHeading* heading,
                          AccountTotals* totals, WebRows* rows, std::string* problem) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (WebRead opened = Open(company, heading, problem); opened != WebRead::kOk) return opened;
  std::string code;
  // Looking the account up first means an unknown one ends the call before the journal is opened,
  // and gives the page its title and level even if no lines follow.
  if (WebRead found = Account(account, &code, totals, problem); found != WebRead::kOk) {
    return found;
  }
  // For a code wider than the journal's field the reader returns true without reading, so the
  // result is kOk with no rows and not an error.
  const bool read = Collect("EXTRA", range, heading->places, rows, problem,
                            [&](BookReports& r, BookFile& f) {
                              // A code past the account field names no journal line.
                              if (code.size() > f.Width(kJournalCodeAccount)) return true;
                              return r.Extract(f, code);
                            });
  return read ? WebRead::kOk : WebRead::kUnreadable;
}

WebRead WebBooks::Monthly(const std::string& company, const std::string& account,
                          WebBooksHeading* heading, AccountTotals* totals,
                          std::string* problem) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (WebRead opened = Open(company, heading, problem); opened != WebRead::kOk) return opened;
  std::string code;
  // The monthly figures come from the chart's totals alone, so no report is run; the separate code
  // is not needed here.
  return Account(account, &code, totals, problem);
}

WebRead WebBooks::Entry(const std::string& company, const EntryKey& entry,
                        WebBooksHeading* heading, WebRows* lines, WebRows* vat,
                        WebRows* portfolio, std::string* problem) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (WebRead opened = Open(company, heading, problem); opened != WebRead::kOk) return opened;
  const DateRange all;
  // The three reports run in this order, and && stops at the first failure, so *problem tells of
  // the file that failed.
  const bool read =
      Collect("EXTRA", all, heading->places, lines, problem,
              [&](BookReports& r, BookFile& f) { return r.Journal(f, entry); }) &&
      Collect("IVA01", all, heading->places, vat, problem,
              [&](BookReports& r, BookFile& f) { return r.Vat(f, entry); }) &&
      Collect("EFECT", all, heading->places, portfolio, problem,
              [&](BookReports& r, BookFile& f) { return r.Portfolio(f, entry); });
  if (!read) return WebRead::kUnreadable;
  // The journal decides whether the entry exists: without lines there the answer is kNoEntry, even
  // if VAT or portfolio rows were found.
  return lines->empty() ? WebRead::kNoEntry : WebRead::kOk;
}

WebRead WebBooks::Vat(const std::string& company, const DateRange& range,
                      WebBooksHeading* heading, WebRows* rows, std::string* problem) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (WebRead opened = Open(company, heading, problem); opened != WebRead::kOk) return opened;
  // Without an entry key the VAT report is bounded by the date range alone.
  const bool read = Collect("IVA01", range, heading->places, rows, problem,
                            [](BookReports& r, BookFile& f) { return r.Vat(f); });
  return read ? WebRead::kOk : WebRead::kUnreadable;
}

}  // namespace qv
