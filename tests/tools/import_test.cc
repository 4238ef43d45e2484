// qvole57 import on the demo books: entries with VAT lines and portfolio items are
// posted whole and a rerun skips them by their keys; every kind of bad row is reported
// with its line and its entry left out entirely while the good entries around it are
// posted; files that are not UTF-8 or name unknown columns post nothing; each check can
// be switched off; JSON lines import like CSV.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/demo_books_support.h"

namespace qv::testing {
namespace {

constexpr const char* kHeader =
    "type,key,date,account,description,debit,credit,vat_account,invoice,base,total,"
    "due_date,amount\n";

// Each test writes a file into the test's own directory, runs the tool on it and then looks at the
// books through the tool's exports, not through the company's files.
class ImportTest : public DemoBooksTest {
 protected:
  void SetUp() override {
    DemoBooksTest::SetUp();
    // Taken before Close() and kept as text, because the tests build their dates from it: an entry
    // dated outside the books' year is refused.
    year_ = std::to_string(Year());
    Close();
  }

  // Writes text to a file under the environment's root and imports it. Calls with the same name
  // use the same path, so a test that imports twice must not count on the earlier file.
  ToolRun Import(const std::string& text, std::vector<std::string> options = {},
                 const std::string& name = "entries.csv") {
    const std::string path = env_.root() + "/" + name;
    WriteText(path, text);
    std::vector<std::string> args = {"import"};
    // The options go between the command and its two operands, the header and the file.
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {header_, path});
    return RunTool(args);
  }

