// The export's journal against SQLite's CSV dump of the same rows, in one run.
//
// A company's journal of QVOLE57_EXPORT_LINES lines (1,000,000 unless set; four lines an
// entry, dates spread over a year, one description in eight holding a comma and quotes)
// is written straight into its data file, and the same rows, as the export prints them
// (ISO date, trimmed texts), into a SQLite table with an index on (date, entry, record).
//   BM_ExportJournal  `qvole57 export COMPANY journal --output FILE`, as its own process
//                     (the executable beside this one), so its peak resident memory is
//                     its own: the counter peak_MiB, against the 64 MiB it must stay under;
//   BM_SqliteCsv      SELECT ... ORDER BY date, entry, record written as the sqlite3
//                     shell's `.headers on` / `.mode csv` writes it (fields quoted when
//                     they hold a comma, a quote or a line end; CRLF), amounts through
//                     printf('%.2f'), into a file.
// Before timing, both outputs are compared byte for byte: nothing is timed when they
// differ. At the end the ratio export / SQLite (wall time) is printed with its target,
// at most 1.
//
// The data lives in a temporary directory (QVOLE57_BENCH_DIR keeps it between runs).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "automation/number_text.h"
#include "company/company_create.h"
#include "company/company_open.h"
#include "convert/dates.h"
#include "index/records.h"
#include "server/frame.h"
#include "state/process_state.h"
#include "state/startup.h"
#include "machine_env.h"
#include "times_reporter.h"
#include "tools/book_file.h"
#include "tools/init.h"
#include "tools/row_writer.h"

extern char** environ;

namespace {

constexpr const char* kMarker = "export-bench-ready";

int Lines() {
  const char* n = std::getenv("QVOLE57_EXPORT_LINES");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 1000000;
}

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
      std::string templ =
          (std::filesystem::temp_directory_path() / "qv-exportbench-XXXXXX").string();
      if (!::mkdtemp(templ.data())) std::abort();
      root = templ;
    }
    qv::bench::PointMachineAt(root);
  }
  ~BenchEnvironment() {
    std::error_code ec;
    if (!keep) std::filesystem::remove_all(root, ec);
  }
  std::string Header() const { return root + "/inst/datos/EXPORTBENCH.QVT"; }
  std::string Sql() const { return root + "/journal.sqlite"; }
};

BenchEnvironment& Env() {
  static BenchEnvironment env;
  return env;
}

struct Row {
  int64_t record;
  std::string iso, file_date, entry, account, description, reference;
  int64_t cents;  // > 0 debit, < 0 credit
};

// The journal's rows, in record order (dates rising with the entries).
std::vector<Row> JournalRows(int count) {
  std::mt19937 rng(57);
  std::uniform_int_distribution<int64_t> cents(1, 9999999);
  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(count));
  const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  static const char* words[] = {"VENTA", "COMPRA", "COBRO", "PAGO", "NOMINA", "SEGURO"};
  const int entries = (count + 3) / 4;
  for (int n = 0; n < count; ++n) {
    const int e = n / 4;
    int day = static_cast<int>(static_cast<int64_t>(e) * 366 / entries), m = 0;
    while (day >= month_days[m]) day -= month_days[m++];
    char client[48], iso[48], entry[48], ref[48], account[48];
    std::snprintf(client, sizeof client, "%02d/%02d/24", day + 1, m + 1);
    std::snprintf(iso, sizeof iso, "2024-%02d-%02d", m + 1, day + 1);
    std::snprintf(entry, sizeof entry, "%06d", e % 1000000 + 1);
    std::snprintf(ref, sizeof ref, "R%09d", e + 1);
    std::snprintf(account, sizeof account, "43%06d", static_cast<int>(rng() % 5000));
    std::string description = std::string("FACTURA ") + entry + " " + words[rng() % 6];
    if (n % 8 == 0) description += ", \"URGENTE\"";
    const int64_t c = cents(rng);
    rows.push_back({n + 1, iso, qv::ConvertDate(client, '/'), entry, account, description, ref,
                    n % 2 == 0 ? c : -c});
  }
  return rows;
}

