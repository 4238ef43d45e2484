// Binding of the reader members (src/read) and of the accessors of their result lists.
#include <cmath>
#include <optional>
#include <string>

#include "automation/automation_error.h"
#include "automation/collection.h"
#include "read/chart_reader.h"
#include "read/customer_data.h"
#include "read/extract_reader.h"
#include "read/search.h"
#include "read/vat_types.h"
#include "server/enlace.h"
#include "server/members.h"

namespace qv {

namespace {

// The Importe of item mes+1 of an account's debit or credit collection; 0 outside the
// bounds.
double PeriodTotal(Enlace& e, const BoundCall& c, bool debit) {
  // A null result means the index names no account, which counts as a total of 0.
  const auto plan = ItemAt(e.colPlan, c.args[0]);
  if (!plan) return 0;
  const std::shared_ptr<Collection>& col = debit ? plan->coldebe : plan->colhaber;
  const double mes = c.args[1].ToDouble();
  // The bounds are compared as doubles before any rounding. An empty collection gives an upper
  // bound of -1, where unsigned arithmetic would wrap, and the negated form sends NaN to 0 too.
  // With 12 items, 11 is the last valid mes and 11.2 gives 0.
  if (!col || !(mes >= 0 && mes <= static_cast<double>(col->Count()) - 1)) return 0;
  // Rounding cannot leave the range, since mes is at most the last position; halves go to even by
  // default, so 0.5 reads position 0 and 1.5 reads position 2.
  const Variant& item = col->At(static_cast<size_t>(std::nearbyint(mes)));
  // The collection holds Variants, so an item may be a plain value or Nothing; either raises an
  // error here, before the call through its object.
  if (!item.IsObject() || item.IsNothing()) {
    throw AutomationError(kErrObjectRequired, kRuntimeSource, "Object required");
  }
  try {
    // Importe is looked up by name at run time, so any object that has such a property will do. A
    // DispatchError from the call is turned into the client-facing error below; other exceptions
    // pass through.
    return item.object()->Invoke("Importe", InvokeKind::kGet, {}).value.ToDouble();
  } catch (const DispatchError&) {
    throw AutomationError(kErrMemberNotSupported, kRuntimeSource,
                          "Object doesn't support this property or method");
  }
}

}  // namespace

// The last two arguments go on as raw Variants, so LeerPlan itself deals with their type or
// absence. The accounts read land in colPlan, where Plan, PlanDebe, PlanHaber and ContadorPlan
// look.
Variant LeerPlanMember(Enlace& e, const BoundCall& call) {
  LeerPlan(e, call.args[0].str(), call.args[1], call.args[2]);
  return Variant();
}

Variant LeerPlanExMember(Enlace& e, const BoundCall& call) {
  LeerPlanEx(e, call.args[0].long_value(), call.args[1].str(), call.args[2], call.args[3],
             call.args[4], call.args[5]);
  return Variant();
}

Variant LeerDatosMember(Enlace& e, const BoundCall& c) {
  // Keeps a title left out apart from an empty one: missing leaves the optional unset, while ""
  // sets it to an empty text.
  std::optional<std::string> titulo;
  if (!c.args[1].IsMissing()) titulo = c.args[1].ToString();
  LeerDatos(e, c.args[0].str(), titulo);
  return Variant();
}

Variant CrearDatosMember(Enlace&, const BoundCall& c) {
  DatosArgs a;
  a.Cuenta = c.args[0].str();
  a.Titulo = c.args[1].str();
  a.NIF = c.args[2].str();
  a.Direccion = c.args[3].str();
  a.CP = c.args[4].str();
  a.Municipio = c.args[5].str();
  a.Provincia = c.args[6].str();
  a.CVP = c.args[7].str();
  a.Importe_347 = c.args[8].dbl();
  a.Telefono = c.args[9].str();
  a.Fax = c.args[10].str();
  a.Riesgo = c.args[11].dbl();
  a.TipoIva = c.args[12].str();
  a.Notas = c.args[13].str();
  // From here on the arguments are passed as raw Variants, unlike the fourteen converted above, so
  // CrearDatos can still see whether one was given.
  a.Actualizar = c.args[14];
  a.Pais = c.args[15];
  a.Vencimientos = c.args[16];
  a.DiasDePago = c.args[17];
  a.email = c.args[18];
  a.PaginaWeb = c.args[19];
  return Variant::Boolean(CrearDatos(a));
}

Variant LeerExtractoMember(Enlace& e, const BoundCall& call) {
  LeerExtracto(e, call.args[0].str(), call.args[1].str(), call.args[2].str(),
               call.args[3].long_value());
  return Variant();
}

// Gets no object and returns its result as text, so colExtracto and its counter keep what the last
// LeerExtracto left.
Variant LeerExtractoExMember(Enlace&, const BoundCall& call) {
  return Variant::String(LeerExtractoEx(call.args[0].str(), call.args[1], call.args[2]));
}

// The object is passed along with the text sought, so the search can work on its state; the client
// itself gets just True or False.
Variant BuscarReferenciaMember(Enlace& e, const BoundCall& c) {
  return Variant::Boolean(BuscarReferencia(e, c.args[0].str()));
}

Variant BuscarDescripcionMember(Enlace& e, const BoundCall& c) {
  return Variant::Boolean(BuscarDescripcion(e, c.args[0].str(), c.args[1].boolean()));
}

Variant BuscarImporteMember(Enlace& e, const BoundCall& c) {
  return Variant::Boolean(BuscarImporte(e, c.args[0].dbl()));
}

// The result is a Long, not a Boolean as in the Buscar members, and no object is passed.
Variant ExisteReferenciaMember(Enlace&, const BoundCall& c) {
  return Variant::Long(ExisteReferencia(c.args[0].str()));
}

Variant LeerReferenciaMember(Enlace&, const BoundCall&) { return Variant::Boolean(false); }

Variant TiposIvaMember(Enlace&, const BoundCall& c) {
  return Variant::Object(TiposIva(c.args[0].ToLong()));
}

Variant ValTIVAMember(Enlace&, const BoundCall& c) { return Variant::Long(ValTIVA(c.args[0].str())); }

Variant ExisteIvaMember(Enlace&, const BoundCall& c) {
  return Variant::Long(ExisteIva(c.args[0].str()));
}

// Past 32767 accounts this raises an error, and the last text is the advice that ends up in its
// message.
Variant ContadorPlanGet(Enlace& e, const BoundCall&) {
  return CountOf(e.colPlan.size(), "ContadorPlan",
                 "read fewer accounts with a narrower pattern, level or title in LeerPlan");
}
Variant ContadorExtractoGet(Enlace& e, const BoundCall&) {
  return CountOf(e.colExtracto.size(), "ContadorExtracto",
                 "read the extract in shorter date ranges (LeerExtracto's DesdeFecha and "
                 "HastaFecha)");
}
Variant ContadorDatosGet(Enlace& e, const BoundCall&) {
  return CountOf(e.colDatos.size(), "ContadorDatos",
                 "read fewer accounts with a narrower pattern in LeerDatos");
}

Variant PlanMember(Enlace& e, const BoundCall& c) {
  return Variant::Object(ItemAt(e.colPlan, c.args[0]));
}

// The first argument picks the account in colPlan and the second the period, counted from 0.
// PlanHaber takes the same arguments and differs just in the collection read.
Variant PlanDebeMember(Enlace& e, const BoundCall& c) {
  return Variant::Double(PeriodTotal(e, c, true));
}

Variant PlanHaberMember(Enlace& e, const BoundCall& c) {
  return Variant::Double(PeriodTotal(e, c, false));
}

Variant DatosMember(Enlace& e, const BoundCall& c) {
  return Variant::Object(ItemAt(e.colDatos, c.args[0]));
}

// Lines are held packed and become objects on access. While a client holds one, asking for the
// same line gives the same object; a changed one is kept by the list when released, so the change
// is not lost.
Variant ExtractoMember(Enlace& e, const BoundCall& c) {
  return Variant::Object(ItemAt(e.colExtracto, c.args[0]));
}

}  // namespace qv
