// qvole57 web on the demo books, over HTTP: every page's figures are the members' (the
// trial balance and the monthly totals LeerPlan's, the extract LeerExtracto's) or the
// export's (entry, VAT register), texts from the books are escaped, pages are served while
// another process holds write locks on every file, the token guards the view, and bad
// requests get a clear status while the server goes on.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_status.h"
#include "tools/demo_books_support.h"

// The tests start the real binary as a child process, fetch its pages over HTTP and compare what
// the HTML says with figures from the class members or from the export command. WebProcess owns
// the child and learns its port from the first line it prints; WebTest::Get starts one on the
// first request and keeps it for the rest of the test. TableRows turns a table into rows keyed by
// column name with plain string searches, and Num and Text read single cells from them. A test
// that changes the books does so before its first Get.
extern char** environ;

namespace qv::testing {
namespace {

// A `qvole57 web` process on a free loopback port, stopped with SIGTERM when destroyed.
class WebProcess {
 public:
  // A start that fails does not throw: port() stays 0, so later requests get no answer and the
  // test fails there.
  explicit WebProcess(std::vector<std::string> args) {
    std::vector<std::string> owned = {QVOLE57_BINARY, "web", "--listen", "127.0.0.1:0"};
    owned.insert(owned.end(), args.begin(), args.end());
    // The argv pointers refer to the characters inside `owned`, so that vector must be complete
    // before this loop and must live until the spawn call returns.
    std::vector<char*> argv;
    for (std::string& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe. The parent closes its own
    // copy of that end after the spawn; otherwise the read loop below would wait forever on a
    // child that died without printing a line.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int spawned = ::posix_spawn(&pid_, QVOLE57_BINARY, &actions, nullptr, argv.data(),
                                      environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // The first line tells the port: "listening on http://127.0.0.1:PORT/".
    std::string line;
    // Reading one byte at a time stops exactly at the newline. If the child exits early, read
    // returns 0, the loop ends and the prefix test below leaves the port at 0.
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const size_t colon = line.rfind(':');
    if (line.rfind("listening on http://", 0) == 0 && colon != std::string::npos) {
      port_ = std::atoi(line.c_str() + colon + 1);
    }
  }
  ~WebProcess() { Stop(); }

  // Stops the server; its exit status (0 after a clean stop).
  int Stop() {
    // This guard makes a second call harmless: it returns the saved status, or -1 if nothing was
    // ever started. It also keeps kill from being called with -1, which would signal every process
    // the user may signal.
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int wait_status = 0;
    ::waitpid(pid_, &wait_status, 0);
    // Once waited for, the process id may be reused by the system, so it is forgotten here; the
    // destructor then does nothing after an explicit Stop.
    pid_ = -1;
    CheckChildEnd(wait_status, "qvole57 web");
    status_ = ExitStatusOf(wait_status);
    return status_;
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = -1;
};

struct Cell {
  std::string text;  // unescaped, tags removed
  std::string href;  // the cell's link, when it holds one
};
using Row = std::map<std::string, Cell>;

// Undoes exactly one level of escaping. "&amp;" comes last in the table, so "&amp;lt;" becomes
// "&lt;" and not "<"; searching on from at + 1 likewise turns "&amp;amp;" into "&amp;" and no
// further. Text that was escaped twice therefore still shows its entities and fails a comparison.
std::string Unescape(std::string s) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, text] : kEntities) {
    for (size_t at = s.find(entity); at != std::string::npos; at = s.find(entity, at + 1)) {
      s.replace(at, std::strlen(entity), text);
    }
  }
  return s;
}

// The text between `open` and the next `close` from *at on, moving *at past it; nullopt
// when there is none.
std::optional<std::string> Between(const std::string& s, size_t* at, const std::string& open,
                                   const std::string& close) {
  // *at moves only when both marks are found, so a failed search leaves the caller's position as
  // it was. The result may be an empty string, which differs from nullopt.
  const size_t start = s.find(open, *at);
  if (start == std::string::npos) return std::nullopt;
  const size_t end = s.find(close, start + open.size());
  if (end == std::string::npos) return std::nullopt;
  *at = end + close.size();
  return s.substr(start + open.size(), end - start - open.size());
}

// Drops everything from each '<' to the next '>'. It needs text that is still escaped, since a
// literal '<' in a description would otherwise swallow what follows it.
std::string WithoutTags(const std::string& html) {
  std::string out;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) out += c;
  }
  return out;
}

