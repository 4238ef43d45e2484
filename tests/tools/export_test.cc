// qvole57 export on the demo books: its figures are the members' (the extract is
// LeerExtracto's, the trial balance LeerPlan's), its three forms carry the same rows with
// texts that hold commas, quotes and line ends, it reads while another process holds
// write locks on every file of the company, and bad command lines are refused.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/demo_books_support.h"

namespace qv::testing {
namespace {

// Runs the export command on a fresh demo company and sets its parsed output beside what an Enlace
// in the test's own process returns. Export supplies the command name and the company path, and
// the text comes back as rows through JsonLines or ParseCsv. Iso and Client spell the same day for
// the command and for the members, so one case can drive both sides. Call and the date helpers
// open the company in this process on first use, which matters where a test posts an entry or
// holds file locks.
class ExportTest : public DemoBooksTest {
 protected:
  // DD/MM/YY of the demo's century as YYYY-MM-DD.
  static std::string IsoOfClient(const std::string& client) {
    // A date of another length keeps its text behind a question mark, so the comparison fails and
    // shows what was read; an empty date gives "?".
    if (client.size() != 8) return "?" + client;
    // 15/03/26 becomes 2026-03-15. The fixed century matches Year(), which adds 2000 to the
    // company's two digits.
    return "20" + client.substr(6, 2) + "-" + client.substr(3, 2) + "-" + client.substr(0, 2);
  }

  ToolRun Export(std::vector<std::string> args) {
    // Both words go in front of the caller's: {"journal"} runs as export, company path, journal.
    // The list is a copy, so a test's case table is left as it was.
    args.insert(args.begin(), {"export", header_});
    return RunTool(args);
  }
};

// One CSV text (RFC 4180) read back into rows of fields.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  // Starting with one row of one empty field keeps rows.back().back() valid on every pass; a comma
  // adds a field and a row end adds a row that already has one.
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    std::string& field = rows.back().back();
    if (quoted) {
      // The doubled quote must be tried before the closing one: inside quotes, ""M8"" reads as
      // "M8" with the field still open.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // Only CR LF outside quotes ends a row. A lone LF there falls to the last branch and stays
      // in the field, so rows ended that way would run together and fail the row counts.
      ++i;
      rows.emplace_back(1);
    } else {
      field.push_back(c);
    }
  }
  // The CR LF after the last row has already opened another row with one empty field; it is
  // dropped here, and empty text gives no rows at all.
  if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
  return rows;
}

TEST_F(ExportTest, ExtractAgreesWithLeerExtracto) {
  struct Case {
    const char* account;
    int from_month, to_month;  // 0: no bound
  } cases[] = {
      {"43000001", 0, 0}, {"57200000", 0, 0}, {"57200000", 3, 0},
      {"57200000", 0, 6}, {"43000004", 4, 9}, {"99999999", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.account) + " " + std::to_string(c.from_month) + "-" +
                 std::to_string(c.to_month));
    std::vector<std::string> args = {"extract", c.account, "--format", "jsonl"};
    std::string desde, hasta;
    if (c.from_month) {
      args.insert(args.end(), {"--from", Iso(1, c.from_month)});
      desde = Client(1, c.from_month);
    }
    if (c.to_month) {
      // Every month has a 28th, so no month length is needed. The member gets the same day, so
      // later postings are left out on both sides.
      args.insert(args.end(), {"--to", Iso(28, c.to_month)});
      hasta = Client(28, c.to_month);
    }
    const ToolRun run = Export(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<nlohmann::json> rows = JsonLines(run.out);

    Call("LeerExtracto", {Variant::String(c.account), Variant::String(desde),
                          Variant::String(hasta), Variant::Long(2)});
    const ExtractList& lines = Members().colExtracto;
    // An assertion that stops the test, because the loop indexes both lists by the same position.
    ASSERT_EQ(rows.size(), lines.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::shared_ptr<ExtractoClass> line = lines[i];
      EXPECT_EQ(rows[i]["record"].get<int64_t>(), line->Registro) << i;
      EXPECT_EQ(rows[i]["date"].get<std::string>(), IsoOfClient(line->Fecha)) << i;
      // Half a cent of tolerance: the figures must agree to the cent, whatever the binary rounding
      // of the sums.
      EXPECT_NEAR(rows[i]["debit"].get<double>(), line->Debe, 0.005) << i;
      EXPECT_NEAR(rows[i]["credit"].get<double>(), line->Haber, 0.005) << i;
      EXPECT_NEAR(rows[i]["balance"].get<double>(), line->Saldo, 0.005) << i;
    }
    if (std::string(c.account) == "57200000" && c.from_month == 0 && c.to_month == 0) {
      EXPECT_GT(rows.size(), 30u);  // the bank moves every month: the case is not empty
    }
  }
}

