// Posting throughput of a typical invoice, and the same workload on SQLite in the same
// run.
//
// One invoice: the entry number reserved (Número = ""), three journal lines (customer
// 430000001 debit, sales 700000001 credit, VAT 477000001 credit), one VAT line and one
// portfolio item, then GrabarAsiento. Every line changes the June totals of its account
// and of its four parents (levels 1, 2, 3, 4) and the header totals.
//
//   BM_Library/durable:D/redolog:R
//                          through Enlace in this process (members called by name, as
//                          the object host calls them), with the setting Durable on (1)
//                          or off (0) and the company redo log on (1: one fdatasync of
//                          the log per invoice) or off (0, RedoLog=0: every file and
//                          index written is synced at "K")
//   BM_Socket/durable:D/redolog:R
//                          through the Unix socket to the real transport and RPC handler
//                          on a thread of this process, with qvole57::Client
//   BM_SQLite/durable:D/wal:W
//                          the same invoice in one SQLite transaction: the entry counter
//                          and the header totals in one row, a journal table with three
//                          indexes (date + entry, account + date, reference), the totals
//                          of the account and its four parents updated, the VAT line with
//                          the next register number of its series and the name looked up,
//                          the portfolio item with the account's title. Durable on:
//                          synchronous FULL with journal_mode DELETE (wal:0) or WAL
//                          (wal:1); off: journal_mode DELETE, synchronous OFF.
//   BM_FileFloor/durable:D/reopened:O
//                          the file work alone (file_floor.h): the system calls the books'
//                          record formats and byte locks need for the same invoice, with
//                          none of the server's work; durable: one log record synced per
//                          invoice; reopened: the data files opened and closed by the call,
//                          as the server must (0: kept open). Its rate against SQLite's
//                          bounds what any server keeping these formats, locks and calls
//                          can reach here.
//
//   BM_Library4/durable:D  BM_SQLite4/durable:D
//                          four sessions posting at once into one company: four processes
//                          forked from this one, each opening the company (or the SQLite
//                          database, WAL, synchronous FULL or OFF, busy timeout 10 s) as a
//                          session of its own and posting 250 invoices; timed from the
//                          moment all four are ready until the last one has posted. Their
//                          totals are compared after the runs (the same 1,000 invoices on
//                          both sides; the order of postings does not change a total).
//
// Each reports entries per second and the fdatasync, fsync and msync calls per invoice,
// counted by wrappers of those three functions in this program (the index engine's LMDB
// and SQLite call them through the dynamic linker, so the wrappers see every call).
// Before the runs both sides post the same 20 invoices into fresh files and their totals
// are compared; the run stops when they differ. At the end the ratios of the server to
// SQLite are printed (real time: syncing waits on the disk). Each also reports the CPU time
// per invoice (cpu_us_per_invoice: user + system time from getrusage, of this process, or
// of the four posting processes between their start and their end). System calls per
// invoice are counted from outside: strace -c -f over two runs of one benchmark of
// different lengths (--benchmark_min_time), the difference of the counts divided by the
// difference of the iterations.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "automation/automation_error.h"
#include "automation/number_text.h"
#include "company/company_create.h"
#include "company/company_open.h"
#include "convert/currency.h"
#include "host/rpc_handler.h"
#include "host/socket_server.h"
#include "index/company_files.h"
#include "index/index_gateway.h"
#include "index/records.h"
#include "platform/file_stat.h"
#include "qvole57/client.hpp"
#include "server/enlace.h"
#include "server/frame.h"
#include "state/process_state.h"
#include "state/startup.h"
#include "file_floor.h"
#include "times_reporter.h"
#include "tools/init.h"

// ----------------------------------------------------------------- sync counters

