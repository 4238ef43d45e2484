/*
 * Moves the stored totals of accounts and cost centres by the amount of one accounting line. The
 * two update functions resolve the code to its own and its parents' records, derive a totals
 * column from the line's type and period, and add the signed amount to that column record by
 * record; the account path then adds it to the company header. Type, date and journal code come
 * from the shared journal or analytic buffer, so that buffer must hold the line before the call.
 * The two finite checks only read, letting a caller test an amount before writing it.
 */
#include "post/balances.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "automation/number_text.h"
#include "company/header_file.h"
#include "index/index_gateway.h"
#include "state/message_texts.h"
#include "index/records.h"
#include "index/schema.h"
#include "platform/platform.h"
#include "post/creation_lock.h"
#include "post/header_update.h"
#include "state/process_state.h"

namespace qv {

namespace {

std::string TrimRight(std::string_view s) {
  // A code made only of blanks gives npos, which must become length 0: the result is then empty
  // and no parent is derived from it.
  size_t end = s.find_last_not_of(' ');
  return std::string(s.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

// The totals column of a line of the given type, or 0 (with the beep logged) for a type
// that is neither "1" nor "2".
int TotalsColumn(int n, std::string_view type, int period) {
  const FileTable& t = FileTableOf(Process().Company, n);
  // A field number of 0 stands for "no such field", so a file lacking the first debit or credit
  // field ends in the same branch as an unknown type.
  int first = 0;
  if (!type.empty() && type[0] == '1') first = t.FieldByCode[kChartCodeFirstDebit];
  if (!type.empty() && type[0] == '2') first = t.FieldByCode[kChartCodeFirstCredit];
  if (first <= 0) {
    Platform().messages->Show(kApplicationTitle,
                              "Bip: tipo de apunte \"" + std::string(type) +
                                  "\" distinto de 1 y 2, los saldos no cambian",
                              MessageLevel::kInformation);
    return 0;
  }
  const int column = first + period;
  // With a first field of 12 and period 3 the column is 15. A column past the last field gives 0
  // without a message, and callers then change nothing.
  return column <= t.FieldCount ? column : 0;
}

// A parent (or cost centre) row: title, level, analytic flag "0" on the chart, totals 0.
void FillChartRow(int n, const std::string& title, const std::string& level, bool chart) {
  FileTable& t = FileTableOf(Process().Company, n);
  // Only the row buffer is filled here, and the field count is tested first because a file may
  // have fewer fields than the full chart layout.
  if (t.FieldCount >= 2) t.FieldValue[2] = FitText(title, static_cast<size_t>(t.FieldWidth[2]));
  if (t.FieldCount >= 3) t.FieldValue[3] = FitText(level, static_cast<size_t>(t.FieldWidth[3]));
  const int flag = t.FieldByCode[kChartCodeAnalytic];
  if (chart && flag > 0) t.FieldValue[flag] = FitText("0", static_cast<size_t>(t.FieldWidth[flag]));
}

// Entries 1..8 of `levels` for `code`, with the level lengths `lengths` (element i =
// length of level i, 0 unused); missing parents are created.
void ResolveParents(int n, std::string_view code, const int16_t* lengths, int count,
                    LevelRecords& levels, bool chart) {
  const std::string trimmed = TrimRight(code);
  const int length = static_cast<int>(trimmed.size());
  for (int i = 1; i <= count && i <= 8; ++i) {
    const int len = lengths[i];
    // A parent must be strictly shorter than the code. With level lengths 1, 3 and 7, "4300001"
    // gets parents "4" and "430"; level 3 is skipped because it is the code itself, already held
    // in entry 0, and would be added to twice.
    if (len <= 0 || len >= length) continue;
    const std::string level = std::to_string(i);
    levels[static_cast<size_t>(i)] =
        FindOrCreateRecord(n, trimmed.substr(0, static_cast<size_t>(len)), [&] {
          FillChartRow(n, Process().Start.MessageText[kMsgUntitledAccount].empty()
                              ? IndexMessage(kMsgUntitledAccount)
                              : Process().Start.MessageText[kMsgUntitledAccount],
                       level, chart);
        });
  }
}

void AddToLevels(int n, const LevelRecords& levels, int column, double delta) {
  for (int32_t record : levels) {
    // Entry 0 or a level without a parent holds 0, and so does the whole array when the account
    // was not found, which makes the loop do nothing.
    if (record == 0) continue;
    AddToTotal(n, record, column, delta);
  }
}

}  // namespace

int LinePeriod(std::string_view journal_code, std::string_view date, bool analytic) {
  if (!journal_code.empty()) {
    // The journal code is tested before the date, so "B" gives 13 even for an analytic line, whose
    // month could never give more than 12.
    if (journal_code[0] == 'A') return 0;
    if (journal_code[0] == 'B') return 13;
    if (journal_code[0] == 'C') return 14;
  }
  double month = date.size() > 2 ? ParseNumberText(date.substr(2, 2)) : 0;
  // Must precede the cast, since converting NaN or an infinity to int is undefined.
  if (!std::isfinite(month)) return 0;
  const int p = static_cast<int>(std::trunc(month));
  if (p < 0) return 0;
  // For the date "241301" a journal line keeps period 13 while an analytic line falls back to 0;
  // "240315" gives 3 for both.
  if (analytic && p > 12) return 0;
  if (p >= kChartPeriods) return 0;
  return p;
}

void AddToTotal(int n, int32_t record, int column, double delta) {
  FileTable& t = FileTableOf(Process().Company, n);
  if (!t.data || record < 1 || column < 1 || column > t.FieldCount) return;
  // Exactly eight bytes are written below, so a field of another width would be damaged or would
  // spill into its neighbour.
  if (t.FieldWidth[column] != 8) return;
  if (!std::isfinite(delta)) {
    // Once in a total it would stay there: a damaged amount is reported and left out.
    Platform().messages->Show(kApplicationTitle,
                              "Importe no v\xE1lido para el saldo del registro " +
                                  std::to_string(record) + " de " + t.FileBaseName +
                                  ": no se ha sumado",
                              MessageLevel::kExclamation);
    return;
  }
  // Read once, so that the unlock at the end always matches the lock taken here.
  const bool locking = Process().Company.LockingEnabled;
  if (locking) LockFields(Process().Company, n, record, column, column);
  // Record 3 with record length 200 and field offset 40 lies at 2 * 200 + 40 = 440. The operands
  // are widened before multiplying so that a large file does not overflow 32 bits.
  const uint64_t offset = static_cast<uint64_t>(record - 1) * static_cast<uint64_t>(t.RecordLength) +
                          static_cast<uint64_t>(t.FieldOffset[column]);
  // The old value is read after the lock is taken; read earlier, a change made by another process
  // in between would be lost.
  const double value = ReadDoubleField(Process().Company, n, record, column) + delta;
  unsigned char bytes[8];
  std::memcpy(bytes, &value, sizeof bytes);  // little-endian, as every double field
  // The sum is already fixed outside the step, so repeating the write stores the same bytes and
  // cannot add the delta twice.
  RetryFileStep([&] { return t.data->WriteAt(offset, bytes, sizeof bytes); });
  t.written = true;
  if (locking) UnlockFields(Process().Company, n, record, column, column);
}

LevelRecords ResolveAccountLevels(std::string_view account) {
  LevelRecords levels{};
  FileTable& t = FileTableOf(Process().Company, kChart);
  if (!t.data || t.FieldCount < 1) return levels;
  t.FieldValue[1] = FitText(account, static_cast<size_t>(t.FieldWidth[1]));
  // A copy is kept because a missing parent is built in this same chart buffer while the parents
  // are still being resolved from the key.
  const std::string key = t.FieldValue[1];
  const IndexAnswer found = IndexSearch(Process().Company, kChart, 1, key);
  // Returns all zeros before any parent is looked up, so an unknown account never causes parents
  // to be created.
  if (!found.ok()) return levels;
  levels[0] = found.record;
  ResolveParents(kChart, key, Process().Company.AccountLevels.data(), 8, levels, true);
  return levels;
}

LevelRecords ResolveCostCentreLevels(std::string_view centre) {
  LevelRecords levels{};
  FileTable& t = FileTableOf(Process().Company, kCostCentres);
  if (!t.data || t.FieldCount < 1) return levels;
  const std::string key = FitText(centre, static_cast<size_t>(t.FieldWidth[1]));
  levels[0] = FindOrCreateRecord(kCostCentres, key, [&] {
    FillChartRow(kCostCentres, "Mayor sin t\xEDtulo", "0", false);
  });
  // Levels that are not configured stay 0, which ResolveParents skips; the double bound keeps the
  // copy inside both arrays.
  std::array<int16_t, 9> lengths{};
  const auto& cost = Process().Company.CostLevels;
  for (size_t i = 1; i < cost.size() && i < lengths.size(); ++i) lengths[i] = cost[i];
  ResolveParents(kCostCentres, key, lengths.data(), static_cast<int>(cost.size()) - 1, levels,
                 false);
  return levels;
}

void UpdateAccountBalances(std::string_view account, int sign, double amount) {
  // Resolving comes before the type is checked, so missing parents are created even when the line
  // then changes no total.
  const LevelRecords levels = ResolveAccountLevels(account);
  const FileTable& journal = FileTableOf(Process().Company, kJournal);
  const std::string date =
      journal.FieldCount >= kJournalDateField ? journal.FieldValue[kJournalDateField] : "";
  const std::string type = CodeText(Process().Company, kJournal, kJournalCodeSide);
  const int period =
      LinePeriod(CodeText(Process().Company, kJournal, kJournalCodeDiario), date, false);
  const int column = TotalsColumn(kChart, type, period);
  // Leaving here also skips the header totals, and it guarantees below that the type is not empty
  // and begins with "1" or "2".
  if (column == 0) return;
  // Annulling a credit line stored as -50 gives a delta of +50, which cancels what posting added.
  const double delta = sign < 0 ? -amount : amount;
  AddToLevels(kChart, levels, column, delta);

  const std::string month = date.size() >= 4 ? date.substr(2, 2) : std::string(2, ' ');
  UpdateHeaderRecord(HeaderWait::kUntilDone, [&](std::string& record) {
    SetRecordText(record, "MES", month);
    const char* total = type[0] == '1' ? "CARGOSA" : "ABONOSA";
    double value = 0;
    // The old total is taken from the record handed to this callback, not from a copy read
    // earlier, so the addition builds on the bytes being updated.
    const std::string bytes = RecordField(record, total);
    std::memcpy(&value, bytes.data(), sizeof value);
    SetRecordDouble(record, total, value + delta);
  });
}

namespace {

// Whether the 30 totals of the record of `code` in file n (a chart: field 1 the code, the
// totals at the fields of the first debit and credit codes) and of its parents, the
// prefixes of the given level lengths, stay finite when moved by up to `magnitude`.
bool ChartTotalsStayFinite(int n, std::string_view code, const std::vector<int>& lengths,
                           double magnitude) {
  // Both directions are tested because the amount may be added or taken out. A total of 1.7e308
  // fails for a magnitude of 1e307, since 1.8e308 exceeds the largest double.
  auto stays = [magnitude](double total) {
    return std::isfinite(total + magnitude) && std::isfinite(total - magnitude);
  };
  const FileTable& t = FileTableOf(Process().Company, n);
  if (!t.data || t.FieldCount < 1) return true;
  const std::string trimmed = TrimRight(code);
  const int length = static_cast<int>(trimmed.size());
  // The same strict prefix rule as in ResolveParents, so the records checked are those an update
  // would change, but here nothing is created.
  std::vector<std::string> codes = {trimmed};
  for (const int len : lengths) {
    if (len > 0 && len < length) codes.push_back(trimmed.substr(0, static_cast<size_t>(len)));
  }
  for (const std::string& c : codes) {
    const std::string key = FitText(c, static_cast<size_t>(t.FieldWidth[1]));
    const IndexAnswer found = IndexSearch(Process().Company, n, 1, key);
    // A record not in the index has no stored total to overflow, and the magnitude itself was
    // already found finite by the callers.
    if (!found.ok()) continue;
    const int32_t record = found.record;
    for (int code_of_first : {kChartCodeFirstDebit, kChartCodeFirstCredit}) {
      const int first = t.FieldByCode[static_cast<size_t>(code_of_first)];
      if (first <= 0) continue;
      for (int column = first; column < first + kChartPeriods && column <= t.FieldCount;
           ++column) {
        if (t.FieldWidth[column] != 8) continue;
        if (!stays(ReadDoubleField(Process().Company, n, record, column))) return false;
      }
    }
  }
  return true;
}

// A finite total moved by less than half the spacing of doubles at the largest one
// (2^970) rounds to a finite number whatever it holds: only amounts that large need the
// stored totals read.
bool NeedsTotalsRead(double magnitude) { return !(magnitude < std::ldexp(1.0, 970)); }

bool MagnitudeFinite(double magnitude) {
  return std::isfinite(magnitude) && std::isfinite(-magnitude);
}

}  // namespace

bool AccountTotalsStayFinite(std::string_view account, double magnitude) {
  auto stays = [magnitude](double total) {
    return std::isfinite(total + magnitude) && std::isfinite(total - magnitude);
  };
  // Comes first because the later shortcut looks only at size; NaN and infinities are refused
  // here.
  if (!MagnitudeFinite(magnitude)) return false;
  // The magnitude must not be negative: -1e300 would compare as below the limit and be accepted
  // without reading any total.
  if (!NeedsTotalsRead(magnitude)) return true;
  const auto& levels = Process().Company.AccountLevels;
  std::vector<int> lengths;
  for (size_t i = 1; i < levels.size() && i <= 8; ++i) lengths.push_back(levels[i]);
  if (!ChartTotalsStayFinite(kChart, account, lengths, magnitude)) return false;
  const std::string& header = Process().Company.CompanyHeader;
  for (const char* name : {"CARGOSA", "ABONOSA"}) {
    const std::string bytes = header.empty() ? std::string() : RecordField(header, name);
    // The copy below needs exactly eight bytes; an empty header or a field of another size is left
    // out of the check.
    if (bytes.size() != sizeof(double)) continue;
    double value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    if (!stays(value)) return false;
  }
  return true;
}

bool CostCentreTotalsStayFinite(std::string_view centre, double magnitude) {
  if (!MagnitudeFinite(magnitude)) return false;
  // As for accounts, pass an absolute value, since this shortcut compares without regard to sign.
  if (!NeedsTotalsRead(magnitude)) return true;
  const auto& levels = Process().Company.CostLevels;
  std::vector<int> lengths;
  for (size_t i = 1; i < levels.size(); ++i) lengths.push_back(levels[i]);
  return ChartTotalsStayFinite(kCostCentres, centre, lengths, magnitude);
}

void UpdateCostCentreBalances(int sign, std::string_view centre) {
  // Unlike the account path, this creates the centre itself when it is missing, and does so before
  // the line's type is checked.
  const LevelRecords levels = ResolveCostCentreLevels(centre);
  const FileTable& analytic = FileTableOf(Process().Company, kAnalytic);
  const std::string date =
      analytic.FieldCount >= kJournalDateField ? analytic.FieldValue[kJournalDateField] : "";
  const int period =
      LinePeriod(CodeText(Process().Company, kAnalytic, kJournalCodeDiario), date, true);
  const int column =
      TotalsColumn(kCostCentres, CodeText(Process().Company, kAnalytic, kJournalCodeSide), period);
  if (column == 0) return;
  // The amount comes from the analytic buffer, not from a parameter, so the buffer must still hold
  // this line when the totals are changed.
  const double amount = ParseNumberText(CodeText(Process().Company, kAnalytic, kJournalCodeAmount));
  AddToLevels(kCostCentres, levels, column, sign < 0 ? -amount : amount);
}

}  // namespace qv
