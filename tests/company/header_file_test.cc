/*
 * Checks the layout table of the header file, the search for a key in the configuration text, the
 * opening of the file with retries, and the setters that build a header record in memory. The
 * table and search tests work on plain data. The others derive from CompanyTest, and those that
 * read configuration text go through files in its data directory. FlakyFiles is put in place of
 * the platform's file system to make opens fail on demand and to count them.
 */
#include "company/header_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "company/config.h"
#include "company_test_support.h"
#include "platform/forwarding_file_system.h"

namespace qv {
namespace {

using testing::CompanyTest;
using testing::ConfigText;
using testing::HeaderFileBytes;
using testing::HeaderRecord;

TEST(HeaderFieldTableTest, FieldsTileTheFileWithoutGapsOrOverlaps) {
  // The main fields, in order, must cover offsets 0..764 exactly; the sub-fields of
  // NIVEL and AUX must lie inside their field.
  int next = 0;
  const HeaderField* nivel = FindHeaderField("NIVEL");
  const HeaderField* aux = FindHeaderField("AUX");
  for (const HeaderField& f : HeaderFieldTable()) {
    // Sub-fields are told apart by name: a longer name starting with NIVEL or AUX. They share
    // bytes with their parent, as NIVEL2 at 26 lies within NIVEL at 25 to 29, so they are checked
    // against its bounds and must not advance the running offset.
    bool sub = f.name.size() > 3 && (f.name.substr(0, 5) == "NIVEL" || f.name.substr(0, 3) == "AUX") &&
               f.name != "NIVEL" && f.name != "AUX";
    if (sub) {
      const HeaderField* parent = f.name[0] == 'N' ? nivel : aux;
      EXPECT_GE(f.offset, parent->offset) << f.name;
      EXPECT_LE(f.offset + f.width, parent->offset + parent->width) << f.name;
      continue;
    }
    // Each main field must start exactly where the previous one ended, so a wrong width or a row
    // out of order fails at the next field.
    EXPECT_EQ(f.offset, next) << f.name;
    next = f.offset + f.width;
    // APERTURA closes the fixed record; the fields after it continue up to byte 765.
    if (f.name == "APERTURA") {
      EXPECT_EQ(next, kHeaderRecordLength);
    }
  }
  EXPECT_EQ(next, 765);
}

TEST(HeaderFieldTableTest, ListedNamesAreTheFieldsWithoutPasswords) {
  // A set drops repeats, so the count of 70 is of distinct names.
  std::set<std::string> listed;
  for (std::string_view name : LeerConfigNames()) listed.insert(std::string(name));
  EXPECT_EQ(listed.size(), 70u);
  for (const HeaderField& f : HeaderFieldTable()) {
    bool password = f.kind == HeaderFieldKind::kPassword;
    EXPECT_EQ(listed.count(std::string(f.name)), password ? 0u : 1u) << f.name;
  }
  // RecalcularPresupuesto is listed without being a header field, because its value lives in the
  // configuration text.
  EXPECT_EQ(listed.count("RecalcularPresupuesto"), 1u);
  EXPECT_EQ(FindHeaderField("RecalcularPresupuesto"), nullptr);
}

TEST(HeaderFieldTableTest, NamesMatchWithoutRegardToCase) {
  struct Case {
    const char* name;
    int offset;
  };
  // The \xF1 and \xD1 rows need case folding beyond ASCII: both spellings must reach offset 91.
  for (const Case& c : {Case{"nivel", 25}, Case{"Nivel2", 26}, Case{"aux3", 32},
                        Case{"a\xF1o", 91}, Case{"A\xD1O", 91}, Case{"fechalimite", 140}}) {
    const HeaderField* f = FindHeaderField(c.name);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->offset, c.offset) << c.name;
  }
  EXPECT_EQ(FindHeaderField("ZONA"), nullptr);
  EXPECT_EQ(FindHeaderField(""), nullptr);
}

TEST(ConfigTextValueTest, FindsTheFirstKeyEqualsAnywhere) {
  struct Case {
    std::string text;
    const char* key;
    const char* value;
  };
  // The search is for the key followed by "=" at whatever position, so NIF matches inside
  // CLIENTENIF. The value runs to the line end, which must be present: LAST=9 gives nothing, even
  // with an end mark behind it. An empty result therefore does not tell a missing key from an
  // unfinished line.
  const Case cases[] = {
      {ConfigText({"ZONA=NORTE"}), "zona", "NORTE"},
      {ConfigText({"CLIENTENIF=X"}), "NIF", "X"},  // found inside a longer key
      {ConfigText({"A=1", "B=2"}), "B", "2"},
      {ConfigText({"EMPRESA ANTERIOR=EMP04.QVT"}), "Empresa Anterior", "EMP04.QVT"},
      {ConfigText({"A=1"}), "B", ""},
      {"A=1\r\nLAST=9", "LAST", ""},  // no line end after the value
      {"A=1\r\nLAST=9\x1A", "LAST", ""},
      {ConfigText({"K=a=b"}), "K", "a=b"},
      {"", "K", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfigTextValue(c.text, c.key), c.value) << c.key;
}

class HeaderFileTest : public CompanyTest {};

TEST_F(HeaderFileTest, ReadConfigTextNeedsMoreThan1024Bytes) {
  std::string record = HeaderRecord();
  // 1024 bytes whose last bytes look like a key: still no configuration text.
  std::string short_file = record + std::string(1024 - record.size() - 8, ' ') + "ZONA=N\r\n";
  // The key's 8 bytes fill the file to exactly 1024, the largest size that still counts as having
  // no text.
  ASSERT_EQ(short_file.size(), 1024u);
  std::string path = WriteHeader("EMP.QVT", short_file);
  EXPECT_EQ(ReadConfigText("ZONA", path), "");

  path = WriteHeader("EMP2.QVT", HeaderFileBytes(record, ConfigText({"ZONA=SUR"})));
  EXPECT_EQ(ReadConfigText("zona", path), "SUR");
  Process().Company.CompanyHeaderPath = path;
  EXPECT_EQ(ReadConfigText("ZONA", Process().Company.CompanyHeaderPath), "SUR");
  // A missing file gives an empty value, not an error.
  EXPECT_EQ(ReadConfigText("ZONA", DataDir() + "MISSING.QVT"), "");
}

TEST_F(HeaderFileTest, HeaderIsFoundWithoutRegardToCase) {
  WriteHeader("emp.qvt", HeaderFileBytes(HeaderRecord(), ConfigText({"ZONA=ESTE"})));
  EXPECT_EQ(ReadConfigText("ZONA", DataDir() + "EMP.QVT"), "ESTE");
}

// A file system whose Open fails with the given error a number of times first.
class FlakyFiles : public testing::ForwardingFileSystem {
 public:
  FlakyFiles(int failures, int err) : failures_(failures), err_(err) {}
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    // Failed attempts are counted too, so the total is the number of tries made by the retry loop.
    ++opens;
    if (failures_ != 0) {
      // Only a positive count runs down; -1 never reaches zero and so keeps failing.
      if (failures_ > 0) --failures_;
      return Status::Error(err_, "open " + path);
    }
    return PosixFileSystem()->Open(path, mode);
  }

  int opens = 0;

 private:
  int failures_;  // -1: fail for ever
  int err_;
};

TEST_F(HeaderFileTest, RetryRuleGivesUpAfterAThousandFailures) {
  std::string path = WriteHeader("EMP.QVT", HeaderFileBytes(HeaderRecord(), ConfigText({"K=V"})));
  struct Case {
    int failures;
    int err;
    const char* value;
    int opens;
  };
  // With 999 failures the open succeeds on try 1000, the last one allowed. One more failure would
  // give an empty value. ENOENT ends the loop after the first try.
  const Case cases[] = {
      {999, EAGAIN, "V", 1000},  // the thousandth attempt succeeds
      {-1, EAGAIN, "", 1000},    // held for ever: given up after 1000 attempts
      {-1, ENOENT, "", 1},       // waiting cannot bring a missing file back
  };
  for (const Case& c : cases) {
    // A new object for each case starts the count at zero. It is declared before the scoped
    // platform that points to it, so it outlives that use.
    FlakyFiles files(c.failures, c.err);
    ScopedPlatform scoped({&files, &sink_, IniSettingsStore(), &clock_});
    EXPECT_EQ(ReadConfigText("K", path), c.value) << c.failures;
    EXPECT_EQ(files.opens, c.opens) << c.failures;
  }
}

TEST_F(HeaderFileTest, RecordSettersCutAndPadToTheFieldWidth) {
  // Starting from an empty string shows that the setters themselves grow the record to its full
  // length, filling unset bytes with NULs.
  std::string record;
  SetRecordText(record, "NIVEL", "1234567");
  SetRecordText(record, "A\xD1O", "7");
  SetRecordByte(record, "ARCHIVOMONEDABASE", 200);
  SetRecordSingle(record, "VERSION", 5.5f);
  ASSERT_EQ(record.size(), static_cast<size_t>(kHeaderRecordLength));
  // Seven digits are cut to the five of NIVEL, at 25 to 29; without the cut, "6" would land in
  // byte 30, which the next check expects to be NUL.
  EXPECT_EQ(record.substr(25, 5), "12345");
  EXPECT_EQ(record.substr(30, 1), std::string(1, '\0'));  // neighbours untouched
  EXPECT_EQ(record.substr(91, 2), "7 ");
  EXPECT_EQ(Byte(record, 172), 200);
  EXPECT_EQ(Single(record, 176), 5.5f);
  EXPECT_EQ(RecordField(record, "NIVEL3"), "3");
  // A field past the end of the record reads as NULs of its own width, so callers get the full
  // length even from an empty record.
  EXPECT_EQ(RecordField("", "APERTURA"), std::string(2, '\0'));
}

}  // namespace
}  // namespace qv
