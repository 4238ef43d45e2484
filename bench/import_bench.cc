// The import of a file of invoices against posting the same invoices through the Enlace
// members directly, in one run.
//
// One invoice, as the posting benchmark's: three journal lines (customer 43000001 debit,
// sales 70000000 credit, VAT 47700000 credit), one VAT line and one portfolio item, in one
// entry. QVOLE57_IMPORT_ENTRIES invoices (100,000 unless set), the setting Durable off
// on both sides (the file work, not the disk, is measured).
//   BM_ImportFile    `qvole57 import COMPANY FILE` of a CSV file of the invoices, as its
//                    own process (the executable beside this one), into a fresh company;
//   BM_PostDirect    the same invoices posted by this process through an Enlace (Fecha,
//                    Número, AñadirApunte, AñadirIVA, AñadirCartera, GrabarAsiento), into
//                    a fresh company, from AbrirEmpresa to CerrarEmpresa (the import's
//                    time holds its opening and closing of the company too).
// After the runs both companies' journals and trial balances are exported and compared
// byte for byte; the ratio is printed only when they agree: import rate / direct rate,
// target at least 1 (the import must keep the posting path's rate while it reads and
// checks the file).
//
// The data lives in a temporary directory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "automation/automation_error.h"
#include "company/company_create.h"
#include "platform/codepage.h"
#include "server/enlace.h"
#include "state/process_state.h"
#include "state/startup.h"
#include "machine_env.h"
#include "times_reporter.h"
#include "tools/init.h"

extern char** environ;

