/*
 * Checks the stored debit and credit totals of the charts and the company header against what the
 * posted lines add up to, and can rewrite them. RunPass does the reading: it opens four catalogue
 * files read-only, sums the lines per code and period with SumLines, then sets the sums against
 * the charts and the header. CheckTotals reports the differences it finds, with a second pass to
 * sort out passing ones. RecomputeTotals writes one pass's sums through the company's open file
 * tables and then checks again. The company in Process().Company must be set up beforehand, as
 * paths, layouts and levels come from it.
 */
#include "tools/totals_check.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "automation/number_text.h"
#include "company/header_file.h"
#include "index/company_files.h"
#include "index/dictionary.h"
#include "index/records.h"
#include "index/schema.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "post/balances.h"
#include "post/header_update.h"
#include "state/process_state.h"
#include "tools/check.h"

namespace qv {

namespace {

// Index 0 is the opening, 1 to 12 the months, 13 the regularisation and 14 the closing. The same
// index is the distance from a chart's first debit or credit column, so the order of the names
// must follow the columns.
constexpr int kPeriods = 15;
constexpr const char* kPeriodNames[kPeriods] = {
    "opening", "January", "February",  "March",   "April",    "May",           "June",   "July",
    "August",  "September", "October", "November", "December", "regularisation", "closing"};

// The braces zero both arrays, so an entry that a map creates on first use starts from nothing.
struct Sums {
  std::array<double, kPeriods> debe{};
  std::array<double, kPeriods> haber{};
};

// A catalogue file read straight from its data file, read-only.
struct RawFile {
  std::string name;  // base + company number
  FileTable layout;
  std::unique_ptr<File> file;
  int64_t records = 0;
  // Stays empty for a file that does not exist: that counts as no records, not as a failure.
  std::string problem;  // why it cannot be read; empty when it can