namespace {
std::atomic<uint64_t> g_fdatasync{0}, g_fsync{0}, g_msync{0};

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int fdatasync(int fd) {
  static const auto real = Next<int (*)(int)>("fdatasync");
  g_fdatasync.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

extern "C" int fsync(int fd) {
  static const auto real = Next<int (*)(int)>("fsync");
  g_fsync.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

extern "C" int msync(void* addr, size_t length, int flags) {
  static const auto real = Next<int (*)(void*, size_t, int)>("msync");
  g_msync.fetch_add(1, std::memory_order_relaxed);
  return real(addr, length, flags);
}

namespace {

constexpr const char* kCustomer = "430000001";
constexpr const char* kSales = "700000001";
constexpr const char* kVatAccount = "477000001";
constexpr const char* kEntryDate = "15/06/24";
constexpr int kJune = 6;
constexpr int kCheckInvoices = 20;

// The amounts of invoice n (1-based): base, VAT at 21 %, total.
struct Invoice {
  double base, vat, total;
};
Invoice InvoiceAmounts(int64_t n) {
  const double base = qv::RoundAmount(100 + static_cast<double>(n % 97) * 0.37, 2);
  const double vat = qv::RoundAmount(base * 0.21, 2);
  return {base, vat, qv::RoundAmount(base + vat, 2)};
}

// ----------------------------------------------------------------- environment

struct BenchEnvironment {
  std::string root;
  BenchEnvironment() {
    std::string templ = (std::filesystem::temp_directory_path() / "qv-postbench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    root = templ;
    ::setenv("QVOLE57_USER_SETTINGS", (root + "/user.ini").c_str(), 1);
    ::setenv("QVOLE57_MACHINE_SETTINGS", (root + "/machine.ini").c_str(), 1);
    ::setenv("QVOLE57_LOCAL_APPDATA", (root + "/local").c_str(), 1);
    ::setenv("QVOLE57_COMMON_APPDATA", (root + "/common").c_str(), 1);
    ::setenv("QVOLE57_PROGRAM_FILES", (root + "/programs").c_str(), 1);
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
  }
  ~BenchEnvironment() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

BenchEnvironment& Env() {
  static BenchEnvironment env;
  return env;
}

// Sets the settings Durable and RedoLog (absent: on) in the user's settings file.
void SetSettings(bool durable, bool redolog = true) {
  const std::string path = Env().root + "/user.ini";
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  std::string ini = text.str();
  const std::string section = "[SOFTWARE\\Quorvel\\Veltrano\\Settings]\n";
  for (const auto& [line, on] : {std::pair<std::string, bool>{"Durable=0\n", durable},
                                 std::pair<std::string, bool>{"RedoLog=0\n", redolog}}) {
    const size_t at = ini.find(line);
    if (at != std::string::npos) ini.erase(at, line.size());
    if (!on) {
      const size_t s = ini.find(section);
      if (s == std::string::npos) std::abort();
      ini.insert(s + section.size(), line);
    }
  }
  std::ofstream(path, std::ios::trunc) << ini;
}

// A new company of the installation, opened; its header path.
std::string NewCompany(const std::string& name) {
  const std::string path = qv::CrearEmpresa(qv::Process().Company, name);
  std::string password;
  if (qv::OpenCompany(qv::Process().Company, qv::Process().CurrentDirectory, path, password) !=
      qv::OpenOutcome::kOpened)
    std::abort();
  return path;
}

// User + system CPU time of this process, in microseconds.
uint64_t CpuMicros() {
  struct rusage u;
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  auto us = [](const timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_usec);
  };
  return us(u.ru_utime) + us(u.ru_stime);
}

// What a run spent: syncs by kind and CPU time. Taken at construction; Since() is the
// difference to a later point.
struct SyncCounts {
  uint64_t fdatasync = g_fdatasync.load(), fsync = g_fsync.load(), msync = g_msync.load();
  uint64_t cpu_us = CpuMicros();
  static SyncCounts Zero() {
    SyncCounts z;
    return z.Since(z);
  }
  SyncCounts Since(const SyncCounts& before) const {
    SyncCounts d = *this;
    d.fdatasync -= before.fdatasync;
    d.fsync -= before.fsync;
    d.msync -= before.msync;
    d.cpu_us -= before.cpu_us;
    return d;
  }
  void Add(const SyncCounts& other) {
    fdatasync += other.fdatasync;
    fsync += other.fsync;
    msync += other.msync;
    cpu_us += other.cpu_us;
  }
};

void ReportSpent(benchmark::State& state, const SyncCounts& spent, int64_t invoices) {
  const double n = static_cast<double>(std::max<int64_t>(invoices, 1));
  state.counters["fdatasync_per_invoice"] = static_cast<double>(spent.fdatasync) / n;
  state.counters["fsync_per_invoice"] = static_cast<double>(spent.fsync) / n;
  state.counters["msync_per_invoice"] = static_cast<double>(spent.msync) / n;
  state.counters["cpu_us_per_invoice"] = static_cast<double>(spent.cpu_us) / n;
  state.SetItemsProcessed(invoices);
}

void ReportSyncs(benchmark::State& state, const SyncCounts& before) {
  ReportSpent(state, SyncCounts().Since(before), state.iterations());
}

// June debit and credit totals of the chart, by account code (trailing blanks dropped).
using Totals = std::map<std::string, std::pair<double, double>>;

// ----------------------------------------------------------------- the server side

qv::Variant S(const std::string& s) { return qv::Variant::String(s); }
qv::Variant D(double d) { return qv::Variant::Double(d); }
qv::Variant B(uint8_t b) { return qv::Variant::Byte(b); }

// Posts invoice n through an in-process Enlace.
void PostLibrary(qv::Enlace& e, int64_t n) {
  const Invoice inv = InvoiceAmounts(n);
  const std::string text = "FACTURA " + std::to_string(n);
  const std::string invoice = "F" + std::to_string(n);
  e.Invoke("N\xFAmero", qv::InvokeKind::kLet, {S("")});
  e.Invoke(
      "A\xF1"
      "adirApunte",
      qv::InvokeKind::kMethod, {S(kCustomer), S(text), B(1), D(inv.total), S("1")});
  e.Invoke(
      "A\xF1"
      "adirApunte",
      qv::InvokeKind::kMethod, {S(kSales), S(text), B(2), D(inv.base), S("1")});
  e.Invoke(
      "A\xF1"
      "adirApunte",
      qv::InvokeKind::kMethod, {S(kVatAccount), S(text), B(2), D(inv.vat), S("1")});
  e.Invoke(
      "A\xF1"
      "adirIVA",
      qv::InvokeKind::kMethod,
      {S(kCustomer), S(kVatAccount), S(invoice), S(kEntryDate), S("01"), S("A"), D(inv.base),
       D(inv.total)});
  e.Invoke(
      "A\xF1"
      "adirCartera",
      qv::InvokeKind::kMethod, {S("15/07/24"), S(kCustomer), S("BANCO"), S(invoice), D(inv.total)});
  e.Invoke("GrabarAsiento", qv::InvokeKind::kMethod, {});
}

void PostClient(qvole57::Dispatch& e, int64_t n) {
  const Invoice inv = InvoiceAmounts(n);
  const std::string text = "FACTURA " + std::to_string(n);
  const std::string invoice = "F" + std::to_string(n);
  e.let("Número", "");
  e.call("AñadirApunte", kCustomer, text, 1, inv.total, "1");
  e.call("AñadirApunte", kSales, text, 2, inv.base, "1");
  e.call("AñadirApunte", kVatAccount, text, 2, inv.vat, "1");
  e.call("AñadirIVA", kCustomer, kVatAccount, invoice, kEntryDate, "01", "A", inv.base, inv.total);
  e.call("AñadirCartera", "15/07/24", kCustomer, "BANCO", invoice, inv.total);
  e.call("GrabarAsiento");
}

// The June totals of every account of the open company's chart.
Totals ServerTotals() {
  Totals totals;
  qv::RunFramed([&] {
    qv::FileTable& t = qv::Process().Company.Files[1];
    auto size = t.data->Size();
    if (!size.ok() || t.RecordLength == 0) return;
    const auto count = static_cast<int32_t>(*size / static_cast<uint64_t>(t.RecordLength));
    for (int32_t r = 1; r <= count; ++r) {
      qv::ReadRecord(qv::Process().Company, 1, r);
      std::string code = t.FieldValue[1];
      while (!code.empty() && code.back() == ' ') code.pop_back();
      if (code.rfind("ANULAD", 0) == 0) continue;
      totals[code] = {qv::ParseNumberText(t.FieldValue[t.FieldByCode[12] + kJune]),
                      qv::ParseNumberText(t.FieldValue[t.FieldByCode[13] + kJune])};
    }
  });
  return totals;
}

// Waits until the files just written (the settings, the new company's files and folder)
// have settled times, as they have in an installation that posts long after it was set
// up: until then the caches that trust a file's stamp keep nothing, and every call would
// read the settings and dictionaries again.
void LetFilesSettle() {
  std::this_thread::sleep_for(std::chrono::nanoseconds(qv::kSettledNanos) +
                              std::chrono::milliseconds(200));
}

// Writes back what earlier runs left dirty in the page cache, so that no run is timed
// while the kernel flushes another's pages (every side starts from the same state).
void WriteBackEarlierRuns() { ::sync(); }

std::shared_ptr<qv::Enlace> NewEnlace() {
  auto e = qv::Enlace::Create();
  e->Invoke("Fecha", qv::InvokeKind::kLet, {S(kEntryDate)});
  return e;
}

void BM_Library(benchmark::State& state) {
  SetSettings(state.range(0) != 0, state.range(1) != 0);
  NewCompany("LIB" + std::to_string(state.range(0)) + std::to_string(state.range(1)));
  std::shared_ptr<qv::Enlace> e;
  try {
    e = NewEnlace();
  } catch (const qv::AutomationError& error) {
    state.SkipWithError(("Fecha failed: " + error.description()).c_str());
    return;
  }
  LetFilesSettle();
  WriteBackEarlierRuns();
  int64_t n = 0;
  const SyncCounts before;
  for (auto _ : state) {
    try {
      PostLibrary(*e, ++n);
    } catch (const qv::AutomationError& error) {
      state.SkipWithError(("posting failed: " + error.description()).c_str());
      break;
    }
  }
  ReportSyncs(state, before);
  e->Release();
}

struct RpcLines : qv::LineHandler {
  uint64_t OpenConnection(bool hello) override { return rpc.OpenConnection(hello); }
  std::string HandleLine(uint64_t c, std::string_view line, bool& close_after) override {
    return rpc.HandleLine(c, line, close_after);
  }
  void CloseConnection(uint64_t c) override { rpc.CloseConnection(c); }
  qv::RpcHandler rpc;
};

// The object server on its own thread, for the whole run.
struct ObjectServer {
  RpcLines lines;
  std::unique_ptr<qv::SocketServer> server;
  std::thread thread;
  ObjectServer() {
    qv::SocketServerOptions o;
    o.socket_path = Env().root + "/qvole57.sock";
    o.handle_signals = false;
    server = std::make_unique<qv::SocketServer>(lines, o);
    if (!server->Start().ok()) std::abort();
    thread = std::thread([this] { (void)server->Run(); });
  }
  ~ObjectServer() {
    server->RequestStop();
    thread.join();
  }
};

ObjectServer& Server() {
  static ObjectServer server;
  return server;
}

void BM_Socket(benchmark::State& state) {
  SetSettings(state.range(0) != 0, state.range(1) != 0);
  NewCompany("SOCK" + std::to_string(state.range(0)) + std::to_string(state.range(1)));
  qvole57::Client client(Server().server->socket_path());
  qvole57::Dispatch e = client.create();
  try {
    e.let("Fecha", kEntryDate);
  } catch (const std::exception& error) {
    state.SkipWithError((std::string("Fecha failed: ") + error.what()).c_str());
    return;
  }
  LetFilesSettle();
  WriteBackEarlierRuns();
  int64_t n = 0;
  const SyncCounts before;
  for (auto _ : state) {
    try {
      PostClient(e, ++n);
    } catch (const std::exception& error) {
      state.SkipWithError((std::string("posting failed: ") + error.what()).c_str());
      break;
    }
  }
  ReportSyncs(state, before);
}

// The parents of an account whose totals a line changes, with their levels: the codes
// the company's level lengths cut from it.
std::vector<std::pair<std::string, int>> ParentCodes(const std::string& account) {
  std::vector<std::pair<std::string, int>> codes;
  for (int level = 1; level <= 8; ++level) {
    const int length = qv::Process().Company.AccountLevels[static_cast<size_t>(level)];
    if (length > 0 && static_cast<size_t>(length) < account.size()) {
      codes.emplace_back(account.substr(0, static_cast<size_t>(length)), level);
    }
  }
  return codes;
}

// ----------------------------------------------------------------- the SQLite side

class SqliteBooks {
 public:
  // fresh: the database at path is made anew; else it is opened as it is (another
  // connection made it), waiting up to 10 s for the other writers.
  SqliteBooks(const std::string& path, bool durable, bool wal = false, bool fresh = true) {
    if (fresh) {
      std::filesystem::remove(path);
      std::filesystem::remove(path + "-wal");
      std::filesystem::remove(path + "-shm");
    }
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) std::abort();
    sqlite3_busy_timeout(db_, 10000);
    if (fresh) Exec(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    Exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    if (fresh) CreateTables();
    PrepareStatements();
  }

  void CreateTables() {
    std::string chart = "CREATE TABLE chart(code TEXT PRIMARY KEY, title TEXT, level INTEGER";
    for (int k = 0; k < 15; ++k) chart += ", d" + std::to_string(k) + " REAL DEFAULT 0";
    for (int k = 0; k < 15; ++k) chart += ", h" + std::to_string(k) + " REAL DEFAULT 0";
    Exec(chart + ")");
    Exec(
        "CREATE TABLE header(id INTEGER PRIMARY KEY, documento INTEGER, cargos REAL, "
        "abonos REAL, mes TEXT)");
    Exec("INSERT INTO header VALUES(1, 0, 0, 0, '')");
    Exec("CREATE TABLE customer(code TEXT PRIMARY KEY, title TEXT, nif TEXT)");
    Exec(
        "CREATE TABLE journal(id INTEGER PRIMARY KEY, date TEXT, account TEXT, entry TEXT, "
        "description TEXT, type TEXT, amount REAL, journal_code TEXT, euros REAL, "
        "currency TEXT, entry_rate REAL, entry_amount REAL, channel TEXT, user TEXT, "
        "posted TEXT, reference TEXT)");
    Exec("CREATE INDEX journal_date ON journal(date, entry)");
    Exec("CREATE INDEX journal_account ON journal(account, date)");
    Exec("CREATE INDEX journal_reference ON journal(reference)");
    Exec(
        "CREATE TABLE vat(id INTEGER PRIMARY KEY, account TEXT, name TEXT, nif TEXT, "
        "invoice TEXT, base REAL, type TEXT, entry TEXT, vat_account TEXT, series TEXT, "
        "invoice_date TEXT, register_no TEXT, rate REAL, surcharge_rate REAL, total REAL, "
        "vat_amount REAL, surcharge REAL, entry_date TEXT)");
    Exec("CREATE INDEX vat_register ON vat(series, register_no)");
    Exec(
        "CREATE TABLE portfolio(id INTEGER PRIMARY KEY, due TEXT, account TEXT, title TEXT, "
        "notes TEXT, bank TEXT, amount REAL, entry_date TEXT, entry TEXT)");
    Exec("CREATE INDEX portfolio_entry ON portfolio(entry_date, entry)");
  }

  void PrepareStatements() {
    next_number_ = Prepare("UPDATE header SET documento = documento + 1 RETURNING documento");
    find_account_ = Prepare("SELECT title FROM chart WHERE code = ?");
    create_account_ = Prepare("INSERT INTO chart(code, title, level) VALUES(?, ?, ?)");
    insert_line_ = Prepare(
        "INSERT INTO journal(date, account, entry, description, type, amount, journal_code, "
        "euros, currency, entry_rate, entry_amount, channel, user, posted, reference) "
        "VALUES(?, ?, ?, ?, ?, ?, '1', ?, '0', 1, ?, '000', '99', ?, '')");
    for (int k = 0; k < 2; ++k) {
      const std::string column = (k == 0 ? "d" : "h") + std::to_string(kJune);
      add_total_[k] =
          Prepare("UPDATE chart SET " + column + " = " + column + " + ? WHERE code = ?");
    }
    add_header_ = Prepare("UPDATE header SET cargos = cargos + ?, abonos = abonos + ?, mes = '06'");
    find_customer_ = Prepare("SELECT title, nif FROM customer WHERE code = ?");
    next_register_ =
        Prepare("SELECT register_no FROM vat WHERE series = ? ORDER BY register_no DESC LIMIT 1");
    insert_vat_ = Prepare(
        "INSERT INTO vat(account, name, nif, invoice, base, type, entry, vat_account, series, "
        "invoice_date, register_no, rate, surcharge_rate, total, vat_amount, surcharge, "
        "entry_date) VALUES(?, ?, ?, ?, ?, '01', ?, ?, 'A', ?, ?, 21, 0, ?, ?, 0, ?)");
    insert_item_ = Prepare(
        "INSERT INTO portfolio(due, account, title, notes, bank, amount, entry_date, entry) "
        "VALUES('C40715', ?, ?, ?, 'BANCO', ?, ?, ?)");
  }
  ~SqliteBooks() {
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  void Post(int64_t n) {
    const Invoice inv = InvoiceAmounts(n);
    const std::string text = "FACTURA " + std::to_string(n);
    const std::string invoice = "F" + std::to_string(n);
    Exec("BEGIN IMMEDIATE");
    Step(next_number_);
    char entry[32];
    std::snprintf(entry, sizeof entry, "%06lld",
                  static_cast<long long>(sqlite3_column_int64(next_number_, 0)));
    Reset(next_number_);
    Line(kCustomer, entry, text, 1, inv.total);
    Line(kSales, entry, text, 2, -inv.base);
    Line(kVatAccount, entry, text, 2, -inv.vat);

    std::string name, nif;
    Bind(find_customer_, 1, kCustomer);
    if (Step(find_customer_) == SQLITE_ROW) {
      name = Column(find_customer_, 0);
      nif = Column(find_customer_, 1);
    } else {
      Bind(find_account_, 1, kCustomer);
      if (Step(find_account_) == SQLITE_ROW) name = Column(find_account_, 0);
      Reset(find_account_);
    }
    Reset(find_customer_);
    Bind(next_register_, 1, "A");
    int64_t last = 0;
    if (Step(next_register_) == SQLITE_ROW) last = std::atoll(Column(next_register_, 0).c_str());
    Reset(next_register_);
    char register_no[32];
    std::snprintf(register_no, sizeof register_no, "%010lld", static_cast<long long>(last + 1));
    int i = 0;
    Bind(insert_vat_, ++i, kCustomer);
    Bind(insert_vat_, ++i, name);
    Bind(insert_vat_, ++i, nif);
    Bind(insert_vat_, ++i, invoice);
    sqlite3_bind_double(insert_vat_, ++i, inv.base);
    Bind(insert_vat_, ++i, entry);
    Bind(insert_vat_, ++i, kVatAccount);
    Bind(insert_vat_, ++i, "C40615");
    Bind(insert_vat_, ++i, register_no);
    sqlite3_bind_double(insert_vat_, ++i, inv.total);
    sqlite3_bind_double(insert_vat_, ++i, inv.vat);
    Bind(insert_vat_, ++i, "C40615");
    Done(insert_vat_);

    std::string title;
    Bind(find_account_, 1, kCustomer);
    if (Step(find_account_) == SQLITE_ROW) title = Column(find_account_, 0);
    Reset(find_account_);
    Bind(insert_item_, 1, kCustomer);
    Bind(insert_item_, 2, title);
    Bind(insert_item_, 3, invoice);
    sqlite3_bind_double(insert_item_, 4, inv.total);
    Bind(insert_item_, 5, "C40615");
    Bind(insert_item_, 6, entry);
    Done(insert_item_);
    Exec("COMMIT");
  }

  Totals June() {
    Totals totals;
    sqlite3_stmt* s = Prepare("SELECT code, d" + std::to_string(kJune) + ", h" +
                              std::to_string(kJune) + " FROM chart");
    while (Step(s) == SQLITE_ROW) {
      totals[Column(s, 0)] = {sqlite3_column_double(s, 1), sqlite3_column_double(s, 2)};
    }
    Reset(s);
    return totals;
  }

 private:
  // A journal line: the line, the account created when missing (and each missing
  // parent), the totals of the account and its parents, the header totals.
  void Line(const char* account, const char* entry, const std::string& text, int type,
            double amount) {
    int i = 0;
    Bind(insert_line_, ++i, "C40615");
    Bind(insert_line_, ++i, account);
    Bind(insert_line_, ++i, entry);
    Bind(insert_line_, ++i, text);
    Bind(insert_line_, ++i, std::to_string(type));
    sqlite3_bind_double(insert_line_, ++i, amount);
    sqlite3_bind_double(insert_line_, ++i, qv::RoundAmount(amount * 166.386, 0));
    sqlite3_bind_double(insert_line_, ++i, amount);
    Bind(insert_line_, ++i, "C40615");
    Done(insert_line_);
    std::vector<std::pair<std::string, int>> codes = {{account, 0}};
    for (const auto& parent : ParentCodes(account)) codes.push_back(parent);
    for (const auto& [code, level] : codes) {
      Bind(find_account_, 1, code);
      const bool found = Step(find_account_) == SQLITE_ROW;
      Reset(find_account_);
      if (!found) {
        Bind(create_account_, 1, code);
        Bind(create_account_, 2,
             level == 0 ? "Cuenta Sin T\xEDtulo" : "*** MAYOR SIN T\xCDTULO ***");
        sqlite3_bind_int(create_account_, 3, level);
        Done(create_account_);
      }
      sqlite3_stmt* add = add_total_[type == 1 ? 0 : 1];
      sqlite3_bind_double(add, 1, amount);
      Bind(add, 2, code);
      Done(add);
    }
    sqlite3_bind_double(add_header_, 1, type == 1 ? amount : 0);
    sqlite3_bind_double(add_header_, 2, type == 2 ? amount : 0);
    Done(add_header_);
  }

  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s: %s\n", sql.c_str(), error ? error : "");
      std::abort();
    }
  }
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s: %s\n", sql.c_str(), sqlite3_errmsg(db_));
      std::abort();
    }
    statements_.push_back(s);
    return s;
  }
  static void Bind(sqlite3_stmt* s, int i, const std::string& text) {
    sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  int Step(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db_));
      std::abort();
    }
    return rc;
  }
  static void Reset(sqlite3_stmt* s) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  void Done(sqlite3_stmt* s) {
    Step(s);
    Reset(s);
  }
  static std::string Column(sqlite3_stmt* s, int i) {
    const auto* text = sqlite3_column_text(s, i);
    return text ? reinterpret_cast<const char*>(text) : std::string();
  }

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  sqlite3_stmt *next_number_, *find_account_, *create_account_, *insert_line_, *add_header_,
      *find_customer_, *next_register_, *insert_vat_, *insert_item_;
  sqlite3_stmt* add_total_[2];
};

