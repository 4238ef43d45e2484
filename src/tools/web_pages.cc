/*
 * Builds the web view's pages as complete HTML strings from rows already read; it opens no book
 * and keeps no state between calls. A page function adds up the figures it needs, composes a body
 * from the form and table helpers, and passes it to Document for the frame and navigation. Column
 * indexes such as kTDebit pick cells out of a row and also the matching names from ReportColumns,
 * so rows and report name must belong together. Plain text is escaped where it enters the markup
 * and link parts are encoded when the link is made; helpers that take ready markup insert it
 * unchanged.
 */
#include "tools/web_pages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace qv {

namespace {

// The blank first entry lets a calendar month, 1 to 12, be the index without subtracting one.
constexpr const char* kMonthNames[] = {"", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Document writes this into the page itself, so no separate style sheet is fetched. The class
// names n, total, note and err are also spelled out in the functions below and must change
// together with them.
constexpr const char* kStyle =
    "body{font:14px/1.4 system-ui,sans-serif;margin:0;color:#1d2330;background:#f6f7f9}"
    "header{background:#243b55;color:#fff;padding:10px 24px}"
    "header a{color:#cfe1ff;text-decoration:none;margin-right:16px}"
    "main{padding:16px 24px}h1{font-size:20px;margin:8px 0 12px}"
    "h2{font-size:16px;margin:20px 0 8px}"
    "table{border-collapse:collapse;background:#fff;box-shadow:0 1px 2px #0002}"
    "th,td{padding:4px 10px;border-bottom:1px solid #e3e6eb;text-align:left}"
    "th{background:#eef1f5;font-weight:600}td.n,th.n{text-align:right;"
    "font-variant-numeric:tabular-nums}tr.total td{font-weight:600;border-top:2px solid #243b55}"
    "tr.l0 td{font-weight:600}a{color:#1f5fbf}"
    "form{margin:0 0 12px}form label{margin-right:12px}"
    ".note{color:#5b6472}.err{color:#a11}svg{background:#fff;box-shadow:0 1px 2px #0002}";

// Decides right alignment, for heading and cells alike. Names are compared exactly with the
// report's column names and with the literals given to Cell; one that is not listed is aligned
// left. The set is built once, on the first call.
bool IsAmountColumn(const char* name) {
  static const std::set<std::string> numeric = {
      "debit", "credit", "balance", "base", "vat", "vat_rate", "surcharge",
      "surcharge_rate", "total", "amount", "record"};
  return numeric.count(name) > 0;
}

// HtmlEscape covers both kinds of quote, so its result can stand inside a quoted attribute value.
std::string Attr(std::string_view text) { return HtmlEscape(text); }

// Title and company are plain text and are escaped here, whereas body is inserted as it stands, so
// the caller must have escaped whatever text it holds.
std::string Document(const std::string& title, const std::string& company,
                     const std::string& body) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>";
  out += HtmlEscape(title);
  out += "</title><style>";
  out += kStyle;
  out += "</style></head><body><header><a href=\"/\">Companies</a>";
  // An empty company leaves just the link to the list, as on the companies page and the message
  // page.
  if (!company.empty()) {
    // The same name is needed in two forms: percent-encoded in the path and HTML-escaped where it
    // is shown.
    const std::string c = "/c/" + UrlComponent(company);
    out += "<a href=\"" + c + "/trial-balance\">Trial balance</a>";
    out += "<a href=\"" + c + "/vat\">VAT register</a>";
    out += "<strong>" + HtmlEscape(company) + "</strong>";
  }
  out += "</header><main>";
  out += body;
  out += "</main></body></html>\n";
  return out;
}

// Returns plain text such as "VAT register — ACME 2005", the three bytes being the dash in UTF-8.
// It stays unescaped because the pages escape it for the heading and Document does so for the
// title; escaping here too would show entities to the reader. An unknown year is left out with its
// space.
std::string CompanyTitle(const WebBooksHeading& h, const std::string& what) {
  return what + " \xE2\x80\x94 " + h.company + (h.year.empty() ? "" : " " + h.year);
}

// The range form: from/to dates (and the level select of the trial balance).
std::string RangeForm(const DateRange& range, const std::string& extra) {
  // The form names no action, so the browser sends it back to the page's own path with the new
  // values as the query. An empty date gives an empty field.
  std::string out = "<form method=\"get\"><label>From <input type=\"date\" name=\"from\" value=\"";
  out += Attr(range.from) + "\"></label><label>To <input type=\"date\" name=\"to\" value=\"";
  // `extra` goes in as markup, so its texts must be escaped beforehand; being inside the form, its
  // fields are sent along with the dates.
  out += Attr(range.to) + "\"></label>" + extra + "<button type=\"submit\">Show</button></form>";
  return out;
}

// Builds the query part of a link with its "?", or nothing for an open range. From 2005-01-01
// alone gives "?from=2005-01-01"; with To 2005-03-31 as well, "&to=2005-03-31" follows.
std::string Query(const DateRange& range) {
  std::string q;
  if (!range.from.empty()) q += "from=" + UrlComponent(range.from);
  if (!range.to.empty()) q += (q.empty() ? "" : "&") + std::string("to=") + UrlComponent(range.to);
  return q.empty() ? q : "?" + q;
}

// `shown` holds indexes into the report's columns and sets their order on the page. RowsTable uses
// the same list for its cells, which keeps headings above their figures.
std::string HeadRow(const std::vector<Column>& cols, const std::vector<int>& shown) {
  std::string out = "<thead><tr>";
  for (int i : shown) {
    out += IsAmountColumn(cols[i].name) ? "<th class=\"n\">" : "<th>";
    out += cols[i].name;
    out += "</th>";
  }
  return out + "</tr></thead>";
}

// A cell of a figures row: its text, or its link when `href` is not empty.
std::string Cell(const char* column, const std::string& text, const std::string& href = {}) {
  std::string out = "<td data-col=\"";
  out += column;
  // Either branch begins with the quote that closes data-col, so the attribute ends properly with
  // or without the class.
  out += IsAmountColumn(column) ? "\" class=\"n\">" : "\">";
  // The link is written unchanged, so it must already be encoded; the text is escaped here.
  if (!href.empty()) out += "<a href=\"" + href + "\">";
  out += HtmlEscape(text);
  if (!href.empty()) out += "</a>";
  return out + "</td>";
}

// An empty cell counts as zero in the totals. strtod stops at the first character that cannot
// belong to a number, so a text that starts with none also gives 0.
double Figure(const std::string& text) {
  return text.empty() ? 0 : std::strtod(text.c_str(), nullptr);
}

std::string EntryHref(const std::string& company, const std::string& date,
                      const std::string& number) {
  // Date and number are encoded separately, so a "/" inside one becomes "%2F" and cannot be taken
  // for a separator of the path.
  return "/c/" + UrlComponent(company) + "/entry/" + UrlComponent(date) + "/" +
         UrlComponent(number);
}

std::string AccountHref(const std::string& company, const std::string& code) {
  // Ends without a slash because callers append "/monthly" or a query to it.
  return "/c/" + UrlComponent(company) + "/account/" + UrlComponent(code);
}

// A table of report rows: the columns `shown` of `report`, links made by `link` (column
// index, row) -> href.
template <typename Link>
std::string RowsTable(std::string_view report, const WebRows& rows, const std::vector<int>& shown,
                      Link link, const std::string& totals = {}) {
  // `report` selects the column names and is also the table's id. Every row must be long enough
  // for the indexes in `shown`, as they are used without a range check.
  const std::vector<Column> cols = ReportColumns(report);
  std::string out = "<table id=\"" + std::string(report) + "\">" + HeadRow(cols, shown) + "<tbody>";
  for (const std::vector<std::string>& row : rows) {
    out += "<tr class=\"row\">";
    // `link` is asked about each shown cell and answers with an empty string where there is to be
    // no link.
    for (int i : shown) out += Cell(cols[i].name, row[i], link(i, row));
    out += "</tr>";
  }
  // Ready markup for a closing row, placed in the same table body; its cells and colspans must add
  // up to the number of columns shown.
  out += totals;
  return out + "</tbody></table>";
}

std::string Number(double v, int places) { return DecimalText(v, places); }

}  // namespace

