// The readers on a generated company: ledger extracts at two journal sizes, the chart by
// exact code and by pattern, and the byte scans of the journal beside a plain memmem over
// the same data file in the same run; the resident memory of the process during each.
//
//   BM_LeerExtracto/N       one account with 5,000 lines between the two dates (and 500
//                           before and 500 after them), in a journal of N lines
//   BM_LeerPlanExact        one account of 2,000 by its code
//   BM_LeerPlanPattern      "43*": 500 accounts of 2,000, by the prefix walk
//   BM_BuscarDescripcion    a word held by 100 descriptions, over the whole journal
//   BM_MemmemDescripcion    memmem of the same word over the same file, read in the
//                           same blocks
//   BM_BuscarImporte        an amount held by 50 debit and 50 credit lines
//   BM_MemmemImporte        memmem of the eight bytes of that amount over the same file
//   BM_TableEntry/N         the table engine reading one entry's lines by date and number
//                           ("Fecha=d AND Asiento=n", as LeerAsiento filters), in a
//                           journal of N lines: served by the journal's index 1
//   BM_GetFechas/N          the dates of one entry number ("ASIENTO=n" sorted by date),
//                           served by index 1 one date at a time
//   BM_Navigation/M/N       the journal walk member M (0 LeerPrimerAsiento, 1
//                           LeerUltimoAsiento, 2 LeerProximoAsiento, 3
//                           LeerAnteriorAsiento; the last two from the journal's middle
//                           entry), each a framed call that ends by reading the entry it
//                           lands on, in a journal of N lines
//
//   Beside SQLite, in the same run and process, on the same data (a third company of
//   300,000 journal lines, 100,000 invoices of three lines, over 313 accounts, and an
//   SQLite database holding the same lines and chart: a journal table indexed on date +
//   entry and on account + date, a chart table with the fifteen debit and fifteen credit
//   totals of each account). Before timing, both sides' results are compared and the
//   run stops when they differ:
//   BM_SqlExtract/0 (ours) /1 (SQLite)   one account's 84 lines of its 330 between two
//                           dates, with the opening balance of the 246 lines before and
//                           the running balance: LeerExtracto through Enlace; SQLite:
//                           the sum of the lines before, then the lines in the range
//                           (account + date index), the balance run in the program
//   BM_SqlTotals/0 /1       one account's totals: LeerPlan of its exact code; SQLite:
//                           the chart row by its primary key, read into a record
//   BM_SqlSearch/0 /1       the 100 lines whose description holds a rare word:
//                           BuscarDescripcion; SQLite: LIKE '%word%' over the table
//   BM_LargeExtract/N       LeerExtracto of an account of 100,000 lines (N = 0) and the
//                           same list released (N = 1): the peak beyond the memory in
//                           use before, and what stays resident after release
//
// The companies (100,000 and 1,000,000 journal lines over 2,000 accounts) are written in
// a child process straight through the record layer, then their indexes are built by
// the index engine from the records, as it builds any index whose data file already holds
// records. The child ends before anything is measured, so the memory it used is not the
// measured process's. The companies live in a temporary directory for the run; with
// $QVOLE57_BENCH_DIR they are kept there and reused by later runs.
//
// Every benchmark calls Enlace members by name, as the object host does, and reports the
// resident memory (VmRSS) at its end and its peak (VmHWM, reset before it starts), in MB.
// At the end the figures and ratios are printed with their targets: an extract costs
// time in proportion to the account's lines, not to the journal's size (1M / 100k within
// 2x), and so does reading one entry through the table engine and every step of the
// journal walk; each scan reaches at least half of memmem's rate; the peak stays below 64 MB plus
// the result. Times are CPU times (system time included: the scans read the file).
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "company/company_create.h"
#include "company/company_open.h"
#include "convert/currency.h"
#include "convert/dates.h"
#include "automation/number_text.h"
#include "engines/indexengine/env_registry.h"
#include "tableengine/table_engine.h"
#include "index/company_files.h"
#include "index/record_cache.h"
#include "index/records.h"
#include "read/search.h"
#include "server/enlace.h"
#include "server/frame.h"
#include "state/process_state.h"
#include "state/startup.h"
#include "tables/document_links.h"
#include "tables/table_path.h"
#include "tools/init.h"
#include "machine_env.h"
#include "times_reporter.h"