void BM_SQLite(benchmark::State& state) {
  SqliteBooks books(Env().root + "/books" + std::to_string(state.range(0)) +
                        std::to_string(state.range(1)) + ".db",
                    state.range(0) != 0, state.range(1) != 0);
  WriteBackEarlierRuns();
  int64_t n = 0;
  const SyncCounts before;
  for (auto _ : state) books.Post(++n);
  ReportSyncs(state, before);
}

// ----------------------------------------------------------------- four sessions at once

constexpr int kSessions = 4;
constexpr int64_t kPerSession = 250;

// A session's posting of invoice n, made in its own process after the fork.
using SessionPost = std::function<void(int64_t)>;
// Opens a session (null: it could not be opened).
using OpenSession = std::function<SessionPost()>;

bool WriteAll(int fd, const void* bytes, size_t n) {
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, void* bytes, size_t n) {
  char* p = static_cast<char*>(bytes);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// What a session process reports at its end.
struct SessionResult {
  int ok = 0;
  SyncCounts spent;
};

// Session k in a child process: opens, says it is ready (one byte on ready), waits for the
// start (one byte on go), posts invoices k * kPerSession + 1 ... (k + 1) * kPerSession and
// writes its SessionResult on done. Never returns.
[[noreturn]] void RunSession(int k, const OpenSession& open, int ready, int go, int done) {
  SessionResult result;
  SessionPost post;
  try {
    post = open();
  } catch (...) {
    post = nullptr;
  }
  const char state = post ? 'r' : 'x';
  char start = 0;
  if (WriteAll(ready, &state, 1) && post && ReadAll(go, &start, 1)) {
    const SyncCounts before;
    try {
      for (int64_t i = 1; i <= kPerSession; ++i) post(k * kPerSession + i);
      result.ok = 1;
    } catch (...) {
      result.ok = 0;
    }
    result.spent = SyncCounts().Since(before);
  }
  static_cast<void>(WriteAll(done, &result, sizeof result));
  ::_exit(0);
}

// Runs kSessions sessions at once, each in a process forked from this one, and answers the
// seconds from the start (all sessions ready) until the last one reported; *spent is the
// sum of what they spent while posting. Nothing when a session failed.
std::optional<double> RunSessions(const OpenSession& open, SyncCounts* spent) {
  int ready[2], go[2], done[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(done) != 0) return std::nullopt;
  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (int k = 0; k < kSessions; ++k) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      ::close(done[0]);
      RunSession(k, open, ready[1], go[0], done[1]);
    }
    if (pid > 0) children.push_back(pid);
  }
  ::close(ready[1]);
  ::close(go[0]);
  ::close(done[1]);
  bool ok = children.size() == static_cast<size_t>(kSessions);
  for (size_t k = 0; k < children.size(); ++k) {
    char state = 0;
    if (!ReadAll(ready[0], &state, 1) || state != 'r') ok = false;
  }
  const auto start = std::chrono::steady_clock::now();
  if (ok) {
    const char starts[kSessions] = {};
    ok = WriteAll(go[1], starts, sizeof starts);
  }
  ::close(go[1]);  // a session still waiting reads the end and stops
  SyncCounts sum = SyncCounts::Zero();
  for (size_t k = 0; k < children.size(); ++k) {
    SessionResult result;
    if (!ReadAll(done[0], &result, sizeof result) || result.ok == 0) {
      ok = false;
      continue;
    }
    sum.Add(result.spent);
  }
  const auto end = std::chrono::steady_clock::now();
  ::close(ready[0]);
  ::close(done[0]);
  for (pid_t pid : children) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!ok) return std::nullopt;
  *spent = sum;
  return std::chrono::duration<double>(end - start).count();
}

