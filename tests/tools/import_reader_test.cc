// The import file reader: CSV fields with quotes, commas and line ends, the line each row
// starts on, and the rows it refuses (field counts, cut files, overlong fields, bytes that
// are not UTF-8); JSON lines.
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/import_reader.h"

namespace qv {
namespace {

// What one text gave: the header's problem, empty when the header is good, and the rows in file
// order. A refused row is among them with its problem set.
struct Read {
  std::string columns_problem;
  std::vector<ImportRow> rows;
};

Read ReadAll(const std::string& text, ImportFormat format = ImportFormat::kCsv) {
  // The stream reads the bytes of text in place, so text must outlive it. The cast only satisfies
  // fmemopen's signature; "rb" never writes.
  std::unique_ptr<FILE, int (*)(FILE*)> in(
      ::fmemopen(const_cast<char*>(text.data()), text.size(), "rb"), fclose);
  // fmemopen may refuse a size of zero, so an empty text is read from a stream that is at its end
  // from the start.
  if (text.empty()) in.reset(::fopen("/dev/null", "rb"));
  Read r;
  ImportReader reader(in.get(), format);
  // The header is judged by the time the constructor returns, so its problem can be taken before
  // any call of Next.
  r.columns_problem = reader.columns_problem();
  // One ImportRow is handed to Next again and again, so whatever a refused row left in it must not
  // show in the row after it.
  for (ImportRow row; reader.Next(row);) r.rows.push_back(row);
  return r;
}

TEST(ImportReaderTest, CsvFieldsAndTheirLines) {
  const Read r = ReadAll(
      "\xEF\xBB\xBFkey,description,debit\r\n"
      "A,\"Tornillos, \"\"M8\"\"\ny tuercas\",1.5\r\n"
      "\n"
      "B,  plain  ,\n"
      "C,\"\",2\n");
  ASSERT_EQ(r.columns_problem, "");
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0].line, 2);
  EXPECT_EQ(r.rows[0].cells[kColKey], "A");
  EXPECT_EQ(r.rows[0].cells[kColDescription], "Tornillos, \"M8\"\ny tuercas");
  EXPECT_EQ(r.rows[0].cells[kColDebit], "1.5");
  EXPECT_EQ(r.rows[1].line, 5);  // after the quoted line end and the blank row
  EXPECT_EQ(r.rows[1].cells[kColDescription], "plain");
  EXPECT_EQ(r.rows[2].line, 6);
  EXPECT_EQ(r.rows[2].cells[kColDescription], "");
  for (const ImportRow& row : r.rows) EXPECT_EQ(row.problem, "") << row.line;
}

TEST(ImportReaderTest, RowsThatCannotBeUsed) {
  struct Case {
    std::string text;  // after the header "key,description"
    std::string problem;
  } cases[] = {
      {"A,x,y\n", "3 fields where the header names 2 columns"},
      {"A\n", "1 fields where the header names 2 columns"},
      {"A,x", "the last row has no line end (the file may have been cut)"},
      {"A,\"x\n", "the file ends inside a quoted field (it may have been cut)"},
      {"A,\"x\"", "the last row has no line end (the file may have been cut)"},
      {"A,caf\xE9\n", "column \"description\" is not UTF-8"},
      {"A,\xC0\xAF\n", "column \"description\" is not UTF-8"},     // overlong "/"
      {"A,\xED\xA0\x80\n", "column \"description\" is not UTF-8"},  // a surrogate
      {"A," + std::string(kMaxFieldBytes + 1, 'x') + "\n", "field 2 is longer than 65536 bytes"},
  };
  // Each text adds a single row, which must come back with its problem rather than be dropped.
  for (const Case& c : cases) {
    const Read r = ReadAll("key,description\n" + c.text);
    ASSERT_EQ(r.rows.size(), 1u) << c.problem;
    // Only the start is compared, so a message may go on with details.
    EXPECT_EQ(r.rows[0].problem.substr(0, c.problem.size()), c.problem) << r.rows[0].problem;
    // The limit holds for refused rows too: the field of kMaxFieldBytes + 1 bytes must not be kept
    // at full length.
    EXPECT_LE(r.rows[0].cells[kColDescription].size(), kMaxFieldBytes);
  }
  // A good row after a refused one is read as it is.
  const Read after = ReadAll("key,description\nA,x,y\nB,z\n");
  ASSERT_EQ(after.rows.size(), 2u);
  EXPECT_EQ(after.rows[1].problem, "");
  EXPECT_EQ(after.rows[1].cells[kColDescription], "z");
}

TEST(ImportReaderTest, HeadersRefused) {
  struct Case {
    std::string text;
    std::string problem;
  } cases[] = {
      {"", "the file is empty"},
      {"\n\n", "the file is empty"},
      {"key,debe\n", "header row: unknown column \"debe\""},
      {"key,date,key\n", "header row: column \"key\" is named twice"},
      {"key,\"date\n", "header row: the file ends inside a quoted field"},
  };
  // A refused header also ends the reading: Next must give no row.
  for (const Case& c : cases) {
    const Read r = ReadAll(c.text);
    EXPECT_EQ(r.columns_problem.substr(0, c.problem.size()), c.problem) << r.columns_problem;
    EXPECT_TRUE(r.rows.empty());
  }
}

TEST(ImportReaderTest, JsonLines) {
  const Read r = ReadAll(
      "{\"key\":\"A\",\"debit\":12.5,\"credit\":null,\"description\":\" x \"}\n"
      "\n"
      "{\"key\":\"B\",\"debit\":[1]}\n"
      "{\"key\":\"C\",\"debe\":1}\n"
      "not json\n"
      "{\"key\":\"D\"}",
      ImportFormat::kJsonLines);
  ASSERT_EQ(r.rows.size(), 5u);
  EXPECT_EQ(r.rows[0].problem, "");
  EXPECT_EQ(r.rows[0].cells[kColDebit], "12.5");
  EXPECT_EQ(r.rows[0].cells[kColCredit], "");
  EXPECT_EQ(r.rows[0].cells[kColDescription], "x");
  EXPECT_EQ(r.rows[1].line, 3);
  EXPECT_EQ(r.rows[1].problem, "column \"debit\" holds neither a text nor a number");
  EXPECT_EQ(r.rows[2].problem.rfind("unknown column \"debe\"", 0), 0u);
  EXPECT_EQ(r.rows[3].problem, "the line is not a JSON object");
  // The last object is complete JSON, yet without its line end it is refused, as in CSV.
  EXPECT_EQ(r.rows[4].problem, "the last line has no line end (the file may have been cut)");
  EXPECT_EQ(DetectImportFormat("  \n{\"key\":1}"), ImportFormat::kJsonLines);
  EXPECT_EQ(DetectImportFormat("\xEF\xBB\xBFkey,date"), ImportFormat::kCsv);
}

}  // namespace
}  // namespace qv
