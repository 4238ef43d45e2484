// qvole57 export COMPANY WHAT [--from DATE] [--to DATE] [--format csv|json|jsonl]
//                [--output FILE]
//
// Writes a part of a company's books in a usual form (tools/row_writer.h): dates as
// YYYY-MM-DD, texts without their blanks at either end and in UTF-8, amounts as decimal
// texts with the company currency's places (its currency file's decimals of currency 0;
// 2 when the company has no currency file). WHAT, with its columns:
//
//   journal            record, date, entry, account, description, debit, credit,
//                      reference, journal: every live journal line, in the order of the
//                      journal's index 1 (date, entry number), lines of one entry in the
//                      order they were posted. Debit is the amount of a line of side "1",
//                      credit the negated amount of any other (the extract's rule).
//   extract ACCOUNT    record, date, entry, account, description, debit, credit, balance,
//                      reference: the lines of one account in date order, each with the
//                      balance after it; lines before --from count in the balance and are
//                      not listed (LeerExtracto's rule).
//   trial-balance      account, title, level, debit, credit, balance: every account of the
//                      chart in code order, group accounts included (their level says
//                      which), summed over the chart periods of the range: the months from
//                      that of --from to that of --to in the financial year's order (it
//                      opens in the header's APERTURA month); without --from the opening
//                      (period 0) and the year from its first month, without --to the year
//                      to its last month, the regularisation and the closing (13, 14). A
//                      range beyond one financial year is refused. Credit is the negated
//                      sum of the credit totals, balance debit - credit.
//   vat                entry_date, entry, series, register, invoice, invoice_date, account,
//                      name, tax_number, vat_account, base, vat_type, vat_rate, vat,
//                      surcharge_rate, surcharge, total: the VAT register by entry date.
//   portfolio          due_date, account, title, notes, cartera, amount, entry_date,
//                      entry: the portfolio items by due date.
// --from and --to (YYYY-MM-DD or DD/MM/YYYY) bound the entry dates (the due dates for the
// portfolio), both included.
//
// Reading: the reports of tools/book_reports.h, which the web view shares: the files are
// opened read-only and read in record chunks (tools/book_file.h);
// no lock is taken, so a server may post meanwhile. Memory: the sort keys of the records
// listed (24 bytes a line for the journal) and a chunk of records.
//
// Paths: COMPANY is found as the other tools find a company header (tools/check.h); the
// output FILE is only opened for writing (created or truncated), never interpreted.
//
// Exit status: 0 written; 1 a file could not be read or the output could not be
// written; 2 usage errors and a company that cannot be opened.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/currency_file.h"
#include "index/schema.h"
#include "platform/codepage.h"
#include "platform/os_path.h"
#include "state/process_state.h"
#include "tools/book_file.h"
#include "tools/book_reports.h"
#include "tools/check.h"
#include "tools/commands.h"
#include "tools/row_writer.h"

namespace qv {

namespace {

constexpr const char* kExportUsage =
    "usage: qvole57 export COMPANY journal|extract ACCOUNT|trial-balance|vat|portfolio\n"
    "                      [--from DATE] [--to DATE] [--format csv|json|jsonl] "
    "[--output FILE]\n";

int Usage(const char* why = nullptr) {
  if (why) std::fprintf(stderr, "qvole57 export: %s\n", why);
  std::fputs(kExportUsage, stderr);
  return 2;
}

struct Options {
  std::string company, what, account, output;
  RowFormat format = RowFormat::kCsv;
  DateRange range;
};

// Parses the command line; -1 to go on, else the exit status.
int Parse(int argc, char** argv, Options& o) {
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    auto takes = [&](const char* name) {
      const std::string n = name;
      if (arg == n) {
        if (i + 1 >= argc) return false;
        value = argv[++i];
        return true;
      }
      if (arg.rfind(n + "=", 0) == 0) {
        value = arg.substr(n.size() + 1);
        return true;
      }
      return false;
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kExportUsage, stdout);
      std::fputs(
          "  Writes the journal, an account's extract, the trial balance, the VAT register\n"
          "  or the portfolio as CSV (the default), a JSON array or JSON lines, to standard\n"
          "  output or --output FILE. --from and --to (YYYY-MM-DD or DD/MM/YYYY) bound the\n"
          "  dates, both included. Reads only and takes no lock.\n",
          stdout);
      return 0;
    }
    if (takes("--from") || takes("--to")) {
      std::optional<std::string> iso = IsoDateArgument(value);
      if (!iso) return Usage(("not a date: " + value).c_str());
      (arg.rfind("--from", 0) == 0 ? o.range.from : o.range.to) = *iso;
    } else if (takes("--format")) {
      if (!ParseRowFormat(value, &o.format)) return Usage(("unknown format: " + value).c_str());
    } else if (takes("--output")) {
      if (value.empty()) return Usage("--output needs a file");
      o.output = value;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage(("unknown option: " + arg).c_str());
    } else {
      operands.push_back(arg);
    }
  }
  if (operands.size() < 2) return Usage();
  o.company = operands[0];
  o.what = operands[1];
  const size_t wanted = o.what == "extract" ? 3 : 2;
  if (o.what != "journal" && o.what != "extract" && o.what != "trial-balance" &&
      o.what != "vat" && o.what != "portfolio") {
    return Usage(("unknown part of the books: " + o.what).c_str());
  }
  if (operands.size() != wanted) {
    return Usage(o.what == "extract" ? "extract takes one ACCOUNT" : "too many arguments");
  }
  if (o.what == "extract") o.account = operands[2];
  if (!o.range.from.empty() && !o.range.to.empty() && o.range.from > o.range.to) {
    return Usage("--from is after --to");
  }
  return -1;
}

}  // namespace

