// The web view's pages, rendered as whole HTML documents from what tools/web_books.h
// read. Nothing is loaded from outside the document: one inline stylesheet, charts as
// inline SVG, no script, no font, no image file. Every text that comes from the books or
// the request is HTML-escaped (HtmlEscape) and every one placed in a link is
// percent-encoded (UrlComponent), so no cell can add markup or change where a link goes.
//
// Markup the tests and other readers rely on: each row of figures is a
// <tr class="row"> whose cells are <td data-col="NAME"> with NAME a column of
// tools/book_reports.h (or month, debit, credit, balance in the monthly table); a totals
// row is <tr class="total">. Amounts are shown as the reports give them (a decimal point,
// the currency's places, no thousands separator).
//
// Links (every one relative to the server's root, each segment percent-encoded):
//   /                                      companies
//   /c/COMPANY/trial-balance?from=&to=&level=
//   /c/COMPANY/account/CODE?from=&to=      extract
//   /c/COMPANY/account/CODE/monthly        monthly chart
//   /c/COMPANY/entry/YYYY-MM-DD/NUMBER     entry
//   /c/COMPANY/vat?from=&to=               VAT register
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/book_reports.h"
#include "tools/web_books.h"

namespace qv {

std::string HtmlEscape(std::string_view text);
// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX.
std::string UrlComponent(std::string_view text);

std::string CompaniesPage(const std::vector<WebCompany>& companies);
// level: the one level shown (with its total), empty for all; the form offers the levels
// the rows hold.
std::string TrialBalancePage(const WebBooksHeading& h, const WebRows& rows,
                             const DateRange& range, const std::string& level);
std::string ExtractPage(const WebBooksHeading& h, const AccountTotals& account,
                        const WebRows& rows, const DateRange& range);
std::string MonthlyPage(const WebBooksHeading& h, const AccountTotals& account);
std::string EntryPage(const WebBooksHeading& h, const EntryKey& entry, const WebRows& lines,
                      const WebRows& vat, const WebRows& portfolio);
std::string VatPage(const WebBooksHeading& h, const WebRows& rows, const DateRange& range);
// A page for a refused or failed request: its status line and a sentence.
std::string MessagePage(int status, const std::string& title, const std::string& text);

// The months of an account's monthly page, in the financial year's order: calendar month,
// debit, credit (positive), balance at the month's end (the opening period counted in).
struct MonthFigures {
  int month = 0;
  double debit = 0, credit = 0, balance = 0;
};
std::vector<MonthFigures> MonthlyFigures(const AccountTotals& account, int opening_month);

}  // namespace qv
