// Budgets (presupuestos): creating or resetting a budget line and changing one month of
// it, in the budget table "PRESU" (the catalogue's file 6, "Presu") through the table
// engine. The chart reader shows the same rows (LeerPlanEx with Presupuestos).
//
// Columns: 1 account (key of index 1), 2 title, 3 the twelve monthly amounts (elements
// 0 = January .. 11 = December), 4 level, 5 analytic flag.
//
// A budget line is found by Seek on index 1 with the account as the client gave it (the
// engine pads it to the column's width, so "430" finds "430" stored with its blanks).
//
// Failure. Both functions run after the company guard (the caller's). From then on a
// failing engine step does not end the function: the remaining steps run and the result
// is false. One exception keeps a half-made row out of the table: once a step that fills
// the row (Edit, AddNew, SetValue) has failed, the row is not stored (no Update), since
// it would not be the line asked for (an account longer than the column would otherwise
// leave a line with a blank account). The table is always closed.
//
// Values refused with error 5 before the table is opened: a text argument holding a NUL
// (it would end the fixed-width field for every reader), an Importe that is not a finite
// number.
//
// Thread-safety: the server's one thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

struct Books;

// Creates the budget line of Cuenta, or resets the existing one: title, twelve zero
// amounts, level and analytic flag. True when every step succeeded.
bool CrearPresupuesto(Books& books, std::string_view Cuenta, std::string_view Titulo,
                      std::string_view Nivel = "0", std::string_view Analitica = "0");

// Sets month mes (1..12) of the budget line of Cuenta to Importe. False, with nothing
// opened, for a mes outside 1..12; false, with nothing created, when Cuenta has no line.
bool ModificarPresupuesto(Books& books, std::string_view Cuenta, int32_t mes, double Importe);

}  // namespace qv