// The June totals each side of the four-session runs left, by benchmark name.
std::map<std::string, Totals>& SessionTotals() {
  static std::map<std::string, Totals> totals;
  return totals;
}

int g_session_runs = 0;  // tells the companies and databases of successive runs apart

void MeasureSessions(benchmark::State& state, const OpenSession& open) {
  SyncCounts spent;
  for (auto _ : state) {
    const auto seconds = RunSessions(open, &spent);
    if (!seconds) {
      state.SkipWithError("a session failed");
      return;
    }
    state.SetIterationTime(*seconds);
  }
  ReportSpent(state, spent, kSessions * kPerSession);
}

void BM_Library4(benchmark::State& state) {
  SetSettings(state.range(0) != 0, true);
  const std::string header =
      NewCompany("MULTI" + std::to_string(state.range(0)) + std::to_string(++g_session_runs));
  LetFilesSettle();
  WriteBackEarlierRuns();
  MeasureSessions(state, [header]() -> SessionPost {
    std::string password;
    if (qv::OpenCompany(qv::Process().Company, qv::Process().CurrentDirectory, header,
                        password) != qv::OpenOutcome::kOpened) {
      return nullptr;
    }
    std::shared_ptr<qv::Enlace> e = NewEnlace();
    return [e](int64_t n) { PostLibrary(*e, n); };
  });
  if (!state.error_occurred()) {
    SessionTotals()["library" + std::to_string(state.range(0))] = ServerTotals();
  }
}