// Makes text fit for element content and for quoted attributes. Each input character is handled
// once, so the ampersands it writes are not escaped again; calling it twice on a text would do so.
// The bytes of multi-byte UTF-8 characters match no case and pass unchanged.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Encodes one path segment or query value, not a whole address, since "/", "?" and "&" are encoded
// too. Letters, digits and the four marks tested below stay as they are.
std::string UrlComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned matters: a byte from 0x80 up could be negative as plain char, and the shift below
  // would then index outside kHex.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low: "é" is the UTF-8 bytes C3 A9 and becomes "%C3%A9", and a space
      // becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string CompaniesPage(const std::vector<WebCompany>& companies) {
  std::string body = "<h1>Companies</h1>";
  if (companies.empty()) {
    body += "<p class=\"note\">The data directory holds no company.</p>";
    return Document("Companies", "", body);
  }
  // The fourth heading is blank because its column holds just the link to the VAT register.
  body += "<table id=\"companies\"><thead><tr><th>company</th><th>number</th><th>year</th>"
          "<th></th></tr></thead><tbody>";
  for (const WebCompany& c : companies) {
    const std::string base = "/c/" + UrlComponent(c.name);
    body += "<tr class=\"row\">";
    // A company that could not be opened gets no links, since its pages would fail in the same
    // way. Its message spans the number, year and link columns.
    if (c.problem.empty()) {
      body += Cell("company", c.name, base + "/trial-balance") + Cell("number", c.number) +
              Cell("year", c.year) + "<td><a href=\"" + base + "/vat\">VAT register</a></td>";
    } else {
      body += Cell("company", c.name) + "<td colspan=\"3\" class=\"err\">" +
              HtmlEscape(c.problem) + "</td>";
    }
    body += "</tr>";
  }
  body += "</tbody></table>";
  return Document("Companies", "", body);
}