// The rows (class "row", or "total") of the table with this id, cells by data-col.
std::vector<Row> TableRows(const std::string& page, const std::string& id,
                           const char* kind = "row") {
  std::vector<Row> rows;
  size_t at = 0;
  // Cutting the table out first keeps rows of other tables on the same page from being counted. A
  // missing table gives the same empty list as a table without rows, so callers check the size.
  const std::optional<std::string> table =
      Between(page, &at, "<table id=\"" + id + "\">", "</table>");
  if (!table) return rows;
  // From here on the position counts within the table's text, no longer within the page.
  at = 0;
  while (std::optional<std::string> body =
             Between(*table, &at, std::string("<tr class=\"") + kind + "\">", "</tr>")) {
    Row row;
    size_t in = 0;
    while (std::optional<std::string> cell = Between(*body, &in, "<td data-col=\"", "</td>")) {
      // The cell text begins just after the opening quote of data-col. For `debit">12.50` the
      // quote is at 5 and '>' at 6, so the column name is "debit" and the inner text "12.50".
      const size_t quote = cell->find('"'), close = cell->find('>');
      if (quote == std::string::npos || close == std::string::npos) break;
      const std::string inner = cell->substr(close + 1);
      Cell c;
      size_t link = 0;
      // Takes the first link in the cell; without one href stays empty.
      if (std::optional<std::string> href = Between(inner, &link, "<a href=\"", "\"")) {
        c.href = Unescape(*href);
      }
      // Tags go before entities are decoded: in the other order, an escaped "&lt;b&gt;" from the
      // books would turn into a tag and vanish.
      c.text = Unescape(WithoutTags(inner));
      row[cell->substr(0, quote)] = c;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A missing column gives NAN, and since comparisons with NAN are false, an EXPECT_NEAR on it
// fails. Text that does not start with a number makes stod throw, which also fails the test.
double Num(const Row& row, const std::string& col) {
  auto it = row.find(col);
  return it == row.end() ? NAN : std::stod(it->second.text);
}

std::string Text(const Row& row, const std::string& col) {
  auto it = row.find(col);
  return it == row.end() ? "<missing " + col + ">" : it->second.text;
}

class WebTest : public DemoBooksTest {
 protected:
  // The page at path of a server started on first use; fails the test unless 200.
  std::string Get(const std::string& path, int want = 200) {
    // The server starts without extra arguments, so without a token. Starting it this late lets a
    // test write to the books or lock files first.
    if (!web_) web_ = std::make_unique<WebProcess>(std::vector<std::string>{});
    httplib::Client client("127.0.0.1", web_->port());
    httplib::Result res = client.Get(path);
    // A false result means that no HTTP response came at all, for example because the connection
    // was refused; an error status is still a response and is checked below.
    if (!res) {
      ADD_FAILURE() << path << ": no answer";
      return {};
    }
    EXPECT_EQ(res->status, want) << path << "\n" << res->body.substr(0, 2000);
    return res->body;
  }
  // The caller passes just the kind of export and its filters: {"vat"} runs as export, the header
  // path, vat, --format jsonl. Each output line comes back as one JSON object.
  std::vector<nlohmann::json> Export(std::vector<std::string> args) {
    args.insert(args.begin(), {"export", header_});
    args.insert(args.end(), {"--format", "jsonl"});
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return JsonLines(run.out);
  }

  // Null until the first Get; destroying it with the fixture stops the server.
  std::unique_ptr<WebProcess> web_;
};

// Converts to UTF-8 and drops trailing spaces, so that padded fields from the books compare equal
// to the page's text; leading spaces stay.
std::string Trimmed(const std::string& cp1252) {
  std::string s = Cp1252ToUtf8(cp1252);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST_F(WebTest, CompaniesPageLinksTheDemoCompany) {
  const std::vector<Row> rows = TableRows(Get("/"), "companies");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Text(rows[0], "company"), "DEMO");
  EXPECT_EQ(rows[0].at("company").href, "/c/DEMO/trial-balance");
  EXPECT_EQ(Text(rows[0], "year"), std::to_string(Year()));
}

TEST_F(WebTest, TrialBalanceAgreesWithLeerPlanByPeriodAndLevel) {
  // Fills colPlan with the accounts that every case below is measured against, so it is called
  // once, before the loop.
  Call("LeerPlan", {Variant::String("*"), Variant::Missing(), Variant::Missing()});
  const std::vector<std::shared_ptr<PlanClass>> plan = Members().colPlan;
  ASSERT_GT(plan.size(), 14u);
  struct Case {
    int from_month, to_month;  // 0: no bound
    const char* level;         // "": every level
  } cases[] = {{0, 0, ""}, {3, 6, ""}, {12, 0, "0"}, {0, 0, "3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from_month) + "-" + std::to_string(c.to_month) + " level " +
                 c.level);
    // The range the extract links carry on.
    std::string range;
    if (c.from_month) range += "from=" + Iso(1, c.from_month);
    if (c.to_month) range += std::string(range.empty() ? "" : "&") + "to=" + Iso(30, c.to_month);
    // With no range the query ends in a bare "&", and with no level it holds "level=" with an
    // empty value; the page has to take both as no filter.
    const std::string query = std::string("?level=") + c.level + "&" + range;
    const std::string page = Get("/c/DEMO/trial-balance" + query);
    const std::vector<Row> rows = TableRows(page, "trial-balance");
    // The map holds plain pointers into the objects that `plan` keeps alive.
    std::map<std::string, const PlanClass*> by_code;
    for (const auto& p : plan) {
      by_code[Trimmed(p->Cuenta)] = p.get();
    }
    // The sums run over the indexes 0 to 14, of which 1 to 12 are the months. The case {3, 6} adds
    // 3, 4, 5 and 6; {12, 0} has no upper bound and adds 12, 13 and 14; {0, 0} adds all fifteen.
    const int first = c.from_month, last = c.to_month ? c.to_month : 14;
    for (const Row& row : rows) {
      const std::string code = Text(row, "account");
      // This must stop the test, because operator[] below would insert a null pointer for an
      // unknown code.
      ASSERT_TRUE(by_code.count(code)) << code;
      const PlanClass& p = *by_code[code];
      double d = 0, h = 0;
      for (int k = first; k <= last; ++k) {
        d += p.*kPlanDebe[k];
        h += p.*kPlanHaber[k];
      }
      EXPECT_NEAR(Num(row, "debit"), d, 0.005) << code;
      // The members hold credits as negative amounts while the page shows them positive, hence -h
      // here and d + h for the balance. Debits of 100 and credits of -30 show as 100, 30 and 70.
      EXPECT_NEAR(Num(row, "credit"), -h, 0.005) << code;
      EXPECT_NEAR(Num(row, "balance"), d + h, 0.005) << code;
      if (*c.level) {
        EXPECT_EQ(Text(row, "level"), c.level) << code;
      }
      // The link carries the date range on but not the level.
      EXPECT_EQ(row.at("account").href,
                "/c/DEMO/account/" + code + (range.empty() ? "" : "?" + range));
    }
    // Without a level filter each account of the plan must have its row; the loop above only shows
    // that the rows present are right.
    if (!*c.level) {
      EXPECT_EQ(rows.size(), plan.size());
    }
    // With no rows the loop would have checked nothing and passed.
    EXPECT_FALSE(rows.empty());
    if (std::string(c.level) == "0") {
      // The detail accounts balance over any range.
      const std::vector<Row> total = TableRows(page, "trial-balance", "total");
      ASSERT_EQ(total.size(), 1u);
      EXPECT_NEAR(Num(total[0], "debit"), Num(total[0], "credit"), 0.005);
      // Rules out an empty total, where 0 would agree with 0.
      EXPECT_GT(Num(total[0], "debit"), 0);
    }
  }
}

TEST_F(WebTest, ExtractAgreesWithLeerExtractoAndLinksEachEntry) {
  struct Case {
    const char* account;
    int from_month, to_month;
  } cases[] = {{"57200000", 0, 0}, {"57200000", 3, 6}, {"43000001", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    // The same bounds are kept in two forms, the ISO date for the page's query and the form the
    // member takes; a bound left empty means none.
    std::string query, desde, hasta;
    if (c.from_month) {
      query = "?from=" + Iso(1, c.from_month);
      desde = Client(1, c.from_month);
    }
    if (c.to_month) {
      // Day 28 exists in every month. The separator is '?' if no lower bound has opened the query
      // yet.
      query += std::string(query.empty() ? "?" : "&") + "to=" + Iso(28, c.to_month);
      hasta = Client(28, c.to_month);
    }
    const std::vector<Row> rows =
        TableRows(Get(std::string("/c/DEMO/account/") + c.account + query), "extract");
    Call("LeerExtracto", {Variant::String(c.account), Variant::String(desde),
                          Variant::String(hasta), Variant::Long(2)});
    // A reference to the member's own list, which the call just above has filled for this account
    // and range.
    const ExtractList& lines = Members().colExtracto;
    ASSERT_EQ(rows.size(), lines.size());
    ASSERT_FALSE(rows.empty());
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::shared_ptr<ExtractoClass> held = lines[i];  // the list hands out copies
      const ExtractoClass& line = *held;
      EXPECT_EQ(std::stoll(Text(rows[i], "record")), line.Registro) << i;
      EXPECT_NEAR(Num(rows[i], "debit"), line.Debe, 0.005) << i;
      // Unlike the plan's totals, an extract line holds its credit as a positive amount, so no
      // sign is turned here.
      EXPECT_NEAR(Num(rows[i], "credit"), line.Haber, 0.005) << i;
      EXPECT_NEAR(Num(rows[i], "balance"), line.Saldo, 0.005) << i;
      EXPECT_EQ(rows[i].at("entry").href,
                "/c/DEMO/entry/" + Text(rows[i], "date") + "/" + Text(rows[i], "entry"));
    }
  }
}

TEST_F(WebTest, EntryShowsItsLinesVatAndPortfolioAsExportDoes) {
  // A sales invoice: journal lines, one VAT line and a portfolio item.
  const std::vector<nlohmann::json> vat = Export({"vat"});
  ASSERT_FALSE(vat.empty());
  // The date and number of the first VAT line together pick the entry to show; the checks below
  // use both.
  const std::string date = vat[0]["entry_date"], number = vat[0]["entry"];
  const std::string page = Get("/c/DEMO/entry/" + date + "/" + number);

  std::vector<nlohmann::json> lines;
  // The export can filter by date but several entries may share a day, so the number is compared
  // here. Lines keep the export's order, and the page must show them in that same order.
  for (const nlohmann::json& j : Export({"journal", "--from", date, "--to", date})) {
    if (j["entry"] == number) lines.push_back(j);
  }
  const std::vector<Row> shown = TableRows(page, "journal");
  ASSERT_EQ(shown.size(), lines.size());
  ASSERT_GE(shown.size(), 2u);
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(Text(shown[i], "account"), lines[i]["account"]) << i;
    EXPECT_EQ(Text(shown[i], "description"), lines[i]["description"]) << i;
    EXPECT_NEAR(Num(shown[i], "debit"), lines[i]["debit"].get<double>(), 0.005) << i;
    EXPECT_NEAR(Num(shown[i], "credit"), lines[i]["credit"].get<double>(), 0.005) << i;
    EXPECT_EQ(shown[i].at("account").href, "/c/DEMO/account/" + Text(shown[i], "account"));
  }
  const std::vector<Row> total = TableRows(page, "journal", "total");
  ASSERT_EQ(total.size(), 1u);
  EXPECT_NEAR(Num(total[0], "debit"), Num(total[0], "credit"), 0.005);

  const std::vector<Row> vat_rows = TableRows(page, "vat");
  ASSERT_EQ(vat_rows.size(), 1u);
  EXPECT_EQ(Text(vat_rows[0], "invoice"), vat[0]["invoice"]);
  EXPECT_NEAR(Num(vat_rows[0], "base"), vat[0]["base"].get<double>(), 0.005);
  EXPECT_NEAR(Num(vat_rows[0], "vat"), vat[0]["vat"].get<double>(), 0.005);
  EXPECT_NEAR(Num(vat_rows[0], "total"), vat[0]["total"].get<double>(), 0.005);

  std::vector<nlohmann::json> items;
  // This export is taken whole, so both the number and the date are needed to pick out the entry's
  // items.
  for (const nlohmann::json& j : Export({"portfolio"})) {
    if (j["entry"] == number && j["entry_date"] == date) items.push_back(j);
  }
  const std::vector<Row> item_rows = TableRows(page, "portfolio");
  ASSERT_EQ(item_rows.size(), items.size());
  // Matching sizes alone would also pass with no item on either side, and the lines below read
  // element 0 of both.
  ASSERT_EQ(item_rows.size(), 1u);
  EXPECT_NEAR(Num(item_rows[0], "amount"), items[0]["amount"].get<double>(), 0.005);
  EXPECT_EQ(Text(item_rows[0], "due_date"), items[0]["due_date"]);
}

TEST_F(WebTest, TextsFromTheBooksAreEscaped) {
  // Holds all five characters that Unescape knows: <, >, double quote, & and single quote.
  const std::string tricky = "<script>alert(\"x\")</script> & 'y'";
  Call("Fecha", {Variant::String(Client(2, 2))}, InvokeKind::kLet);
  // Number is set to empty and then read back, so the page is asked for the number the members
  // report and not for one fixed here.
  Call("Número", {Variant::String("")}, InvokeKind::kLet);
  const std::string number = Trimmed(Call("Número", {}).ToString());
  // Two lines of 12.5 on opposite sides, so the entry balances.
  for (int side : {1, 2}) {
    Call("AñadirApunte", {Variant::String(side == 1 ? "60000000" : "57200000"),
                          Variant::String(*Utf8ToCp1252(tricky)), Variant::Byte(side),
                          Variant::Double(12.5), Variant::String("1"), Variant::Integer(0),
                          Variant::String("000"), Variant::String("R<1>")});
  }
  Call("GrabarAsiento", {});
  // The entry is saved and the books closed before the server, a separate process, is started by
  // Get.
  Close();
  const std::string page = Get("/c/DEMO/entry/" + Iso(2, 2) + "/" + number);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;y&#39;"),
            std::string::npos);
  const std::vector<Row> rows = TableRows(page, "journal");
  ASSERT_EQ(rows.size(), 2u);
  // Decoding one level must give back the original text, so text escaped twice would fail here
  // even though it holds no raw tag.
  EXPECT_EQ(Text(rows[0], "description"), tricky);
  EXPECT_EQ(Text(rows[0], "reference"), "R<1>");
}

TEST_F(WebTest, MonthlyTotalsAgreeWithLeerPlanAndArePlotted) {
  Call("LeerPlan", {Variant::String("57200000"), Variant::Missing(), Variant::Missing()});
  ASSERT_FALSE(Members().colPlan.empty());
  const std::shared_ptr<PlanClass> held = Members().colPlan[0];
  const PlanClass& p = *held;
  const std::string page = Get("/c/DEMO/account/57200000/monthly");
  const std::vector<Row> months = TableRows(page, "monthly");
  ASSERT_EQ(months.size(), 12u);
  // The running balance starts from the opening amounts. Credits are negative, so both are added:
  // an opening of 100, a debit of 50 and a credit of -20 give 130.
  double balance = p.DebeApertura + p.HaberApertura;
  for (int m = 1; m <= 12; ++m) {
    const Row& row = months[m - 1];  // the demo's year opens in January
    EXPECT_EQ(Text(row, "month"), std::to_string(m));
    EXPECT_NEAR(Num(row, "debit"), p.*kPlanDebe[m], 0.005) << m;
    EXPECT_NEAR(Num(row, "credit"), -(p.*kPlanHaber[m]), 0.005) << m;
    balance += p.*kPlanDebe[m] + p.*kPlanHaber[m];
    EXPECT_NEAR(Num(row, "balance"), balance, 0.005) << m;
  }
  // One SVG chart, inline, with a debit and a credit bar a month and the balance line.
  const size_t svg = page.find("<svg id=\"monthly-chart\"");
  ASSERT_NE(svg, std::string::npos);
  // Only the chart's own markup is kept, so that matching text elsewhere on the page is not
  // counted.
  const std::string chart = page.substr(svg, page.find("</svg>", svg) - svg);
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = chart.find(what); at != std::string::npos; at = chart.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  // Twelve bars of each kind, so a month without movements needs its bars too.
  EXPECT_EQ(count("<rect class=\"debit\""), 12u);
  EXPECT_EQ(count("<rect class=\"credit\""), 12u);
  EXPECT_EQ(count("<polyline class=\"balance\""), 1u);
}

TEST_F(WebTest, VatRegisterAgreesWithExportAndTotalsItsColumns) {
  // April to September is six months; with two invoices in each, that makes the twelve rows
  // expected below.
  const int from = 4, to = 9;
  const std::vector<nlohmann::json> vat = Export({"vat", "--from", Iso(1, from), "--to",
                                                  Iso(30, to)});
  const std::string page = Get("/c/DEMO/vat?from=" + Iso(1, from) + "&to=" + Iso(30, to));
  const std::vector<Row> rows = TableRows(page, "vat");
  ASSERT_EQ(rows.size(), vat.size());
  ASSERT_EQ(rows.size(), 12u);  // a sales and a purchase invoice a month
  // The sums are taken from the export and not from the page's rows, so the page's total row is
  // checked against an independent figure.
  double base = 0, quota = 0, total = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(Text(rows[i], "invoice"), vat[i]["invoice"]) << i;
    EXPECT_NEAR(Num(rows[i], "base"), vat[i]["base"].get<double>(), 0.005) << i;
    EXPECT_NEAR(Num(rows[i], "vat"), vat[i]["vat"].get<double>(), 0.005) << i;
    EXPECT_NEAR(Num(rows[i], "total"), vat[i]["total"].get<double>(), 0.005) << i;
    base += vat[i]["base"].get<double>();
    quota += vat[i]["vat"].get<double>();
    total += vat[i]["total"].get<double>();
  }
  const std::vector<Row> sums = TableRows(page, "vat", "total");
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_NEAR(Num(sums[0], "base"), base, 0.005);
  EXPECT_NEAR(Num(sums[0], "vat"), quota, 0.005);
  EXPECT_NEAR(Num(sums[0], "total"), total, 0.005);
}