namespace {

constexpr int kAccounts = 2000;
constexpr int kSmallJournal = 100000;
constexpr int kLargeJournal = 1000000;
constexpr int kTargetBefore = 500, kTargetInside = 5000, kTargetAfter = 500;
constexpr int kRareLines = 100;
constexpr const char* kFrom = "01/02/24";
constexpr const char* kTo = "30/11/24";
constexpr const char* kRareWord = "ZQXJ";
constexpr double kRareAmount = 987654.32;
constexpr const char* kMarker = "generated-v4";

// Account i: four groups of 500 ("40", "43", "57", "70") followed by eight digits.
std::string AccountCode(int i) {
  static const char* groups[] = {"40", "43", "57", "70"};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%08d", groups[i / 500], i % 500 + 1);
  return buf;
}
const int kTargetAccount = 500;  // "4300000001"

// ----------------------------------------------------------------- environment

struct BenchEnvironment {
  std::string root;
  bool keep = false;
  BenchEnvironment() {
    const char* dir = std::getenv("QVOLE57_BENCH_DIR");
    if (dir && *dir) {
      root = dir;
      keep = true;
      std::filesystem::create_directories(root);
    } else {
      std::string templ = (std::filesystem::temp_directory_path() / "qv-readbench-XXXXXX").string();
      if (!::mkdtemp(templ.data())) std::abort();
      root = templ;
    }
    qv::bench::PointMachineAt(root);
  }
  ~BenchEnvironment() {
    std::error_code ec;
    if (!keep) std::filesystem::remove_all(root, ec);
  }
  std::string Marker() const { return root + "/" + kMarker; }
};

BenchEnvironment& Env() {
  static BenchEnvironment env;
  return env;
}

// The header paths of the two companies, by journal size.
std::map<int, std::string>& Companies() {
  static std::map<int, std::string> companies;
  return companies;
}

// ----------------------------------------------------------------- generation

void ClearRow(qv::FileTable& t) {
  for (int i = 1; i <= t.FieldCount; ++i) {
    t.FieldValue[i] = qv::IsNumericType(t.FieldType[i])
                          ? std::string("0")
                          : std::string(static_cast<size_t>(t.FieldWidth[i]), ' ');
  }
}

void SetCode(qv::FileTable& t, int code, const std::string& text) {
  const int i = t.FieldByCode[static_cast<size_t>(code)];
  if (i <= 0) std::abort();
  t.FieldValue[i] = qv::IsNumericType(t.FieldType[i])
                        ? text
                        : qv::FitText(text, static_cast<size_t>(t.FieldWidth[i]));
}

void Append(qv::FileTable& t, uint64_t& offset, const std::string& bytes) {
  if (!t.data->WriteAt(offset, bytes.data(), bytes.size()).ok()) std::abort();
  offset += bytes.size();
}

struct Line {
  int day;      // 0..365 of 2024
  int account;  // 0..kAccounts-1
  int64_t cents;
  bool rare_word = false;
};

// The stored form of every day of 2024 (a leap year), day 0 = 1 January.
std::vector<std::string> DatesOf2024() {
  std::vector<std::string> dates(366);
  for (int d = 0; d < 366; ++d) {
    const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int m = 0, rest = d;
    while (rest >= month_days[m]) rest -= month_days[m++];
    char client[32];
    std::snprintf(client, sizeof client, "%02d/%02d/24", rest + 1, m + 1);
    dates[static_cast<size_t>(d)] = qv::ConvertDate(client, '/');
  }
  return dates;
}

std::vector<Line> JournalLines(int size, std::mt19937& rng) {
  std::vector<Line> lines;
  lines.reserve(static_cast<size_t>(size));
  std::uniform_int_distribution<int> year(0, 365), jan(0, 30), inside(31, 334), dec(335, 365);
  std::uniform_int_distribution<int> other(0, kAccounts - 2);
  std::uniform_int_distribution<int64_t> cents(1, 9999999);
  auto amount = [&] { return (rng() & 1 ? 1 : -1) * cents(rng); };
  for (int k = 0; k < kTargetBefore; ++k) lines.push_back({jan(rng), kTargetAccount, amount()});
  for (int k = 0; k < kTargetInside; ++k) lines.push_back({inside(rng), kTargetAccount, amount()});
  for (int k = 0; k < kTargetAfter; ++k) lines.push_back({dec(rng), kTargetAccount, amount()});
  while (static_cast<int>(lines.size()) < size) {
    int a = other(rng);
    if (a >= kTargetAccount) ++a;
    lines.push_back({year(rng), a, amount()});
  }
  // The rare amount on 50 debit and 50 credit lines, the rare word on 100 others, all
  // of other accounts than the extract's.
  std::vector<size_t> picks(lines.size() - (kTargetBefore + kTargetInside + kTargetAfter));
  for (size_t k = 0; k < picks.size(); ++k) picks[k] = kTargetBefore + kTargetInside + kTargetAfter + k;
  std::shuffle(picks.begin(), picks.end(), rng);
  const auto rare = static_cast<int64_t>(std::llround(kRareAmount * 100));
  for (size_t k = 0; k < kRareLines; ++k) lines[picks[k]].cents = k % 2 ? rare : -rare;
  for (size_t k = kRareLines; k < 2 * kRareLines; ++k) lines[picks[k]].rare_word = true;
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.day < b.day; });
  return lines;
}

// Writes the chart and the journal of the open company straight into their data files.
void WriteRecords(int size) {
  qv::RunFramed([&] {
    std::mt19937 rng(57 + static_cast<unsigned>(size));
    qv::FileTable& chart = qv::Process().Company.Files[1];
    uint64_t offset = 0;
    std::string bytes;
    for (int i = 0; i < kAccounts; ++i) {
      ClearRow(chart);
      chart.FieldValue[1] = qv::FitText(AccountCode(i), static_cast<size_t>(chart.FieldWidth[1]));
      chart.FieldValue[2] = qv::FitText("CUENTA " + std::to_string(i), static_cast<size_t>(chart.FieldWidth[2]));
      chart.FieldValue[3] = "5";
      for (int k = 0; k < 15; ++k) {
        chart.FieldValue[chart.FieldByCode[12] + k] = std::to_string(1000 + k);
        chart.FieldValue[chart.FieldByCode[13] + k] = std::to_string(500 + k);
      }
      bytes += qv::EncodeRecord(chart);
    }
    Append(chart, offset, bytes);

    static const char* words[] = {"VENTA", "COMPRA", "COBRO", "PAGO", "CLIENTE", "PROVEEDOR",
                                  "NOMINA", "SEGURO", "BANCO", "RECIBO", "TRANSPORTE"};
    const std::vector<std::string> dates = DatesOf2024();
    qv::FileTable& journal = qv::Process().Company.Files[2];
    const std::vector<Line> lines = JournalLines(size, rng);
    offset = 0;
    bytes.clear();
    for (size_t n = 0; n < lines.size(); ++n) {
      const Line& l = lines[n];
      ClearRow(journal);
      char entry[32], ref[32];
      std::snprintf(entry, sizeof entry, "%06zu", n / 4 + 1);
      std::snprintf(ref, sizeof ref, "R%09zu", n + 1);
      // At most 8 + 6 + 5 + 2 * 11 = 41 characters, cut to the field's 40: the rare word
      // comes before the two words so it is never cut.
      std::string description = std::string("FACTURA ") + entry + " ";
      if (l.rare_word) description += std::string(kRareWord) + " ";
      description += std::string(words[rng() % 11]) + " " + words[rng() % 11];
      SetCode(journal, 1, dates[static_cast<size_t>(l.day)]);
      SetCode(journal, 2, AccountCode(l.account));
      SetCode(journal, 3, entry);
      SetCode(journal, 4, description);
      SetCode(journal, 5, l.cents > 0 ? "1" : "2");
      SetCode(journal, 6, qv::NumberText(static_cast<double>(l.cents) / 100, qv::kDoubleDigits));
      SetCode(journal, 8, "1");
      SetCode(journal, 14, "000");
      SetCode(journal, 15, "99");
      SetCode(journal, 20, dates[static_cast<size_t>(l.day)]);
      SetCode(journal, 22, ref);
      bytes += qv::EncodeRecord(journal);
      if (bytes.size() >= (size_t{8} << 20)) {
        Append(journal, offset, bytes);
        bytes.clear();
      }
    }
    Append(journal, offset, bytes);
  });
  // Indexes built from the records: removed here, created and filled at the next opening.
  for (const char* base : {"PLANC", "EXTRA"}) {
    if (!qv::EnvRegistry::Global()
             .Remove(qv::CompanyFilePath(qv::Process().Company, base, ".QVC"))
             .ok())
      std::abort();
  }
  qv::RunFramed([] {});
}


