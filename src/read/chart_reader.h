// The chart reader: accounts with their fifteen debit and fifteen credit totals, read
// out of the chart files into e.colPlan.
//
// Chart files 1 (chart of accounts), 8 (cost centres) and 9 (alternative chart) share
// one layout: field 1 the code (key of index 1), field 2 the title (key of index 2),
// field 3 the level, fifteen debit totals from the field with code 12 and fifteen credit
// totals from the field with code 13, by period (0 opening, 1..12 January to December,
// 13 regularisation, 14 closing). The budget file 6 shares fields 1 to 3 and keeps the
// twelve monthly budgets from the field with code 3. An amount is the number its field
// text holds ("." decimal point; 0 when the text holds none).
//
// LeerPlan(cuenta, nivel, titulo) reads file 1 and fills every property of each
// PlanClass (the full fill: Cuenta, Titulo, Nivel as stored, fifteen DebeClass and
// fifteen HaberClass, and the thirty named totals). cuenta is one code or pattern, or
// several separated by "," (a blank after a comma stays part of the next piece); the
// results of the pieces follow one another. nivel missing is the level pattern "?";
// titulo missing or empty is no title pattern. Per piece P, with K = P cut or padded
// to the code width:
//   - K without "?" and "*": the account K itself, whatever its level and title;
//   - otherwise T = K without blanks at either end. When there is no title pattern, T
//     holds no "?" and its one "*" ends it, the accounts whose code begins with T less
//     its "*" are walked through index 1 from the first of them and taken when their
//     level matches;
//   - otherwise every account is walked, in title order when a title pattern is given,
//     else in code order, and taken when its code C (without blanks at either end) is
//     not empty and matches the first len(C) characters of T, its level matches and its
//     title (as stored, trailing blanks included) matches the title pattern. So the
//     group accounts on the way to a pattern are taken too: 43? takes 4, 43 and 430.
//
// LeerPlanEx(fi, cuenta, nivel, titulo, hasta, siguiente) reads file fi (1, 6, 8 or 9;
// any other number gives an empty list) and fills only the two collections of each
// PlanClass (the collection fill; for the budget file coldebe holds 0, the twelve
// months, 0, 0 and colhaber stays empty; the named totals stay 0). K = cuenta at the
// code width of fi.
//   - siguiente 1 or 2 (a number or a number text): K becomes the code of the account
//     after (1) or before (2) K in code order; when there is none the list stays empty.
//     Any other value is ignored.
//   - K without "?" and "*", hasta missing: the account K.
//   - K without "?" and "*", hasta given: the accounts from K on, in code order, whose
//     code as stored (trailing blanks included) is not greater than hasta, compared
//     byte by byte, and whose level matches nivel (or "?" when missing; budgets are not
//     tested). The walk stops at the first code beyond hasta. titulo plays no part.
//   - otherwise every account of fi, in title order when titulo is given, else in code
//     order, taken when its code as stored matches T (K without blanks at either end;
//     a pattern that does not end in "*" only matches codes that fill the whole field),
//     its level matches nivel when nivel is given, and its title matches titulo when
//     titulo is given. Given means not missing: an explicit empty text is a pattern
//     that matches only an empty field.
//
// Both readers empty e.colPlan first; nothing found leaves it empty; a walk that meets an
// engine status other than the ones it expects ends silently with what it has. They run
// inside the frame of a data member (server/frame.h). Texts are Windows-1252 bytes.
//
// Thread-safety: the server's one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "automation/data_holders.h"
#include "automation/variant.h"
#include "index/schema.h"

namespace qv {

struct EnlaceState;

// QVPlanes.
inline constexpr int32_t kPlanContable = kChart;
inline constexpr int32_t kPresupuestos = kBudgets;
inline constexpr int32_t kCentrosDeCosto = kCostCentres;
inline constexpr int32_t kPlanAlterna = kAltChart;

// nivel and titulo may be the missing marker.
void LeerPlan(EnlaceState& e, std::string_view cuenta, const Variant& nivel, const Variant& titulo);
// nivel, titulo, hasta and siguiente may be the missing marker.
void LeerPlanEx(EnlaceState& e, int32_t fi, std::string_view cuenta, const Variant& nivel,
                const Variant& titulo, const Variant& hasta, const Variant& siguiente);

// A PlanClass from the current row of chart file n, filled the way each reader fills it.
std::shared_ptr<PlanClass> FullPlanFill(int n);
std::shared_ptr<PlanClass> CollectionPlanFill(int n);

}  // namespace qv
