// qvole57 import [--create-accounts] [--no-balance-check] [--no-date-check] COMPANY FILE
//
// Posts the entries of a CSV or JSON-lines file (docs/import.md; tools/import_reader.h)
// to a company, each entry through the Enlace members a client calls (Fecha, AñadirApunte,
// AñadirIVA, AñadirCartera, GrabarAsiento) on an object of this process, so an entry is
// written as GrabarAsiento writes it: inside the member's write transaction, all its
// lines, VAT lines, portfolio items and totals or none of them.
//
// Entries: consecutive rows with the same key form one entry. The key is stored as the
// reference of every journal line of the entry (so it fits the journal's reference
// field), and an entry whose key the journal already holds as a reference is skipped as
// posted: a run again after a crash or after fixing rejected rows posts only what is
// missing. A key that comes back later in the file, after rows of another key, is a
// duplicate and its rows are rejected.
//
// Checks before an entry is posted, all of its rows first:
//   - every row: its own problems (tools/import_reader.h), its type (line, vat, due), the
//     texts Windows-1252 can hold, dates (YYYY-MM-DD, DD/MM/YYYY or DD/MM/YY; years
//     1980-2079) and amounts (a point before the decimals, at most the currency's
//     places, no thousands separators), the columns its type needs;
//   - the date of the entry is the date of its first row; later rows leave it empty or
//     repeat it;
//   - (--no-balance-check switches it off) its lines' debits equal their credits, in
//     units of the currency's last place;
//   - (--no-date-check) its date lies in the company's financial year (from the first
//     day of its opening month);
//   - (--create-accounts switches it off, and lets posting create the accounts as
//     "Cuenta Sin Título") every account its rows name is in the chart.
// An entry with a problem is not posted; each problem is reported as "line N: reason"
// on standard output, with the file's line of the row (the entry's first row for the
// entry's own problems). A file whose header names unknown columns, or that is not
// UTF-8, is refused whole: nothing is posted.
//
// Progress goes to standard error: on a terminal, one line redrawn (entries done of the
// file's, the rate, the time left); otherwise a plain line every 10% of the entries. The
// last line of standard output sums up:
//   posted 57 entries, 2 already posted, 1 rejected
//
// Password: a company with one asks for it on the terminal (echo off) or reads the first
// line of standard input when it is not a terminal; never from the command line.
// FILE is only opened for reading.
//
// Exit status: 0 when every entry was posted or had been; 1 when any row or entry was
// rejected, the file cannot be read or is refused; 2 usage errors and a company that
// cannot be opened.
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "automation/automation_error.h"
#include "automation/error_numbers.h"
#include "company/company_open.h"
#include "index/currency_file.h"
#include "index/records.h"
#include "index/schema.h"
#include "platform/codepage.h"
#include "platform/os_path.h"
#include "server/enlace.h"
#include "state/startup.h"
#include "tools/book_file.h"
#include "tools/check.h"
#include "tools/commands.h"
#include "tools/import_cells.h"
#include "tools/import_reader.h"
#include "state/process_state.h"