TEST_F(ExportTest, TrialBalanceAgreesWithLeerPlan) {
  struct Case {
    int from_month, to_month;  // 0: no bound (from the opening, to the closing)
  } cases[] = {{0, 0}, {3, 6}, {12, 0}};
  Call("LeerPlan", {Variant::String("*"), Variant::Missing(), Variant::Missing()});
  // A copy of the list, so later calls on the same object, such as those Iso makes for the year,
  // cannot change it during the loop.
  const std::vector<std::shared_ptr<PlanClass>> plan = Members().colPlan;
  ASSERT_GT(plan.size(), 14u);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from_month) + "-" + std::to_string(c.to_month));
    std::vector<std::string> args = {"trial-balance", "--format", "jsonl"};
    if (c.from_month) args.insert(args.end(), {"--from", Iso(1, c.from_month)});
    // Day 30 suits the months used here; a case ending in February would need another day.
    if (c.to_month) args.insert(args.end(), {"--to", Iso(30, c.to_month)});
    const ToolRun run = Export(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<nlohmann::json> rows = JsonLines(run.out);
    ASSERT_EQ(rows.size(), plan.size());
    // Positions in the period arrays: 0 is the opening, 1 to 12 the months, 13 the regularisation
    // and 14 the closing. Case {3, 6} adds March to June; {12, 0} adds 12 to 14, so December and
    // both year-end periods.
    const int first = c.from_month, last = c.to_month ? c.to_month : 14;
    double all_debits = 0, all_credits = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const PlanClass& p = *plan[i];
      std::string code = Cp1252ToUtf8(p.Cuenta);
      while (!code.empty() && code.back() == ' ') code.pop_back();
      EXPECT_EQ(rows[i]["account"].get<std::string>(), code) << i;
      double d = 0, h = 0;
      for (int k = first; k <= last; ++k) {
        d += p.*kPlanDebe[k];
        h += p.*kPlanHaber[k];
      }
      EXPECT_NEAR(rows[i]["debit"].get<double>(), d, 0.005) << code;
      // The chart holds credits as negative amounts and the export prints them positive. With
      // debits of 100 and a Haber of -30, the credit is 30 and the balance 100 + (-30) = 70.
      EXPECT_NEAR(rows[i]["credit"].get<double>(), -h, 0.005) << code;
      EXPECT_NEAR(rows[i]["balance"].get<double>(), d + h, 0.005) << code;
      if (rows[i]["level"].get<std::string>() == "0") {
        all_debits += rows[i]["debit"].get<double>();
        all_credits += rows[i]["credit"].get<double>();
      }
    }
    EXPECT_NEAR(all_debits, all_credits, 0.005);  // the books balance over any range
    // Without this, a table of zeros would pass the balance check above.
    EXPECT_GT(all_debits, 0);
  }
}

