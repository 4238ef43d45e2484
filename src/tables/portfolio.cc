/*
 * Turns the criteria into one table filter and applies a single action to the rows it selects:
 * read, mark or delete. The three operations share the same opening step, which either leaves a
 * filtered table open or reports that nothing can be selected. Reading and marking then walk row
 * by row, while removal is one engine call.
 */
#include "tables/portfolio.h"

#include "tableengine/filter.h"
#include "tableengine/table_engine.h"
#include "automation/variant.h"
#include "tables/table_path.h"

namespace qv {

namespace {

constexpr std::string_view kPortfolioTable = "EFECT";

// Reads the row the table stands on, so the caller must have checked IsEnd first.
std::shared_ptr<CarteraClass> PortfolioItemFromRow(TableEngine& t) {
  auto item = std::make_shared<CarteraClass>();
  item->Cartera = t.GetValue(5).AsText();
  item->Cuenta = t.GetValue(2).AsText();
  item->FechaVencimiento = t.GetValue(1).AsText();
  item->Notas = t.GetValue(4).AsText();
  item->Importe = t.GetValue(6).AsNumber();
  item->Marca = t.GetValue(7).AsText();
  item->Fecha = t.GetValue(8).AsText();
  item->Asiento = t.GetValue(9).AsText();
  return item;
}

// Opens the table and filters it; false when the criteria cannot be carried by a filter
// (see PortfolioFilter): no row is then selected, and the table is closed.
bool OpenFiltered(const Books& books, TableEngine& t, const PortfolioCriteria& c) {
  // On a true result the table stays open and closing it falls to the caller.
  t.Open(CompanyTablePath(books, kPortfolioTable));
  const std::optional<std::string> filter = PortfolioFilter(c);
  if (!filter) {
    t.Close();
    return false;
  }
  t.SetFilter(*filter);
  return true;
}

}  // namespace

std::optional<std::string> PortfolioFilter(const PortfolioCriteria& c) {
  std::vector<FilterCondition> conditions;
  auto add = [&conditions](std::string_view name, FilterOp op, const std::string& value) {
    if (!value.empty()) conditions.push_back({std::string(name), op, value});
  };
  add("CARTERA/BANCO", FilterOp::kEqual, c.Cartera);
  // Both bounds name the same column, blank at the end included, and together form an inclusive
  // range; either may be given alone.
  add("FECHA VENCIMIENTO ", FilterOp::kAtLeast, c.DesdeFechaVencimiento);
  add("FECHA VENCIMIENTO ", FilterOp::kAtMost, c.HastaFechaVencimiento);
  add("CUENTA", FilterOp::kEqual, c.Cuenta);
  add("ASIENTO CONTABLE", FilterOp::kEqual, c.Asiento);
  return LiteralFilter(conditions);
}

std::shared_ptr<Collection> LeerCartera(Books& books, const PortfolioCriteria& c) {
  auto items = Collection::New();
  TableEngine t(books);
  if (!OpenFiltered(books, t, c)) return items;
  t.MoveFirst();
  while (!t.IsEnd()) {
    items->Append(Variant::Object(PortfolioItemFromRow(t)));
    t.MoveNext();
  }
  t.Close();
  return items;
}

void MarcarCartera(Books& books, std::string_view Marca, const PortfolioCriteria& c) {
  TableEngine t(books);
  if (!OpenFiltered(books, t, c)) return;
  t.MoveFirst();
  while (!t.IsEnd()) {
    t.Edit();
    // Column 7 is not one of the filtered columns, so marking a row cannot drop it from the
    // selection during the walk.
    t.SetValue(7, 0, Marca);
    t.Update();
    t.MoveNext();
  }
  t.Close();
}

void AnularCartera(Books& books, const PortfolioCriteria& c) {
  TableEngine t(books);
  if (!OpenFiltered(books, t, c)) return;
  // Here -1 stands for all selected rows, not a row number; with none selected the call is
  // skipped.
  if (t.RowCount() > 0) t.Delete(-1);
  t.Close();
}

}  // namespace qv