// ----------------------------------------------------------------- the SQLite comparison

constexpr int kSqlJournal = 300000;
constexpr int kSqlAccounts = 313;
constexpr int kSqlTarget = 7, kSqlLarge = 11;
constexpr int kSqlBefore = 246, kSqlInside = 84;
constexpr int kSqlLargeLines = 100000;

std::string SqlAccount(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "43%08d", i + 1);
  return buf;
}

std::string SqlPath() { return Env().root + "/journal.sqlite"; }

struct SqlLine {
  int day;
  int account;
  int64_t cents;
  bool rare_word;
};

// 330 lines of the target account (246 before the range, 84 in it), 100,000 of the large
// one, the rest spread over the other accounts; sorted by date.
std::vector<SqlLine> SqlLines(std::mt19937& rng) {
  std::vector<SqlLine> lines;
  std::uniform_int_distribution<int> year(0, 365), jan(0, 30), inside(31, 334);
  std::uniform_int_distribution<int> other(0, kSqlAccounts - 1);
  std::uniform_int_distribution<int64_t> cents(1, 9999999);
  auto amount = [&] { return (rng() & 1 ? 1 : -1) * cents(rng); };
  for (int k = 0; k < kSqlBefore; ++k) lines.push_back({jan(rng), kSqlTarget, amount(), false});
  for (int k = 0; k < kSqlInside; ++k) lines.push_back({inside(rng), kSqlTarget, amount(), false});
  for (int k = 0; k < kSqlLargeLines; ++k) lines.push_back({year(rng), kSqlLarge, amount(), false});
  while (static_cast<int>(lines.size()) < kSqlJournal) {
    const int a = other(rng);
    if (a == kSqlTarget || a == kSqlLarge) continue;
    lines.push_back({year(rng), a, amount(), false});
  }
  for (int k = 0; k < kRareLines; ++k) lines[kSqlBefore + kSqlInside + kSqlLargeLines + k * 7].rare_word = true;
  std::stable_sort(lines.begin(), lines.end(),
                   [](const SqlLine& a, const SqlLine& b) { return a.day < b.day; });
  return lines;
}

void SqlExec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql.c_str(), error ? error : "");
    std::abort();
  }
}

sqlite3_stmt* SqlPrepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql.c_str(), sqlite3_errmsg(db));
    std::abort();
  }
  return s;
}

void SqlText(sqlite3_stmt* s, int i, const std::string& text) {
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string SqlColumn(sqlite3_stmt* s, int i) {
  const auto* text = sqlite3_column_text(s, i);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(s, i)))
              : std::string();
}

