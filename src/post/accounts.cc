/*
 * Creates and removes accounts through the company's shared file tables, whose field values serve
 * both as search key and as the row about to be written. Creation settles the code first, then
 * searches for it, and only then either retitles the record it found or fills a fresh row and
 * inserts it. Each search overwrites field 1 of the current row, so the row has to be filled after
 * the last search. Removal searches the chart first and goes on to the customer file only when the
 * account was found.
 */
#include "post/accounts.h"

#include <cmath>
#include <optional>
#include <string>

#include "automation/automation_error.h"
#include "automation/error_numbers.h"
#include "automation/number_text.h"
#include "index/creation_lock.h"
#include "index/index_gateway.h"
#include "index/keys.h"
#include "index/records.h"
#include "index/schema.h"
#include "post/creation_lock.h"
#include "state/process_state.h"

namespace qv {

namespace {

constexpr int16_t kFound = 0;
constexpr int16_t kBelow = 12;
constexpr int16_t kAbove = 13;
constexpr int16_t kNoKey = 9;  // an empty index

IndexAnswer SearchCode(int n, std::string_view code) {
  FileTable& t = FileTableOf(Process().Company, n);
  t.FieldValue[1] = FitText(code, static_cast<size_t>(t.FieldWidth[1]));
  return IndexSearch(Process().Company, n, 1, t.FieldValue[1]);
}

// Stored codes are padded with blanks; untrimmed, a group account "430" would look longer than the
// prefix "430" and be taken for a sub-account.
std::string TrimRight(std::string_view s) {
  const size_t e = s.find_last_not_of(' ');
  return e == std::string_view::npos ? std::string() : std::string(s.substr(0, e + 1));
}

// The next free code under `prefix` (see the header), or nullopt.
std::optional<std::string> NextFreeCode(int n, const std::string& prefix) {
  const FileTable& t = FileTableOf(Process().Company, n);
  const size_t width = static_cast<size_t>(t.FieldWidth[1]);
  // The "z" sorts after the digits, so the search lands just past the numeric codes that start
  // with the prefix.
  const IndexAnswer below = SearchCode(n, prefix + "z");
  std::string code;
  std::string last;
  if (below.status == kBelow) {
    last = TrimRight(ReadField(Process().Company, n, below.record, 1));
  } else if (below.status != kAbove && below.status != kNoKey) {
    return std::nullopt;
  }
  if (last.size() > prefix.size() && last.compare(0, prefix.size(), prefix) == 0) {
    // With prefix "430" and last code "4300000007", this gives "4300000008".
    code = VariantNumberText(ParseNumberText(last) + 1);
  } else {
    // Pads a first code to ten characters: "57" gets seven zeros and a 1, "5700000001"; a prefix
    // of nine or more characters just gets the 1.
    const size_t zeros = prefix.size() < 9 ? 9 - prefix.size() : 0;
    code = prefix + std::string(zeros, '0') + "1";
  }
  // Counting up can leave the range: "4399999999" under prefix "43" becomes "4400000000", which no
  // longer starts with "43".
  if (code.compare(0, prefix.size(), prefix) != 0 || code.size() > width) return std::nullopt;
  return code;
}

// -1 (True), -6 or another level, as the level argument compares with numbers.
std::optional<double> LevelNumber(const Variant& level) {
  switch (level.type()) {
    case VarType::kBoolean:
    case VarType::kByte:
    case VarType::kInteger:
    case VarType::kLong:
    case VarType::kDouble:
      return level.ToDouble();
    case VarType::kString:
      return ParseVariantNumber(level.str());
    default:
      return std::nullopt;
  }
}

bool Inserted(int n, const std::string& code, std::string_view titulo, const std::string& level,
              bool analytic) {
  FileTable& t = FileTableOf(Process().Company, n);
  // Drops what earlier searches left in the shared row, so that only the fields set below carry
  // data into the new record.
  ClearRow(n);
  t.FieldValue[1] = FitText(code, static_cast<size_t>(t.FieldWidth[1]));
  if (t.FieldCount >= 2) t.FieldValue[2] = FitText(titulo, static_cast<size_t>(t.FieldWidth[2]));
  if (t.FieldCount >= 3) t.FieldValue[3] = FitText(level, static_cast<size_t>(t.FieldWidth[3]));
  for (int code_of_side : {kChartCodeFirstDebit, kChartCodeFirstCredit}) {
    const int first = t.FieldByCode[static_cast<size_t>(code_of_side)];
    // A side the file's layout lacks has no positive first field and is skipped; the field count
    // bounds the run of periods.
    for (int k = 0; first > 0 && k < kChartPeriods && first + k <= t.FieldCount; ++k) {
      t.FieldValue[static_cast<size_t>(first + k)] = "0";
    }
  }
  const int flag = t.FieldByCode[kChartCodeAnalytic];
  if (flag > 0) {
    t.FieldValue[static_cast<size_t>(flag)] =
        FitText(analytic ? "1" : "0", static_cast<size_t>(t.FieldWidth[flag]));
  }
  return InsertRecord(Process().Company, n) >= 1;
}

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A NUL would end the fixed-width field for every reader of the file.
[[noreturn]] void RefuseNul() {
  throw AutomationError(kErrInvalidCall,
                        "Car\xE1" "cter nulo en la cuenta, el t\xEDtulo o el nivel. No se ha "
                        "cambiado nada");
}

// A code longer than the code field of file n (trailing blanks not counted) would be cut
// onto another account.
void RefuseLongCode(int n, std::string_view code) {
  const size_t used = code.find_last_not_of(' ') + 1;  // npos + 1 == 0
  if (used > static_cast<size_t>(FileTableOf(Process().Company, n).FieldWidth[1])) {
    throw AutomationError(kErrInvalidCall,
                          "Cuenta demasiado larga: admite " +
                              std::to_string(FileTableOf(Process().Company, n).FieldWidth[1]) +
                              " caracteres. No se ha cambiado nada");
  }
}

}  // namespace

bool CreateAccount(int n, std::string& cuenta, std::string_view titulo, Variant& level,
                   bool analytic) {
  FileTable& t = FileTableOf(Process().Company, n);
  if (!t.data || t.FieldCount < 1) return false;
  const bool nul_level = level.type() == VarType::kString && HoldsNul(level.str());
  if (HoldsNul(cuenta) || HoldsNul(titulo) || nul_level) RefuseNul();
  CreationLock lock(t.data->path());
  ReopenIndex(Process().Company, n);
  // The earlier test spoke for the table before the reopening, so it is repeated.
  if (!FileTableOf(Process().Company, n).data || FileTableOf(Process().Company, n).FieldCount < 1)
    return false;

  std::string code = cuenta;
  const size_t star = cuenta.find('*');
  if (star != std::string::npos) {
    std::optional<std::string> next = NextFreeCode(n, cuenta.substr(0, star));
    if (!next) return false;
    code = *next;
    // Handed back before the insertion, so the caller sees the chosen code even when the result is
    // False.
    cuenta = code;
  }

  // An omitted level, or one that is no number, becomes NaN, which equals nothing, so neither the
  // -1 nor the -6 case can match.
  const double number =
      (level.IsMissing() ? std::nullopt : LevelNumber(level)).value_or(std::nan(""));
  const bool replace_title = number == -1;
  RefuseLongCode(n, code);
  if (const IndexAnswer found = SearchCode(n, code); found.status == kFound) {
    if (!replace_title) return false;
    return UpdateIndexedField(Process().Company, n, found.record, 2, titulo) == kIndexOk;
  }

  std::string level_text;
  if (level.IsMissing()) {
    level_text = "0";
  } else if (number == -1 || number == -6) {
    // Level -6 forces the analytic flag on, while -1 leaves the argument as given: -1 with
    // analytic false stores "0" as level and as flag.
    analytic = analytic || number == -6;
    level = Variant::String("0");
    level_text = "0";
  } else {
    level_text = level.ToString();
  }
  return Inserted(n, code, titulo, level_text, analytic);
}

bool AnularCuenta(std::string_view cuenta) {
  if (!FileTableOf(Process().Company, kChart).data ||
      FileTableOf(Process().Company, kChart).FieldCount < 1)
    return false;
  if (HoldsNul(cuenta)) RefuseNul();
  RefuseLongCode(kChart, cuenta);
  const IndexAnswer account = SearchCode(kChart, cuenta);
  // A code absent from the chart stops here, so a customer record under it stays untouched.
  if (account.status != kFound) return false;
  (void)DeleteRecord(Process().Company, kChart, account.record);
  const FileTable& data = FileTableOf(Process().Company, kCustomerData);
  if (data.data && data.FieldCount >= 1) {
    const std::string key = FitText(cuenta, static_cast<size_t>(data.FieldWidth[1]));
    if (const IndexAnswer data_record = IndexSearch(Process().Company, kCustomerData, 1, key);
        data_record.status == kFound) {
      (void)DeleteRecord(Process().Company, kCustomerData, data_record.record);
    }
  }
  return true;
}

}  // namespace qv
