// Portfolio operations (cartera): reading, marking and removing the due items of the
// portfolio table "EFECT" through the table engine.
//
// Columns of the table (tableengine/table_engine.h; docs/files.md):
//   1 "FECHA VENCIMIENTO" due date   2 "CUENTA" account   4 notes   5 "CARTERA/BANCO"
//   6 amount (number)   7 mark   8 entry date   9 "ASIENTO CONTABLE" entry number
//
// The five criteria are optional texts (empty: not given). PortfolioFilter joins, with
// " AND ", in this order, one condition per criterion given:
//   "CARTERA/BANCO=" Cartera, "FECHA VENCIMIENTO => " Desde, "FECHA VENCIMIENTO =< "
//   Hasta, "CUENTA=" Cuenta, "ASIENTO CONTABLE=" Asiento
// with each value a literal of its column exactly as the client gave it (LiteralFilter):
// a value that begins with ">" or "<" or holds " AND " never changes an operator or adds
// a condition. A criterion the filter cannot carry gives nullopt, and the functions then
// select no row. No criterion gives the empty filter, which selects every row. A criterion of
// blanks is given: it selects the rows whose field is blank (a blank date bound is refused by the
// engine), never every row. Dates are compared in date order, in any form the engine takes
// (DD/MM/YY, DD/MM/YYYY, the file form).
//
// The functions run after the company guard (the caller's, as for every member that
// works on side tables); they do not open the catalogue files. Engine failures reach the
// caller as the engine's AutomationError; rows already marked stay marked.
//
// Thread-safety: the server's one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "automation/collection.h"
#include "automation/data_holders.h"

namespace qv {

struct Books;

struct PortfolioCriteria {
  std::string Cartera;
  std::string DesdeFechaVencimiento;
  std::string HastaFechaVencimiento;
  std::string Cuenta;
  std::string Asiento;
};

std::optional<std::string> PortfolioFilter(const PortfolioCriteria& c);

// The matching items, in the table's order, as CarteraClass objects whose properties
// are the row's columns as the engine gives them (Importe as a number); an empty
// collection when nothing matches.
std::shared_ptr<Collection> LeerCartera(Books& books, const PortfolioCriteria& c);

// Sets the mark (column 7) of every matching item; a mark longer than the column (one
// character) is refused by the engine before any row is changed.
void MarcarCartera(Books& books, std::string_view Marca, const PortfolioCriteria& c);

// Removes every matching item (no criterion: every item), keys and records alike.
void AnularCartera(Books& books, const PortfolioCriteria& c);

}  // namespace qv