std::string TrialBalancePage(const WebBooksHeading& h, const WebRows& rows,
                             const DateRange& range, const std::string& level) {
  // Gathered from all rows before the filter, so the other levels can still be chosen while one is
  // shown. The set removes duplicates and sorts as text, which would put "10" before "2".
  std::set<std::string> levels;
  for (const auto& row : rows) levels.insert(row[kTLevel]);
  std::string select = "<label>Level <select name=\"level\"><option value=\"\">all</option>";
  for (const std::string& l : levels) {
    select += "<option value=\"" + Attr(l) + "\"" + (l == level ? " selected" : "") + ">" +
              HtmlEscape(l) + "</option>";
  }
  select += "</select></label>";
  WebRows shown;
  double debit = 0, credit = 0;
  for (const auto& row : rows) {
    // An empty level keeps every row. The sums below therefore cover just the rows that are shown.
    if (!level.empty() && row[kTLevel] != level) continue;
    shown.push_back(row);
    debit += Figure(row[kTDebit]);
    credit += Figure(row[kTCredit]);
  }
  std::string totals;
  // The total row appears only when one level is chosen; otherwise the sums are left unused. Its
  // label spans account, title and level, and its balance is debit less credit: 120 and 50 give
  // 70.
  if (!level.empty()) {
    totals = "<tr class=\"total\"><td colspan=\"3\">Total of level " + HtmlEscape(level) +
             "</td>" + Cell("debit", Number(debit, h.places)) +
             Cell("credit", Number(credit, h.places)) +
             Cell("balance", Number(debit - credit, h.places)) + "</tr>";
  }
  // Carried on to the account links, so the extract opens with the same dates as this page.
  const std::string q = Query(range);
  std::string body = "<h1>" + HtmlEscape(CompanyTitle(h, "Trial balance")) + "</h1>" +
                     RangeForm(range, select);
  body += "<p class=\"note\">Without From the opening is included; without To the "
          "regularisation and the closing. Each account links to its extract.</p>";
  body += RowsTable("trial-balance", shown, {kTAccount, kTTitle, kTLevel, kTDebit, kTCredit,
                                             kTBalance},
                    [&](int col, const std::vector<std::string>& row) {
                      // The query already has its "?" or is empty, so it can follow the encoded
                      // code directly.
                      return col == kTAccount ? AccountHref(h.company, row[kTAccount]) + q
                                              : std::string();
                    },
                    totals);
  return Document(CompanyTitle(h, "Trial balance"), h.company, body);
}

