/*
 * Each report makes two passes over its file: the first collects a sort key and a record number
 * for each row that passes the filters, the second reads those records again in sorted order,
 * fills one vector of cells and hands it to the sink. That vector is reused from row to row, so a
 * sink must copy what it keeps. A read that fails in the second pass returns false after earlier
 * rows have already reached the sink. IsoDateArgument and TrialPeriods turn a user's dates into
 * the bounds and chart periods the reports take.
 */
#include "tools/book_reports.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "company/company_open.h"
#include "index/records.h"
#include "index/schema.h"
#include "platform/codepage.h"
#include "state/process_state.h"

namespace qv {

namespace {

// A record to list, by its sort key (stored bytes: they sort as the dates and the
// six-digit entry numbers they hold) and then its number.
struct Keyed {
  // Bytes that PutKey leaves alone stay zero and so compare equal; a key without a date starts
  // with zeros and sorts before any date in digits.
  std::array<char, 16> key{};
  int64_t record = 0;
  bool operator<(const Keyed& o) const {
    const int c = std::memcmp(key.data(), o.key.data(), key.size());
    return c != 0 ? c < 0 : record < o.record;
  }
};

// Bytes that would run past the 16 of the key are dropped.
void PutKey(Keyed& k, size_t at, std::string_view bytes) {
  for (size_t i = 0; i < bytes.size() && at + i < k.key.size(); ++i) k.key[at + i] = bytes[i];
}

// A stored file date as a sort key: the file form sorts in date order, except that an
// empty date (zero bytes or blanks) goes first.
std::string_view DateKey(std::string_view raw) {
  // Only the success of the conversion matters, so the ISO text is thrown away. The view returned
  // points into raw, never into scratch, and must be used while the record image is still there.
  std::string scratch;
  return IsoOfFileDateInto(raw, &scratch) ? raw : std::string_view();
}

// Whether a record is of the entry `only` (always, when it names none): its date field
// (code date_code) and entry number field (code entry_code).
bool OfEntry(const BookFile& f, std::string_view image, int date_code, int entry_code,
             const EntryKey& only) {
  if (only.empty()) return true;
  // Both parts must match once either is given: a key with a date but no number matches only
  // records whose entry number is blank.
  return f.IsoDate(image, date_code) == only.date && f.Text(image, entry_code) == only.number;
}

}  // namespace

bool DateRange::Holds(const std::string& iso) const {
  if (from.empty() && to.empty()) return true;
  if (iso.empty()) return false;
  // Plain string comparison orders these dates correctly because year, month and day have fixed
  // widths and come in that order.
  return (from.empty() || iso >= from) && (to.empty() || iso <= to);
}

std::optional<std::string> IsoDateArgument(const std::string& text) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    // The trailing %c must not match: a result of 4 means something followed the day, as in
    // "2024-01-5x".
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return std::nullopt;
  } else if (text.size() == 10 && text[2] == '/' && text[5] == '/') {
    if (std::sscanf(text.c_str(), "%2d/%2d/%4d%c", &d, &m, &y, &tail) != 3) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // sscanf also accepts blanks and signs inside a number, so "2024- 1-05" gets this far with three
  // fields read; this loop turns it away.
  for (char c : text) {
    if (!(c >= '0' && c <= '9') && c != '-' && c != '/') return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  // The month is tested before it indexes kDays. 29/02/2024 passes because 2024 is a leap year;
  // 29/02/1900 fails, since 1900 divides by 100 but not by 400.
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) {
    return std::nullopt;
  }
  char iso[48];
  std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", y, m, d);
  return std::string(iso);
}

int OpeningMonth() {
  const std::string text = MesInicioEjercicio(Process().Company);
  int month = 0;
  // Characters other than digits are skipped, so "04" gives 4; a text without digits leaves 0,
  // which falls back to 1 below.
  for (char c : text) {
    if (c >= '0' && c <= '9') month = month * 10 + (c - '0');
  }
  return month >= 1 && month <= 12 ? month : 1;
}