void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// Lays out the installation, the company and its journal, and the SQLite table; runs in a
// child process so the parent stays small.
int Generate() {
  const std::string inst = Env().root + "/inst/";
  if (!qv::LayOutInstallation(inst).ok()) return 1;
  qv::RunStartUp(qv::Process().Start);
  const std::string path = qv::CrearEmpresa(qv::Process().Company, "EXPORTBENCH");
  std::string password;
  qv::OpenCompany(qv::Process().Company, qv::Process().CurrentDirectory, path, password);
  const std::vector<Row> rows = JournalRows(Lines());
  qv::RunFramed([&] {
    qv::FileTable& t = qv::Process().Company.Files[2];
    auto set = [&](int code, const std::string& text) {
      const int i = t.FieldByCode[static_cast<size_t>(code)];
      t.FieldValue[i] = qv::IsNumericType(t.FieldType[i])
                            ? text
                            : qv::FitText(text, static_cast<size_t>(t.FieldWidth[i]));
    };
    std::string bytes;
    uint64_t offset = 0;
    for (const Row& r : rows) {
      for (int i = 1; i <= t.FieldCount; ++i) {
        t.FieldValue[i] = qv::IsNumericType(t.FieldType[i])
                              ? std::string("0")
                              : std::string(static_cast<size_t>(t.FieldWidth[i]), ' ');
      }
      set(1, r.file_date);
      set(2, r.account);
      set(3, r.entry);
      set(4, r.description);
      set(5, r.cents > 0 ? "1" : "2");
      set(6, qv::NumberText(static_cast<double>(r.cents) / 100, qv::kDoubleDigits));
      set(8, "1");
      set(14, "000");
      set(15, "99");
      set(20, r.file_date);
      set(22, r.reference);
      bytes += qv::EncodeRecord(t);
      if (bytes.size() >= (size_t{8} << 20)) {
        if (!t.data->WriteAt(offset, bytes.data(), bytes.size()).ok()) std::abort();
        offset += bytes.size();
        bytes.clear();
      }
    }
    if (!t.data->WriteAt(offset, bytes.data(), bytes.size()).ok()) std::abort();
  });

  sqlite3* db = nullptr;
  std::filesystem::remove(Env().Sql());
  Check(sqlite3_open(Env().Sql().c_str(), &db), db);
  Check(sqlite3_exec(db,
                     "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                     "CREATE TABLE journal(record INTEGER, date TEXT, entry TEXT, account TEXT,"
                     " description TEXT, debit REAL, credit REAL, reference TEXT,"
                     " journal TEXT); BEGIN;",
                     nullptr, nullptr, nullptr),
        db);
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db, "INSERT INTO journal VALUES(?,?,?,?,?,?,?,?,?)", -1, &insert,
                           nullptr),
        db);
  for (const Row& r : rows) {
    sqlite3_bind_int64(insert, 1, r.record);
    sqlite3_bind_text(insert, 2, r.iso.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, r.entry.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, r.account.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, r.description.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 6, r.cents > 0 ? static_cast<double>(r.cents) / 100 : 0);
    sqlite3_bind_double(insert, 7, r.cents < 0 ? static_cast<double>(-r.cents) / 100 : 0);
    sqlite3_bind_text(insert, 8, r.reference.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 9, "1", -1, SQLITE_STATIC);
    Check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Check(sqlite3_exec(db, "COMMIT; CREATE INDEX journal_order ON journal(date, entry, record);",
                     nullptr, nullptr, nullptr),
        db);
  sqlite3_close(db);
  std::ofstream(Env().root + "/" + kMarker) << Lines() << "\n";
  return 0;
}

