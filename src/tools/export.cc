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
// Reading: the files are opened read-only and read in record chunks (tools/book_file.h);
// no lock is taken, so a server may post meanwhile. Memory: the sort keys of the records
// listed (24 bytes a line for the journal) and a chunk of records.
//
// Paths: COMPANY is found as the other tools find a company header (tools/check.h); the
// output FILE is only opened for writing (created or truncated), never interpreted.
//
// Exit status: 0 written; 1 a file could not be read or the output could not be
// written; 2 usage errors and a company that cannot be opened.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "company/company_open.h"
#include "index/currency_file.h"
#include "index/records.h"
#include "index/schema.h"
#include "platform/codepage.h"
#include "platform/os_path.h"
#include "state/process_state.h"
#include "tools/book_file.h"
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

// A bound date as YYYY-MM-DD, from YYYY-MM-DD or DD/MM/YYYY; nullopt when it is neither
// or no calendar date.
std::optional<std::string> IsoArgument(const std::string& text) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return std::nullopt;
  } else if (text.size() == 10 && text[2] == '/' && text[5] == '/') {
    if (std::sscanf(text.c_str(), "%2d/%2d/%4d%c", &d, &m, &y, &tail) != 3) return std::nullopt;
  } else {
    return std::nullopt;
  }
  for (char c : text) {
    if (!(c >= '0' && c <= '9') && c != '-' && c != '/') return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) {
    return std::nullopt;
  }
  char iso[48];
  std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", y, m, d);
  return std::string(iso);
}

struct Range {
  std::string from, to;  // ISO; empty: no bound
  // Whether an ISO date (empty for no date) lies in the range; a line without a date
  // lies only in a range without bounds.
  bool bounded() const { return !from.empty() || !to.empty(); }
  bool Holds(const std::string& iso) const {
    if (from.empty() && to.empty()) return true;
    if (iso.empty()) return false;
    return (from.empty() || iso >= from) && (to.empty() || iso <= to);
  }
};

// A record to list, by its sort key (stored bytes: they sort as the dates and the
// six-digit entry numbers they hold) and then its number.
struct Keyed {
  std::array<char, 16> key{};
  int64_t record = 0;
  bool operator<(const Keyed& o) const {
    const int c = std::memcmp(key.data(), o.key.data(), key.size());
    return c != 0 ? c < 0 : record < o.record;
  }
};

void PutKey(Keyed& k, size_t at, std::string_view bytes) {
  for (size_t i = 0; i < bytes.size() && at + i < k.key.size(); ++i) k.key[at + i] = bytes[i];
}

// A stored file date as a sort key: the file form sorts in date order, except that an
// empty date (zero bytes or blanks) goes first.
std::string_view DateKey(std::string_view raw) {
  std::string scratch;
  return IsoOfFileDateInto(raw, &scratch) ? raw : std::string_view();
}

class Exporter {
 public:
  Exporter(RowWriter& out, Range range, int places)
      : out_(out), range_(std::move(range)), places_(places) {}

  std::string Amount(double v) const { return DecimalText(v, places_); }

  bool Journal(BookFile& j) {
    std::vector<Keyed> keys;
    const bool read = j.ForEachLive([&](int64_t r, std::string_view image) {
      if (range_.bounded() && !range_.Holds(j.IsoDate(image, kJournalCodeDate))) return true;
      Keyed k;
      PutKey(k, 0, DateKey(j.Raw(image, kJournalCodeDate)));
      PutKey(k, 6, j.Raw(image, kJournalCodeEntry));
      k.record = r;
      keys.push_back(k);
      return true;
    });
    if (!read) return false;
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> cells(9);
    for (const Keyed& k : keys) {
      std::string_view image = j.Record(k.record);
      if (image.empty()) return false;
      const double amount = j.Number(image, kJournalCodeAmount);
      const bool debit = j.Raw(image, kJournalCodeSide) == "1";
      cells[0] = std::to_string(k.record);
      j.IsoDateInto(image, kJournalCodeDate, &cells[1]);
      j.TextInto(image, kJournalCodeEntry, &cells[2]);
      j.TextInto(image, kJournalCodeAccount, &cells[3]);
      j.TextInto(image, kJournalCodeDescription, &cells[4]);
      DecimalTextInto(debit ? amount : 0, places_, &cells[5]);
      DecimalTextInto(debit ? 0 : -amount, places_, &cells[6]);
      j.TextInto(image, kJournalCodeReference, &cells[7]);
      j.TextInto(image, kJournalCodeDiario, &cells[8]);
      out_.Row(cells);
    }
    return true;
  }