std::optional<std::vector<int>> TrialPeriods(const DateRange& range, int opening) {
  // Counts months on one scale, from zero-based months: 2024-04 gives 2024 * 12 + 3 = 24291, and
  // 24291 % 12 = 3 is April again. The day is not read, so periods are whole months.
  auto year_month = [](const std::string& iso) {
    return std::stoi(iso.substr(0, 4)) * 12 + std::stoi(iso.substr(5, 2)) - 1;
  };
  // The month's place in the financial year, 0 for its opening month.
  auto position = [&](const std::string& iso) {
    // With a year opening in April (4), April gives (3 - 3 + 12) % 12 = 0 and March (2 - 3 + 12) %
    // 12 = 11.
    return (year_month(iso) % 12 - (opening - 1) + 12) % 12;
  };
  const int first = range.from.empty() ? 0 : position(range.from);
  const int last = range.to.empty() ? 11 : position(range.to);
  // A range may be short and still cross the year's opening: with opening 4, February to May 2024
  // has positions 10 and 1, so it is refused.
  if (!range.from.empty() && !range.to.empty() &&
      (year_month(range.to) - year_month(range.from) > 11 || first > last)) {
    return std::nullopt;
  }
  if (first > last) return std::nullopt;
  std::vector<int> periods;
  if (range.from.empty()) periods.push_back(0);
  // Turns places in the year back into calendar months. With opening 4, a range from November
  // without an end runs k from 7 to 11 and gives 11, 12, 1, 2, 3, then 13 and 14.
  for (int k = first; k <= last; ++k) periods.push_back((opening - 1 + k) % 12 + 1);
  if (range.to.empty()) {
    periods.push_back(13);
    periods.push_back(14);
  }
  return periods;
}

// The order and number of columns must match the cell enums in the header and the size of the
// cells vector in each report. The flag is true for record numbers, amounts and rates.
std::vector<Column> ReportColumns(std::string_view report) {
  if (report == "journal") {
    return {{"record", true},    {"date", false},  {"entry", false},
            {"account", false},  {"description", false}, {"debit", true},
            {"credit", true},    {"reference", false},   {"journal", false}};
  }
  if (report == "extract") {
    return {{"record", true},   {"date", false},  {"entry", false},
            {"account", false}, {"description", false}, {"debit", true},
            {"credit", true},   {"balance", true},      {"reference", false}};
  }
  if (report == "trial-balance") {
    return {{"account", false}, {"title", false}, {"level", false},
            {"debit", true},    {"credit", true}, {"balance", true}};
  }
  if (report == "vat") {
    return {{"entry_date", false},  {"entry", false},   {"series", false},
            {"register", false},    {"invoice", false}, {"invoice_date", false},
            {"account", false},     {"name", false},    {"tax_number", false},
            {"vat_account", false}, {"base", true},     {"vat_type", false},
            {"vat_rate", true},     {"vat", true},      {"surcharge_rate", true},
            {"surcharge", true},    {"total", true}};
  }
  if (report == "portfolio") {
    return {{"due_date", false}, {"account", false}, {"title", false},
            {"notes", false},    {"cartera", false}, {"amount", true},
            {"entry_date", false}, {"entry", false}};
  }
  return {};
}

std::string ReportFile(std::string_view report) {
  if (report == "journal" || report == "extract") return "EXTRA";
  if (report == "trial-balance") return "PLANC";
  if (report == "vat") return "IVA01";
  if (report == "portfolio") return "EFECT";
  return {};
}

bool BookReports::Journal(BookFile& j, const EntryKey& only) {
  std::vector<Keyed> keys;
  const bool read = j.ForEachLive([&](int64_t r, std::string_view image) {
    // Without bounds the date is not decoded at all. Returning true from the visitor passes over
    // this record and goes on with the scan.
    if (range_.bounded() && !range_.Holds(j.IsoDate(image, kJournalCodeDate))) return true;
    if (!OfEntry(j, image, kJournalCodeDate, kJournalCodeEntry, only)) return true;
    Keyed k;
    // The date takes bytes 0 to 5 and the entry number starts at 6, so the date decides first.
    // Lines of one entry tie on both and fall back to the record number: record 40 comes before
    // record 57.
    PutKey(k, 0, DateKey(j.Raw(image, kJournalCodeDate)));
    PutKey(k, 6, j.Raw(image, kJournalCodeEntry));
    k.record = r;
    keys.push_back(k);
    return true;
  });
  if (!read) return false;
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> cells(9);
  for (const Keyed& k : keys) {
    std::string_view image = j.Record(k.record);
    if (image.empty()) return false;
    const double amount = j.Number(image, kJournalCodeAmount);
    const bool debit = j.Raw(image, kJournalCodeSide) == "1";
    cells[kJRecord] = std::to_string(k.record);
    j.IsoDateInto(image, kJournalCodeDate, &cells[kJDate]);
    j.TextInto(image, kJournalCodeEntry, &cells[kJEntry]);
    j.TextInto(image, kJournalCodeAccount, &cells[kJAccount]);
    j.TextInto(image, kJournalCodeDescription, &cells[kJDescription]);
    DecimalTextInto(debit ? amount : 0, places_, &cells[kJDebit]);
    // Amounts carry their sign: a line of -50 on a side other than "1" shows debit 0 and credit
    // 50.
    DecimalTextInto(debit ? 0 : -amount, places_, &cells[kJCredit]);
    j.TextInto(image, kJournalCodeReference, &cells[kJReference]);
    j.TextInto(image, kJournalCodeDiario, &cells[kJJournal]);
    sink_(cells);
  }
  return true;
}