TEST_F(WebTest, PagesAreServedWhileAnotherProcessHoldsEveryWriteLock) {
  // These locks belong to the process, and closing any descriptor of a file drops the process's
  // locks on it. The descriptors are therefore kept open until the last page is read. The server
  // is a different process, so the locks count against it, and it is started while they are held.
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator(env_.root() + "/inst/datos")) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << entry.path();
    // With start and length zero the lock covers the whole file, including anything added at its
    // end.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_SETLK fails at once if the lock cannot be had, where F_SETLKW would wait.
    ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0) << entry.path();
    fds.push_back(fd);
  }
  for (const char* path : {"/", "/c/DEMO/trial-balance", "/c/DEMO/account/43000001",
                           "/c/DEMO/account/43000001/monthly", "/c/DEMO/vat"}) {
    // Status 200 is not enough: a page that could not read its data might still come with an empty
    // table, so a row must be there.
    EXPECT_NE(Get(path).find("<tr class=\"row\">"), std::string::npos) << path;
  }
  for (int fd : fds) ::close(fd);
}

// A raw HTTP exchange on one connection: the status of the answer, 0 when none came.
int RawStatus(int port, const std::string& request) {
  // The request is sent byte for byte as given, so paths with ".." and oversized headers reach the
  // server without a client library changing them.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the test process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before all is sent
    sent += static_cast<size_t>(n);
  }
  // "HTTP/1.1 404" is twelve bytes with the code starting at offset 9; the thirteenth byte stays
  // zero and ends the string for atoi.
  char head[13] = {};
  size_t got = 0;
  // One recv may bring fewer bytes than asked for, so this goes on until twelve are there or the
  // connection ends.
  while (got < 12) {
    const ssize_t n = ::recv(fd, head + got, 12 - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == 12 ? std::atoi(head + 9) : 0;
}

TEST_F(WebTest, BadRequestsGetAClearStatusAndTheServerGoesOn) {
  // Starts the server; all the requests below go to this one process, so an earlier bad request
  // must not have brought it down.
  Get("/");
  const int port = web_->port();
  // A well-formed request for something that does not exist expects 404, and one that is malformed
  // expects 400: a date such as 30 February, a word for a date, a range running into the next
  // year, or ".." in the path, plain or as %2E%2E. A wrong method expects 405 and a target of over
  // 1 MiB expects 414.
  struct Case {
    std::string request_line;
    int status;
  } cases[] = {
      {"GET /c/NOPE/trial-balance", 404},
      {"GET /c/DEMO/account/99999999", 404},
      {"GET /c/DEMO/account/%3Cb%3E", 404},
      {"GET /c/DEMO/entry/" + Iso(1, 1) + "/999999", 404},
      {"GET /c/DEMO/entry/2026-02-30/000001", 400},
      {"GET /c/DEMO/vat?from=tomorrow", 400},
      {"GET /c/DEMO/trial-balance?from=" + Iso(1, 12) + "&to=" + std::to_string(Year() + 1) +
           "-01-31", 400},
      {"GET /c/DEMO/../../etc/passwd", 400},
      {"GET /c/%2E%2E/trial-balance", 400},
      {"GET /nothing/here", 404},
      {"POST /c/DEMO/vat", 405},
      {"GET /?q=" + std::string(1 << 20, 'a'), 414},
  };
  for (const Case& c : cases) {
    // Shortened because one of the request lines is over a megabyte long.
    SCOPED_TRACE(c.request_line.substr(0, 80));
    EXPECT_EQ(RawStatus(port, c.request_line +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
              c.status);
  }
  // Another site's name for this machine (a rebound DNS name) reads nothing.
  EXPECT_EQ(RawStatus(port, "GET / HTTP/1.1\r\nHost: books.example\r\nConnection: close\r\n\r\n"),
            403);
  // A header block past the library's bound.
  EXPECT_EQ(RawStatus(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
                                std::string(64 * 1024, 'b') + "\r\n\r\n"),
            400);

  // 200 connections at once: each is answered, the page or 503, never left hanging.
  std::vector<int> fds;
  const std::string request =
      "GET /c/DEMO/vat HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // All connections are opened and their requests sent before any answer is read, so the server
  // has them waiting together.
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    fds.push_back(fd);
  }
  std::map<int, int> statuses;
  for (int fd : fds) {
    std::string answer;
    char buf[65536];
    // The request asks for the connection to be closed, so reading until recv returns 0 collects
    // the whole answer.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
    ::close(fd);
    // Answers too short to hold a status are counted under 0, which the failure message below
    // reports.
    ++statuses[answer.size() >= 12 ? std::atoi(answer.c_str() + 9) : 0];
  }
  EXPECT_EQ(statuses[200] + statuses[503], 200) << "unanswered: " << statuses[0];
  EXPECT_GT(statuses[200], 0);
  EXPECT_NE(Get("/c/DEMO/vat").find("<tr class=\"row\">"), std::string::npos);
  // Stopped here and not left to the destructor, so that the exit status can be checked after all
  // this load.
  EXPECT_EQ(web_->Stop(), 0);
}

TEST_F(WebTest, TheTokenGuardsTheViewAndAnyOtherAddressNeedsIt) {
  // Listening on all interfaces without a token must be refused at start: the run ends by itself
  // with status 2 and a message naming the option.
  const ToolRun wide = RunTool({"web", "--listen", "0.0.0.0:0"});
  EXPECT_EQ(wide.status, 2);
  EXPECT_NE(wide.err.find("needs --token-file"), std::string::npos) << wide.err;

  const std::string token_file = env_.root() + "/token";
  {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server reads it. The newline is not part of the token, as the request below succeeds without
    // it.
    std::ofstream(token_file) << "s3cret-token\n";
  }
  ::chmod(token_file.c_str(), 0600);
  // A server of its own, because the one behind Get runs without a token.
  WebProcess web({"--token-file", token_file});
  ASSERT_GT(web.port(), 0);
  httplib::Client client("127.0.0.1", web.port());
  httplib::Result bare = client.Get("/c/DEMO/vat");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 401);
  // Same length as the right token and different only in its last letter, so a comparison of a
  // prefix or of the length would not do.
  httplib::Result wrong = client.Get("/c/DEMO/vat?token=s3cret-tokem");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  // The right token is answered with a redirect, which this client does not follow by default, so
  // its headers can be looked at. The Location must keep the other parameter and drop the token,
  // so that it does not stay in the address.
  httplib::Result right = client.Get("/c/DEMO/vat?from=" + Iso(1, 1) + "&token=s3cret-token");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 303);
  const std::string cookie = right->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  // The cookie must not carry the token's own text.
  EXPECT_EQ(cookie.find("s3cret"), std::string::npos) << cookie;
  EXPECT_EQ(right->get_header_value("Location"), "/c/DEMO/vat?from=" + Iso(1, 1));
  // Only the name=value part before the first ';' is sent back; the attributes after it are for
  // the browser.
  const std::string pair = cookie.substr(0, cookie.find(';'));
  httplib::Result in = client.Get("/c/DEMO/vat", {{"Cookie", pair}});
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 200);
  // Without a range the register covers twelve months of two invoices each.
  EXPECT_EQ(TableRows(in->body, "vat").size(), 24u);
  // One extra character at the end of a valid cookie must be enough to have it refused.
  httplib::Result forged = client.Get("/c/DEMO/vat", {{"Cookie", pair + "0"}});
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 401);
  EXPECT_EQ(web.Stop(), 0);
}

}  // namespace
}  // namespace qv::testing
