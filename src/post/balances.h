// Account and cost-centre balance maintenance: every line posted or annulled changes the
// total of its period on its account (or cost centre) and on every parent of the level
// structure, creating missing parents on the way; journal lines also change the header
// totals CARGOSA/ABONOSA/MES.
//
// Totals (files 1, 8 and 9 share the layout): the 15 debit totals are the 15 consecutive
// double fields from the field of code 12, the 15 credit totals those from code 13, one
// per period: 0 opening, 1..12 January..December, 13 regularisation, 14 closing. Debit
// lines add positive amounts; credit lines carry negative amounts.
//
// Period of a line (LinePeriod): journal code "A" 0, "B" 13, "C" 14; otherwise the
// number in characters 3-4 of the date (file form YYMMDD; blank or not a number: 0).
// A month outside 0..12 becomes 0 for analytic lines, and for journal lines too when it
// lies outside 0..14 (it would name a field past the totals).
//
// Each total is changed in place: the eight bytes at the field's 0-based offset,
// (record - 1) * RecordLength + FieldOffset, are read, changed and written back, under a
// lock of exactly those bytes (LockFields of the one field) when LockingEnabled. Header
// totals: under the lock of the header's first byte, retried until done
// (post/header_update.h, HeaderWait::kUntilDone); only CARGOSA, ABONOSA and MES are
// written.
//
// Missing records are created through FindOrCreateRecord (post/creation_lock.h), so each
// is created once whatever the number of processes:
//   account parent (file 1)   "*** MAYOR SIN TÍTULO ***", level = its level number,
//                             analytic flag "0", totals 0, every other field blank
//   cost centre (file 8)      "Mayor sin título", level "0"; its parents as above
//                             (cost-centre records get no analytic flag)
// A missing account itself is not created here (posting creates it first): its own and
// its parents' totals stay as they are; the header totals still change.
//
// A line whose type (journal code 5) is neither "1" nor "2" changes no total at all: the
// server's beep is logged as an information line.
//
// Thread-safety: the server's one thread; other processes are kept out by the byte locks.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qv {

// Entry 0: the account (or cost centre) itself; entry i: its parent at level i; 0: none.
using LevelRecords = std::array<int32_t, 9>;

// The period 0..14 of a line from its journal code and its date (file form).
int LinePeriod(std::string_view journal_code, std::string_view date, bool analytic);

// The records of `account` and its parents in the chart (file 1), creating missing
// parents. All zero when the account itself is not in the chart.
LevelRecords ResolveAccountLevels(std::string_view account);
// The records of `centre` and its parents in the cost centres (file 8), creating the
// centre and its missing parents.
LevelRecords ResolveCostCentreLevels(std::string_view centre);

// account: the chart key of the line's account (as the chart's key field holds it); sign
// +1 (posting) or -1 (annulment); amount: the line's signed company-currency amount
// (journal code 6). The journal buffer holds the line's date, type and journal code; the
// chart's row does not name the account (a missing parent account created here is
// built in it).
void UpdateAccountBalances(std::string_view account, int sign, double amount);

// Whether every total that lines of `account` could change stays a finite number when
// moved by up to `magnitude` either way: the 30 totals of the account's record and of its
// parents present in the chart, and the header totals CARGOSA and ABONOSA as the process
// last read them. Reads only: no record is created or written, and nothing is read for a
// magnitude below 2^970, which no finite total can be moved out of range by. An account
// or parent not in the chart starts from totals 0.
bool AccountTotalsStayFinite(std::string_view account, double magnitude);
// The same for the cost centre `centre` and its parents (the cost-centre levels) in the
// cost-centre chart; there are no header totals of cost centres.
bool CostCentreTotalsStayFinite(std::string_view centre, double magnitude);

// sign +1 or -1; centre: the cost-centre code. The analytic journal's buffer holds the
// line (date, type, journal code, company-currency amount in code 6).
void UpdateCostCentreBalances(int sign, std::string_view centre);

// Adds delta to the double total in field `column` of record `record` of file n, in
// place, under the lock of its eight bytes (LockingEnabled). A delta that is not a
// finite number (a damaged stored amount) is logged and not added.
void AddToTotal(int n, int32_t record, int column, double delta);

}  // namespace qv