void BM_SQLite4(benchmark::State& state) {
  const bool durable = state.range(0) != 0;
  const std::string path = Env().root + "/multi" + std::to_string(state.range(0)) +
                           std::to_string(++g_session_runs) + ".db";
  { SqliteBooks made(path, durable, true); }
  WriteBackEarlierRuns();
  MeasureSessions(state, [path, durable]() -> SessionPost {
    auto books = std::make_shared<SqliteBooks>(path, durable, true, false);
    return [books](int64_t n) { books->Post(n); };
  });
  if (!state.error_occurred()) {
    SessionTotals()["sqlite" + std::to_string(state.range(0))] =
        SqliteBooks(path, durable, true, false).June();
  }
}

// ----------------------------------------------------------------- the file work alone

// The three journal lines of invoice n, signed as the SQLite side adds them.
std::vector<qv::bench::FloorBooks::Line> FloorLines(int64_t n) {
  const Invoice inv = InvoiceAmounts(n);
  std::vector<qv::bench::FloorBooks::Line> lines = {
      {kCustomer, {}, 1, inv.total}, {kSales, {}, 2, -inv.base}, {kVatAccount, {}, 2, -inv.vat}};
  for (auto& line : lines) {
    for (const auto& [code, level] : ParentCodes(line.account)) line.parents.push_back(code);
  }
  return lines;
}