// Writes the comparison company (the open one) and the SQLite database with the same rows.
void WriteSqlCompany() {
  std::mt19937 rng(313);
  const std::vector<SqlLine> lines = SqlLines(rng);
  const std::vector<std::string> dates = DatesOf2024();
  std::filesystem::remove(SqlPath());
  sqlite3* db = nullptr;
  if (sqlite3_open(SqlPath().c_str(), &db) != SQLITE_OK) std::abort();
  SqlExec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN");
  std::string chart_sql = "CREATE TABLE chart(code TEXT PRIMARY KEY, title TEXT, level TEXT";
  for (int k = 0; k < 15; ++k) chart_sql += ", d" + std::to_string(k) + " REAL";
  for (int k = 0; k < 15; ++k) chart_sql += ", h" + std::to_string(k) + " REAL";
  SqlExec(db, chart_sql + ")");
  SqlExec(db,
          "CREATE TABLE journal(id INTEGER PRIMARY KEY, date TEXT, account TEXT, entry TEXT, "
          "description TEXT, side TEXT, amount REAL, journal TEXT, channel TEXT, reference TEXT)");
  std::string insert_chart = "INSERT INTO chart VALUES(?,?,?";
  for (int k = 0; k < 30; ++k) insert_chart += ",?";
  sqlite3_stmt* chart_row = SqlPrepare(db, insert_chart + ")");
  sqlite3_stmt* journal_row = SqlPrepare(db, "INSERT INTO journal VALUES(?,?,?,?,?,?,?,?,?,?)");

  qv::RunFramed([&] {
    qv::FileTable& chart = qv::Process().Company.Files[1];
    std::string bytes;
    for (int i = 0; i < kSqlAccounts; ++i) {
      ClearRow(chart);
      chart.FieldValue[1] = qv::FitText(SqlAccount(i), static_cast<size_t>(chart.FieldWidth[1]));
      chart.FieldValue[2] = qv::FitText("CUENTA " + std::to_string(i), static_cast<size_t>(chart.FieldWidth[2]));
      chart.FieldValue[3] = "5";
      SqlText(chart_row, 1, chart.FieldValue[1]);
      SqlText(chart_row, 2, chart.FieldValue[2]);
      SqlText(chart_row, 3, "5");
      for (int k = 0; k < 15; ++k) {
        const double d = 1000 + k + i * 0.25, h = 500 + k + i * 0.5;
        chart.FieldValue[chart.FieldByCode[12] + k] = qv::NumberText(d, qv::kDoubleDigits);
        chart.FieldValue[chart.FieldByCode[13] + k] = qv::NumberText(h, qv::kDoubleDigits);
        sqlite3_bind_double(chart_row, 4 + k, d);
        sqlite3_bind_double(chart_row, 19 + k, h);
      }
      if (sqlite3_step(chart_row) != SQLITE_DONE) std::abort();
      sqlite3_reset(chart_row);
      bytes += qv::EncodeRecord(chart);
    }
    uint64_t offset = 0;
    Append(chart, offset, bytes);

    static const char* words[] = {"VENTA", "COMPRA", "COBRO", "PAGO", "CLIENTE", "PROVEEDOR",
                                  "NOMINA", "SEGURO", "BANCO", "RECIBO", "TRANSPORTE"};
    qv::FileTable& journal = qv::Process().Company.Files[2];
    offset = 0;
    bytes.clear();
    for (size_t n = 0; n < lines.size(); ++n) {
      const SqlLine& l = lines[n];
      ClearRow(journal);
      char entry[32], ref[32];
      std::snprintf(entry, sizeof entry, "%06zu", n / 3 + 1);
      std::snprintf(ref, sizeof ref, "F%09zu", n / 3 + 1);
      std::string description = std::string("FACTURA ") + entry + " ";
      if (l.rare_word) description += std::string(kRareWord) + " ";
      description += std::string(words[rng() % 11]) + " " + words[rng() % 11];
      const std::string amount = qv::NumberText(static_cast<double>(l.cents) / 100, qv::kDoubleDigits);
      SetCode(journal, 1, dates[static_cast<size_t>(l.day)]);
      SetCode(journal, 2, SqlAccount(l.account));
      SetCode(journal, 3, entry);
      SetCode(journal, 4, description);
      SetCode(journal, 5, l.cents > 0 ? "1" : "2");
      SetCode(journal, 6, amount);
      SetCode(journal, 8, "1");
      SetCode(journal, 14, "000");
      SetCode(journal, 15, "99");
      SetCode(journal, 20, dates[static_cast<size_t>(l.day)]);
      SetCode(journal, 22, ref);
      const auto text = [&](int code) { return journal.FieldValue[journal.FieldByCode[code]]; };
      sqlite3_bind_int64(journal_row, 1, static_cast<int64_t>(n + 1));
      SqlText(journal_row, 2, text(1));
      SqlText(journal_row, 3, text(2));
      SqlText(journal_row, 4, text(3));
      SqlText(journal_row, 5, text(4));
      SqlText(journal_row, 6, text(5));
      sqlite3_bind_double(journal_row, 7, qv::ParseNumberText(amount));
      SqlText(journal_row, 8, text(8));
      SqlText(journal_row, 9, text(14));
      SqlText(journal_row, 10, text(22));
      if (sqlite3_step(journal_row) != SQLITE_DONE) std::abort();
      sqlite3_reset(journal_row);
      bytes += qv::EncodeRecord(journal);
      if (bytes.size() >= (size_t{8} << 20)) {
        Append(journal, offset, bytes);
        bytes.clear();
      }
    }
    Append(journal, offset, bytes);
  });
  sqlite3_finalize(chart_row);
  sqlite3_finalize(journal_row);
  SqlExec(db, "CREATE INDEX journal_date ON journal(date, entry)");
  SqlExec(db, "CREATE INDEX journal_account ON journal(account, date)");
  SqlExec(db, "COMMIT; ANALYZE");
  sqlite3_close(db);
  for (const char* base : {"PLANC", "EXTRA"}) {
    if (!qv::EnvRegistry::Global()
             .Remove(qv::CompanyFilePath(qv::Process().Company, base, ".QVC"))
             .ok())
      std::abort();
  }
  qv::RunFramed([] {});
}

// The database, open for the run, with the statements of the three comparisons.
class SqlSide {
 public:
  struct Line {
    int64_t id;
    std::string date, entry, description;
    double debit, credit, balance;
  };
  struct Totals {
    std::string code, title, level;
    double debe[15], haber[15];
  };

