// Binding of the members that work on the table engine's tables alone (src/tables):
// portfolio, budgets and document links. They run after the company guard only.
#include <string>

#include "server/enlace.h"
#include "server/members.h"
#include "tables/budgets.h"
#include "tables/document_links.h"
#include "tables/portfolio.h"
#include "state/process_state.h"

namespace qv {

namespace {

// An optional text parameter without a default arrives as the missing marker: not given.
std::string OptionalText(const Variant& v) { return v.IsMissing() ? std::string() : v.str(); }

// The five portfolio criteria, from the parameter at `first` on.
PortfolioCriteria CriteriaOf(const BoundCall& c, size_t first) {
  PortfolioCriteria k;
  k.Cartera = OptionalText(c.args[first]);
  k.DesdeFechaVencimiento = OptionalText(c.args[first + 1]);
  k.HastaFechaVencimiento = OptionalText(c.args[first + 2]);
  k.Cuenta = OptionalText(c.args[first + 3]);
  k.Asiento = OptionalText(c.args[first + 4]);
  return k;
}

}  // namespace

Variant LeerCarteraMember(Enlace&, const BoundCall& c) {
  return Variant::Object(LeerCartera(Process().Company, CriteriaOf(c, 0)));
}

Variant MarcarCarteraMember(Enlace&, const BoundCall& c) {
  MarcarCartera(Process().Company, c.args[0].str(), CriteriaOf(c, 1));
  return Variant();
}

Variant AnularCarteraMember(Enlace&, const BoundCall& c) {
  AnularCartera(Process().Company, CriteriaOf(c, 0));
  return Variant();
}

Variant CrearPresupuestoMember(Enlace&, const BoundCall& c) {
  return Variant::Boolean(CrearPresupuesto(Process().Company, c.args[0].str(), c.args[1].str(),
                                           c.args[2].str(), c.args[3].str()));
}

Variant ModificarPresupuestoMember(Enlace&, const BoundCall& c) {
  return Variant::Boolean(ModificarPresupuesto(Process().Company, c.args[0].str(),
                                               c.args[1].long_value(), c.args[2].dbl()));
}

Variant GUIDGetMember(Enlace&, const BoundCall& c) {
  return Variant::String(GUIDGet(Process().Company, c.args[0].str()));
}

Variant GUIDLetMember(Enlace&, const BoundCall& c) {
  GUIDLet(Process().Company, c.args[0].str(), c.args[1].str());
  return Variant();
}

Variant GetAsientosMember(Enlace&, const BoundCall& c) {
  return Variant::Object(GetAsientos(Process().Company, c.args[0].str()));
}

Variant GetFechasMember(Enlace&, const BoundCall& c) {
  return Variant::Object(GetFechas(Process().Company, c.args[0].str()));
}

}  // namespace qv