  // Turns a field code into the column number of this layout. Text and Double take zero or less as
  // a missing column.
  int Field(int code) const { return layout.FieldByCode[static_cast<size_t>(code)]; }
  // Keeps the padding blanks, so a code read here has the full width of its field. The image must
  // be a whole record.
  std::string Text(std::string_view image, int field) const {
    if (field <= 0) return "";
    return std::string(image.substr(static_cast<size_t>(layout.FieldOffset[field]),
                                    static_cast<size_t>(layout.FieldWidth[field])));
  }
  // The bytes are copied because a record gives no alignment for a double. A column that is not 8
  // bytes wide reads as 0.
  double Double(std::string_view image, int field) const {
    if (field <= 0 || layout.FieldWidth[field] != 8) return 0;
    double v;
    std::memcpy(&v, image.data() + layout.FieldOffset[field], sizeof v);
    return v;
  }
};

// Ends in one of three ways: problem is set; file is null and problem empty, for a file never
// used; or the file is open and records is known.
RawFile OpenRaw(std::string_view base) {
  RawFile r;
  r.name = std::string(base) + Process().Company.CompanyNumber;
  auto dict = LoadDictionary(Process().Company, std::string(base));
  if (dict->problem != DictionaryProblem::kNone) {
    r.problem = "dictionary " + DictionaryPath(std::string(base)) + " cannot be read";
    return r;
  }
  ApplyLayout(dict->layout, r.layout);
  const std::string path = CompanyFilePath(Process().Company, base, ".QVd");
  if (!Platform().files->Exists(path)) return r;  // never used: no records
  auto opened = Platform().files->Open(path, OpenMode::kReadOnly);
  if (!opened.ok()) {
    r.problem = "cannot be read: " + opened.status().ToString();
    return r;
  }
  r.file = std::move(*opened);
  auto size = r.file->Size();
  if (size.ok() && r.layout.RecordLength > 0) {
    // The division drops an incomplete record at the end: 1050 bytes with records of 100 make 10.
    r.records = static_cast<int64_t>(*size / static_cast<uint64_t>(r.layout.RecordLength));
  }
  return r;
}

// Calls visit with the record number, counted from 1, and a view of its bytes. The view points
// into the chunk buffer, which the next read overwrites, so visit must copy what it keeps.
template <typename Visit>
void ForEachLive(RawFile& f, Visit&& visit) {
  if (!f.file || f.layout.RecordLength <= 0) return;
  const auto length = static_cast<size_t>(f.layout.RecordLength);
  // Reads about 1 MiB at a time: records of 200 bytes go 5242 to a read. The lower bound of 1
  // keeps the loop moving when a record is longer than that.
  const int64_t per_chunk = std::max<int64_t>(1, (1 << 20) / static_cast<int64_t>(length));
  std::string chunk;
  for (int64_t first = 0; first < f.records; first += per_chunk) {
    const int64_t count = std::min(per_chunk, f.records - first);
    chunk.assign(static_cast<size_t>(count) * length, '\0');
    size_t got = 0;
    RetryFileStep([&] {
      auto read = f.file->ReadAt(static_cast<uint64_t>(first) * length, chunk.data(), chunk.size());
      if (!read.ok()) return read.status();
      got = *read;
      return Status::Ok();
    });
    // Only records that lie wholly within the bytes read are visited, since the file can have
    // become shorter after its size was taken.
    for (int64_t k = 0; k < count && static_cast<size_t>(k + 1) * length <= got; ++k) {
      std::string_view image(chunk.data() + static_cast<size_t>(k) * length, length);
      if (IsAnnulledImage(image) || IsUnwrittenRecord(image)) continue;
      visit(first + k + 1, image);
    }
  }
}

// Drops trailing blanks only; a text of nothing but blanks becomes empty.
std::string Trimmed(std::string_view s) {
  const size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(0, e == std::string_view::npos ? 0 : e + 1));
}

// Adds a line to its code and every parent the level lengths make of it.
void AddLine(std::map<std::string, Sums>& sums, const std::string& code, size_t width,
             const std::array<int, 9>& levels, char type, int period, double amount) {
  // With levels 1, 2 and 3, code "57200" adds the amount to "57200", "5", "57" and "572". A level
  // as long as the code itself is skipped, or the code would be counted twice.
  const std::string trimmed = Trimmed(code);
  auto add = [&](const std::string& key) {
    // CompareChart looks codes up as they stand in the chart, blanks included, so the keys need
    // that field's width too.
    Sums& s = sums[FitText(key, width)];
    (type == '1' ? s.debe : s.haber)[static_cast<size_t>(period)] += amount;
  };
  add(trimmed);
  for (int i = 1; i <= 8; ++i) {
    const int n = levels[static_cast<size_t>(i)];
    if (n > 0 && n < static_cast<int>(trimmed.size())) add(trimmed.substr(0, static_cast<size_t>(n)));
  }
}

// Each of the first five characters of NIVEL is one level's length: "135" gives 1, 3 and 5 in
// slots 1 to 3. Slot 0 is not used, and a character that is not a digit gives 0, which AddLine
// skips.
std::array<int, 9> AccountLevelsOf(const std::string& header) {
  std::array<int, 9> levels{};
  const std::string nivel = RecordField(header, "NIVEL");
  for (int i = 1; i <= 5 && i <= static_cast<int>(nivel.size()); ++i) {
    const char c = nivel[static_cast<size_t>(i - 1)];
    levels[static_cast<size_t>(i)] = c >= '0' && c <= '9' ? c - '0' : 0;
  }
  return levels;
}

// The first three characters are the lengths of levels 1 to 3, and "12" leaves level 3 at 0.
// Levels 4 and 5 are taken only from a text of exactly seven characters, from its fourth and
// fifth.
std::array<int, 9> CostLevelsOf(const std::string& text) {
  std::array<int, 9> levels{};
  auto value = [](std::string_view s) {
    const double v = std::nearbyint(LeadingNumber(s));
    return v >= 0 && v <= 255 ? static_cast<int>(v) : 0;
  };
  if (text.empty()) return levels;
  for (int i = 1; i <= 3; ++i) {
    levels[static_cast<size_t>(i)] = i <= static_cast<int>(text.size()) ? value(text.substr(static_cast<size_t>(i - 1), 1)) : 0;
  }
  if (text.size() == 7) {
    levels[4] = value(text.substr(3, 1));
    levels[5] = value(text.substr(4, 1));
  }
  return levels;
}

// Adding doubles in another order rounds differently, so equality would report false differences.
// The margin grows with the amount: at 1,000,000 it is 0.001001. A stored NaN agrees with nothing
// and so is reported.
bool Agree(double stored, double expected) {
  return std::fabs(stored - expected) <= 1e-6 + 1e-9 * std::max(std::fabs(stored), std::fabs(expected));
}

std::string Amount(double v) { return NumberText(v, 15); }

// Everything one pass reads: what the lines add up to, and what the charts hold.
struct Pass {
  std::vector<std::string> problems;
  // Keyed by the code padded to its chart's width, parents included, whether or not the chart has
  // such a code.
  std::map<std::string, Sums> expected_accounts, expected_centres;
  // Record numbers of each code in file order. The first is the one compared and the one
  // WriteChart changes.
  std::map<std::string, std::vector<int64_t>> account_records, centre_records;
  double cargos = 0, abonos = 0;
  int64_t lines = 0, analytic_lines = 0;
};

void SumLines(RawFile& f, bool analytic, const std::array<int, 9>& levels, size_t width,
              std::map<std::string, Sums>& sums, Pass& pass) {
  const int code_field = analytic ? f.Field(19) : f.Field(2);
  ForEachLive(f, [&](int64_t, std::string_view image) {
    const std::string type = f.Text(image, f.Field(5));
    (analytic ? pass.analytic_lines : pass.lines) += 1;
    // The line has been counted by now, so the line counts include lines of other types, which add
    // to no total.
    if (type.empty() || (type[0] != '1' && type[0] != '2')) return;
    const std::string date = f.layout.FieldCount >= 1 ? f.Text(image, 1) : "";
    const int period = LinePeriod(f.Text(image, f.Field(8)), date, analytic);
    const double amount = f.Double(image, f.Field(6));
    AddLine(sums, f.Text(image, code_field), width, levels, type[0], period, amount);
    // The header's two totals are compared with the journal alone, so analytic lines stay out of
    // them.
    if (!analytic) (type[0] == '1' ? pass.cargos : pass.abonos) += amount;
  });
}

// Compares a chart with what its lines add up to.
void CompareChart(RawFile& chart, const std::map<std::string, Sums>& expected,
                  std::map<std::string, std::vector<int64_t>>& records, Pass& pass) {
  // The fifteen periods sit in consecutive columns from each of these, reached as debe + k and
  // haber + k.
  const int debe = chart.Field(kChartCodeFirstDebit), haber = chart.Field(kChartCodeFirstCredit);
  std::set<std::string> seen;
  ForEachLive(chart, [&](int64_t r, std::string_view image) {
    const std::string code = chart.Text(image, 1);
    // Noted before the test for a repeated code, so that the list holds the later records as well.
    records[code].push_back(r);
    if (!seen.insert(code).second) return;  // a second record of one code: reported below
    auto it = expected.find(code);
    const Sums none;
    // A code that no line reaches is expected to hold zeros, so a leftover total on it is
    // reported.
    const Sums& want = it == expected.end() ? none : it->second;
    for (int k = 0; k < kPeriods; ++k) {
      const double d = chart.Double(image, debe + k), h = chart.Double(image, haber + k);
      const std::string label = chart.name + " " + QuoteKey(Trimmed(code)) + ": ";
      if (!Agree(d, want.debe[static_cast<size_t>(k)])) {
        pass.problems.push_back(label + "debit " + kPeriodNames[k] + " is " + Amount(d) +
                                ", its lines add up to " + Amount(want.debe[static_cast<size_t>(k)]));
      }
      if (!Agree(h, want.haber[static_cast<size_t>(k)])) {
        pass.problems.push_back(label + "credit " + kPeriodNames[k] + " is " + Amount(h) +
                                ", its lines add up to " + Amount(want.haber[static_cast<size_t>(k)]));
      }
    }
  });
  for (const auto& [code, list] : records) {
    if (list.size() < 2) continue;
    std::string numbers;
    for (int64_t r : list) numbers += (numbers.empty() ? "" : ", ") + std::to_string(r);
    pass.problems.push_back(chart.name + " " + QuoteKey(Trimmed(code)) + ": " +
                            std::to_string(list.size()) + " records (" + numbers + ") for one code");
  }
  // The missing code may be a parent that AddLine derived, not one written on a line. Only its
  // amounts other than zero are listed.
  for (const auto& [code, sums] : expected) {
    if (records.count(code)) continue;
    std::string what;
    for (int k = 0; k < kPeriods; ++k) {
      if (sums.debe[static_cast<size_t>(k)] != 0) what += std::string(what.empty() ? "" : ", ") + "debit " + kPeriodNames[k] + " " + Amount(sums.debe[static_cast<size_t>(k)]);
      if (sums.haber[static_cast<size_t>(k)] != 0) what += std::string(what.empty() ? "" : ", ") + "credit " + kPeriodNames[k] + " " + Amount(sums.haber[static_cast<size_t>(k)]);
    }
    pass.problems.push_back(chart.name + " " + QuoteKey(Trimmed(code)) +
                            ": lines reach it but it is not in the chart" +
                            (what.empty() ? "" : " (" + what + ")"));
  }
}

// Without compare the pass ends after the sums, and the lists of record numbers stay empty.
Pass RunPass(bool compare) {
  Pass pass;
  const Books& p = Process().Company;
  RawFile journal = OpenRaw("EXTRA"), analytic = OpenRaw("Anali");
  RawFile chart = OpenRaw("PLANC"), centres = OpenRaw("Costo");
  for (const RawFile* f : {&journal, &analytic, &chart, &centres}) {
    if (!f->problem.empty()) pass.problems.push_back(f->name + ": " + f->problem);
  }
  // One unreadable file ends the pass, because sums from part of the files would show differences
  // that are not there.
  if (!pass.problems.empty()) return pass;
  const auto chart_width = static_cast<size_t>(chart.layout.FieldCount >= 1 ? chart.layout.FieldWidth[1] : 12);
  const auto centre_width = static_cast<size_t>(centres.layout.FieldCount >= 1 ? centres.layout.FieldWidth[1] : 12);
  SumLines(journal, false, AccountLevelsOf(p.CompanyHeader), chart_width, pass.expected_accounts, pass);
  SumLines(analytic, true, CostLevelsOf(ReadConfigText("NivelesCosto", p.CompanyHeaderPath)),
           centre_width, pass.expected_centres, pass);
  if (!compare) return pass;
  CompareChart(chart, pass.expected_accounts, pass.account_records, pass);
  CompareChart(centres, pass.expected_centres, pass.centre_records, pass);

  // The totals come from the header file itself, not from the copy in p.CompanyHeader, which
  // supplies the account levels above.
  std::string header(kHeaderRecordLength, '\0');
  if (auto file = Platform().files->Open(p.CompanyHeaderPath, OpenMode::kReadOnly); file.ok()) {
    auto got = (*file)->ReadAt(0, header.data(), header.size());
    if (!got.ok()) pass.problems.push_back("header: cannot be read: " + got.status().ToString());
  }
  double cargos = 0, abonos = 0;
  std::memcpy(&cargos, RecordField(header, "CARGOSA").data(), 8);
  std::memcpy(&abonos, RecordField(header, "ABONOSA").data(), 8);
  if (!Agree(cargos, pass.cargos)) {
    pass.problems.push_back("header: CARGOSA is " + Amount(cargos) +
                            ", the journal's debit lines add up to " + Amount(pass.cargos));
  }
  if (!Agree(abonos, pass.abonos)) {
    pass.problems.push_back("header: ABONOSA is " + Amount(abonos) +
                            ", the journal's credit lines add up to " + Amount(pass.abonos));
  }
  return pass;
}

// Writes `want` into total `column` of record r of file n when it differs; true when written.
bool SetTotal(int n, int32_t r, int column, double want) {
  FileTable& t = FileTableOf(Process().Company, n);
  if (!t.data || column < 1 || column > t.FieldCount || t.FieldWidth[column] != 8) return false;
  // The lock is taken before the read, so that reading, comparing and writing the total form one
  // step for others that lock the same field.
  LockFields(Process().Company, n, r, column, column);
  const double have = ReadDoubleField(Process().Company, n, r, column);
  bool wrote = false;
  // Compared exactly, without the margin of Agree, so a mere rounding difference is written too.
  if (have != want) {
    // Records count from 1 and offsets from 0: record 3 of length 100 with the column at offset 20
    // is at byte 220.
    const uint64_t at = static_cast<uint64_t>(r - 1) * static_cast<uint64_t>(t.RecordLength) +
                        static_cast<uint64_t>(t.FieldOffset[column]);
    RetryFileStep([&] { return t.data->WriteAt(at, &want, sizeof want); });
    t.written = true;
    wrote = true;
  }
  UnlockFields(Process().Company, n, r, column, column);
  return wrote;
}

// Returns how many codes had a total changed, not how many totals. It goes by the records found in
// the chart: a code without lines is set to zeros, and a code missing from the chart is not
// created.
int64_t WriteChart(int n, const std::map<std::string, std::vector<int64_t>>& records,
                   const std::map<std::string, Sums>& expected) {
  const FileTable& t = FileTableOf(Process().Company, n);
  const int debe = t.FieldByCode[kChartCodeFirstDebit];
  const int haber = t.FieldByCode[kChartCodeFirstCredit];
  int64_t changed = 0;
  const Sums none;
  for (const auto& [code, list] : records) {
    auto it = expected.find(code);
    const Sums& want = it == expected.end() ? none : it->second;
    bool any = false;
    for (int k = 0; k < kPeriods; ++k) {
      // The |= always calls SetTotal; with || the writing would stop at the first total changed.
      any |= SetTotal(n, static_cast<int32_t>(list.front()), debe + k, want.debe[static_cast<size_t>(k)]);
      any |= SetTotal(n, static_cast<int32_t>(list.front()), haber + k, want.haber[static_cast<size_t>(k)]);
    }
    changed += any ? 1 : 0;
  }
  return changed;
}

}  // namespace