  SqlSide() {
    if (sqlite3_open_v2(SqlPath().c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
    before_ = SqlPrepare(db_, "SELECT total(amount) FROM journal WHERE account = ?1 AND date < ?2");
    range_ = SqlPrepare(db_,
                        "SELECT id, date, entry, description, side, amount FROM journal "
                        "WHERE account = ?1 AND date >= ?2 AND date <= ?3 ORDER BY date, id");
    totals_ = SqlPrepare(db_, "SELECT * FROM chart WHERE code = ?1");
    like_ = SqlPrepare(db_,
                       "SELECT id, date, entry, description, side, amount FROM journal "
                       "WHERE description LIKE ?1");
  }
  ~SqlSide() {
    for (sqlite3_stmt* s : {before_, range_, totals_, like_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // The extract of `account` (the stored code) between two file-form dates.
  std::vector<Line> Extract(const std::string& account, const std::string& from, const std::string& to) {
    SqlText(before_, 1, account);
    SqlText(before_, 2, from);
    double balance = sqlite3_step(before_) == SQLITE_ROW ? sqlite3_column_double(before_, 0) : 0;
    sqlite3_reset(before_);
    SqlText(range_, 1, account);
    SqlText(range_, 2, from);
    SqlText(range_, 3, to);
    std::vector<Line> out = Lines(range_, balance);
    sqlite3_reset(range_);
    return out;
  }

  Totals TotalsOf(const std::string& code) {
    Totals t{};
    SqlText(totals_, 1, code);
    if (sqlite3_step(totals_) == SQLITE_ROW) {
      t.code = SqlColumn(totals_, 0);
      t.title = SqlColumn(totals_, 1);
      t.level = SqlColumn(totals_, 2);
      for (int k = 0; k < 15; ++k) {
        t.debe[k] = sqlite3_column_double(totals_, 3 + k);
        t.haber[k] = sqlite3_column_double(totals_, 18 + k);
      }
    }
    sqlite3_reset(totals_);
    return t;
  }

  std::vector<Line> Like(const std::string& word) {
    SqlText(like_, 1, "%" + word + "%");
    std::vector<Line> out = Lines(like_, 0);
    sqlite3_reset(like_);
    return out;
  }

 private:
  static std::vector<Line> Lines(sqlite3_stmt* s, double balance) {
    std::vector<Line> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      Line l;
      l.id = sqlite3_column_int64(s, 0);
      l.date = SqlColumn(s, 1);
      l.entry = SqlColumn(s, 2);
      l.description = SqlColumn(s, 3);
      const double amount = sqlite3_column_double(s, 5);
      const bool debit = SqlColumn(s, 4) == "1";
      l.debit = debit ? amount : 0;
      l.credit = debit ? 0 : -amount;
      balance = qv::RoundAmount(balance + amount, qv::Process().Start.CurrencyDigits);
      l.balance = balance;
      out.push_back(std::move(l));
    }
    return out;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt *before_, *range_, *totals_, *like_;
};

// Lays out the installation (bulk loads without syncing) and the three companies; runs in a
// child process.
int Generate() {
  const std::string inst = Env().root + "/inst/";
  if (!qv::LayOutInstallation(inst).ok()) return 1;
  {
    const std::string ini_path = Env().root + "/user.ini";
    std::stringstream text;
    text << std::ifstream(ini_path).rdbuf();
    std::string ini = text.str();
    const std::string section = "[SOFTWARE\\Quorvel\\Veltrano\\Settings]\n";
    const size_t at = ini.find(section);
    if (at == std::string::npos) return 1;
    ini.insert(at + section.size(), "Durable=0\n");
    std::ofstream(ini_path, std::ios::trunc) << ini;
  }
  qv::RunStartUp(qv::Process().Start);
  std::ofstream marker(Env().Marker() + ".tmp");
  for (int size : {kSmallJournal, kLargeJournal}) {
    const std::string path =
        qv::CrearEmpresa(qv::Process().Company, "BENCH" + std::to_string(size));
    std::string password;
    qv::OpenCompany(qv::Process().Company, qv::Process().CurrentDirectory, path, password);
    WriteRecords(size);
    marker << size << " " << path << "\n";
  }
  {
    const std::string path = qv::CrearEmpresa(qv::Process().Company, "BENCHSQL");
    std::string password;
    qv::OpenCompany(qv::Process().Company, qv::Process().CurrentDirectory, path, password);
    WriteSqlCompany();
    marker << kSqlJournal << " " << path << "\n";
  }
  marker.close();
  std::filesystem::rename(Env().Marker() + ".tmp", Env().Marker());
  return 0;
}

bool LoadCompanies() {
  std::ifstream marker(Env().Marker());
  int size;
  std::string path;
  while (marker >> size >> path) Companies()[size] = path;
  return Companies().size() == 3;
}

// ----------------------------------------------------------------- measuring

struct Memory {
  double rss = 0, hwm = 0, anon = 0;
};

Memory ReadMemory() {
  Memory m;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    double kb = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %lf", &kb) == 1) m.rss = kb / 1024;
    if (std::sscanf(line.c_str(), "VmHWM: %lf", &kb) == 1) m.hwm = kb / 1024;
    if (std::sscanf(line.c_str(), "RssAnon: %lf", &kb) == 1) m.anon = kb / 1024;
  }
  return m;
}

// Resets VmHWM to the current resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void ReportMemory(benchmark::State& state) {
  const Memory m = ReadMemory();
  state.counters["rss_MB"] = m.rss;
  state.counters["peak_MB"] = m.hwm;
  state.counters["anon_MB"] = m.anon;
}

// The one Enlace of the run; main releases it before the process's statics go.
std::shared_ptr<qv::Enlace>& BenchEnlace() {
  static std::shared_ptr<qv::Enlace> enlace;
  return enlace;
}

std::shared_ptr<qv::Enlace> OpenBench(int size) {
  std::string password;
  qv::OpenCompany(qv::Process().Company, qv::Process().CurrentDirectory, Companies().at(size),
                  password);
  if (!BenchEnlace()) BenchEnlace() = qv::Enlace::Create();
  return BenchEnlace();
}

qv::Variant Str(const std::string& s) { return qv::Variant::String(s); }

void BM_LeerExtracto(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  auto e = OpenBench(size);
  ResetPeak();
  for (auto _ : state) {
    e->Invoke("LeerExtracto", qv::InvokeKind::kMethod,
              {Str(AccountCode(kTargetAccount)), Str(kFrom), Str(kTo)});
    if (e->colExtracto.size() != kTargetInside) state.SkipWithError("wrong number of lines");
  }
  state.counters["lines"] = static_cast<double>(e->colExtracto.size());
  state.counters["journal"] = size;
  ReportMemory(state);
  e->colExtracto.clear();
}

void BM_LeerPlanExact(benchmark::State& state) {
  auto e = OpenBench(kLargeJournal);
  ResetPeak();
  for (auto _ : state) {
    e->Invoke("LeerPlan", qv::InvokeKind::kMethod, {Str(AccountCode(kTargetAccount))});
    if (e->colPlan.size() != 1) state.SkipWithError("account not found");
  }
  ReportMemory(state);
  e->colPlan.clear();
}

void BM_LeerPlanPattern(benchmark::State& state) {
  auto e = OpenBench(kLargeJournal);
  ResetPeak();
  for (auto _ : state) {
    e->Invoke("LeerPlan", qv::InvokeKind::kMethod, {Str("43*")});
    if (e->colPlan.size() != 500) state.SkipWithError("wrong number of accounts");
  }
  state.counters["accounts"] = static_cast<double>(e->colPlan.size());
  ReportMemory(state);
  e->colPlan.clear();
}

std::string JournalPath() {
  std::string path;
  qv::RunFramed([&] { path = qv::Process().Company.Files[2].data->path(); });
  return path;
}

// memmem of needle over the file, read in the blocks the scan reads; the count of hits.
size_t MemmemFile(const std::string& path, const std::string& needle, std::string& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const size_t block = qv::kScanBlockBytes / 226 * 226;
  buffer.resize(block);
  size_t hits = 0;
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, buffer.data(), block, offset);
    if (got <= 0) break;
    const char* p = buffer.data();
    const char* end = p + got;
    while (const void* found = ::memmem(p, static_cast<size_t>(end - p), needle.data(), needle.size())) {
      ++hits;
      p = static_cast<const char*>(found) + 1;
    }
    offset += got;
  }
  ::close(fd);
  return hits;
}

void SetBytes(benchmark::State& state, const std::string& path) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
}

