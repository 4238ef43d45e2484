#include "tables/portfolio.h"

#include "engines/tableengine/table_engine.h"
#include "automation/variant.h"
#include "tables/table_path.h"

namespace qv {

namespace {

constexpr std::string_view kPortfolioTable = "EFECT";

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

void OpenFiltered(TableEngine& t, const PortfolioCriteria& c) {
  t.Open(CompanyTablePath(kPortfolioTable));
  t.SetFilter(PortfolioFilter(c));
}

}  // namespace

std::string PortfolioFilter(const PortfolioCriteria& c) {
  std::string filter;
  auto add = [&filter](std::string_view condition, const std::string& value) {
    if (value.empty()) return;
    if (!filter.empty()) filter += " AND ";
    filter += condition;
    filter += value;
  };
  add("CARTERA/BANCO=", c.Cartera);
  add("FECHA VENCIMIENTO => ", c.DesdeFechaVencimiento);
  add("FECHA VENCIMIENTO =< ", c.HastaFechaVencimiento);
  add("CUENTA=", c.Cuenta);
  add("ASIENTO CONTABLE=", c.Asiento);
  return filter;
}

std::shared_ptr<Collection> LeerCartera(const PortfolioCriteria& c) {
  auto items = Collection::New();
  TableEngine t;
  OpenFiltered(t, c);
  t.MoveFirst();
  while (!t.IsEnd()) {
    items->Append(Variant::Object(PortfolioItemFromRow(t)));
    t.MoveNext();
  }
  t.Close();
  return items;
}

void MarcarCartera(std::string_view Marca, const PortfolioCriteria& c) {
  TableEngine t;
  OpenFiltered(t, c);
  t.MoveFirst();
  while (!t.IsEnd()) {
    t.Edit();
    t.SetValue(7, 0, Marca);
    t.Update();
    t.MoveNext();
  }
  t.Close();
}

void AnularCartera(const PortfolioCriteria& c) {
  TableEngine t;
  OpenFiltered(t, c);
  if (t.RowCount() > 0) t.Delete(-1);
  t.Close();
}

}  // namespace qv