bool BookReports::Extract(BookFile& j, const std::string& account_cp) {
  // Fitted to the field's width, the account can be compared with the stored bytes directly,
  // without trimming each record.
  const std::string wanted = FitText(account_cp, j.Width(kJournalCodeAccount));
  std::vector<Keyed> keys;
  const bool read = j.ForEachLive([&](int64_t r, std::string_view image) {
    if (j.Raw(image, kJournalCodeAccount) != wanted) return true;
    const std::string iso = j.IsoDate(image, kJournalCodeDate);
    // Only the end of the range filters here, because earlier lines must still reach the balance.
    // A line without a date is dropped when there is an end.
    if (!range_.to.empty() && (iso.empty() || iso > range_.to)) return true;
    Keyed k;
    PutKey(k, 0, DateKey(j.Raw(image, kJournalCodeDate)));
    k.record = r;
    keys.push_back(k);
    return true;
  });
  if (!read) return false;
  std::sort(keys.begin(), keys.end());
  double balance = 0;
  std::vector<std::string> cells(9);
  for (const Keyed& k : keys) {
    std::string_view image = j.Record(k.record);
    if (image.empty()) return false;
    const double amount = j.Number(image, kJournalCodeAmount);
    // The balance must grow before the test of the start below. With lines of 100 in January and
    // -30 in February and a range from 1 February, only the second is listed, with balance 70.
    balance += amount;
    const std::string iso = j.IsoDate(image, kJournalCodeDate);
    if (!range_.from.empty() && (iso.empty() || iso < range_.from)) continue;
    const bool debit = j.Raw(image, kJournalCodeSide) == "1";
    cells[kXRecord] = std::to_string(k.record);
    cells[kXDate] = iso;
    cells[kXEntry] = j.Text(image, kJournalCodeEntry);
    cells[kXAccount] = j.Text(image, kJournalCodeAccount);
    cells[kXDescription] = j.Text(image, kJournalCodeDescription);
    cells[kXDebit] = debit ? Amount(amount) : Amount(0);
    cells[kXCredit] = debit ? Amount(0) : Amount(-amount);
    cells[kXBalance] = Amount(balance);
    cells[kXReference] = j.Text(image, kJournalCodeReference);
    sink_(cells);
  }
  return true;
}

bool BookReports::TrialBalance(BookFile& c, const std::vector<int>& periods) {
  // The chart is small beside the journal: its codes are held whole, to sort.
  std::vector<std::pair<std::string, int64_t>> codes;
  const bool read = c.ForEachLive([&](int64_t r, std::string_view image) {
    // The code is copied out of the image, as the sort needs it after the scan has moved on. The
    // record number in the pair decides between equal codes.
    codes.emplace_back(std::string(ImageBytes(c.layout(), image, kKeyField)), r);
    return true;
  });
  if (!read) return false;
  std::sort(codes.begin(), codes.end());
  // The fields for the periods follow one another from these, so period p is at first + p. A side
  // whose first field is not above 0 counts as zero.
  const int first_debit = c.Field(kChartCodeFirstDebit);
  const int first_credit = c.Field(kChartCodeFirstCredit);
  std::vector<std::string> cells(6);
  for (const auto& [code, record] : codes) {
    std::string_view image = c.Record(record);
    if (image.empty()) return false;
    double debit = 0, credit = 0;
    for (int p : periods) {
      if (first_debit > 0) debit += ImageDouble(c.layout(), image, first_debit + p);
      // Stored credits are negative, so subtracting gives a positive total: -250 shows as 250, and
      // with a debit of 400 the balance is 150.
      if (first_credit > 0) credit -= ImageDouble(c.layout(), image, first_credit + p);
    }
    cells[kTAccount] = c.TextAt(image, kKeyField);
    cells[kTTitle] = c.TextAt(image, kChartTitleField);
    cells[kTLevel] = c.TextAt(image, kChartLevelField);
    cells[kTDebit] = Amount(debit);
    cells[kTCredit] = Amount(credit);
    cells[kTBalance] = Amount(debit - credit);
    sink_(cells);
  }
  return true;
}