TEST_F(ExportTest, FormatsCarryTheSameRowsAndTextsSurvive) {
  // A comma, quotes and a line end in one text: each would break a CSV row if the field were not
  // quoted and its quotes doubled.
  const std::string tricky = "Tornillos, \"M8\"\ny tuercas";
  Call("Fecha", {Variant::String(Client(2, 2))}, InvokeKind::kLet);
  Call("Número", {Variant::String("")}, InvokeKind::kLet);
  // One line of 12.50 on each side, so the entry balances.
  for (int side : {1, 2}) {
    Call("AñadirApunte", {Variant::String(side == 1 ? "60000000" : "57200000"),
                          Variant::String(*Utf8ToCp1252(tricky)), Variant::Byte(side),
                          Variant::Double(12.5), Variant::String("1"), Variant::Integer(0),
                          Variant::String("000"), Variant::String("R,1")});
  }
  Call("GrabarAsiento", {});
  // The exports run with the company closed in this process; the Iso call further down opens it
  // again.
  Close();

  const ToolRun csv = Export({"journal"});
  const ToolRun json = Export({"journal", "--format", "json"});
  // The equals sign is deliberate: it covers the option's other spelling.
  const ToolRun jsonl = Export({"journal", "--format=jsonl"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  ASSERT_EQ(json.status, 0) << json.err;
  ASSERT_EQ(jsonl.status, 0) << jsonl.err;
  const std::vector<std::vector<std::string>> table = ParseCsv(csv.out);
  const std::vector<nlohmann::json> lines = JsonLines(jsonl.out);
  const nlohmann::json array = nlohmann::json::parse(json.out);
  ASSERT_EQ(table.size(), lines.size() + 1);
  ASSERT_EQ(array.size(), lines.size());
  ASSERT_EQ(table[0].size(), 9u);
  int tricky_rows = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(array[i], lines[i]) << i;
    ASSERT_EQ(table[i + 1].size(), table[0].size()) << i;
    for (size_t col = 0; col < table[0].size(); ++col) {
      // The CSV header supplies the JSON key, so both forms must use the same column names; the
      // const lookup needs the key to be present.
      const nlohmann::json& v = lines[i][table[0][col]];
      if (v.is_string()) {
        EXPECT_EQ(table[i + 1][col], v.get<std::string>()) << i << " " << table[0][col];
      } else {
        // Compares values only, since parsing hides the number of decimals; the text searches
        // after the loop check those.
        EXPECT_DOUBLE_EQ(std::stod(table[i + 1][col]), v.get<double>()) << i;
      }
    }
    if (lines[i]["description"] == tricky) {
      ++tricky_rows;
      EXPECT_EQ(lines[i]["reference"], "R,1");
      EXPECT_EQ(lines[i]["date"], Iso(2, 2));
    }
  }
  EXPECT_EQ(tricky_rows, 2);
  // Amounts keep the currency's two places in every form.
  EXPECT_NE(jsonl.out.find("\"debit\":12.50,"), std::string::npos);
  EXPECT_NE(csv.out.find(",12.50,"), std::string::npos);
  // Journal order: by date, so the new entry of 2 February comes before the later ones.
  for (size_t i = 1; i < lines.size(); ++i) {
    // ISO dates sort as text in calendar order; entries of the same day may follow one another.
    EXPECT_LE(lines[i - 1]["date"].get<std::string>(), lines[i]["date"].get<std::string>());
  }
}

TEST_F(ExportTest, ReadsWhileAnotherProcessHoldsEveryWriteLock) {
  // A writer's byte locks over every file of the company: an export that locked anything
  // (or opened a file to write) would fail or wait here.
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator(env_.root() + "/inst/datos")) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << entry.path();
    // Zeroed, so start and length are 0: the lock runs from the first byte to the end of the file,
    // however far it grows.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0) << entry.path();
    // The descriptors stay open until the exports are done. POSIX drops a process's locks on a
    // file when it closes any descriptor of that file, so nothing in this process may open and
    // close the company files meanwhile.
    fds.push_back(fd);
  }
  for (std::vector<std::string> what : std::vector<std::vector<std::string>>{
           {"journal"}, {"extract", "43000001"}, {"trial-balance"}, {"vat"}, {"portfolio"}}) {
    const ToolRun run = Export(what);
    EXPECT_EQ(run.status, 0) << what[0] << ": " << run.err;
    EXPECT_GT(Lines(run.out).size(), 2u) << what[0];
  }
  for (int fd : fds) ::close(fd);
}

TEST_F(ExportTest, VatAndPortfolioListTheDemoInvoices) {
  const ToolRun vat = Export({"vat", "--format", "jsonl"});
  ASSERT_EQ(vat.status, 0) << vat.err;
  const std::vector<nlohmann::json> register_rows = JsonLines(vat.out);
  ASSERT_EQ(register_rows.size(), 24u);  // a sales and a purchase invoice a month
  const double base = 1200.0 + 85.5;     // January's sales invoice
  EXPECT_EQ(register_rows[0]["invoice"], "F-01");
  EXPECT_NEAR(register_rows[0]["base"].get<double>(), base, 0.005);
  // The total adds 21% and rounds to cents: 1285.50 * 121 = 155545.5, rounded to 155546, gives
  // 1555.46.
  EXPECT_NEAR(register_rows[0]["total"].get<double>(), std::round(base * 121) / 100, 0.005);
  const ToolRun due = Export({"portfolio", "--from", Iso(1, 12), "--to", Iso(31, 12)});
  ASSERT_EQ(due.status, 0) << due.err;
  EXPECT_EQ(Lines(due.out).size(), 3u) << due.out;  // header, December's two items
}

// Status 2 means the command line itself is refused; status 1 is a well-formed line whose output
// file cannot be created.
TEST_F(ExportTest, BadCommandLinesAreRefused) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"ledger"}, 2, "unknown part of the books"},
      {{"extract"}, 2, "extract takes one ACCOUNT"},
      // Cut to the field's 12 characters it would be 43000001's.
      {{"extract", "43000001    9"}, 2, "is longer than the journal's 12-character account"},
      {{"journal", "--from", "2026-02-30"}, 2, "not a date"},
      {{"journal", "--from", "31/12/2026", "--to", "2026-01-01"}, 2, "--from is after --to"},
      {{"journal", "--format", "xml"}, 2, "unknown format"},
      {{"trial-balance", "--from", "2026-12-01", "--to", "2027-01-31"}, 2,
       "a trial balance covers months of one financial year (it opens in month 1)"},
      {{"journal", "--output", "/nonexistent-dir/x.csv"}, 1, "No such file"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Export(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0];
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // Nothing may reach standard output on failure, or a caller redirecting it could take a
    // fragment for an export.
    EXPECT_EQ(run.out, "");
  }
  // Calls RunTool directly because Export would put the demo company's path in.
  const ToolRun missing = RunTool({"export", env_.root() + "/NOPE", "journal"});
  EXPECT_EQ(missing.status, 2) << missing.err;
}

}  // namespace
}  // namespace qv::testing