std::string ExtractPage(const WebBooksHeading& h, const AccountTotals& account,
                        const WebRows& rows, const DateRange& range) {
  const std::string title = CompanyTitle(h, "Extract of " + account.code);
  std::string body = "<h1>" + HtmlEscape(title) + "</h1><p id=\"account-title\">" +
                     HtmlEscape(account.title) + " (level " + HtmlEscape(account.level) +
                     ") \xC2\xB7 <a href=\"" + AccountHref(h.company, account.code) +
                     "/monthly\">monthly chart</a></p>" + RangeForm(range, "");
  double debit = 0, credit = 0;
  for (const auto& row : rows) {
    debit += Figure(row[kXDebit]);
    credit += Figure(row[kXCredit]);
  }
  // The total's balance is the one in the last row, not debit less credit, so it agrees with the
  // line above it whatever balance the rows began from. Without rows it is zero. The label covers
  // the four columns before debit, and the blank cell at the end stands under the reference.
  std::string totals = "<tr class=\"total\"><td colspan=\"4\">Total</td>" +
                       Cell("debit", Number(debit, h.places)) +
                       Cell("credit", Number(credit, h.places)) +
                       Cell("balance", rows.empty() ? Number(0, h.places)
                                                    : rows.back()[kXBalance]) +
                       "<td></td></tr>";
  // The table still follows the note, with its headings and a total of zeros.
  if (rows.empty()) body += "<p class=\"note\">No lines in this range.</p>";
  body += RowsTable("extract", rows, {kXDate, kXEntry, kXDescription, kXRecord, kXDebit,
                                      kXCredit, kXBalance, kXReference},
                    [&](int col, const std::vector<std::string>& row) {
                      // An entry is addressed by date and number together, so both are taken from
                      // the same row.
                      return col == kXEntry ? EntryHref(h.company, row[kXDate], row[kXEntry])
                                            : std::string();
                    },
                    totals);
  return Document(title, h.company, body);
}

// Turns the chart's period totals into twelve months in the order of the financial year, with a
// running balance. Index 0 of the totals is the opening and 1 to 12 are calendar months. Credits
// are stored with a negative sign, which is why they are added here and negated below.
std::vector<MonthFigures> MonthlyFigures(const AccountTotals& a, int opening_month) {
  std::vector<MonthFigures> months;
  // An opening debit of 100 and a stored credit of -30 start the balance at 70.
  double balance = a.debit[0] + a.credit[0];
  for (int k = 0; k < 12; ++k) {
    MonthFigures m;
    // Wraps past December: with opening month 4, k = 0 gives 4, k = 8 gives 12, k = 9 gives 1 and
    // k = 11 gives 3.
    m.month = (opening_month - 1 + k) % 12 + 1;
    m.debit = a.debit[m.month];
    m.credit = -a.credit[m.month];
    // m.credit has been made positive by now, so it is subtracted. From 70, a debit of 50 and a
    // credit of 20 leave 100.
    balance += m.debit - m.credit;
    m.balance = balance;
    months.push_back(m);
  }
  return months;
}