namespace {

int Entries() {
  const char* n = std::getenv("QVOLE57_IMPORT_ENTRIES");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 100000;
}

struct BenchEnvironment {
  std::string root;
  BenchEnvironment() {
    std::string templ =
        (std::filesystem::temp_directory_path() / "qv-importbench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    root = templ;
    qv::bench::PointMachineAt(root);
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

std::string Cp(const std::string& utf8) { return qv::Utf8ToCp1252(utf8).value_or(utf8); }

qv::Variant Call(qv::Enlace& e, const std::string& member, std::vector<qv::Variant> args,
                 qv::InvokeKind kind = qv::InvokeKind::kDefault) {
  return e.Invoke(Cp(member), kind, std::move(args)).value;
}

std::string Key(int i) {
  char k[32];
  std::snprintf(k, sizeof k, "B%07d", i);
  return k;
}

// A fresh company with the invoice's three accounts; its header path.
std::string MakeCompany(const std::string& name) {
  std::shared_ptr<qv::Enlace> e = qv::Enlace::Create();
  const std::string path = Call(*e, "CrearEmpresa", {qv::Variant::String(name)}).ToString();
  Call(*e, "AbrirEmpresa", {qv::Variant::String(path), qv::Variant::String("")});
  for (const char* code : {"43000001", "70000000", "47700000"}) {
    Call(*e, "CrearCuenta", {qv::Variant::String(code), qv::Variant::String(code)});
  }
  Call(*e, "CerrarEmpresa", {});
  e->Release();
  return path;
}

// The companies' year: the current one, as company creation sets it.
std::string Year() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return std::to_string(local.tm_year + 1900);
}

std::string WriteFile() {
  const std::string path = Env().root + "/invoices.csv";
  std::ofstream out(path, std::ios::binary);
  const std::string y = Year();
  out << "type,key,date,account,description,debit,credit,vat_account,invoice,base,total,"
         "due_date,amount\n";
  for (int i = 0; i < Entries(); ++i) {
    const std::string k = Key(i);
    out << "line," << k << "," << y << "-06-15,43000001,Factura " << k << ",121.00,,,,,,,\n"
        << "line," << k << ",,70000000,Factura " << k << ",,100.00,,,,,,\n"
        << "line," << k << ",,47700000,Factura " << k << ",,21.00,,,,,,\n"
        << "vat," << k << ",,43000001,,,,47700000," << k << ",100.00,121.00,,\n"
        << "due," << k << ",,43000001,Vence " << k << ",,,,,,," << y << "-07-15,121.00\n";
  }
  return path;
}

// Runs the executable beside this one; its standard output when it exits 0.
std::optional<std::string> Run(std::vector<std::string> args) {
  const std::string binary =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/qvole57";
  args.insert(args.begin(), binary);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out_path = Env().root + "/run.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int spawned = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  std::ifstream in(out_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string g_file, g_imported, g_posted;

// Durable off leaves the books of a run in the page cache, written back while the next
// run goes on: each run starts with nothing left to write back, so neither pays for the
// other's files.
void SettleDisk() { ::sync(); }

void BM_PostDirect(benchmark::State& state) {
  const std::string y = Year();
  const std::string date = "15/06/" + y.substr(2), due = "15/07/" + y.substr(2);
  for (auto _ : state) {
    state.PauseTiming();
    g_posted = MakeCompany("POSTA");
    SettleDisk();
    state.ResumeTiming();
    std::shared_ptr<qv::Enlace> e = qv::Enlace::Create();
    Call(*e, "AbrirEmpresa", {qv::Variant::String(g_posted), qv::Variant::String("")});
    try {
      for (int i = 0; i < Entries(); ++i) {
        const std::string k = Key(i);
        using qv::Variant;
        Call(*e, "Fecha", {Variant::String(date)}, qv::InvokeKind::kLet);
        Call(*e, "Número", {Variant::String("")}, qv::InvokeKind::kLet);
        const std::pair<const char*, double> lines[] = {
            {"43000001", 121.0}, {"70000000", 100.0}, {"47700000", 21.0}};
        for (const auto& [account, amount] : lines) {
          const bool debit = amount == 121.0;
          Call(*e, "AñadirApunte",
               {Variant::String(account), Variant::String("Factura " + k),
                Variant::Byte(debit ? 1 : 2), Variant::Double(amount), Variant::String("1"),
                Variant::Integer(0), Variant::String("000"), Variant::String(k),
                Variant::String("")});
        }
        Call(*e, "AñadirIVA",
             {Variant::String("43000001"), Variant::String("47700000"), Variant::String(k),
              Variant::String(date), Variant::String("1"), Variant::String("1"),
              Variant::Double(100.0), Variant::Double(121.0)});
        Call(*e, "AñadirCartera", {Variant::String(due), Variant::String("43000001"),
                                   Variant::String("1"), Variant::String("Vence " + k),
                                   Variant::Double(121.0)});
        Call(*e, "GrabarAsiento", {});
      }
    } catch (const qv::AutomationError& err) {
      state.SkipWithError(qv::Cp1252ToUtf8(err.description()).c_str());
    }
    Call(*e, "CerrarEmpresa", {});
    e->Release();
  }
  state.SetItemsProcessed(state.iterations() * Entries());
}
BENCHMARK(BM_PostDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ImportFile(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    g_imported = MakeCompany("IMPORTA");
    SettleDisk();
    state.ResumeTiming();
    if (!Run({"import", g_imported, g_file})) state.SkipWithError("import failed");
  }
  state.SetItemsProcessed(state.iterations() * Entries());
}
BENCHMARK(BM_ImportFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Env();
  if (!qv::LayOutInstallation(Env().root + "/inst/").ok()) return 1;
  {
    // Durable off on both sides.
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
  g_file = WriteFile();
  qv::bench::TimesReporter reporter(qv::bench::TimesReporter::Clock::kReal);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool agree = !g_imported.empty() && !g_posted.empty();
  for (const char* what : {"journal", "trial-balance", "vat", "portfolio"}) {
    if (!agree) break;
    std::optional<std::string> a = Run({"export", g_imported, what});
    std::optional<std::string> b = Run({"export", g_posted, what});
    agree = a && b && *a == *b && a->size() > 100;
  }
  if (!agree) {
    std::fprintf(stderr, "the import and the direct posting disagree: no ratio\n");
    return 1;
  }
  if (std::optional<double> ratio = reporter.Ratio("BM_PostDirect/iterations:1/real_time",
                                                   "BM_ImportFile/iterations:1/real_time")) {
    std::printf("import rate / direct posting rate, %d invoices: %.2f (target: at least 1)\n",
                Entries(), *ratio);
  }
  benchmark::Shutdown();
  return 0;
}
