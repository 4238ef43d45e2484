// Binding of the company members: list, opening, creation, header and configuration, and
// the entry currency.
#include <string>
#include <utility>

#include "automation/collection.h"
#include "company/company_create.h"
#include "company/company_open.h"
#include "company/config.h"
#include "convert/currency.h"
#include "transaction/write_transaction.h"
#include "server/enlace.h"
#include "server/members.h"
#include "state/process_state.h"

namespace qv {

// Serves both reading and assigning the variable; the access kind of the call decides which, and
// every kind other than kSet is treated as a read.
Variant EmpresasVar(Enlace& e, const BoundCall& c) {
  if (c.access == Access::kSet) {
    // The object is shared with the client, not copied. The cast does no run-time check, so the
    // argument must already hold a Collection; a null one is stored as null and replaced at the
    // next read.
    e.Empresas = std::static_pointer_cast<Collection>(c.args[0].object());
    return Variant();
  }
  if (!e.Empresas) e.Empresas = Collection::New();
  return Variant::Object(e.Empresas);
}

Variant AbrirEmpresaMember(Enlace& e, const BoundCall& c) {
  // The second argument goes in as a reference to its string, so OpenCompany works on the call's
  // own argument and not on a copy.
  if (OpenCompany(Process().Company, Process().CurrentDirectory, c.args[0].str(),
                  c.args[1].string_ref()) == OpenOutcome::kCreated) {
    // A creation changes the set of companies, so the list is refilled here, and the early return
    // skips the replay below.
    e.LoadEmpresas();
    return Variant();
  }
  // A record a dead writer left pending is replayed before the company is read.
  static_cast<void>(ReplayBeforeReading(Process().Company));
  return Variant();
}

Variant LoadEmpresasMember(Enlace& e, const BoundCall&) {
  e.LoadEmpresas();
  return Variant();
}

Variant CrearEmpresaMember(Enlace& e, const BoundCall& c) {
  std::string path =
      CrearEmpresa(Process().Company, c.args[0].str(), c.args[1].str(), c.args[2].str(),
                   c.args[3].str(), c.args[4].str(), c.args[5].str());
  // Reached only when the creation raised no error, so a failed one leaves Empresas as it was.
  e.LoadEmpresas();
  return Variant::String(std::move(path));
}

Variant CerrarEmpresaMember(Enlace& e, const BoundCall&) {
  e.CerrarEmpresa();
  return Variant();
}

Variant EmpresaMember(Enlace&, const BoundCall&) {
  return Variant::String(Empresa(Process().Company));
}

Variant EmpresaAñoAnteriorMember(Enlace&, const BoundCall&) {
  return Variant::String(EmpresaAñoAnterior(Process().Company));
}

Variant NumeroEmpresaMember(Enlace&, const BoundCall&) {
  return Variant::String(NumeroEmpresa(Process().Company));
}

Variant MesInicioEjercicioMember(Enlace&, const BoundCall&) {
  return Variant::String(MesInicioEjercicio(Process().Company));
}

Variant AñoMember(Enlace&, const BoundCall& c) {
  return Variant::String(Año(Process().Company, c.args[0].integer()));
}

Variant ConfigGet(Enlace&, const BoundCall& c) {
  return Variant::String(ReadHeaderField(Process().Company, c.args[0].str()));
}

Variant ConfigLet(Enlace&, const BoundCall& c) {
  WriteHeaderField(Process().Company, Process().Start.DateSeparator, c.args[0].str(),
                   c.args[1].str());
  return Variant();
}

Variant LeerConfigGet(Enlace&, const BoundCall&) {
  auto list = Collection::New();
  // Each text is moved into its Variant and appended in the order LeerConfig gave; with no texts
  // the client gets an empty collection, not a null object.
  for (std::string& item : LeerConfig(Process().Company))
    list->Append(Variant::String(std::move(item)));
  return Variant::Object(std::move(list));
}

Variant CalcularMonedaMember(Enlace&, const BoundCall& c) {
  // Uses the process-wide rate that CambioMonedaLet sets. The last two arguments are passed as
  // references to doubles, the only way a result can come back, since the member itself answers an
  // empty Variant.
  CalcularMoneda(Process().Company, Process().EntryRate, c.args[0].dbl(), c.args[1].double_ref(),
                 c.args[2].double_ref());
  return Variant();
}

Variant MonedaGet(Enlace&, const BoundCall&) { return Variant::String(Process().EntryCurrency); }

Variant MonedaLet(Enlace&, const BoundCall& c) {
  std::string code = c.args[0].str();
  // Keeps the stored code at exactly three bytes: "EURO" is cut to "EUR", "EU" is padded to "EU ",
  // and an empty text becomes three spaces, which is also what MonedaGet then returns.
  code.resize(3, ' ');
  Process().EntryCurrency = std::move(code);
  return Variant();
}

Variant CambioMonedaGet(Enlace&, const BoundCall&) { return Variant::Double(Process().EntryRate); }

Variant CambioMonedaLet(Enlace&, const BoundCall& c) {
  // Stored unchecked, zero and negative included, and shared by all Enlace objects of the process.
  Process().EntryRate = c.args[0].dbl();
  return Variant();
}

}  // namespace qv
