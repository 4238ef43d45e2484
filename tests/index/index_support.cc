#include "index/index_support.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "index/dictionary.h"
#include "index/records.h"
#include "platform/settings_store.h"
#include "state/process_state.h"

namespace qv::test {

TempDir::TempDir() {
  // mkdtemp replaces the six X in place, so the pattern has to be a writable string and must end
  // with them.
  std::string pattern = (std::filesystem::temp_directory_path() / "qvidx.XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  // Without a directory of its own a test would work on wrong paths, so the program stops here.
  if (made == nullptr) std::abort();
  path_ = std::string(made) + "/";
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// Owns the real file but only borrows the Faults, which must outlive every file opened with them.
// A call is counted first; while its failure counter is above 0 it fails without reaching the real
// file. With fail_reads = 2 the first two reads fail, on whichever files they come, and the third
// goes through.
class FaultyFile : public File {
 public:
  FaultyFile(std::unique_ptr<File> real, Faults* faults)
      : real_(std::move(real)), faults_(faults) {}
  Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) override {
    ++faults_->read_calls;
    if (faults_->fail_reads > 0) {
      --faults_->fail_reads;
      return Status::Error(faults_->fail_errno, "read " + path());
    }
    return real_->ReadAt(offset, buf, n);
  }
  Status WriteAt(uint64_t offset, const void* buf, size_t n) override {
    ++faults_->write_calls;
    if (faults_->fail_writes > 0) {
      --faults_->fail_writes;
      return Status::Error(faults_->fail_errno, "write " + path());
    }
    return real_->WriteAt(offset, buf, n);
  }
  Result<uint64_t> Size() override { return real_->Size(); }
  Status Lock(uint64_t offset, uint64_t length) override {
    ++faults_->lock_calls;
    if (faults_->fail_locks > 0) {
      --faults_->fail_locks;
      return Status::Error(faults_->fail_errno, "lock " + path());
    }
    return real_->Lock(offset, length);
  }
  // Unlocking is neither counted nor made to fail, so a test that injects lock failures cannot
  // leave a lock behind through this class.
  Status Unlock(uint64_t offset, uint64_t length) override {
    return real_->Unlock(offset, length);
  }
  Status Sync() override {
    ++faults_->syncs;
    // The paths are kept in call order with repeats, so a test can check which file was synced
    // before which.
    faults_->synced_paths.push_back(path());
    return real_->Sync();
  }
  const std::string& path() const override { return real_->path(); }

 private:
  std::unique_ptr<File> real_;
  Faults* faults_;
};

}  // namespace

// Failures of the open itself come from the real file system and are passed on as they are;
// injection starts with the calls on the returned file.
Result<std::unique_ptr<File>> FaultyFileSystem::Open(const std::string& path, OpenMode mode) {
  auto real = PosixFileSystem()->Open(path, mode);
  if (!real.ok()) return real.status();
  return std::unique_ptr<File>(std::make_unique<FaultyFile>(std::move(*real), faults_));
}
bool FaultyFileSystem::Exists(const std::string& path) { return PosixFileSystem()->Exists(path); }
bool FaultyFileSystem::IsDirectory(const std::string& path) {
  return PosixFileSystem()->IsDirectory(path);
}
int64_t FaultyFileSystem::FileSize(const std::string& path) {
  return PosixFileSystem()->FileSize(path);
}
Status FaultyFileSystem::CreateDirectory(const std::string& path) {
  return PosixFileSystem()->CreateDirectory(path);
}
// The copy runs wholly inside the real file system, so its reads and writes touch neither the
// counters nor the failures.
Status FaultyFileSystem::CopyFile(const std::string& from, const std::string& to,
                                  const CopyOptions& options) {
  return PosixFileSystem()->CopyFile(from, to, options);
}
Status FaultyFileSystem::Remove(const std::string& path) { return PosixFileSystem()->Remove(path); }

void RecordingSink::Show(std::string_view, std::string_view text, MessageLevel level) {
  lines.push_back({std::string(text), level});
}

// The message is recorded before the throw, so it is found in lines as well as in the exception.
// Throwing also keeps the promise of [[noreturn]].
void RecordingSink::Fatal(std::string_view title, std::string_view text) {
  Show(title, text, MessageLevel::kStop);
  throw FatalMessage{std::string(text)};
}

// The command is recorded before anything is answered, so refused commands are listed too. Once
// answer is set it decides everything, including the record number, and next_record no longer
// moves.
int16_t RecordingEngine::Execute(std::string_view command, int32_t& record_no) {
  commands.emplace_back(command);
  if (answer) return answer(command, record_no);
  if (command.substr(0, 2) == "I\\") record_no = next_record++;
  return 0;
}

std::vector<std::string> RecordingEngine::With(std::string_view prefix) const {
  std::vector<std::string> found;
  for (const std::string& c : commands) {
    if (c.compare(0, prefix.size(), prefix) == 0) found.push_back(c);
  }
  return found;
}

// Field values are name, storage type, size and code, and each code equals the field number.
// Segments give index, field, start and length, so index 2 joins all of TITULO and FECHA. Tests
// rely on these numbers, such as the 74-byte record.
DictionaryDef SampleDictionary() {
  DictionaryDef def;
  def.title = "PLAN DE PRUEBAS";
  def.fields = {
      {"CODIGO", 0, 12, 1},  {"TITULO", 0, 10, 2},   {"NIVEL", 1, 2, 3},
      {"CUENTA", 4, 4, 4},   {"TASA", 2, 4, 5},      {"IMPORTE", 3, 8, 6},
      {"FECHA", 5, 6, 7},    {"SIMPLE", 6, 4, 8},    {"DOBLE7", 7, 8, 9},
      {"DOBLE80", 80, 8, 10}, {"DOBLE85", 85, 8, 11},
  };
  def.segments = {
      {1, 1, 1, 12},
      {2, 2, 1, 10},
      {2, 7, 1, 6},
  };
  return def;
}

void WriteCatalogueDictionaries(const std::string& dir) {
  const char* bases[] = {"PLANC", "EXTRA", "DATOS", "IVA01", "EFECT",
                         "Presu", "Costo", "PlanA", "Anali"};
  for (const char* base : bases) {
    DictionaryDef def;
    def.title = std::string("ARCHIVO ") + base;
    def.fields = {{"CLAVE", 0, 8, 1}, {"NOMBRE", 0, 20, 2}, {"IMPORTE", 3, 8, 3}};
    def.segments = {{1, 1, 1, 8}, {2, 2, 1, 20}};
    Status written = WriteDictionary(dir + base + ".QVa", def);
    // Records the failure and goes on, so one run reports every dictionary that could not be
    // written.
    if (!written.ok()) ADD_FAILURE() << written.ToString();
  }
}

std::string CurrencyRecord(std::string_view code, double rate, char decimals) {
  std::string record(64, ' ');
  // The code must have at least three characters: a shorter one would shorten the record and shift
  // the fields behind it. Longer codes are cut.
  record.replace(23, 3, std::string(code).substr(0, 3));
  // The rate is stored as the raw bytes of a double at offset 55, which is not aligned for one,
  // hence the copy.
  std::memcpy(record.data() + 55, &rate, sizeof rate);
  record[63] = decimals;
  return record;
}

void IndexTest::SetUp() {
  install_ = tmp_.path() + "install/";
  data_ = tmp_.path() + "data/";
  conceptos_ = tmp_.path() + "conceptos/";
  std::filesystem::create_directories(install_);
  std::filesystem::create_directories(data_);
  std::filesystem::create_directories(conceptos_);
  ::setenv("QVOLE57_USER_SETTINGS", (tmp_.path() + "user.ini").c_str(), 1);
  ::setenv("QVOLE57_MACHINE_SETTINGS", (tmp_.path() + "machine.ini").c_str(), 1);
  ::setenv("QVOLE57_LOCAL_APPDATA", (tmp_.path() + "local").c_str(), 1);
  ::setenv("QVOLE57_COMMON_APPDATA", (tmp_.path() + "common").c_str(), 1);
  ::setenv("QVOLE57_PROGRAM_FILES", (tmp_.path() + "programs").c_str(), 1);
  IniWriter ini(tmp_.path() + "user.ini");
  ASSERT_TRUE(ini.Load().ok());
  ini.Set("SOFTWARE\\Quorvel\\Veltrano\\Settings", "Con_Dir", conceptos_);
  ini.Set("SOFTWARE\\Quorvel\\Veltrano\\Settings", "DIRECTORY", install_);
  ASSERT_TRUE(ini.Save().ok());

  // The state is cleared before it is filled below. The cache is emptied with it so that no
  // dictionary of an earlier test is served.
  ResetProcessState();
  ClearDictionaryCache();
  Process().CurrentDirectory = install_;
  Process().Company.DataDirectory = data_;
  Process().Company.CompanyNumber = "01";
  auto engine = std::make_unique<RecordingEngine>();
  // The pointer is taken before ownership moves to the process state. It is good only as long as
  // that engine stays in place there.
  engine_ = engine.get();
  Process().Company.Engine = std::move(engine);
  // Starts from the current services and replaces just the message sink, so files, settings and
  // clock stay as they were.
  PlatformServices services = Platform();
  services.messages = &sink_;
  platform_ = std::make_unique<ScopedPlatform>(services);
}

void IndexTest::TearDown() {
  // The override goes first, while sink_, which it points to, still exists.
  platform_.reset();
  ResetProcessState();
  ClearDictionaryCache();
}

void IndexTest::Dictionary(const std::string& base, const DictionaryDef& def) {
  WriteBytes(install_ + base + ".QVa", EncodeDictionary(def));
}

// The dictionary of base must have been written before, since loading it is fatal when it is
// missing. The assertion returns from this helper alone, leaving the file unopened while the test
// goes on.
void IndexTest::OpenPlain(int n, const std::string& base) {
  LoadFieldTables(Process().Company, n, base);
  auto file = Platform().files->Open(DataPath(base), OpenMode::kReadWriteCreate);
  ASSERT_TRUE(file.ok()) << file.status().ToString();
  FileTable& t = Process().Company.Files[static_cast<size_t>(n)];
  t.data = std::move(*file);
  t.FileBaseName = base;
}

std::string IndexTest::DataPath(const std::string& base) const { return data_ + base + "01.QVd"; }

std::vector<std::string> IndexTest::Messages() const {
  std::vector<std::string> texts;
  for (const auto& line : sink_.lines) texts.push_back(line.text);
  return texts;
}

}  // namespace qv::test