std::unique_ptr<qv::bench::FloorBooks> NewFloorBooks(const std::string& name, bool durable,
                                                     bool reopened) {
  const std::string dir = Env().root + "/" + name;
  std::filesystem::create_directories(dir);
  auto books = std::make_unique<qv::bench::FloorBooks>(dir, durable, reopened);
  for (const auto& line : FloorLines(1)) {
    books->AddAccount(line.account);
    for (const std::string& parent : line.parents) books->AddAccount(parent);
  }
  return books;
}

void PostFloor(qv::bench::FloorBooks& books, int64_t n) {
  const Invoice inv = InvoiceAmounts(n);
  books.Post(n, FloorLines(n), inv.base, inv.total);
}

void BM_FileFloor(benchmark::State& state) {
  const std::string name =
      "floor" + std::to_string(state.range(0)) + std::to_string(state.range(1));
  auto books = NewFloorBooks(name, state.range(0) != 0, state.range(1) != 0);
  WriteBackEarlierRuns();
  int64_t n = 0;
  const SyncCounts before;
  for (auto _ : state) PostFloor(*books, ++n);
  ReportSyncs(state, before);
}

BENCHMARK(BM_Library)
    ->ArgNames({"durable", "redolog"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({0, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Socket)
    ->ArgNames({"durable", "redolog"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLite)
    ->ArgNames({"durable", "wal"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Library4)
    ->ArgNames({"durable"})
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SQLite4)
    ->ArgNames({"durable"})
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileFloor)
    ->ArgNames({"durable", "reopened"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({0, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// ----------------------------------------------------------------- the totals check

// Whether two sets of June totals agree to the cent; the differences printed.
bool SameTotals(const Totals& sqlite, const Totals& other, const char* side,
                int invoices = kCheckInvoices) {
  bool same = other.size() == sqlite.size();
  for (const auto& [code, t] : sqlite) {
    const auto it = other.find(code);
    const bool equal = it != other.end() && std::fabs(it->second.first - t.first) < 0.005 &&
                       std::fabs(it->second.second - t.second) < 0.005;
    if (!equal) {
      same = false;
      std::printf("  %-12s sqlite %.2f / %.2f, %s %s\n", code.c_str(), t.first, t.second, side,
                  it == other.end() ? "missing"
                                    : (std::to_string(it->second.first) + " / " +
                                       std::to_string(it->second.second))
                                          .c_str());
    }
  }
  std::printf("totals of %d invoices on %zu accounts, %s vs SQLite: %s\n", invoices,
              sqlite.size(), side, same ? "the same" : "DIFFERENT");
  return same;
}

struct Agreement {
  bool server = false;
  bool floor = false;
};

// Posts the same invoices on every side into fresh files and compares the June totals of
// every account with SQLite's; a side whose totals differ (or whose posting fails) is not
// measured.
Agreement TotalsAgree() {
  Agreement agreed;
  // The company's level lengths, which every side cuts the parents' codes with, come with
  // its opening.
  SetSettings(false);
  NewCompany("CHECK");
  std::optional<Totals> server;
  try {
    std::shared_ptr<qv::Enlace> e = NewEnlace();
    for (int64_t n = 1; n <= kCheckInvoices; ++n) PostLibrary(*e, n);
    e->Release();
    server = ServerTotals();
  } catch (const qv::AutomationError& error) {
    std::printf("totals not checked: posting through the server failed: %s\n",
                error.description().c_str());
  }
  SqliteBooks books(Env().root + "/check.db", false);
  for (int64_t n = 1; n <= kCheckInvoices; ++n) books.Post(n);
  const Totals sqlite = books.June();
  agreed.server = server && SameTotals(sqlite, *server, "server");
  auto floor = NewFloorBooks("floorcheck", false, true);
  for (int64_t n = 1; n <= kCheckInvoices; ++n) PostFloor(*floor, n);
  agreed.floor = SameTotals(sqlite, floor->June(), "file work alone");
  return agreed;
}

// The full name of the run of benchmark name (its variants' suffixes added), or "".
std::string RunNamed(const std::map<std::string, double>& runs, const std::string& name) {
  for (const auto& [full, value] : runs) {
    if (full.rfind(name + "/", 0) == 0) return full;
  }
  return "";
}

// The four-session rates, CPU time and syncs per invoice, and the ratios of the runs whose
// totals matched SQLite's.
void PrintSessionRatios(const qv::bench::TimesReporter& times) {
  const auto per_second = times.Counter("items_per_second");
  const auto cpu = times.Counter("cpu_us_per_invoice");
  const auto syncs = times.Counter("fdatasync_per_invoice");
  bool header = false;
  for (const char* durable : {"1", "0"}) {
    const std::string lib = RunNamed(per_second, std::string("BM_Library4/durable:") + durable);
    const std::string sql = RunNamed(per_second, std::string("BM_SQLite4/durable:") + durable);
    if (lib.empty() || sql.empty()) continue;
    if (!header) {
      std::printf("\nfour sessions at once into one company:\n");
      header = true;
    }
    for (const std::string& name : {lib, sql}) {
      std::printf("  %-44s %10.0f /s  %7.0f us CPU  %5.2f fdatasync per invoice\n",
                  name.c_str(), per_second.at(name), cpu.count(name) ? cpu.at(name) : 0.0,
                  syncs.count(name) ? syncs.at(name) : 0.0);
    }
    const auto& totals = SessionTotals();
    const auto l = totals.find(std::string("library") + durable);
    const auto q = totals.find(std::string("sqlite") + durable);
    if (l == totals.end() || q == totals.end() ||
        !SameTotals(q->second, l->second, "four sessions", kSessions * kPerSession)) {
      std::printf("  durable:%s: totals not shown to match, no ratio\n", durable);
      continue;
    }
    const auto r = times.Ratio(sql, lib);
    if (r) std::printf("  %-48s server rate / SQLite rate %6.2f\n",
                       durable[0] == '1' ? "4 sessions, durable (vs WAL + FULL)"
                                         : "4 sessions, not durable (vs WAL + OFF)", *r);
  }
}

void PrintRatios(const qv::bench::TimesReporter& times) {
  std::printf("\ninvoices per second (real time), fdatasync+fsync+msync per invoice:\n");
  const char* names[] = {
      "BM_Library/durable:1/redolog:1/real_time", "BM_Library/durable:1/redolog:0/real_time",
      "BM_Library/durable:0/redolog:1/real_time", "BM_Library/durable:0/redolog:0/real_time",
      "BM_Socket/durable:1/redolog:1/real_time",  "BM_Socket/durable:1/redolog:0/real_time",
      "BM_Socket/durable:0/redolog:1/real_time",  "BM_SQLite/durable:1/wal:1/real_time",
      "BM_SQLite/durable:1/wal:0/real_time",      "BM_SQLite/durable:0/wal:0/real_time",
      "BM_FileFloor/durable:1/reopened:1/real_time", "BM_FileFloor/durable:1/reopened:0/real_time",
      "BM_FileFloor/durable:0/reopened:1/real_time", "BM_FileFloor/durable:0/reopened:0/real_time"};
  const auto per_second = times.Counter("items_per_second");
  const auto fdatasyncs = times.Counter("fdatasync_per_invoice");
  const auto fsyncs = times.Counter("fsync_per_invoice");
  const auto msyncs = times.Counter("msync_per_invoice");
  auto at = [](const auto& m, const char* k) {
    const auto it = m.find(k);
    return it == m.end() ? 0.0 : it->second;
  };
  for (const char* name : names) {
    const auto it = per_second.find(name);
    if (it == per_second.end()) continue;
    std::printf("  %-44s %10.0f   %6.2f syncs\n", name, it->second,
                at(fdatasyncs, name) + at(fsyncs, name) + at(msyncs, name));
  }
  const struct {
    const char *what, *server, *sqlite;
  } pairs[] = {
      {"library, durable, redo log (vs WAL + FULL)", "BM_Library/durable:1/redolog:1/real_time",
       "BM_SQLite/durable:1/wal:1/real_time"},
      {"library, durable, no log (vs WAL + FULL)", "BM_Library/durable:1/redolog:0/real_time",
       "BM_SQLite/durable:1/wal:1/real_time"},
      {"library, durable, redo log (vs DELETE + FULL)", "BM_Library/durable:1/redolog:1/real_time",
       "BM_SQLite/durable:1/wal:0/real_time"},
      {"library, not durable (vs synchronous OFF)", "BM_Library/durable:0/redolog:1/real_time",
       "BM_SQLite/durable:0/wal:0/real_time"},
      {"socket, durable, redo log (vs WAL + FULL)", "BM_Socket/durable:1/redolog:1/real_time",
       "BM_SQLite/durable:1/wal:1/real_time"},
      {"socket, durable, no log (vs WAL + FULL)", "BM_Socket/durable:1/redolog:0/real_time",
       "BM_SQLite/durable:1/wal:1/real_time"},
      {"file work alone, durable (vs WAL + FULL)", "BM_FileFloor/durable:1/reopened:1/real_time",
       "BM_SQLite/durable:1/wal:1/real_time"},
      {"file work alone, not durable (vs synchronous OFF)",
       "BM_FileFloor/durable:0/reopened:1/real_time", "BM_SQLite/durable:0/wal:0/real_time"},
      {"  files kept open, durable (vs WAL + FULL)", "BM_FileFloor/durable:1/reopened:0/real_time",
       "BM_SQLite/durable:1/wal:1/real_time"},
      {"  files kept open, not durable (vs synchronous OFF)",
       "BM_FileFloor/durable:0/reopened:0/real_time", "BM_SQLite/durable:0/wal:0/real_time"},
  };
  for (const auto& p : pairs) {
    const auto r = times.Ratio(p.sqlite, p.server);
    if (r) std::printf("  %-48s server rate / SQLite rate %6.2f\n", p.what, *r);
  }
  PrintSessionRatios(times);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Env();
  if (!qv::LayOutInstallation(Env().root + "/inst/").ok()) return 1;
  qv::RunStartUp(qv::Process().Start);
  const Agreement agreed = TotalsAgree();
  if (!agreed.server) {
    std::printf("the server side is not measured: its totals were not shown to match\n");
  }
  if (!agreed.floor) {
    std::printf("the file work alone is not measured: its totals were not shown to match\n");
  }
  qv::bench::TimesReporter reporter(qv::bench::TimesReporter::Clock::kReal);
  std::string measured = "BM_SQLite";
  if (agreed.server) measured += "|BM_Library|BM_Socket";
  if (agreed.floor) measured += "|BM_FileFloor";
  if (agreed.server && agreed.floor) {
    benchmark::RunSpecifiedBenchmarks(&reporter);  // as --benchmark_filter asks
  } else {
    benchmark::RunSpecifiedBenchmarks(&reporter, measured);
  }
  PrintRatios(reporter);
  benchmark::Shutdown();
  qv::CloseCompanyFiles(qv::Process().Company, true);
  return 0;
}