  bool Extract(BookFile& j, const std::string& account_cp) {
    const std::string wanted = FitText(account_cp, j.Width(kJournalCodeAccount));
    std::vector<Keyed> keys;
    const bool read = j.ForEachLive([&](int64_t r, std::string_view image) {
      if (j.Raw(image, kJournalCodeAccount) != wanted) return true;
      const std::string iso = j.IsoDate(image, kJournalCodeDate);
      if (!range_.to.empty() && (iso.empty() || iso > range_.to)) return true;
      Keyed k;
      PutKey(k, 0, DateKey(j.Raw(image, kJournalCodeDate)));
      k.record = r;
      keys.push_back(k);
      return true;
    });
    if (!read) return false;
    std::sort(keys.begin(), keys.end());
    double balance = 0;
    std::vector<std::string> cells(9);
    for (const Keyed& k : keys) {
      std::string_view image = j.Record(k.record);
      if (image.empty()) return false;
      const double amount = j.Number(image, kJournalCodeAmount);
      balance += amount;
      const std::string iso = j.IsoDate(image, kJournalCodeDate);
      if (!range_.from.empty() && (iso.empty() || iso < range_.from)) continue;
      const bool debit = j.Raw(image, kJournalCodeSide) == "1";
      cells[0] = std::to_string(k.record);
      cells[1] = iso;
      cells[2] = j.Text(image, kJournalCodeEntry);
      cells[3] = j.Text(image, kJournalCodeAccount);
      cells[4] = j.Text(image, kJournalCodeDescription);
      cells[5] = debit ? Amount(amount) : Amount(0);
      cells[6] = debit ? Amount(0) : Amount(-amount);
      cells[7] = Amount(balance);
      cells[8] = j.Text(image, kJournalCodeReference);
      out_.Row(cells);
    }
    return true;
  }

  bool TrialBalance(BookFile& c, const std::vector<int>& periods) {
    // The chart is small beside the journal: its codes are held whole, to sort.
    std::vector<std::pair<std::string, int64_t>> codes;
    const bool read = c.ForEachLive([&](int64_t r, std::string_view image) {
      codes.emplace_back(std::string(ImageBytes(c.layout(), image, kKeyField)), r);
      return true;
    });
    if (!read) return false;
    std::sort(codes.begin(), codes.end());
    const int first_debit = c.Field(kChartCodeFirstDebit);
    const int first_credit = c.Field(kChartCodeFirstCredit);
    std::vector<std::string> cells(6);
    for (const auto& [code, record] : codes) {
      std::string_view image = c.Record(record);
      if (image.empty()) return false;
      double debit = 0, credit = 0;
      for (int p : periods) {
        if (first_debit > 0) debit += ImageDouble(c.layout(), image, first_debit + p);
        if (first_credit > 0) credit -= ImageDouble(c.layout(), image, first_credit + p);
      }
      cells[0] = c.TextAt(image, kKeyField);
      cells[1] = c.TextAt(image, kChartTitleField);
      cells[2] = c.TextAt(image, kChartLevelField);
      cells[3] = Amount(debit);
      cells[4] = Amount(credit);
      cells[5] = Amount(debit - credit);
      out_.Row(cells);
    }
    return true;
  }

  bool Vat(BookFile& v) {
    std::vector<Keyed> keys;
    const bool read = v.ForEachLive([&](int64_t r, std::string_view image) {
      if (!range_.Holds(v.IsoDate(image, kVatCodeEntryDate))) return true;
      Keyed k;
      PutKey(k, 0, DateKey(v.Raw(image, kVatCodeEntryDate)));
      PutKey(k, 6, v.Raw(image, kVatCodeEntry));
      k.record = r;
      keys.push_back(k);
      return true;
    });
    if (!read) return false;
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> cells(17);
    for (const Keyed& k : keys) {
      std::string_view image = v.Record(k.record);
      if (image.empty()) return false;
      cells[0] = v.IsoDate(image, kVatCodeEntryDate);
      cells[1] = v.Text(image, kVatCodeEntry);
      cells[2] = v.Text(image, kVatCodeSeries);
      cells[3] = v.Text(image, kVatCodeRegisterNumber);
      cells[4] = v.Text(image, kVatCodeInvoice);
      cells[5] = v.IsoDate(image, kVatCodeInvoiceDate);
      cells[6] = v.Text(image, kVatCodeAccount);
      cells[7] = v.Text(image, kVatCodeName);
      cells[8] = v.Text(image, kVatCodeTaxNumber);
      cells[9] = v.Text(image, kVatCodeVatAccount);
      cells[10] = Amount(v.Number(image, kVatCodeBase));
      cells[11] = v.Text(image, kVatCodeType);
      cells[12] = DecimalText(v.Number(image, kVatCodeRate), 2);
      cells[13] = Amount(v.Number(image, kVatCodeQuota));
      cells[14] = DecimalText(v.Number(image, kVatCodeSurchargeRate), 2);
      cells[15] = Amount(v.Number(image, kVatCodeSurcharge));
      cells[16] = Amount(v.Number(image, kVatCodeTotal));
      out_.Row(cells);
    }
    return true;
  }