void BM_BuscarDescripcion(benchmark::State& state) {
  auto e = OpenBench(kLargeJournal);
  const std::string path = JournalPath();
  ResetPeak();
  for (auto _ : state) {
    e->Invoke("BuscarDescripcion", qv::InvokeKind::kMethod, {Str(kRareWord)});
    if (e->colExtracto.size() != kRareLines) state.SkipWithError("wrong number of lines");
  }
  SetBytes(state, path);
  state.counters["lines"] = static_cast<double>(e->colExtracto.size());
  ReportMemory(state);
  e->colExtracto.clear();
}

void BM_MemmemDescripcion(benchmark::State& state) {
  OpenBench(kLargeJournal);
  const std::string path = JournalPath();
  std::string buffer;
  size_t hits = 0;
  for (auto _ : state) hits = MemmemFile(path, kRareWord, buffer);
  SetBytes(state, path);
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_BuscarImporte(benchmark::State& state) {
  auto e = OpenBench(kLargeJournal);
  const std::string path = JournalPath();
  ResetPeak();
  for (auto _ : state) {
    e->Invoke("BuscarImporte", qv::InvokeKind::kMethod, {qv::Variant::Double(kRareAmount)});
    if (e->colExtracto.size() != kRareLines) state.SkipWithError("wrong number of lines");
  }
  SetBytes(state, path);
  state.counters["lines"] = static_cast<double>(e->colExtracto.size());
  ReportMemory(state);
  e->colExtracto.clear();
}

void BM_MemmemImporte(benchmark::State& state) {
  OpenBench(kLargeJournal);
  const std::string path = JournalPath();
  std::string needle(8, '\0');
  const double amount = kRareAmount;
  std::memcpy(needle.data(), &amount, 8);
  std::string buffer;
  size_t hits = 0;
  for (auto _ : state) hits = MemmemFile(path, needle, buffer);
  SetBytes(state, path);
  state.counters["hits"] = static_cast<double>(hits);
}

// The entry of the journal's middle line: four lines per entry, in date order.
std::string MiddleEntry(int size) {
  char entry[32];
  std::snprintf(entry, sizeof entry, "%06d", size / 2 / 4 + 1);
  return entry;
}

void BM_TableEntry(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  OpenBench(size);
  const std::string entry = MiddleEntry(size);
  const std::string date = qv::GetFechas(qv::Process().Company, entry)->At(0).ToString();
  const std::string filter = "Fecha=" + date + " AND Asiento=" + entry;
  ResetPeak();
  size_t lines = 0;
  for (auto _ : state) {
    qv::TableEngine t(qv::Process().Company);
    t.Open(qv::CompanyTablePath(qv::Process().Company, "EXTRA"));
    t.SetFilter(filter);
    lines = 0;
    for (t.MoveFirst(); !t.IsEnd(); t.MoveNext()) {
      benchmark::DoNotOptimize(t.GetValue(6).number);
      ++lines;
    }
    if (lines == 0) state.SkipWithError("entry not found");
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["journal"] = size;
  ReportMemory(state);
}

void BM_GetFechas(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  OpenBench(size);
  const std::string entry = MiddleEntry(size);
  ResetPeak();
  for (auto _ : state) {
    if (qv::GetFechas(qv::Process().Company, entry)->Count() == 0)
      state.SkipWithError("entry not found");
  }
  state.counters["journal"] = size;
  ReportMemory(state);
}

constexpr const char* kNavigation[] = {"LeerPrimerAsiento", "LeerUltimoAsiento",
                                       "LeerProximoAsiento", "LeerAnteriorAsiento"};

void BM_Navigation(benchmark::State& state) {
  const char* member = kNavigation[state.range(0)];
  const int size = static_cast<int>(state.range(1));
  auto e = OpenBench(size);
  const std::string entry = MiddleEntry(size);
  const std::string date =
      qv::ConvertDate(qv::GetFechas(qv::Process().Company, entry)->At(0).ToString(), '/');
  state.SetLabel(member);
  ResetPeak();
  for (auto _ : state) {
    e->Fecha = date;
    e->Numero = entry;
    e->Invoke(member, qv::InvokeKind::kMethod, {});
    if (e->colApuntes.empty()) state.SkipWithError("no entry read");
  }
  state.counters["lines"] = static_cast<double>(e->colApuntes.size());
  state.counters["journal"] = size;
  ReportMemory(state);
  e->ClearEntry();
}

BENCHMARK(BM_LeerExtracto)->Arg(kSmallJournal)->Arg(kLargeJournal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeerPlanExact)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LeerPlanPattern)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuscarDescripcion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemmemDescripcion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuscarImporte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemmemImporte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableEntry)->Arg(kSmallJournal)->Arg(kLargeJournal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetFechas)->Arg(kSmallJournal)->Arg(kLargeJournal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Navigation)
    ->ArgsProduct({{0, 1, 2, 3}, {kSmallJournal, kLargeJournal}})
    ->Unit(benchmark::kMicrosecond);


