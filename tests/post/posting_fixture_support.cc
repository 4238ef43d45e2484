/*
 * Builds a complete company on disk for each posting test and reads back what posting stored
 * there. The constructor resets the process state, lays out an installation, then creates and
 * opens a company; the destructor resets the state again. The record helpers work through the one
 * field row each table keeps in Process().Company, so a record must be read before it is tested or
 * decoded. They open and close the company files themselves, while the header helpers go straight
 * to the header file.
 */
#include "post/posting_fixture_support.h"

#include <cstring>

#include "automation/number_text.h"
#include "company/company_create.h"
#include "company/company_open.h"
#include "company/header_file.h"
#include "index/company_files.h"
#include "index/keys.h"
#include "index/records.h"
#include "platform/settings_store.h"
#include "post/creation_lock.h"
#include "state/process_state.h"
#include "state/startup.h"
#include "tools/init.h"
#include "tools/tools_test_support.h"

namespace qv::testing {

namespace {

// Keeps the company files open for one scope. The destructor closes them on every way out,
// including the early return in Chart and a failed assertion in AddAccount, and only after the
// return value has been built from the row.
struct Files {
  Files() { OpenCompanyFiles(Process().Company); }
  ~Files() { CloseCompanyFiles(Process().Company, false); }
};

// Copies the row as it stands and reads nothing itself; r is only noted in the result, so the
// caller must have read that record just before.
ChartRecord Decode(int n, int32_t r) {
  const FileTable& t = Process().Company.Files[static_cast<size_t>(n)];
  ChartRecord c;
  c.record = r;
  c.code = t.FieldValue[1];
  c.title = t.FieldValue[2];
  c.level = t.FieldValue[3];
  // A code without a positive field index is absent from this table, and the member then keeps its
  // default.
  if (t.FieldByCode[6] > 0) c.analytic = t.FieldValue[t.FieldByCode[6]];
  if (t.FieldByCode[7] > 0) c.auxiliary = t.FieldValue[t.FieldByCode[7]];
  for (int k = 0; k < 15; ++k) {
    // Codes 12 and 13 give the first debit and first credit total; the other periods follow in
    // consecutive fields.
    c.debe[k] = ParseNumberText(t.FieldValue[t.FieldByCode[12] + k]);
    c.haber[k] = ParseNumberText(t.FieldValue[t.FieldByCode[13] + k]);
  }
  return c;
}

int32_t RecordCount(int n) {
  const FileTable& t = Process().Company.Files[static_cast<size_t>(n)];
  // Also keeps the division below from dividing by zero. The files must be open for a real count.
  if (!t.data || t.RecordLength == 0) return 0;
  // Integer division ignores an incomplete record at the end: 1050 bytes with records of 500 would
  // count as 2.
  return static_cast<int32_t>(t.data->Size().value() / static_cast<uint64_t>(t.RecordLength));
}

// Tests the row last read. Searching backwards from position 0 can match only at the start of the
// field.
bool Annulled(int n) {
  return Process().Company.Files[static_cast<size_t>(n)].FieldValue[1].rfind("ANULAD", 0) == 0;
}

}  // namespace

double StoredLine::amount() const { return ParseNumberText(code[6]); }

PostFixture::PostFixture() : platform_({PosixFileSystem(), &sink_, IniSettingsStore(), &clock_}) {
  ResetProcessState();
  install_dir_ = env_.root() + "/inst/";
  EXPECT_TRUE(LayOutInstallation(install_dir_).ok());
  RunStartUp(Process().Start);
  company_path_ = CrearEmpresa(Process().Company, "EMP");
  std::string password;
  // A constructor cannot use the fatal ASSERT macros, so a failure here is recorded and the test
  // body still runs.
  EXPECT_EQ(OpenCompany(Process().Company, Process().CurrentDirectory, company_path_, password),
            OpenOutcome::kOpened);
}

PostFixture::~PostFixture() { ResetProcessState(); }

// Scans the records in file order instead of looking the code up by key, so the answer does not
// depend on the index. The code is fitted to the field width first, because stored codes have that
// width.
ChartRecord PostFixture::Chart(int n, const std::string& code) {
  Files files;
  const FileTable& t = Process().Company.Files[static_cast<size_t>(n)];
  const std::string key = FitText(code, static_cast<size_t>(t.FieldWidth[1]));
  for (int32_t r = 1; r <= RecordCount(n); ++r) {
    ReadRecord(Process().Company, n, r);
    if (!Annulled(n) && t.FieldValue[1] == key) return Decode(n, r);
  }
  return ChartRecord{};
}

std::vector<ChartRecord> PostFixture::AllChart(int n) {
  Files files;
  std::vector<ChartRecord> out;
  for (int32_t r = 1; r <= RecordCount(n); ++r) {
    ReadRecord(Process().Company, n, r);
    if (!Annulled(n)) out.push_back(Decode(n, r));
  }
  return out;
}

// Returns live lines in file order. The record number is the position in the file, so annulled
// lines leave gaps in the numbering.
std::vector<StoredLine> PostFixture::Lines(int n) {
  Files files;
  const FileTable& t = Process().Company.Files[static_cast<size_t>(n)];
  std::vector<StoredLine> out;
  for (int32_t r = 1; r <= RecordCount(n); ++r) {
    ReadRecord(Process().Company, n, r);
    if (Annulled(n)) continue;
    StoredLine l;
    l.record = r;
    for (int c = 1; c <= 22; ++c) {
      if (t.FieldByCode[c] > 0) l.code[c] = t.FieldValue[t.FieldByCode[c]];
    }
    out.push_back(l);
  }
  return out;
}

HeaderTotals PostFixture::Header() {
  // Read from disk, not from the copy in CompanyHeader, so the tests see what was really written.
  // The resize gives a short file zero bytes up to the full record length.
  std::string bytes = ReadText(Process().Company.CompanyHeaderPath);
  bytes.resize(kHeaderRecordLength, '\0');
  HeaderTotals h;
  // The header holds the totals as eight raw bytes, not as text, so they are copied and not
  // parsed.
  std::memcpy(&h.cargos, RecordField(bytes, "CARGOSA").data(), 8);
  std::memcpy(&h.abonos, RecordField(bytes, "ABONOSA").data(), 8);
  h.mes = RecordField(bytes, "MES");
  h.contador_analitica = RecordField(bytes, "CONTADORANALITICA");
  return h;
}

void PostFixture::AddAccount(int n, const std::string& code, const std::string& title,
                             const std::string& level, const std::string& analytic,
                             const std::string& auxiliary) {
  Files files;
  FileTable& t = Process().Company.Files[static_cast<size_t>(n)];
  // Without this, fields not set below would carry values from the last record read into the new
  // one.
  ClearRow(n);
  t.FieldValue[1] = FitText(code, static_cast<size_t>(t.FieldWidth[1]));
  t.FieldValue[2] = FitText(title, static_cast<size_t>(t.FieldWidth[2]));
  t.FieldValue[3] = FitText(level, static_cast<size_t>(t.FieldWidth[3]));
  if (t.FieldByCode[6] > 0) t.FieldValue[t.FieldByCode[6]] = FitText(analytic, 1);
  if (t.FieldByCode[7] > 0) {
    const int i = t.FieldByCode[7];
    t.FieldValue[i] = FitText(auxiliary, static_cast<size_t>(t.FieldWidth[i]));
  }
  // Record numbers start at 1, so a lower result means nothing was inserted. The assertion leaves
  // only this helper, and the calling test goes on.
  ASSERT_GE(InsertRecord(Process().Company, n), 1);
}

int PostFixture::RunCheck(std::string* out) {
  ToolRun run = RunTool({"check", company_path_});
  if (out) *out = run.out + run.err;
  return run.status;
}

void PostFixture::SetHeaderText(const std::string& name, const std::string& value) {
  std::string bytes = ReadText(Process().Company.CompanyHeaderPath);
  std::string record = bytes.substr(0, kHeaderRecordLength);
  SetRecordText(record, name, value);
  // Only the header record at the front is replaced; bytes after it are written back as they were.
  bytes.replace(0, record.size(), record);
  WriteText(Process().Company.CompanyHeaderPath, bytes);
  // The open company keeps its own copy of the header, which has to match the file after the
  // change.
  Process().Company.CompanyHeader = record;
}

bool PostFixture::Logged(const std::string& part) const {
  for (const RecordedMessage& m : sink_.messages) {
    if (m.text.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qv::testing