std::string MonthlyPage(const WebBooksHeading& h, const AccountTotals& account) {
  const std::vector<MonthFigures> months = MonthlyFigures(account, h.opening_month);
  // Both limits start at zero, so the zero line lies within the plot even when the balances are
  // all above or all below it.
  double top = 0, bottom = 0;
  for (const MonthFigures& m : months) {
    top = std::max({top, m.debit, m.credit, m.balance});
    bottom = std::min(bottom, m.balance);
  }
  // With no movement and no balance both limits are 0, and y() would divide by zero. Raising the
  // top to 1 leaves a flat chart along the bottom.
  if (top - bottom < 1e-9) top = bottom + 1;
  constexpr double kWidth = 760, kHeight = 320, kLeft = 80, kRight = 20, kTop = 20,
                   kBottom = 40;
  // This leaves a plot of 660 by 260, running from x = 80 to 740 and from y = 20 to 280.
  const double plot_w = kWidth - kLeft - kRight, plot_h = kHeight - kTop - kBottom;
  // SVG counts y downwards, so the largest value goes to the smallest y. With limits 100 and 0,
  // the value 100 is drawn at 20, 50 at 150 and 0 at 280.
  auto y = [&](double v) { return kTop + (top - v) / (top - bottom) * plot_h; };
  char buf[256];
  // The size is written out here as text and must be kept equal to kWidth and kHeight.
  std::string svg = "<svg id=\"monthly-chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"760\""
                    " height=\"320\" viewBox=\"0 0 760 320\" role=\"img\" aria-label=\"";
  svg += Attr("Monthly debit, credit and balance of " + account.code) + "\">";
  // Axis and five grid lines with their values.
  for (int g = 0; g <= 4; ++g) {
    // Quarters of the range, both ends included: limits 0 and 100 give lines at 0, 25, 50, 75 and
    // 100.
    const double v = bottom + (top - bottom) * g / 4;
    std::snprintf(buf, sizeof buf,
                  "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e3e6eb\"/>"
                  "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"end\" "
                  "fill=\"#5b6472\">",
                  kLeft, y(v), kWidth - kRight, y(v), kLeft - 6, y(v) + 4);
    // The value is appended outside buf, so its length does not count against the buffer's 256
    // bytes.
    svg += buf + HtmlEscape(Number(v, h.places)) + "</text>";
  }
  // The zero line, darker and drawn after the grid so that it lies on top. It rises above the
  // lower edge when a balance is negative.
  std::snprintf(buf, sizeof buf,
                "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#5b6472\"/>",
                kLeft, y(0), kWidth - kRight, y(0));
  svg += buf;
  // A month takes 55 units and a bar 17.6. The bars start 15% into the slot and touch each other,
  // so together they end at 79% of it.
  const double slot = plot_w / 12, bar = slot * 0.32;
  std::string points;
  for (size_t i = 0; i < months.size(); ++i) {
    const MonthFigures& m = months[i];
    const double x = kLeft + slot * static_cast<double>(i);
    // A rectangle is placed by its upper edge, so it starts at the figure and reaches down to the
    // zero line. The first month's debit bar starts at 80 + 8.25 = 88.25.
    std::snprintf(buf, sizeof buf,
                  "<rect class=\"debit\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                  "fill=\"#3b7dd8\"><title>debit %s</title></rect>",
                  x + slot * 0.15, y(m.debit), bar, y(0) - y(m.debit),
                  Number(m.debit, h.places).c_str());
    svg += buf;
    // Drawn upwards like the debit because MonthlyFigures has made the credit positive; one bar
    // width further right, at 105.85 for the first month.
    std::snprintf(buf, sizeof buf,
                  "<rect class=\"credit\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                  "fill=\"#e0803a\"><title>credit %s</title></rect>",
                  x + slot * 0.15 + bar, y(m.credit), bar, y(0) - y(m.credit),
                  Number(m.credit, h.places).c_str());
    svg += buf;
    std::snprintf(buf, sizeof buf,
                  "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" text-anchor=\"middle\" "
                  "fill=\"#5b6472\">%s</text>",
                  x + slot / 2, kHeight - kBottom + 16, kMonthNames[m.month]);
    svg += buf;
    // Points are set at the middle of the slot and joined by spaces, with none before the first.
    // The line is written after the loop, so it is drawn over the bars.
    std::snprintf(buf, sizeof buf, "%s%.1f,%.1f", points.empty() ? "" : " ", x + slot / 2,
                  y(m.balance));
    points += buf;
  }
  svg += "<polyline class=\"balance\" fill=\"none\" stroke=\"#1d2330\" stroke-width=\"2\" "
         "points=\"" + points + "\"/>";
  // The legend has fixed coordinates in the 40-unit bottom margin, under the month names at y =
  // 296. Its colours repeat those of the bars and the line and must change with them.
  svg += "<g font-size=\"12\"><rect x=\"90\" y=\"300\" width=\"10\" height=\"10\" "
         "fill=\"#3b7dd8\"/><text x=\"104\" y=\"309\">debit</text><rect x=\"160\" y=\"300\" "
         "width=\"10\" height=\"10\" fill=\"#e0803a\"/><text x=\"174\" y=\"309\">credit</text>"
         "<line x1=\"230\" y1=\"305\" x2=\"246\" y2=\"305\" stroke=\"#1d2330\" "
         "stroke-width=\"2\"/><text x=\"250\" y=\"309\">balance at month end</text></g>";
  svg += "</svg>";

  const std::string title = CompanyTitle(h, "Monthly totals of " + account.code);
  std::string body = "<h1>" + HtmlEscape(title) + "</h1><p>" + HtmlEscape(account.title) +
                     " \xC2\xB7 <a href=\"" + AccountHref(h.company, account.code) +
                     "\">extract</a></p>" + svg;
  // The same sum MonthlyFigures starts from, so a reader can follow the first month's balance from
  // it.
  body += "<p class=\"note\">Opening balance " +
          HtmlEscape(Number(account.debit[0] + account.credit[0], h.places)) +
          "; the regularisation and closing periods are not plotted.</p>";
  body += "<table id=\"monthly\"><thead><tr><th>month</th><th class=\"n\">debit</th>"
          "<th class=\"n\">credit</th><th class=\"n\">balance</th></tr></thead><tbody>";
  // The table uses the very figures that were plotted, with the month as a number and not as a
  // name.
  for (const MonthFigures& m : months) {
    body += "<tr class=\"row\">" + Cell("month", std::to_string(m.month)) +
            Cell("debit", Number(m.debit, h.places)) +
            Cell("credit", Number(m.credit, h.places)) +
            Cell("balance", Number(m.balance, h.places)) + "</tr>";
  }
  body += "</tbody></table>";
  return Document(title, h.company, body);
}

