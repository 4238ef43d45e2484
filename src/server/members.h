// The binding of Enlace's members to the typed functions of the subsystems: for each
// member, a function that unpacks the BoundCall the dispatcher built (arguments already
// converted to the declared types, optional ones holding their defaults or the missing
// marker), calls the subsystem and turns its result into the member's Variant.
//
// Internal to src/server. The member table in enlace.cc names these functions, and runs
// each inside the member's guard (none, company, or the frame of server/frame.h), so a
// binding function does no guarding of its own. They are grouped by subsystem, one file
// each (members_company.cc, members_object.cc, members_read.cc, ...): to give a member its
// function, declare it here, define it in its subsystem's file and name it in its row of
// the table.
//
// Thread-safety: the server's one thread, one call at a time.
#pragma once

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "automation/dispatch_object.h"
#include "automation/variant.h"
#include "state/extract_list.h"

namespace qv {

class Enlace;

// The signature of every binding function.
using MemberFn = Variant (*)(Enlace&, const BoundCall&);

// Shared by the binding functions.

// Raises the language's overflow error (6).
[[noreturn]] void RaiseOverflow();

// A count as an Integer. Beyond 32767 the automation run time's overflow error (number 6),
// its description naming the member, the count, and how to read a shorter list.
Variant CountOf(size_t n, const char* member, const char* shorter_list);

// A whole number with at least `width` digits ("000" / "00" formats).
std::string FormatWhole(double whole, size_t width);

// The item at the 1-based position a client's Index names, or nullptr when the position
// lies outside 1..count.
template <typename T>
std::shared_ptr<T> ItemAt(const std::vector<std::shared_ptr<T>>& list, const Variant& index) {
  // The position is rounded first, halves to even, as an automation Long is, and only
  // then compared with the list: 2.4 names item 2 of two, 0.4 names none.
  const double r = std::nearbyint(index.ToDouble());
  if (!(r >= 1 && r <= static_cast<double>(list.size()))) return nullptr;
  return list[static_cast<size_t>(r) - 1];
}

inline std::shared_ptr<ExtractoClass> ItemAt(const ExtractList& list, const Variant& index) {
  const double r = std::nearbyint(index.ToDouble());
  if (!(r >= 1 && r <= static_cast<double>(list.size()))) return nullptr;
  return list[static_cast<size_t>(r) - 1];
}

// members_company.cc: the company list, opening and creation, header and configuration,
// the entry currency.
Variant EmpresasVar(Enlace& e, const BoundCall& c);
Variant AbrirEmpresaMember(Enlace& e, const BoundCall& c);
Variant LoadEmpresasMember(Enlace& e, const BoundCall& c);
Variant CrearEmpresaMember(Enlace& e, const BoundCall& c);
Variant CerrarEmpresaMember(Enlace& e, const BoundCall& c);
Variant EmpresaMember(Enlace& e, const BoundCall& c);
Variant EmpresaAñoAnteriorMember(Enlace& e, const BoundCall& c);
Variant NumeroEmpresaMember(Enlace& e, const BoundCall& c);
Variant MesInicioEjercicioMember(Enlace& e, const BoundCall& c);
Variant AñoMember(Enlace& e, const BoundCall& c);
Variant ConfigGet(Enlace& e, const BoundCall& c);
Variant ConfigLet(Enlace& e, const BoundCall& c);
Variant LeerConfigGet(Enlace& e, const BoundCall& c);
Variant CalcularMonedaMember(Enlace& e, const BoundCall& c);
Variant MonedaGet(Enlace& e, const BoundCall& c);
Variant MonedaLet(Enlace& e, const BoundCall& c);
Variant CambioMonedaGet(Enlace& e, const BoundCall& c);
Variant CambioMonedaLet(Enlace& e, const BoundCall& c);

// members_object.cc: the object's own state: channel, user, and the entry lists.
Variant CanalGet(Enlace& e, const BoundCall& c);
Variant CanalLet(Enlace& e, const BoundCall& c);
Variant UsuarioGet(Enlace& e, const BoundCall& c);
Variant UsuarioLet(Enlace& e, const BoundCall& c);
Variant ContadorApuntesGet(Enlace& e, const BoundCall& c);
Variant ContadorIvaGet(Enlace& e, const BoundCall& c);
Variant ContadorCarteraGet(Enlace& e, const BoundCall& c);
Variant ApunteMember(Enlace& e, const BoundCall& c);
Variant IVAMember(Enlace& e, const BoundCall& c);
Variant CarteraMember(Enlace& e, const BoundCall& c);

// members_post.cc: posting.
Variant GrabarAsientoMember(Enlace& e, const BoundCall& c);

// members_read.cc: the readers (src/read) and their result lists.
Variant LeerPlanMember(Enlace& e, const BoundCall& c);
Variant LeerPlanExMember(Enlace& e, const BoundCall& c);
Variant LeerExtractoMember(Enlace& e, const BoundCall& c);
Variant LeerExtractoExMember(Enlace& e, const BoundCall& c);
Variant LeerDatosMember(Enlace& e, const BoundCall& c);
Variant CrearDatosMember(Enlace& e, const BoundCall& c);
Variant BuscarReferenciaMember(Enlace& e, const BoundCall& c);
Variant BuscarDescripcionMember(Enlace& e, const BoundCall& c);
Variant BuscarImporteMember(Enlace& e, const BoundCall& c);
Variant ExisteReferenciaMember(Enlace& e, const BoundCall& c);
Variant LeerReferenciaMember(Enlace& e, const BoundCall& c);
Variant TiposIvaMember(Enlace& e, const BoundCall& c);
Variant ValTIVAMember(Enlace& e, const BoundCall& c);
Variant ExisteIvaMember(Enlace& e, const BoundCall& c);
Variant ContadorPlanGet(Enlace& e, const BoundCall& c);
Variant ContadorExtractoGet(Enlace& e, const BoundCall& c);
Variant ContadorDatosGet(Enlace& e, const BoundCall& c);
Variant PlanMember(Enlace& e, const BoundCall& c);
Variant PlanDebeMember(Enlace& e, const BoundCall& c);
Variant PlanHaberMember(Enlace& e, const BoundCall& c);
Variant DatosMember(Enlace& e, const BoundCall& c);
Variant ExtractoMember(Enlace& e, const BoundCall& c);

// members_annul.cc: annulment of entries and lines, creation and removal of accounts.
Variant AnularAsientoMember(Enlace& e, const BoundCall& c);
Variant AnularApuntePorRegistroMember(Enlace& e, const BoundCall& c);
Variant AnularApuntePorReferenciaMember(Enlace& e, const BoundCall& c);
Variant CrearCuentaMember(Enlace& e, const BoundCall& c);
Variant CrearAlternaMember(Enlace& e, const BoundCall& c);
Variant CrearAnaliticaMember(Enlace& e, const BoundCall& c);
Variant AnularCuentaMember(Enlace& e, const BoundCall& c);

// members_entry.cc: the entry builder (src/entry/entry_builder.h), the current entry and
// its reader (src/read/entry_reader.h).
Variant AñadirApunteMember(Enlace& e, const BoundCall& c);
Variant AñadirIVAMember(Enlace& e, const BoundCall& c);
Variant AñadirCarteraMember(Enlace& e, const BoundCall& c);
Variant AñadirAnaliticaMember(Enlace& e, const BoundCall& c);
Variant FechaLet(Enlace& e, const BoundCall& c);
Variant FechaGet(Enlace& e, const BoundCall& c);
Variant NumeroLet(Enlace& e, const BoundCall& c);
Variant NumeroGet(Enlace& e, const BoundCall& c);
Variant LeerAsientoMember(Enlace& e, const BoundCall& c);
Variant LeerPrimerAsientoMember(Enlace& e, const BoundCall& c);
Variant LeerUltimoAsientoMember(Enlace& e, const BoundCall& c);
Variant LeerProximoAsientoMember(Enlace& e, const BoundCall& c);
Variant LeerAnteriorAsientoMember(Enlace& e, const BoundCall& c);

// members_tables.cc: the table engine's tables (src/tables): portfolio, budgets,
// document links.
Variant LeerCarteraMember(Enlace& e, const BoundCall& c);
Variant MarcarCarteraMember(Enlace& e, const BoundCall& c);
Variant AnularCarteraMember(Enlace& e, const BoundCall& c);
Variant CrearPresupuestoMember(Enlace& e, const BoundCall& c);
Variant ModificarPresupuestoMember(Enlace& e, const BoundCall& c);
Variant GUIDGetMember(Enlace& e, const BoundCall& c);
Variant GUIDLetMember(Enlace& e, const BoundCall& c);
Variant GetAsientosMember(Enlace& e, const BoundCall& c);
Variant GetFechasMember(Enlace& e, const BoundCall& c);

}  // namespace qv