int RunExport(int argc, char** argv) {
  Options o;
  if (int status = Parse(argc, argv, o); status >= 0) return status;
  std::optional<std::string> company = ServerPath(o.company);
  if (!company) {
    std::fprintf(stderr, "qvole57 export: %s: a name Windows-1252 cannot hold\n",
                 o.company.c_str());
    return 2;
  }
  std::optional<std::string> account = Utf8ToCp1252(o.account);
  if (!account) {
    std::fprintf(stderr, "qvole57 export: account %s: not a Windows-1252 text\n",
                 o.account.c_str());
    return 2;
  }
  if (int status = OpenCompanyArgument("export", *company); status >= 0) return status;
  ReadCurrencyTable(Process().Company);
  const int places =
      Process().Company.CurrencyFilePath.empty() ? 2 : Process().Company.CurrencyDecimals[0];

  std::vector<int> periods;
  if (o.what == "trial-balance") {
    std::optional<std::vector<int>> chosen = TrialPeriods(o.range, OpeningMonth());
    if (!chosen) {
      std::fprintf(stderr, "qvole57 export: a trial balance covers months of one financial "
                           "year (it opens in month %d)\n", OpeningMonth());
      return 2;
    }
    periods = std::move(*chosen);
  }
  BookFile books(ReportFile(o.what));
  if (!books.problem().empty()) {
    std::fprintf(stderr, "qvole57 export: %s\n", books.problem().c_str());
    return 1;
  }
  // A code longer than the account field names no account of the journal: cut to the
  // field, it would name another.
  if (o.what == "extract" && account->size() > books.Width(kJournalCodeAccount)) {
    std::fprintf(stderr, "qvole57 export: account %s is longer than the journal's %zu-character "
                         "account field\n", o.account.c_str(), books.Width(kJournalCodeAccount));
    return 2;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
  std::FILE* out = stdout;
  if (!o.output.empty()) {
    file.reset(std::fopen(o.output.c_str(), "wb"));
    if (!file) {
      std::fprintf(stderr, "qvole57 export: %s: %s\n", o.output.c_str(), std::strerror(errno));
      return 1;
    }
    out = file.get();
  }

  // Rows go out in large writes (a pipe or a file alike).
  std::setvbuf(out, nullptr, _IOFBF, 1 << 20);
  RowWriter writer(out, o.format, ReportColumns(o.what));
  BookReports exporter([&writer](const std::vector<std::string>& cells) { writer.Row(cells); },
                       o.range, places);
  bool read = true;
  if (o.what == "journal") {
    read = exporter.Journal(books);
  } else if (o.what == "extract") {
    read = exporter.Extract(books, *account);
  } else if (o.what == "trial-balance") {
    read = exporter.TrialBalance(books, periods);
  } else if (o.what == "vat") {
    read = exporter.Vat(books);
  } else {
    read = exporter.Portfolio(books);
  }
  const bool written = writer.Finish();
  if (!read) {
    std::fprintf(stderr, "qvole57 export: %s\n", books.problem().c_str());
    return 1;
  }
  if (!written) {
    std::fprintf(stderr, "qvole57 export: %s: write error\n",
                 o.output.empty() ? "standard output" : o.output.c_str());
    return 1;
  }
  return 0;
}

}  // namespace qv