  // How many journal lines carry each reference.
  std::map<std::string, int> References() {
    // An entry's key is exported as the reference of its journal lines, so the count under a key
    // tells whether the entry was posted whole, in part or not at all.
    const ToolRun run = RunTool({"export", header_, "journal", "--format", "jsonl"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::map<std::string, int> refs;
    for (const nlohmann::json& row : JsonLines(run.out)) ++refs[row["reference"]];
    return refs;
  }

  // A balanced two-line entry: 57200000 debit, 70000000 credit.
  std::string Pair(const std::string& key, const std::string& date, const std::string& amount) {
    // Both rows must come to 13 fields: the debit row has the amount in field 6 and seven commas
    // after it, the credit row has it in field 7 and six. The amount is not quoted, so it must not
    // hold a comma.
    return "line," + key + "," + date + ",57200000,Venta " + key + "," + amount + ",,,,,,,\n" +
           "line," + key + "," + date + ",70000000,Venta " + key + ",," + amount + ",,,,,,\n";
  }

  std::string year_;
};

TEST_F(ImportTest, PostsEntriesWholeAndARerunSkipsThem) {
  const std::string y = year_;
  // IMP-1 gives its date on its first row only; the later rows leave it empty. It balances as
  // 605.00 = 500.00 + 105.00. The three entries use the three date forms: YYYY-MM-DD, DD/MM/YYYY
  // and DD/MM/YY.
  const std::string file = std::string(kHeader) +
      "line,IMP-1," + y + "-02-14,43000002,\"Factura F-101, material\",605.00,,,,,,,\n"
      "line,IMP-1,,70000000,Factura F-101,,500.00,,,,,,\n"
      "line,IMP-1,,47700000,Factura F-101,,105.00,,,,,,\n"
      "vat,IMP-1,,43000002,,,,47700000,F-101,500.00,605.00,,\n"
      "due,IMP-1,,43000002,Vencimiento F-101,,,,,,," + y + "-03-14,605.00\n" +
      Pair("IMP-2", "14/02/" + y, "300.00") + Pair("IMP-3", "20/02/" + y.substr(2), "12.34");
  const ToolRun first = Import(file);
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(Lines(first.out).back(), "posted 3 entries, 0 already posted, 0 rejected") << first.out;
  // Piped: plain progress lines, the last one at the end.
  EXPECT_NE(first.err.find("import: 3/3 entries"), std::string::npos) << first.err;
  std::map<std::string, int> refs = References();
  // Five rows but three journal lines: the vat and due rows go to the VAT book and the portfolio,
  // which are looked at below.
  EXPECT_EQ(refs["IMP-1"], 3);
  EXPECT_EQ(refs["IMP-2"], 2);
  EXPECT_EQ(refs["IMP-3"], 2);

  // IMP-2 has the same date but no vat row, so this day must show one VAT line.
  const ToolRun vat = RunTool({"export", header_, "vat", "--from", y + "-02-14", "--to",
                               y + "-02-14", "--format", "jsonl"});
  const std::vector<nlohmann::json> vat_rows = JsonLines(vat.out);
  ASSERT_EQ(vat_rows.size(), 1u) << vat.out;
  EXPECT_EQ(vat_rows[0]["invoice"], "F-101");
  EXPECT_DOUBLE_EQ(vat_rows[0]["base"].get<double>(), 500.0);
  // The vat row names no tax amount; 105.00 is its total of 605.00 less its base of 500.00.
  EXPECT_DOUBLE_EQ(vat_rows[0]["vat"].get<double>(), 105.0);
  // The portfolio is filtered by the due date, a month after the entry's own date.
  const ToolRun due = RunTool({"export", header_, "portfolio", "--from", y + "-03-14", "--to",
                               y + "-03-14", "--format", "jsonl"});
  const std::vector<nlohmann::json> due_rows = JsonLines(due.out);
  ASSERT_EQ(due_rows.size(), 1u) << due.out;
  EXPECT_DOUBLE_EQ(due_rows[0]["amount"].get<double>(), 605.0);
  EXPECT_EQ(due_rows[0]["notes"], "Vencimiento F-101");

  // The very same file again. Skipped entries are not an error, so the status stays 0.
  const ToolRun again = Import(file);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(Lines(again.out).back(), "posted 0 entries, 3 already posted, 0 rejected");
  // The whole map is compared, so a line added under any other reference would show as well.
  EXPECT_EQ(References(), refs);
  const ToolRun check = RunTool({"check", header_});
  EXPECT_EQ(check.status, 0) << check.out;
}

TEST_F(ImportTest, TheExampleFileImports) {
  const std::string example = ReadText(std::string(QVOLE57_SOURCE_DIR) + "/examples/import.csv");
  // Stops here if nothing was read; otherwise the import would fail over an empty file and hide
  // the cause.
  ASSERT_FALSE(example.empty());
  // Its dates are of one year; the demo's is the current one.
  const ToolRun run = Import(example, {"--no-date-check"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(Lines(run.out).back(), "posted 3 entries, 0 already posted, 0 rejected") << run.out;
}

TEST_F(ImportTest, BadRowsAreReportedAndTheirEntriesLeftOut) {
  const std::string y = year_;
  // 10,485,760 bytes, 160 times the limit of 65,536 for a field.
  const std::string big(10 << 20, 'x');
  struct Case {
    const char* what;
    std::string rows;  // the bad entry, key BAD, on lines 4 and on
    std::string says;  // the report line
  } cases[] = {
      {"unbalanced", "line,BAD," + y + "-03-01,57200000,x,100,,,,,,,\n"
                     "line,BAD,,70000000,x,,90,,,,,,\n",
       "line 4: entry BAD: debits and credits differ by 10.00"},
      {"outside the year", Pair("BAD", std::to_string(std::stoi(y) + 1) + "-06-01", "5"),
       "line 4: date " + std::to_string(std::stoi(y) + 1) + "-06-01 lies outside the financial"},
      {"unknown account", "line,BAD," + y + "-03-01,49999999,x,5,,,,,,,\n"
                          "line,BAD,,70000000,x,,5,,,,,,\n",
       "line 4: account \"49999999\" is not in the chart"},
      {"decimal comma", "line,BAD," + y + "-03-01,57200000,x,\"5,50\",,,,,,,\n"
                        "line,BAD,,70000000,x,,5.50,,,,,,\n",
       "line 4: debit \"5,50\": write the decimals after a point"},
      {"too many decimals", Pair("BAD", y + "-03-01", "5.505"),
       "line 4: debit \"5.505\" has more decimals than the currency's 2"},
      {"no calendar date", Pair("BAD", "31/02/" + y, "5"),
       "line 4: date \"31/02/" + y + "\" is no calendar date"},
      {"unknown date form", Pair("BAD", "03-01-" + y, "5"),
       "line 4: date \"03-01-" + y + "\" is not YYYY-MM-DD, DD/MM/YYYY or DD/MM/YY"},
      {"second row missing columns", "line,BAD," + y + "-03-01,57200000,x,5,,,,,,,\n"
                                     "line,BAD,,70000000,x,,5\n",
       "line 5: 7 fields where the header names 13 columns"},
      {"extra column", Pair("BAD", y + "-03-01", "5") + "line,BAD,,70000000,x,,0,,,,,,,extra\n",
       "line 6: 14 fields where the header names 13 columns"},
      {"10 MB in one field", "line,BAD," + y + "-03-01,57200000," + big + ",5,,,,,,,\n"
                             "line,BAD,,70000000,x,,5,,,,,,\n",
       "line 4: field 5 is longer than 65536 bytes"},
      {"unknown type", Pair("BAD", y + "-03-01", "5") + "memo,BAD,,,,,,,,,,,\n",
       "line 6: type \"memo\" is none of line, vat, due"},
      {"both sides", "line,BAD," + y + "-03-01,57200000,x,5,5,,,,,,\n",
       "line 4: a line has a debit or a credit, one of them"},
      {"a key again later", Pair("OTHER", y + "-03-01", "5") + Pair("GOOD", y + "-03-02", "5"),
       "line 6: key \"GOOD\" is the key of the entry at line 2 too"},
      {"cut in the middle of a line", Pair("BAD", y + "-03-01", "5") +
                                          "line,BAD,,57200000,x,1",
       "line 6: the last row has no line end"},
  };
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Runs from 1, so case k of the checks at the end is cases[k - 1].
    const std::string tag = std::to_string(++n);
    // Keys of their own per case: the journal keeps what each case posted.
    auto keyed = [&](std::string text) {
      // A key shows up in three forms: between commas in the rows, in quotes in a message, and as
      // "entry BAD:" in a message. The same function is used on the file and on the expected
      // report, so the two stay in step. Descriptions such as "Venta BAD" keep the bare key, as a
      // space stands before it.
      for (const char* k : {"BAD", "GOOD", "OTHER"}) {
        const std::string from = std::string(",") + k + ",";
        const std::string to = std::string(",") + k + "-" + tag + ",";
        // The search starts over after each replacement and still ends, because ",BAD-1," no
        // longer contains ",BAD,".
        for (size_t at; (at = text.find(from)) != std::string::npos;) {
          text.replace(at, from.size(), to);
        }
        const std::string quoted = std::string("\"") + k + "\"";
        const std::string quoted_to = std::string("\"") + k + "-" + tag + "\"";
        for (size_t at; (at = text.find(quoted)) != std::string::npos;) {
          text.replace(at, quoted.size(), quoted_to);
        }
        const std::string entry = std::string("entry ") + k + ":";
        // Once is enough: an expected report names its entry in this form one time at most.
        if (size_t at = text.find(entry); at != std::string::npos) {
          text.replace(at, entry.size(), std::string("entry ") + k + "-" + tag + ":");
        }
      }
      return text;
    };
    // The good entry's date in each of the forms taken, in turn.
    const std::string dates[] = {y + "-03-02", "02/03/" + y, "02/03/" + y.substr(2)};
    const std::string file =
        kHeader + keyed(Pair("GOOD", dates[n % 3], "7.25") + c.rows);
    const ToolRun run = Import(file);
    // One rejected entry is enough for status 1, even though the good entry of the file is posted.
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(keyed(c.says)), std::string::npos) << run.out;
  }
  // Every case's good entry is posted whole, and nothing of its bad one.
  const std::map<std::string, int> refs = References();
  for (int k = 1; k <= n; ++k) {
    const std::string tag = std::to_string(k);
    EXPECT_EQ(refs.count("BAD-" + tag), 0u) << cases[k - 1].what;
    EXPECT_EQ(refs.count("GOOD-" + tag) ? refs.at("GOOD-" + tag) : 0, 2) << cases[k - 1].what;
  }
  const ToolRun check = RunTool({"check", header_});
  EXPECT_EQ(check.status, 0) << check.out;
}

TEST_F(ImportTest, FilesRefusedWholePostNothing) {
  const std::string y = year_;
  struct Case {
    const char* what;
    std::string file;
    std::string says;
  } cases[] = {
      {"Windows-1252", kHeader + Pair("W-1", y + "-03-01", "5") +
                           Pair("W-2", y + "-03-01", "5").replace(30, 0, "almac\xE9n "),
       "line 4: column \"description\" is not UTF-8"},
      {"unknown column", "key,date,account,debe\n" + std::string("W-3,") + y + "-03-01,1,5\n",
       "header row: unknown column \"debe\""},
      {"no key column", "date,account,debit\n" + y + "-03-01,57200000,5\n",
       "header row: no column \"key\""},
      {"empty", "", "the file is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun run = Import(c.file);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // A file refused whole is reported on the error output, whereas single bad rows are reported
    // on the standard output.
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  const std::map<std::string, int> refs = References();
  // W-1 is a good entry ahead of the bad byte, and it must be missing too: nothing is posted
  // before the whole file has been found readable. The last two cases have no key to look for.
  for (const char* key : {"W-1", "W-2", "W-3"}) EXPECT_EQ(refs.count(key), 0u) << key;
}

TEST_F(ImportTest, EachCheckCanBeSwitchedOff) {
  const std::string y = year_;
  const std::string next = std::to_string(std::stoi(y) + 1);
  // Rows that break one check each: debits of 100 against credits of 90, a date in the next year,
  // and an account that is not in the chart.
  struct Case {
    const char* option;
    std::string rows;
  } cases[] = {
      {"--no-balance-check", "line,S-1," + y + "-03-01,57200000,x,100,,,,,,,\n"
                             "line,S-1,,70000000,x,,90,,,,,,\n"},
      {"--no-date-check", Pair("S-2", next + "-01-15", "5")},
      {"--create-accounts", "line,S-3," + y + "-03-01,57300000,x,5,,,,,,,\n"
                            "line,S-3,,70000000,x,,5,,,,,,\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // First without the option, which shows that the check is on by default. The refused run must
    // leave no trace of the key, or the second run would count the entry as already posted.
    const ToolRun refused = Import(kHeader + c.rows);
    EXPECT_EQ(refused.status, 1) << refused.out;
    const ToolRun run = Import(kHeader + c.rows, {c.option});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(Lines(run.out).back(), "posted 1 entries, 0 already posted, 0 rejected");
  }
  const std::map<std::string, int> refs = References();
  // S-1 keeps both its lines although they differ by 10.
  for (const char* key : {"S-1", "S-2", "S-3"}) EXPECT_EQ(refs.count(key) ? refs.at(key) : 0, 2);
  const ToolRun chart = RunTool({"export", header_, "trial-balance", "--format", "jsonl"});
  bool created = false;
  for (const nlohmann::json& row : JsonLines(chart.out)) {
    // The new account must exist and also carry the 5.00 posted to it, so the amount is compared
    // along with the number.
    created = created || (row["account"] == "57300000" && row["debit"].get<double>() == 5.0);
  }
  EXPECT_TRUE(created) << chart.out;
}

TEST_F(ImportTest, JsonLinesImportLikeCsv) {
  const std::string y = year_;
  // J-1 gives its debit as the number 250.5 and its credit as the text "250.50", and the two must
  // balance. No object has a type, and J-1's are still taken as journal lines. A null debit counts
  // as an empty field.
  const std::string file =
      "{\"key\":\"J-1\",\"date\":\"" + y + "-04-01\",\"account\":\"57200000\","
      "\"description\":\"Cobro \\\"J\\\"\",\"debit\":250.5}\n"
      "{\"key\":\"J-1\",\"account\":\"70000000\",\"description\":\"Cobro\",\"credit\":\"250.50\","
      "\"debit\":null}\n"
      "[\"J-2\"]\n"
      "{\"key\":\"J-3\",\"date\":\"" + y + "-04-01\",\"account\":\"57200000\",\"debe\":1}\n";
  const ToolRun run = Import(file, {}, "entries.jsonl");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("line 3: the line is not a JSON object"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("line 4: unknown column \"debe\""), std::string::npos) << run.out;
  // In JSON lines each object names its own columns, so an unknown one rejects just that line and
  // J-1 is still posted; in a CSV header it refuses the whole file.
  EXPECT_EQ(Lines(run.out).back(), "posted 1 entries, 0 already posted, 2 rejected");
  const std::map<std::string, int> refs = References();
  EXPECT_EQ(refs.count("J-1") ? refs.at("J-1") : 0, 2);
}

}  // namespace
}  // namespace qv::testing