bool BookReports::Vat(BookFile& v, const EntryKey& only) {
  std::vector<Keyed> keys;
  const bool read = v.ForEachLive([&](int64_t r, std::string_view image) {
    // The range and the entry filter both apply here, unlike in Portfolio, where naming an entry
    // sets the range aside.
    if (!range_.Holds(v.IsoDate(image, kVatCodeEntryDate))) return true;
    if (!OfEntry(v, image, kVatCodeEntryDate, kVatCodeEntry, only)) return true;
    Keyed k;
    PutKey(k, 0, DateKey(v.Raw(image, kVatCodeEntryDate)));
    PutKey(k, 6, v.Raw(image, kVatCodeEntry));
    k.record = r;
    keys.push_back(k);
    return true;
  });
  if (!read) return false;
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> cells(17);
  for (const Keyed& k : keys) {
    std::string_view image = v.Record(k.record);
    if (image.empty()) return false;
    cells[kVEntryDate] = v.IsoDate(image, kVatCodeEntryDate);
    cells[kVEntry] = v.Text(image, kVatCodeEntry);
    cells[kVSeries] = v.Text(image, kVatCodeSeries);
    cells[kVRegister] = v.Text(image, kVatCodeRegisterNumber);
    cells[kVInvoice] = v.Text(image, kVatCodeInvoice);
    cells[kVInvoiceDate] = v.IsoDate(image, kVatCodeInvoiceDate);
    cells[kVAccount] = v.Text(image, kVatCodeAccount);
    cells[kVName] = v.Text(image, kVatCodeName);
    cells[kVTaxNumber] = v.Text(image, kVatCodeTaxNumber);
    cells[kVVatAccount] = v.Text(image, kVatCodeVatAccount);
    cells[kVBase] = Amount(v.Number(image, kVatCodeBase));
    cells[kVType] = v.Text(image, kVatCodeType);
    // Rates have two decimals whatever the currency's places, which apply to amounts only.
    cells[kVRate] = DecimalText(v.Number(image, kVatCodeRate), 2);
    cells[kVVat] = Amount(v.Number(image, kVatCodeQuota));
    cells[kVSurchargeRate] = DecimalText(v.Number(image, kVatCodeSurchargeRate), 2);
    cells[kVSurcharge] = Amount(v.Number(image, kVatCodeSurcharge));
    cells[kVTotal] = Amount(v.Number(image, kVatCodeTotal));
    sink_(cells);
  }
  return true;
}

bool BookReports::Portfolio(BookFile& p, const EntryKey& only) {
  std::vector<Keyed> keys;
  const bool read = p.ForEachLive([&](int64_t r, std::string_view image) {
    // One entry's items are listed whatever their due dates.
    if (only.empty() && !range_.Holds(p.IsoDate(image, kPortfolioCodeDueDate))) return true;
    if (!OfEntry(p, image, kPortfolioCodeEntryDate, kPortfolioCodeEntry, only)) return true;
    Keyed k;
    // Sorting uses the due date alone, while OfEntry above matched on the entry date; items due on
    // the same day follow record order.
    PutKey(k, 0, DateKey(p.Raw(image, kPortfolioCodeDueDate)));
    k.record = r;
    keys.push_back(k);
    return true;
  });
  if (!read) return false;
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> cells(8);
  for (const Keyed& k : keys) {
    std::string_view image = p.Record(k.record);
    if (image.empty()) return false;
    cells[kPDueDate] = p.IsoDate(image, kPortfolioCodeDueDate);
    cells[kPAccount] = p.Text(image, kPortfolioCodeAccount);
    cells[kPTitle] = p.Text(image, kPortfolioCodeTitle);
    cells[kPNotes] = p.Text(image, kPortfolioCodeNotes);
    cells[kPCartera] = p.Text(image, kPortfolioCodeCartera);
    cells[kPAmount] = Amount(p.Number(image, kPortfolioCodeAmount));
    cells[kPEntryDate] = p.IsoDate(image, kPortfolioCodeEntryDate);
    cells[kPEntry] = p.Text(image, kPortfolioCodeEntry);
    sink_(cells);
  }
  return true;
}

std::optional<AccountTotals> ReadAccountTotals(BookFile& c, const std::string& account) {
  std::string wanted = account;
  while (!wanted.empty() && wanted.back() == ' ') wanted.pop_back();
  std::optional<AccountTotals> found;
  const int first_debit = c.Field(kChartCodeFirstDebit);
  const int first_credit = c.Field(kChartCodeFirstCredit);
  c.ForEachLive([&](int64_t, std::string_view image) {
    // Trailing blanks are cut on both sides, so "430" finds a key stored as "430" padded to its
    // width.
    std::string_view key = ImageBytes(c.layout(), image, kKeyField);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    if (key != wanted) return true;
    AccountTotals t;
    t.code = c.TextAt(image, kKeyField);
    t.title = c.TextAt(image, kChartTitleField);
    t.level = c.TextAt(image, kChartLevelField);
    for (int p = 0; p < 15; ++p) {
      if (first_debit > 0) t.debit[p] = ImageDouble(c.layout(), image, first_debit + p);
      if (first_credit > 0) t.credit[p] = ImageDouble(c.layout(), image, first_credit + p);
    }
    found = std::move(t);
    // Ends the scan at the first match, so a later record with the same code is not looked at.
    return false;
  });
  return found;
}

}  // namespace qv