namespace qv {

namespace {

constexpr const char* kImportUsage =
    "usage: qvole57 import [--create-accounts] [--no-balance-check] [--no-date-check]\n"
    "                      COMPANY FILE\n";

int Usage(const char* why = nullptr) {
  if (why) std::fprintf(stderr, "qvole57 import: %s\n", why);
  std::fputs(kImportUsage, stderr);
  return 2;
}

struct Options {
  std::string company, file;
  bool create_accounts = false, balance_check = true, date_check = true;
};

// What the open company tells the checks.
struct BookFacts {
  int places = 2;
  std::string year_from, year_to;  // ISO, the financial year [from, to)
  size_t account_width = 12, key_width = 0;
  std::unordered_set<std::string> accounts;    // chart codes, Windows-1252, blank-padded
  std::unordered_set<std::string> references;  // journal references, trimmed
};

std::string TrimRight(std::string_view s) {
  const size_t end = s.find_last_not_of(' ');
  return std::string(s.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

Status ReadBooks(BookFacts& b) {
  ReadCurrencyTable(Process().Company);
  if (!Process().Company.CurrencyFilePath.empty()) b.places = Process().Company.CurrencyDecimals[0];
  const std::string yy = Año(Process().Company, 0);
  int year = AllDigits(yy) ? std::stoi(yy) : 0;
  year += year >= 80 ? 1900 : 2000;
  const std::string opening = MesInicioEjercicio(Process().Company);
  int month = AllDigits(TrimRight(opening)) ? std::stoi(TrimRight(opening)) : 1;
  if (month < 1 || month > 12) month = 1;
  b.year_from = Ymd{year, month, 1}.Iso();
  b.year_to = Ymd{year + 1, month, 1}.Iso();

  BookFile chart("PLANC");
  if (!chart.problem().empty()) return Status::Error(EIO, chart.problem());
  if (chart.Width(1) > 0) b.account_width = chart.Width(1);
  bool read = chart.ForEachLive([&](int64_t, std::string_view image) {
    b.accounts.insert(std::string(chart.Raw(image, 1)));
    return true;
  });
  if (!read) return Status::Error(EIO, chart.problem());
  BookFile journal("EXTRA");
  if (!journal.problem().empty()) return Status::Error(EIO, journal.problem());
  b.key_width = journal.Width(kJournalCodeReference);
  read = journal.ForEachLive([&](int64_t, std::string_view image) {
    std::string ref = TrimRight(journal.Raw(image, kJournalCodeReference));
    if (!ref.empty()) b.references.insert(std::move(ref));
    return true;
  });
  if (!read) return Status::Error(EIO, journal.problem());
  return Status::Ok();
}

// One member call's arguments, ready (Windows-1252).
struct Call {
  std::string member;
  std::vector<Variant> args;
};

struct Entry {
  std::string key;  // UTF-8, as in the file
  int64_t line = 0;
  std::vector<ImportRow> rows;
};

struct Problem {
  int64_t line;
  std::string reason;
};

class Importer {
 public:
  Importer(const Options& o, const BookFacts& b) : o_(o), b_(b) {}

  // The member calls that post the entry; empty with problems when it cannot be posted.
  std::vector<Call> Prepare(const Entry& e, std::vector<Problem>& problems) const {
    std::vector<Call> calls;
    std::optional<Ymd> date;
    int64_t balance = 0;
    int lines = 0;
    const std::optional<std::string> key = Utf8ToCp1252(e.key);
    if (!key || key->find('\0') != std::string::npos) {
      problems.push_back({e.line, "key \"" + e.key + "\" holds a character Windows-1252 lacks"});
    } else if (b_.key_width > 0 && key->size() > b_.key_width) {
      problems.push_back({e.line, "key \"" + e.key + "\" is longer than the journal's " +
                                      std::to_string(b_.key_width) + "-character reference"});
    }
    for (const ImportRow& row : e.rows) {
      const size_t before = problems.size();
      auto bad = [&](std::string why) { problems.push_back({row.line, std::move(why)}); };
      if (!row.problem.empty()) {
        bad(row.problem);
        continue;
      }
      auto cell = [&](ImportColumn c) -> const std::string& { return row.cells[c]; };
      auto text = [&](ImportColumn c) {
        std::optional<std::string> cp = Utf8ToCp1252(cell(c));
        if (!cp || cp->find('\0') != std::string::npos) {
          bad(std::string(ImportColumnNames()[c]) + " holds a character Windows-1252 lacks");
          return std::string();
        }
        return *cp;
      };
      auto need = [&](std::initializer_list<ImportColumn> cols) {
        for (ImportColumn c : cols) {
          if (cell(c).empty()) bad(std::string(ImportColumnNames()[c]) + " is empty");
        }
      };
      auto amount = [&](ImportColumn c, int64_t* units) {
        if (cell(c).empty()) {
          *units = 0;
          return true;
        }
        std::string why;
        if (ParseAmountCell(cell(c), b_.places, units, why, ImportColumnNames()[c])) return true;
        bad(why);
        return false;
      };
      auto a_date = [&](ImportColumn c) -> std::string {
        if (cell(c).empty()) return "";
        std::string why;
        std::optional<Ymd> d = ParseDateCell(cell(c), why);
        if (!d) {
          bad(why);
          return "";
        }
        return d->Client();
      };
      auto known = [&](const std::string& account, ImportColumn c) {
        if (o_.create_accounts || account.empty()) return;
        if (account.size() > b_.account_width ||
            !b_.accounts.count(FitText(account, b_.account_width))) {
          bad(std::string(ImportColumnNames()[c]) + " \"" + cell(c) + "\" is not in the chart "
              "(--create-accounts creates it)");
        }
      };
      auto units_value = [&](int64_t units) {
        return Variant::Double(static_cast<double>(units) / std::pow(10.0, b_.places));
      };

      // The entry's date.
      if (!cell(kColDate).empty()) {
        std::string why;
        std::optional<Ymd> d = ParseDateCell(cell(kColDate), why);
        if (!d) {
          bad(why);
        } else if (!date) {
          date = d;
        } else if (d->Iso() != date->Iso()) {
          bad("date " + d->Iso() + " differs from the entry's " + date->Iso());
        }
      } else if (&row == &e.rows.front()) {
        bad("date is empty");
      }

      const std::string& type = cell(kColType);
      if (type.empty() || type == "line") {
        need({kColAccount});
        int64_t debit = 0, credit = 0;
        if (!amount(kColDebit, &debit) || !amount(kColCredit, &credit)) continue;
        if ((debit != 0) == (credit != 0) &&
            (cell(kColDebit).empty() == cell(kColCredit).empty())) {
          bad("a line has a debit or a credit, one of them");
          continue;
        }
        const std::string account = text(kColAccount);
        known(account, kColAccount);
        const std::string description = text(kColDescription);
        const std::string journal = cell(kColJournal).empty() ? "1" : text(kColJournal);
        const std::string notes = text(kColNotes);
        if (problems.size() != before) continue;
        const bool is_debit = !cell(kColDebit).empty() && (debit != 0 || cell(kColCredit).empty());
        balance += is_debit ? debit : -credit;
        ++lines;
        calls.push_back({"AñadirApunte",
                         {Variant::String(account), Variant::String(description),
                          Variant::Byte(is_debit ? 1 : 2), units_value(is_debit ? debit : credit),
                          Variant::String(journal), Variant::Integer(0), Variant::String("000"),
                          Variant::String(key.value_or("")), Variant::String(notes)}});
      } else if (type == "vat") {
        need({kColAccount, kColVatAccount, kColInvoice, kColBase, kColTotal});
        int64_t base = 0, total = 0;
        if (!amount(kColBase, &base) || !amount(kColTotal, &total)) continue;
        const std::string account = text(kColAccount), vat_account = text(kColVatAccount);
        known(account, kColAccount);
        known(vat_account, kColVatAccount);
        std::string invoice_date = a_date(kColInvoiceDate);
        const std::string invoice = text(kColInvoice);
        const std::string vat_type = cell(kColVatType).empty() ? "1" : text(kColVatType);
        const std::string series = cell(kColSeries).empty() ? "1" : text(kColSeries);
        if (problems.size() != before) continue;
        if (invoice_date.empty() && date) invoice_date = date->Client();
        calls.push_back({"AñadirIVA",
                         {Variant::String(account), Variant::String(vat_account),
                          Variant::String(invoice), Variant::String(invoice_date),
                          Variant::String(vat_type), Variant::String(series), units_value(base),
                          units_value(total)}});
      } else if (type == "due") {
        need({kColAccount, kColDueDate, kColAmount});
        int64_t units = 0;
        if (!amount(kColAmount, &units)) continue;
        const std::string account = text(kColAccount);
        known(account, kColAccount);
        const std::string due = a_date(kColDueDate);
        const std::string cartera = cell(kColCartera).empty() ? "1" : text(kColCartera);
        const std::string notes = text(cell(kColNotes).empty() ? kColDescription : kColNotes);
        if (problems.size() != before) continue;
        calls.push_back({"AñadirCartera",
                         {Variant::String(due), Variant::String(account),
                          Variant::String(cartera), Variant::String(notes), units_value(units)}});
      } else {
        bad("type \"" + type + "\" is none of line, vat, due");
      }
    }
    if (!problems.empty()) return {};
    if (lines == 0) {
      problems.push_back({e.line, "entry " + e.key + " has no journal line"});
    } else if (o_.balance_check && balance != 0) {
      problems.push_back({e.line, "entry " + e.key + ": debits and credits differ by " +
                                      DecimalText(static_cast<double>(balance) /
                                                      std::pow(10.0, b_.places), b_.places)});
    }
    if (date && o_.date_check && (date->Iso() < b_.year_from || date->Iso() >= b_.year_to)) {
      problems.push_back({e.line, "date " + date->Iso() + " lies outside the financial year (" +
                                      b_.year_from + " to before " + b_.year_to + ")"});
    }
    if (!problems.empty()) return {};
    calls.insert(calls.begin(), {"Fecha", {Variant::String(date->Client())}});
    return calls;
  }

 private:
  const Options& o_;
  const BookFacts& b_;
};

// Progress on standard error.
class Progress {
 public:
  explicit Progress(int64_t total)
      : total_(total), terminal_(::isatty(STDERR_FILENO) == 1),
        start_(std::chrono::steady_clock::now()) {}

  void Update(int64_t done) {
    const auto now = std::chrono::steady_clock::now();
    if (terminal_) {
      if (done < total_ && now - last_ < std::chrono::milliseconds(100)) return;
      last_ = now;
      const int width = 30;
      const int filled = total_ > 0 ? static_cast<int>(width * done / total_) : width;
      std::fprintf(stderr, "\r[%s%s] %s", std::string(static_cast<size_t>(filled), '#').c_str(),
                   std::string(static_cast<size_t>(width - filled), '.').c_str(),
                   Figures(done, now).c_str());
      if (done >= total_) std::fputc('\n', stderr);
    } else {
      const int64_t step = total_ / 10 > 0 ? total_ / 10 : 1;
      if (done != total_ && (done == 0 || done / step == reported_ / step)) return;
      reported_ = done;
      std::fprintf(stderr, "import: %s\n", Figures(done, now).c_str());
    }
    std::fflush(stderr);
  }

 private:
  std::string Figures(int64_t done, std::chrono::steady_clock::time_point now) const {
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    char text[160];
    if (rate > 0 && done < total_) {
      const auto left = static_cast<long>(static_cast<double>(total_ - done) / rate);
      std::snprintf(text, sizeof text, "%lld/%lld entries, %.0f/s, %ldm%02lds left",
                    static_cast<long long>(done), static_cast<long long>(total_), rate,
                    left / 60, left % 60);
    } else {
      std::snprintf(text, sizeof text, "%lld/%lld entries, %.0f/s",
                    static_cast<long long>(done), static_cast<long long>(total_), rate);
    }
    return text;
  }

  int64_t total_;
  bool terminal_;
  std::chrono::steady_clock::time_point start_, last_{};
  int64_t reported_ = 0;
};

// Reads a password from the terminal with echo off, or the first line of a piped
// standard input.
std::string ReadPassword() {
  std::string password;
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal) {
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
  }
  int c;
  while ((c = std::getchar()) != EOF && c != '\n' && password.size() < 256) {
    password.push_back(static_cast<char>(c));
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
  }
  return password;
}

std::string Cp(const std::string& utf8) { return Utf8ToCp1252(utf8).value_or(utf8); }

Variant Invoke(Enlace& e, const std::string& member, std::vector<Variant> args,
               InvokeKind kind = InvokeKind::kDefault) {
  return e.Invoke(Cp(member), kind, std::move(args)).value;
}

std::string Describe(const AutomationError& err) {
  std::string text = Cp1252ToUtf8(err.description());
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text + " (error " + std::to_string(err.number()) + ")";
}

// Opens the company on the object: without a password first, then with the one asked.
bool OpenOn(Enlace& e, const std::string& header) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string password;
    if (attempt == 1) {
      password = ReadPassword();
      // "/C" would make the opening create a company instead.
      if (password.rfind("/C", 0) == 0 || password.rfind("/c", 0) == 0) {
        std::fputs("qvole57 import: the password is wrong\n", stderr);
        return false;
      }
    }
    std::optional<std::string> cp = Utf8ToCp1252(password);
    try {
      Invoke(e, "AbrirEmpresa", {Variant::String(header), Variant::String(cp.value_or(""))});
      return true;
    } catch (const AutomationError& err) {
      if (err.number() != kErrPassword || attempt == 1) {
        std::fprintf(stderr, "qvole57 import: %s\n", Describe(err).c_str());
        return false;
      }
    }
  }
  return false;
}

int Parse(int argc, char** argv, Options& o) {
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kImportUsage, stdout);
      std::fputs(
          "  Posts the entries of a CSV file (with a header row) or a JSON-lines file, each\n"
          "  one whole or not at all; rows of one entry share its key, and an entry whose\n"
          "  key the journal holds is skipped. Checks debits against credits\n"
          "  (--no-balance-check), the financial year (--no-date-check) and that accounts\n"
          "  exist (--create-accounts lets posting create them). Rejected rows are listed;\n"
          "  the format is in docs/import.md.\n",
          stdout);
      return 0;
    }
    if (arg == "--create-accounts") {
      o.create_accounts = true;
    } else if (arg == "--no-balance-check") {
      o.balance_check = false;
    } else if (arg == "--no-date-check") {
      o.date_check = false;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return Usage(("unknown option: " + arg).c_str());
    } else {
      operands.push_back(arg);
    }
  }
  if (operands.size() != 2) return Usage();
  o.company = operands[0];
  o.file = operands[1];
  return -1;
}

