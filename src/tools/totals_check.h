// Account and cost-centre totals against the lines they come from: the verification that
// `qvole57 check` adds to its index check, and the recomputation of `qvole57 reindex
// --totals`.
//
// What agreeing means (balance rules of post/balances.h):
//   - every account of the chart (PLANC) holds, in each of its 15 debit and 15 credit
//     totals, the sum of the company-currency amounts (journal code 6) of the live
//     journal lines (EXTRA) of that period and side posted to it or, for a parent
//     (a code the level structure NIVEL makes of a longer account's first characters),
//     to any account below it; lines whose type is neither "1" nor "2" count nowhere;
//   - every cost centre (Costo) likewise, from the live analytic lines (Anali) by their
//     cost centre (code 19), with the levels of "NivelesCosto" and the analytic period
//     rule (months above 12 count as period 0);
//   - the header's CARGOSA and ABONOSA hold the sums of all debit and all credit lines;
//   - each code has one record in its chart, and every code that lines reach has one
//     (a missing one means totals that have nowhere to be).
// Totals are compared with a tolerance of a millionth of a unit plus 1e-9 of the amount,
// so sums added in another order still agree. Annulled records ("ANULADO") and records
// never written (all zero bytes) are not lines.
//
// Report lines (one per problem, Windows-1252 names and codes converted to UTF-8 by the
// caller):
//   PLANC01 "43001": debit March is 100, its lines add up to 150
//   PLANC01 "430": credit opening is -40, its lines add up to 0
//   PLANC01 "57200": lines reach it but it is not in the chart (debit March 100)
//   PLANC01 "43001": 2 records (3, 9) for one code
//   Costo01 "1105": ...   (the same forms)
//   header: CARGOSA is 100, the journal's debit lines add up to 150
// Checking reads only. A server posting meanwhile may be caught between a line and its
// totals, so when problems are found the check runs again after a moment and only the
// problems seen both times are reported (as the index check does).
//
// RecomputeTotals writes every account's and cost centre's 30 totals and the header's
// CARGOSA and ABONOSA from the lines, each total under its own byte lock and the header
// under its lock, and creates nothing: a code that lines reach but that is missing from
// its chart stays reported. Run it while no server posts to the company.
//
// Thread-safety: the server's one thread; uses the process-wide company state of a tool
// (check.h OpenCompanyForTool).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

struct TotalsReport {
  std::vector<std::string> problems;  // report lines as above
  int64_t accounts = 0, centres = 0;  // chart and cost-centre records seen
  int64_t lines = 0, analytic_lines = 0;
  bool clean() const { return problems.empty(); }
};

// One check; settle_ms > 0 checks again after that pause when problems are found and
// keeps the problems seen both times.
TotalsReport CheckTotals(int settle_ms = 200);

struct TotalsRecomputed {
  int64_t accounts_changed = 0, centres_changed = 0;
  bool header_changed = false;
  TotalsReport after;  // the check run after the recomputation
};

TotalsRecomputed RecomputeTotals();

}  // namespace qv