  bool Portfolio(BookFile& p) {
    std::vector<Keyed> keys;
    const bool read = p.ForEachLive([&](int64_t r, std::string_view image) {
      if (!range_.Holds(p.IsoDate(image, kPortfolioCodeDueDate))) return true;
      Keyed k;
      PutKey(k, 0, DateKey(p.Raw(image, kPortfolioCodeDueDate)));
      k.record = r;
      keys.push_back(k);
      return true;
    });
    if (!read) return false;
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> cells(8);
    for (const Keyed& k : keys) {
      std::string_view image = p.Record(k.record);
      if (image.empty()) return false;
      cells[0] = p.IsoDate(image, kPortfolioCodeDueDate);
      cells[1] = p.Text(image, kPortfolioCodeAccount);
      cells[2] = p.Text(image, kPortfolioCodeTitle);
      cells[3] = p.Text(image, kPortfolioCodeNotes);
      cells[4] = p.Text(image, kPortfolioCodeCartera);
      cells[5] = Amount(p.Number(image, kPortfolioCodeAmount));
      cells[6] = p.IsoDate(image, kPortfolioCodeEntryDate);
      cells[7] = p.Text(image, kPortfolioCodeEntry);
      out_.Row(cells);
    }
    return true;
  }

 private:
  RowWriter& out_;
  Range range_;
  int places_;
};

// The opening month of the open company's financial year, 1 when the header holds none.
int OpeningMonth() {
  const std::string text = MesInicioEjercicio(Process().Company);
  int month = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') month = month * 10 + (c - '0');
  }
  return month >= 1 && month <= 12 ? month : 1;
}

// The chart periods a trial balance sums for a range: without --from the opening (0)
// and the year from its first month, without --to the year to its last month and the
// regularisation and closing (13, 14); the months between, in the year's order. nullopt
// when the range is not inside one financial year.
std::optional<std::vector<int>> TrialPeriods(const Range& range) {
  const int opening = OpeningMonth();
  auto year_month = [](const std::string& iso) {
    return std::stoi(iso.substr(0, 4)) * 12 + std::stoi(iso.substr(5, 2)) - 1;
  };
  // The month's place in the financial year, 0 for its opening month.
  auto position = [&](const std::string& iso) {
    return (year_month(iso) % 12 - (opening - 1) + 12) % 12;
  };
  const int first = range.from.empty() ? 0 : position(range.from);
  const int last = range.to.empty() ? 11 : position(range.to);
  if (!range.from.empty() && !range.to.empty() &&
      (year_month(range.to) - year_month(range.from) > 11 || first > last)) {
    return std::nullopt;
  }
  if (first > last) return std::nullopt;
  std::vector<int> periods;
  if (range.from.empty()) periods.push_back(0);
  for (int k = first; k <= last; ++k) periods.push_back((opening - 1 + k) % 12 + 1);
  if (range.to.empty()) {
    periods.push_back(13);
    periods.push_back(14);
  }
  return periods;
}

struct Options {
  std::string company, what, account, output;
  RowFormat format = RowFormat::kCsv;
  Range range;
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
      std::optional<std::string> iso = IsoArgument(value);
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
    std::optional<std::vector<int>> chosen = TrialPeriods(o.range);
    if (!chosen) {
      std::fprintf(stderr, "qvole57 export: a trial balance covers months of one financial "
                           "year (it opens in month %d)\n", OpeningMonth());
      return 2;
    }
    periods = std::move(*chosen);
  }
  std::string base = "EXTRA";
  std::vector<Column> columns;
  if (o.what == "journal") {
    columns = {{"record", true},    {"date", false},  {"entry", false},
               {"account", false},  {"description", false}, {"debit", true},
               {"credit", true},    {"reference", false},   {"journal", false}};
  } else if (o.what == "extract") {
    columns = {{"record", true},   {"date", false},  {"entry", false},
               {"account", false}, {"description", false}, {"debit", true},
               {"credit", true},   {"balance", true},      {"reference", false}};
  } else if (o.what == "trial-balance") {
    base = "PLANC";
    columns = {{"account", false}, {"title", false}, {"level", false},
               {"debit", true},    {"credit", true}, {"balance", true}};
  } else if (o.what == "vat") {
    base = "IVA01";
    columns = {{"entry_date", false},    {"entry", false},     {"series", false},
               {"register", false},      {"invoice", false},   {"invoice_date", false},
               {"account", false},       {"name", false},      {"tax_number", false},
               {"vat_account", false},   {"base", true},       {"vat_type", false},
               {"vat_rate", true},       {"vat", true},        {"surcharge_rate", true},
               {"surcharge", true},      {"total", true}};
  } else {
    base = "EFECT";
    columns = {{"due_date", false}, {"account", false}, {"title", false},
               {"notes", false},    {"cartera", false}, {"amount", true},
               {"entry_date", false}, {"entry", false}};
  }
  BookFile books(base);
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
  RowWriter writer(out, o.format, std::move(columns));
  Exporter exporter(writer, o.range, places);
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