// Counts the entries of the file and refuses it whole when its header or its encoding
// is wrong: the problem, or "" when the file can be imported.
std::string Survey(const std::string& path, ImportFormat format, int64_t* entries) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!in) return path + ": " + std::strerror(errno);
  ImportReader reader(in.get(), format);
  if (!reader.columns_problem().empty()) return reader.columns_problem();
  for (ImportColumn c : {kColKey, kColDate, kColAccount}) {
    if (!reader.HasColumn(c)) {
      return std::string("header row: no column \"") + ImportColumnNames()[c] + "\"";
    }
  }
  ImportRow row;
  std::string key;
  bool first = true;
  while (reader.Next(row)) {
    if (row.problem.find("not UTF-8") != std::string::npos) {
      return "line " + std::to_string(row.line) + ": " + row.problem + "; nothing was posted";
    }
    if (first || row.cells[kColKey] != key || key.empty()) ++*entries;
    key = row.cells[kColKey];
    first = false;
  }
  if (reader.read_error()) return path + ": read error";
  return "";
}

}  // namespace

int RunImport(int argc, char** argv) {
  Options o;
  if (int status = Parse(argc, argv, o); status >= 0) return status;
  RunStartUp(Process().Start);
  std::optional<std::string> company = ServerPath(o.company);
  if (!company) return Usage("the company's name is not one Windows-1252 can hold");
  Result<std::string> header = FindCompanyHeader(*company);
  if (!header.ok()) {
    std::fprintf(stderr, "qvole57 import: %s\n", Cp1252ToUtf8(header.status().context()).c_str());
    return 2;
  }

  // The file: its format from its first bytes, then a first reading.
  ImportFormat format = ImportFormat::kCsv;
  {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(o.file.c_str(), "rb"),
                                                        std::fclose);
    if (!in) {
      std::fprintf(stderr, "qvole57 import: %s: %s\n", o.file.c_str(), std::strerror(errno));
      return 1;
    }
    char start[256];
    const size_t got = std::fread(start, 1, sizeof start, in.get());
    format = DetectImportFormat(std::string_view(start, got));
  }
  int64_t total = 0;
  if (std::string refused = Survey(o.file, format, &total); !refused.empty()) {
    std::fprintf(stderr, "qvole57 import: %s\n", refused.c_str());
    return 1;
  }

  std::shared_ptr<Enlace> enlace;
  try {
    enlace = Enlace::Create();
  } catch (const AutomationError& err) {
    std::fprintf(stderr, "qvole57 import: %s\n", Describe(err).c_str());
    return 2;
  }
  if (!OpenOn(*enlace, *header)) return 2;
  BookFacts books;
  if (Status read = ReadBooks(books); !read.ok()) {
    std::fprintf(stderr, "qvole57 import: %s\n", read.context().c_str());
    return 1;
  }

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(o.file.c_str(), "rb"),
                                                      std::fclose);
  if (!in) {
    std::fprintf(stderr, "qvole57 import: %s: %s\n", o.file.c_str(), std::strerror(errno));
    return 1;
  }
  ImportReader reader(in.get(), format);
  Importer importer(o, books);
  Progress progress(total);
  std::unordered_map<std::string, int64_t> keys_seen;  // key -> line of its entry
  int64_t done = 0, posted = 0, skipped = 0, rejected = 0;
  std::vector<Problem> problems;

  auto report = [&](const std::vector<Problem>& list) {
    for (const Problem& p : list) {
      std::printf("line %lld: %s\n", static_cast<long long>(p.line), p.reason.c_str());
    }
  };
  auto handle = [&](Entry& entry) {
    problems.clear();
    ++done;
    if (auto seen = keys_seen.find(entry.key); seen != keys_seen.end()) {
      problems.push_back({entry.line, "key \"" + entry.key + "\" is the key of the entry at line " +
                                          std::to_string(seen->second) + " too"});
      ++rejected;
      report(problems);
      return;
    }
    if (!entry.key.empty()) keys_seen.emplace(entry.key, entry.line);
    const std::optional<std::string> key_cp = Utf8ToCp1252(entry.key);
    if (!entry.key.empty() && key_cp && books.references.count(TrimRight(*key_cp))) {
      ++skipped;
      return;
    }
    std::vector<Call> calls = importer.Prepare(entry, problems);
    if (entry.key.empty() && problems.empty()) problems.push_back({entry.line, "key is empty"});
    if (!problems.empty()) {
      ++rejected;
      report(problems);
      return;
    }
    try {
      Invoke(*enlace, calls[0].member, std::move(calls[0].args), InvokeKind::kLet);
      Invoke(*enlace, "Número", {Variant::String("")}, InvokeKind::kLet);
      for (size_t i = 1; i < calls.size(); ++i) {
        Invoke(*enlace, calls[i].member, std::move(calls[i].args));
      }
      Invoke(*enlace, "GrabarAsiento", {});
    } catch (const AutomationError& err) {
      if (err.number() == kErrVatTolerance) {
        // Posted whole; the VAT amounts are worth a look.
        std::printf("line %lld: posted, but %s\n", static_cast<long long>(entry.line),
                    Describe(err).c_str());
      } else {
        enlace->ClearEntry();
        ++rejected;
        report({{entry.line, "not posted: " + Describe(err)}});
        return;
      }
    }
    ++posted;
    books.references.insert(TrimRight(key_cp.value_or("")));
  };

  progress.Update(0);
  ImportRow row;
  Entry entry;
  bool have = false;
  while (reader.Next(row)) {
    // Rows without a key are entries of their own (each is reported).
    if (!have || row.cells[kColKey] != entry.key || entry.key.empty()) {
      if (have) {
        handle(entry);
        progress.Update(done);
      }
      entry = Entry{row.cells[kColKey], row.line, {}};
      have = true;
    }
    entry.rows.push_back(std::move(row));
    row = ImportRow{};
  }
  if (have) {
    handle(entry);
    progress.Update(done);
  }
  if (total == 0) progress.Update(0);
  try {
    Invoke(*enlace, "CerrarEmpresa", {});
  } catch (const AutomationError&) {
  }
  enlace->Release();
  std::printf("posted %lld entries, %lld already posted, %lld rejected\n",
              static_cast<long long>(posted), static_cast<long long>(skipped),
              static_cast<long long>(rejected));
  if (reader.read_error()) {
    std::fprintf(stderr, "qvole57 import: %s: read error\n", o.file.c_str());
    return 1;
  }
  return rejected > 0 ? 1 : 0;
}

}  // namespace qv