// ----------------------------------------------------------------- against SQLite

SqlSide& Sql() {
  static SqlSide side;
  return side;
}

const char* kSqlFrom = "01/02/24";
const char* kSqlTo = "30/11/24";

std::string StoredCode(const std::string& code) { return qv::FitText(code, 12); }

bool Near(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(a)); }

// Whether the server's extract lines (colExtracto) are SQLite's lines.
bool SameLines(const std::shared_ptr<qv::Enlace>& e, const std::vector<SqlSide::Line>& lines,
               bool balances) {
  if (e->colExtracto.size() != lines.size()) {
    std::fprintf(stderr, "lines: %zu here, %zu in SQLite\n", e->colExtracto.size(), lines.size());
    return false;
  }
  for (size_t k = 0; k < lines.size(); ++k) {
    const auto& ours = e->colExtracto[k];
    const SqlSide::Line& theirs = lines[k];
    if (ours->Registro != theirs.id || ours->Asiento != theirs.entry ||
        ours->Descripción != theirs.description ||
        ours->Fecha != qv::ConvertDate(theirs.date, '/') || !Near(ours->Debe, theirs.debit) ||
        !Near(ours->Haber, theirs.credit) || (balances && !Near(ours->Saldo, theirs.balance))) {
      std::fprintf(stderr, "line %zu differs: record %d / %lld, balance %.2f / %.2f\n", k,
                   ours->Registro, static_cast<long long>(theirs.id), ours->Saldo, theirs.balance);
      return false;
    }
  }
  return true;
}

// Both sides give the same results on the three comparisons.
bool SqlAgrees() {
  auto e = OpenBench(kSqlJournal);
  const std::string target = SqlAccount(kSqlTarget);
  e->Invoke("LeerExtracto", qv::InvokeKind::kMethod, {Str(target), Str(kSqlFrom), Str(kSqlTo)});
  if (e->colExtracto.size() != kSqlInside ||
      !SameLines(e,
                 Sql().Extract(StoredCode(target), qv::ConvertDate(kSqlFrom, '/'),
                               qv::ConvertDate(kSqlTo, '/')),
                 true)) {
    std::fprintf(stderr, "the extracts differ\n");
    return false;
  }
  e->Invoke("BuscarDescripcion", qv::InvokeKind::kMethod, {Str(kRareWord)});
  std::vector<SqlSide::Line> found = Sql().Like(kRareWord);
  if (e->colExtracto.size() != kRareLines || !SameLines(e, found, false)) {
    std::fprintf(stderr, "the searches differ\n");
    return false;
  }
  e->colExtracto.clear();
  e->Invoke("LeerPlan", qv::InvokeKind::kMethod, {Str(target)});
  const SqlSide::Totals t = Sql().TotalsOf(StoredCode(target));
  if (e->colPlan.size() != 1) return false;
  const qv::PlanClass& p = *e->colPlan[0];
  const bool same = p.Cuenta == t.code && p.Titulo == t.title && p.Nivel == t.level &&
                    Near(p.DebeApertura, t.debe[0]) && Near(p.DebeEnero, t.debe[1]) &&
                    Near(p.DebeDiciembre, t.debe[12]) && Near(p.DebeCierre, t.debe[14]) &&
                    Near(p.HaberApertura, t.haber[0]) && Near(p.HaberJunio, t.haber[6]) &&
                    Near(p.HaberCierre, t.haber[14]);
  e->colPlan.clear();
  if (!same) std::fprintf(stderr, "the totals differ\n");
  return same;
}

void BM_SqlExtract(benchmark::State& state) {
  const bool sqlite = state.range(0) == 1;
  auto e = OpenBench(kSqlJournal);
  const std::string target = SqlAccount(kSqlTarget);
  const std::string stored = StoredCode(target);
  const std::string from = qv::ConvertDate(kSqlFrom, '/'), to = qv::ConvertDate(kSqlTo, '/');
  state.SetLabel(sqlite ? "SQLite" : "LeerExtracto");
  size_t lines = 0;
  for (auto _ : state) {
    if (sqlite) {
      lines = Sql().Extract(stored, from, to).size();
    } else {
      e->Invoke("LeerExtracto", qv::InvokeKind::kMethod, {Str(target), Str(kSqlFrom), Str(kSqlTo)});
      lines = e->colExtracto.size();
    }
    if (lines != kSqlInside) state.SkipWithError("wrong number of lines");
  }
  state.counters["lines"] = static_cast<double>(lines);
  e->colExtracto.clear();
}

void BM_SqlTotals(benchmark::State& state) {
  const bool sqlite = state.range(0) == 1;
  auto e = OpenBench(kSqlJournal);
  const std::string target = SqlAccount(kSqlTarget);
  const std::string stored = StoredCode(target);
  state.SetLabel(sqlite ? "SQLite" : "LeerPlan");
  for (auto _ : state) {
    if (sqlite) {
      benchmark::DoNotOptimize(Sql().TotalsOf(stored));
    } else {
      e->Invoke("LeerPlan", qv::InvokeKind::kMethod, {Str(target)});
      if (e->colPlan.size() != 1) state.SkipWithError("account not found");
    }
  }
  e->colPlan.clear();
}

void BM_SqlSearch(benchmark::State& state) {
  const bool sqlite = state.range(0) == 1;
  auto e = OpenBench(kSqlJournal);
  state.SetLabel(sqlite ? "SQLite LIKE" : "BuscarDescripcion");
  size_t lines = 0;
  for (auto _ : state) {
    if (sqlite) {
      lines = Sql().Like(kRareWord).size();
    } else {
      e->Invoke("BuscarDescripcion", qv::InvokeKind::kMethod, {Str(kRareWord)});
      lines = e->colExtracto.size();
    }
    if (lines != kRareLines) state.SkipWithError("wrong number of lines");
  }
  e->colExtracto.clear();
}

