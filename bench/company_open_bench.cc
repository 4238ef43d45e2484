// The frame every client call pays, beside the least a call could do with the same files.
//
// Pair, measured in the same run on the same company:
//   framed    OpenCompanyFiles() + CloseCompanyFiles() ("K"): nine dictionaries, nine data
//             files opened and closed, nine index files opened through the engine, the
//             currency table read
//   plain     open, 64-byte read and close of the same nine data files
// At the end the ratio is printed with its target (at most 3x), and the cost of each part
// of the framed call measured alone (dictionaries, data files, index opens and "K", the
// currency table), in units of the plain cost.
//
// The company is a laid-out installation in a temporary directory (the settings
// variables point there, never at the user's own), with one record in each file. A
// settings file written in the last two seconds is read anew at every use (its times
// could still hide a change); a server's settings were written long before its calls,
// so the set-up waits that long before anything is measured.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "company/company_create.h"
#include "company/company_open.h"
#include "index/company_files.h"
#include "index/dictionary.h"
#include "index/index_gateway.h"
#include "index/keys.h"
#include "platform/platform.h"
#include "platform/settings_store.h"
#include "state/process_state.h"
#include "state/startup.h"
#include "tools/init.h"
#include "times_reporter.h"

namespace {

struct Company {
  std::string root;
  std::vector<std::string> data_files;

  Company() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvole57-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    ::setenv("QVOLE57_USER_SETTINGS", (root + "/user.ini").c_str(), 1);
    ::setenv("QVOLE57_MACHINE_SETTINGS", (root + "/machine.ini").c_str(), 1);
    ::setenv("QVOLE57_LOCAL_APPDATA", (root + "/local").c_str(), 1);
    ::setenv("QVOLE57_COMMON_APPDATA", (root + "/common").c_str(), 1);
    ::setenv("QVOLE57_PROGRAM_FILES", (root + "/programs").c_str(), 1);
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    qv::RunStartUp(qv::Process().Start);
    if (!qv::LayOutInstallation(root + "/inst/").ok()) std::abort();
    std::string header = qv::CrearEmpresa(qv::Process().Company, "BENCH");
    std::string password;
    if (qv::OpenCompany(qv::Process().Company, qv::Process().CurrentDirectory, header, password) !=
        qv::OpenOutcome::kOpened)
      std::abort();
    qv::OpenCompanyFiles(qv::Process().Company);
    for (const qv::CatalogueFile& f : qv::kCatalogue) {
      qv::InsertRecord(qv::Process().Company,
                       f.number);  // a blank record: 64 bytes to read in every file
      data_files.push_back(qv::CompanyFilePath(qv::Process().Company, f.base, ".QVd"));
    }
    qv::CloseCompanyFiles(qv::Process().Company, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
  ~Company() {
    qv::Process().Company.Engine.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Company& C() {
  static Company company;
  return company;
}

void BM_FramedOpenClose(benchmark::State& state) {
  C();
  for (auto _ : state) {
    qv::OpenCompanyFiles(qv::Process().Company);
    qv::CloseCompanyFiles(qv::Process().Company, false);
  }
}

void BM_PlainOpenReadCloseNine(benchmark::State& state) {
  Company& c = C();
  char buf[64];
  for (auto _ : state) {
    for (const std::string& path : c.data_files) {
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 || ::pread(fd, buf, sizeof buf, 0) != sizeof buf) state.SkipWithError("read");
      ::close(fd);
    }
    benchmark::DoNotOptimize(buf);
  }
}

// The parts of the framed call, each alone, to show where its time goes.
void BM_PartDictionaries(benchmark::State& state) {
  C();
  for (auto _ : state) {
    for (const qv::CatalogueFile& f : qv::kCatalogue)
      qv::LoadFieldTables(qv::Process().Company, f.number, std::string(f.base));
  }
}

// As the frame opens an existing data file: read-write under its exact name, its size
// taken for the empty-file check when locking is on, closed.
void BM_PartDataFiles(benchmark::State& state) {
  Company& c = C();
  const bool locking = qv::Process().Company.LockingEnabled;
  for (auto _ : state) {
    for (const std::string& path : c.data_files) {
      auto file = qv::Platform().files->Open(path, qv::OpenMode::kReadWrite);
      if (!file.ok()) state.SkipWithError("open");
      if (locking && file.ok()) benchmark::DoNotOptimize((*file)->Size());
      benchmark::DoNotOptimize(file);
    }
  }
}

// The engine reads each file's key widths from the dictionary the frame has just
// checked; that check is counted with the dictionaries, so here it is made once,
// before the loop, in a scope that lasts the whole measurement.
void BM_PartIndexOpens(benchmark::State& state) {
  C();
  std::vector<std::pair<int, std::string>> opens;
  qv::DictionaryReuseScope checked_before;
  for (const qv::CatalogueFile& f : qv::kCatalogue) {
    (void)qv::LoadDictionary(qv::Process().Company, std::string(f.base));
    opens.emplace_back(f.number, qv::CompanyFilePath(qv::Process().Company, f.base, ".QVC"));
  }
  for (auto _ : state) {
    for (const auto& [number, path] : opens) {
      if (!qv::IndexOpen(qv::Process().Company, number, path).ok()) state.SkipWithError("open");
    }
    (void)qv::IndexCloseAll(qv::Process().Company);
  }
}

void BM_PartCurrencyTable(benchmark::State& state) {
  C();
  for (auto _ : state) qv::ReadCurrencyTable(qv::Process().Company);
}

BENCHMARK(BM_FramedOpenClose);
BENCHMARK(BM_PlainOpenReadCloseNine);
BENCHMARK(BM_PartDictionaries);
BENCHMARK(BM_PartDataFiles);
BENCHMARK(BM_PartIndexOpens);
BENCHMARK(BM_PartCurrencyTable);

void PrintRatio(const qv::bench::TimesReporter& times) {
  const auto ratio = times.Ratio("BM_FramedOpenClose", "BM_PlainOpenReadCloseNine");
  if (!ratio) return;
  std::printf("\nframed open and close / plain open, read and close of nine files:\n"
              "  %6.2fx  (target 3x: %s)\n",
              *ratio, *ratio <= 3 ? "met" : "MISSED");
  std::printf("parts of the framed call, in units of the plain cost:\n");
  for (const char* part : {"BM_PartDictionaries", "BM_PartDataFiles", "BM_PartIndexOpens",
                           "BM_PartCurrencyTable"}) {
    if (auto r = times.Ratio(part, "BM_PlainOpenReadCloseNine")) {
      std::printf("  %-22s %6.2fx\n", part + 3, *r);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qv::bench::TimesReporter reporter(qv::bench::TimesReporter::Clock::kReal);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter);
  benchmark::Shutdown();
  return 0;
}
