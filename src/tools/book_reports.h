// The reports both the export and the web view read from a company's books: the journal
// (or one entry of it), an account's extract, the trial balance, the VAT register and the
// portfolio, each as rows of text cells handed to a sink in report order, and an
// account's totals per chart period.
//
// Rows. Each report's cells come in the order of its columns (ReportColumns), as UTF-8
// texts: dates YYYY-MM-DD, texts without their blanks at either end, amounts as decimal
// texts with the company currency's places, rates with two.
//   journal        record, date, entry, account, description, debit, credit, reference,
//                  journal: live journal lines by date and entry number, lines of one
//                  entry in the order they were posted. Debit is the amount of a line of
//                  side "1", credit the negated amount of any other.
//   extract        record, date, entry, account, description, debit, credit, balance,
//                  reference: one account's lines in date order, each with the balance
//                  after it; lines before the range's start count in the balance and are
//                  not listed (LeerExtracto's rule).
//   trial-balance  account, title, level, debit, credit, balance: every chart account in
//                  code order, summed over the chart periods given (TrialPeriods); credit
//                  is the negated sum of the credit totals, balance debit - credit.
//   vat            entry_date, entry, series, register, invoice, invoice_date, account,
//                  name, tax_number, vat_account, base, vat_type, vat_rate, vat,
//                  surcharge_rate, surcharge, total: by entry date and entry number.
//   portfolio      due_date, account, title, notes, cartera, amount, entry_date, entry:
//                  by due date.
// A range bounds the entry dates (the due dates for the portfolio), both included; an
// EntryKey keeps only the rows of one entry (its date and number) in the journal, the VAT
// register and the portfolio.
//
// Reading: through BookFile (tools/book_file.h): read-only, no lock, one chunk of records
// and the sort keys of the rows listed in memory.
//
// Thread-safety: one thread per BookReports; reads the process-wide company state of the
// tool (the open company's header: OpeningMonth).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/book_file.h"
#include "tools/row_writer.h"

namespace qv {

// Dates as YYYY-MM-DD; an empty one is no bound.
struct DateRange {
  std::string from, to;
  bool bounded() const { return !from.empty() || !to.empty(); }
  // Whether an ISO date (empty for no date) lies in the range; a row without a date
  // lies only in a range without bounds.
  bool Holds(const std::string& iso) const;
};

// One entry: its date (YYYY-MM-DD) and its number as the journal shows it ("000012").
struct EntryKey {
  std::string date, number;
  bool empty() const { return date.empty() && number.empty(); }
};

// A date argument as YYYY-MM-DD, from YYYY-MM-DD or DD/MM/YYYY; nullopt when it is
// neither or no calendar date.
std::optional<std::string> IsoDateArgument(const std::string& text);

// The opening month of the open company's financial year, 1 when the header holds none.
int OpeningMonth();

// The chart periods a trial balance sums for a range: without a start the opening (0)
// and the year from its first month, without an end the year to its last month and the
// regularisation and closing (13, 14); the months between, in the year's order (which
// opens in opening_month). nullopt when the range is not inside one financial year.
std::optional<std::vector<int>> TrialPeriods(const DateRange& range, int opening_month);

// The columns of a report by its name ("journal", "extract", "trial-balance", "vat",
// "portfolio"), and the catalogue file it reads ("EXTRA", "PLANC", "IVA01", "EFECT");
// empty for another name.
std::vector<Column> ReportColumns(std::string_view report);
std::string ReportFile(std::string_view report);

// Cell indexes of the rows above.
enum JournalCell { kJRecord, kJDate, kJEntry, kJAccount, kJDescription, kJDebit, kJCredit,
                   kJReference, kJJournal };
enum ExtractCell { kXRecord, kXDate, kXEntry, kXAccount, kXDescription, kXDebit, kXCredit,
                   kXBalance, kXReference };
enum TrialCell { kTAccount, kTTitle, kTLevel, kTDebit, kTCredit, kTBalance };
enum VatCell { kVEntryDate, kVEntry, kVSeries, kVRegister, kVInvoice, kVInvoiceDate,
               kVAccount, kVName, kVTaxNumber, kVVatAccount, kVBase, kVType, kVRate, kVVat,
               kVSurchargeRate, kVSurcharge, kVTotal };
enum PortfolioCell { kPDueDate, kPAccount, kPTitle, kPNotes, kPCartera, kPAmount,
                     kPEntryDate, kPEntry };

// One chart account's totals per chart period (0 the opening, 1-12 the calendar months,
// 13 regularisation, 14 closing), as stored: credits are the stored credit totals
// (negative numbers for credits), not negated.
struct AccountTotals {
  std::string code, title, level;  // UTF-8, trimmed
  std::array<double, 15> debit{}, credit{};
};

class BookReports {
 public:
  using Sink = std::function<void(const std::vector<std::string>&)>;

  BookReports(Sink sink, DateRange range, int places)
      : sink_(std::move(sink)), range_(std::move(range)), places_(places) {}

  // Each returns false when a read failed (the BookFile's problem() says).
  bool Journal(BookFile& journal, const EntryKey& only = {});
  // account: Windows-1252, at most the journal's account width.
  bool Extract(BookFile& journal, const std::string& account);
  bool TrialBalance(BookFile& chart, const std::vector<int>& periods);
  bool Vat(BookFile& vat, const EntryKey& only = {});
  bool Portfolio(BookFile& portfolio, const EntryKey& only = {});

 private:
  std::string Amount(double v) const { return DecimalText(v, places_); }

  Sink sink_;
  DateRange range_;
  int places_;
};

// The totals of chart account `account` (Windows-1252, compared with the key's blanks cut
// at its end); nullopt when the chart has no such account or could not be read (then
// chart.problem() is not empty).
std::optional<AccountTotals> ReadAccountTotals(BookFile& chart, const std::string& account);

}  // namespace qv