// The memory of a 100,000-line extract: what the result holds (resident growth while it
// is held, in anonymous memory (the index pages mapped on the way are the files'), per
// line, the record cache's pages read on the way left out), the peak beyond
// the memory in use at the end of the call while it is built, and what stays resident
// once it is released.
void BM_LargeExtract(benchmark::State& state) {
  auto e = OpenBench(kSqlJournal);
  const std::string account = SqlAccount(kSqlLarge);
  e->colExtracto.clear();
  ::malloc_trim(0);
  double before = 0, held = 0, peak = 0, released = 0;
  size_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    qv::ClearRecordCache();
    ::malloc_trim(0);
    before = ReadMemory().anon;
    ResetPeak();
    state.ResumeTiming();
    e->Invoke("LeerExtracto", qv::InvokeKind::kMethod, {Str(account), Str(""), Str("")});
    state.PauseTiming();
    lines = e->colExtracto.size();
    const Memory m = ReadMemory();
    peak = m.hwm - m.rss;
    // What the list holds, without the record cache's pages read on the way.
    qv::ClearRecordCache();
    ::malloc_trim(0);
    held = ReadMemory().anon - before;
    e->colExtracto.clear();
    released = ReadMemory().anon - before;
    state.ResumeTiming();
  }
  if (lines != static_cast<size_t>(kSqlLargeLines)) state.SkipWithError("wrong number of lines");
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["result_MB"] = held;
  state.counters["bytes_per_line"] = held * 1024 * 1024 / std::max<double>(1, static_cast<double>(lines));
  state.counters["peak_beyond_MB"] = peak;
  state.counters["after_release_MB"] = released;
}

BENCHMARK(BM_SqlExtract)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqlTotals)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqlSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeExtract)->Iterations(3)->Unit(benchmark::kMillisecond);

template <typename Check>
void PrintRatio(const qv::bench::TimesReporter& times, const char* what, const char* a,
                const char* b, const char* target, Check met) {
  const auto r = times.Ratio(a, b);
  if (!r) return;
  std::printf("  %-38s %6.2fx  (%s: %s)\n", what, *r, target, met(*r) ? "met" : "MISSED");
}

void PrintRatios(const qv::bench::TimesReporter& times) {
  std::printf("\nfigures and targets (CPU time):\n");
  PrintRatio(times, "extract 1M / 100k journal", "BM_LeerExtracto/1000000",
             "BM_LeerExtracto/100000", "time follows the account's lines: at most 2x",
             [](double r) { return r <= 2; });
  PrintRatio(times, "table entry 1M / 100k journal", "BM_TableEntry/1000000",
             "BM_TableEntry/100000", "served by the index: at most 2x",
             [](double r) { return r <= 2; });
  PrintRatio(times, "entry dates 1M / 100k journal", "BM_GetFechas/1000000",
             "BM_GetFechas/100000", "one seek per date: at most 2x", [](double r) { return r <= 2; });
  for (int m = 0; m < 4; ++m) {
    const std::string what = std::string(kNavigation[m]) + " 1M / 100k";
    const std::string large = "BM_Navigation/" + std::to_string(m) + "/" + std::to_string(kLargeJournal);
    const std::string small = "BM_Navigation/" + std::to_string(m) + "/" + std::to_string(kSmallJournal);
    PrintRatio(times, what.c_str(), large.c_str(), small.c_str(),
               "one search and the entry's lines: at most 2x", [](double r) { return r <= 2; });
  }
  PrintRatio(times, "memmem rate / description scan rate", "BM_BuscarDescripcion",
             "BM_MemmemDescripcion", "scan at least half of memmem's rate: at most 2x",
             [](double r) { return r <= 2; });
  PrintRatio(times, "memmem rate / amount scan rate", "BM_BuscarImporte", "BM_MemmemImporte",
             "scan at least half of memmem's rate: at most 2x", [](double r) { return r <= 2; });
  PrintRatio(times, "extract: ours / SQLite", "BM_SqlExtract/0", "BM_SqlExtract/1",
             "at least SQLite's speed: at most 1x", [](double r) { return r <= 1; });
  PrintRatio(times, "totals: ours / SQLite", "BM_SqlTotals/0", "BM_SqlTotals/1",
             "at least half SQLite's speed: at most 2x", [](double r) { return r <= 2; });
  PrintRatio(times, "description search: ours / SQLite LIKE", "BM_SqlSearch/0", "BM_SqlSearch/1",
             "for the record", [](double) { return true; });
  for (const char* counter : {"result_MB", "bytes_per_line", "peak_beyond_MB", "after_release_MB"}) {
    for (const auto& [name, v] : times.Counter(counter)) {
      std::printf("  %-26s %-18s %9.1f\n", name.c_str(), counter, v);
    }
  }
  std::printf("  (targets: at most ~200 bytes per line held; peak beyond the result below 64 MB;\n"
              "   memory given back after release)\n");
  std::printf("peak resident memory during each (target: below 64 MB plus the result):\n");
  for (const auto& [name, mb] : times.Counter("peak_MB")) {
    std::printf("  %-26s %7.1f MB  %s\n", name.c_str(), mb, mb < 64 ? "met" : "ABOVE 64 MB");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Env();
  if (!LoadCompanies()) {
    std::fprintf(stderr, "generating the companies in %s ...\n", Env().root.c_str());
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) ::_exit(Generate());
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !LoadCompanies()) {
      std::fprintf(stderr, "generation failed\n");
      return 1;
    }
  }
  qv::RunStartUp(qv::Process().Start);
  if (!SqlAgrees()) {
    std::fprintf(stderr, "the server and SQLite disagree: nothing is timed\n");
    return 1;
  }
  qv::bench::TimesReporter reporter(qv::bench::TimesReporter::Clock::kCpu);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter);
  benchmark::Shutdown();
  BenchEnlace().reset();
  qv::CloseCompanyFiles(qv::Process().Company, true);
  return 0;
}