std::string EntryPage(const WebBooksHeading& h, const EntryKey& entry, const WebRows& lines,
                      const WebRows& vat, const WebRows& portfolio) {
  const std::string title = CompanyTitle(h, "Entry " + entry.number + " of " + entry.date);
  std::string body = "<h1>" + HtmlEscape(title) + "</h1>";
  double debit = 0, credit = 0;
  for (const auto& row : lines) {
    debit += Figure(row[kJDebit]);
    credit += Figure(row[kJCredit]);
  }
  // The label spans account, description and record. This table has no balance column, so the last
  // cell is the blank one under the reference.
  const std::string totals = "<tr class=\"total\"><td colspan=\"3\">Total</td>" +
                             Cell("debit", Number(debit, h.places)) +
                             Cell("credit", Number(credit, h.places)) + "<td></td></tr>";
  body += "<h2>Lines</h2>" +
          RowsTable("journal", lines, {kJAccount, kJDescription, kJRecord, kJDebit, kJCredit,
                                       kJReference},
                    [&](int col, const std::vector<std::string>& row) {
                      // No range is added, so the link opens the account's extract without date
                      // limits.
                      return col == kJAccount ? AccountHref(h.company, row[kJAccount])
                                              : std::string();
                    },
                    totals);
  auto none = [](int, const std::vector<std::string>&) { return std::string(); };
  body += "<h2>VAT</h2>";
  // Takes its columns from the same "vat" report as the register, but leaves out the entry's date
  // and number, which the title already gives, and adds the invoice date and the tax number.
  body += vat.empty() ? std::string("<p class=\"note\">No VAT lines.</p>")
                      : RowsTable("vat", vat, {kVInvoice, kVInvoiceDate, kVAccount, kVName,
                                               kVTaxNumber, kVBase, kVRate, kVVat,
                                               kVSurcharge, kVTotal},
                                  none);
  body += "<h2>Portfolio</h2>";
  body += portfolio.empty()
              ? std::string("<p class=\"note\">No portfolio items.</p>")
              : RowsTable("portfolio", portfolio,
                          {kPDueDate, kPAccount, kPTitle, kPNotes, kPCartera, kPAmount}, none);
  return Document(title, h.company, body);
}

std::string VatPage(const WebBooksHeading& h, const WebRows& rows, const DateRange& range) {
  const std::string title = CompanyTitle(h, "VAT register");
  // Kept unrounded while adding; rounding to the company's decimals is left to Number when the
  // total is written.
  double base = 0, quota = 0, surcharge = 0, total = 0;
  for (const auto& row : rows) {
    base += Figure(row[kVBase]);
    quota += Figure(row[kVVat]);
    surcharge += Figure(row[kVSurcharge]);
    total += Figure(row[kVTotal]);
  }
  // The label spans the five columns before the base. The blank cell stands under the rate,
  // because percentages of different lines do not add up to anything.
  const std::string totals = "<tr class=\"total\"><td colspan=\"5\">Total</td>" +
                             Cell("base", Number(base, h.places)) + "<td></td>" +
                             Cell("vat", Number(quota, h.places)) +
                             Cell("surcharge", Number(surcharge, h.places)) +
                             Cell("total", Number(total, h.places)) + "</tr>";
  std::string body = "<h1>" + HtmlEscape(title) + "</h1>" + RangeForm(range, "");
  body += RowsTable("vat", rows, {kVEntryDate, kVEntry, kVInvoice, kVAccount, kVName, kVBase,
                                  kVRate, kVVat, kVSurcharge, kVTotal},
                    [&](int col, const std::vector<std::string>& row) {
                      // The entry's own date goes into the link, not the invoice's, since an entry
                      // is looked up by its date and number.
                      if (col == kVEntry) return EntryHref(h.company, row[kVEntryDate], row[kVEntry]);
                      if (col == kVAccount) return AccountHref(h.company, row[kVAccount]);
                      return std::string();
                    },
                    totals);
  return Document(title, h.company, body);
}

// The status is just printed in the heading; setting it on the response is up to the caller. Title
// and text are plain text and are escaped here, so they may repeat parts of a request.
std::string MessagePage(int status, const std::string& title, const std::string& text) {
  return Document(title, "", "<h1>" + std::to_string(status) + " " + HtmlEscape(title) +
                                 "</h1><p>" + HtmlEscape(text) + "</p><p><a href=\"/\">"
                                 "Companies</a></p>");
}

}  // namespace qv