TotalsReport CheckTotals(int settle_ms) {
  Pass first = RunPass(true);
  TotalsReport report;
  report.problems = first.problems;
  if (!report.problems.empty() && settle_ms > 0) {
    // Lines and totals are read at different moments, so a posting under way can look like a
    // difference. The wait gives it time to finish before the second pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    Pass second = RunPass(true);
    std::set<std::string> again(second.problems.begin(), second.problems.end());
    report.problems.clear();
    for (const std::string& line : first.problems) {
      // Whole texts are compared, amounts included: a difference whose figures moved between the
      // passes is dropped like one that went away.
      if (again.count(line)) report.problems.push_back(line);
    }
    // The counts below then describe the later pass.
    first = std::move(second);
  }
  report.accounts = static_cast<int64_t>(first.account_records.size());
  report.centres = static_cast<int64_t>(first.centre_records.size());
  report.lines = first.lines;
  report.analytic_lines = first.analytic_lines;
  return report;
}

TotalsRecomputed RecomputeTotals() {
  TotalsRecomputed out;
  // The comparison is needed here because CompareChart collects the record numbers that WriteChart
  // uses.
  Pass pass = RunPass(true);
  OpenCompanyFiles(Process().Company);
  out.accounts_changed = WriteChart(1, pass.account_records, pass.expected_accounts);
  out.centres_changed = WriteChart(8, pass.centre_records, pass.expected_centres);
  CloseCompanyFiles(Process().Company, false);
  UpdateHeaderRecord(HeaderWait::kUntilDone, [&](std::string& record) {
    double cargos = 0, abonos = 0;
    std::memcpy(&cargos, RecordField(record, "CARGOSA").data(), 8);
    std::memcpy(&abonos, RecordField(record, "ABONOSA").data(), 8);
    // This only notes an exact difference for the caller; both totals are set in the record either
    // way.
    if (cargos != pass.cargos || abonos != pass.abonos) out.header_changed = true;
    SetRecordDouble(record, "CARGOSA", pass.cargos);
    SetRecordDouble(record, "ABONOSA", pass.abonos);
  });
  // With 0 there is no wait and no second pass, so a posting made meanwhile can appear as a
  // difference in the result.
  out.after = CheckTotals(0);
  return out;
}

}  // namespace qv