bool Ready() {
  std::ifstream marker(Env().root + "/" + kMarker);
  int lines = 0;
  return marker >> lines && lines == Lines();
}

// Runs the export as a process of its own; false when it failed. *peak_kib: its peak
// resident memory.
bool RunExport(const std::string& output, long* peak_kib) {
  const std::string binary =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/qvole57";
  std::vector<std::string> args = {binary, "export", Env().Header(), "journal", "--output",
                                   output};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return false;
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return false;
  *peak_kib = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void AppendCsv(std::string& out, const unsigned char* text, int bytes) {
  qv::AppendCsvField(out, std::string_view(reinterpret_cast<const char*>(text),
                                           static_cast<size_t>(bytes)));
}

// The SQLite side: the rows as the sqlite3 shell's CSV mode writes them.
bool SqliteCsv(const std::string& output) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(Env().Sql().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return false;
  }
  sqlite3_stmt* s = nullptr;
  Check(sqlite3_prepare_v2(db,
                           "SELECT record, date, entry, account, description,"
                           " printf('%.2f', debit) AS debit, printf('%.2f', credit) AS credit,"
                           " reference, journal FROM journal ORDER BY date, entry, record",
                           -1, &s, nullptr),
        db);
  std::FILE* out = std::fopen(output.c_str(), "wb");
  if (!out) return false;
  std::string line;
  const int columns = sqlite3_column_count(s);
  for (int i = 0; i < columns; ++i) {
    if (i > 0) line.push_back(',');
    line += sqlite3_column_name(s, i);
  }
  line += "\r\n";
  std::fwrite(line.data(), 1, line.size(), out);
  while (sqlite3_step(s) == SQLITE_ROW) {
    line.clear();
    for (int i = 0; i < columns; ++i) {
      if (i > 0) line.push_back(',');
      const unsigned char* text = sqlite3_column_text(s, i);
      AppendCsv(line, text, sqlite3_column_bytes(s, i));
    }
    line += "\r\n";
    std::fwrite(line.data(), 1, line.size(), out);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return std::fclose(out) == 0;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void BM_ExportJournal(benchmark::State& state) {
  long peak = 0;
  for (auto _ : state) {
    if (!RunExport(Env().root + "/export.csv", &peak)) state.SkipWithError("export failed");
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
  state.SetItemsProcessed(state.iterations() * Lines());
}
BENCHMARK(BM_ExportJournal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SqliteCsv(benchmark::State& state) {
  for (auto _ : state) {
    if (!SqliteCsv(Env().root + "/sqlite.csv")) state.SkipWithError("sqlite failed");
  }
  state.SetItemsProcessed(state.iterations() * Lines());
}
BENCHMARK(BM_SqliteCsv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Env();
  if (!Ready()) {
    std::fprintf(stderr, "generating a journal of %d lines in %s ...\n", Lines(),
                 Env().root.c_str());
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) ::_exit(Generate());
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0 || !Ready()) {
      std::fprintf(stderr, "generation failed\n");
      return 1;
    }
  }
  long peak = 0;
  if (!RunExport(Env().root + "/export.csv", &peak) || !SqliteCsv(Env().root + "/sqlite.csv") ||
      Slurp(Env().root + "/export.csv") != Slurp(Env().root + "/sqlite.csv")) {
    std::fprintf(stderr, "the export and SQLite disagree: nothing is timed\n");
    return 1;
  }
  qv::bench::TimesReporter reporter(qv::bench::TimesReporter::Clock::kReal);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (std::optional<double> ratio = reporter.Ratio("BM_ExportJournal/iterations:3/real_time",
                                                   "BM_SqliteCsv/iterations:3/real_time")) {
    std::printf("export / SQLite .mode csv, %d lines: %.2f (target: at most 1); export peak "
                "memory %.1f MiB (target: at most 64)\n",
                Lines(), *ratio, static_cast<double>(peak) / 1024);
  }
  benchmark::Shutdown();
  return 0;
}
