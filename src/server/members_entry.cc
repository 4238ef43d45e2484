// Binding of the entry members: the entry builder (src/entry/entry_builder.h), the current
// entry, its reader and the journal walk (src/read/entry_reader.h).
#include <string>

#include "entry/entry_builder.h"
#include "read/entry_reader.h"
#include "server/enlace.h"
#include "server/members.h"

namespace qv {

// Arguments are bound by position, so the indexes must follow the parameter order of the type
// library.
Variant AñadirApunteMember(Enlace& e, const BoundCall& c) {
  ApunteArgs a;
  a.Cuenta = c.args[0].str();
  a.Descripción = c.args[1].str();
  a.Tipo = c.args[2].byte();
  a.Importe = c.args[3].dbl();
  a.Diario = c.args[4].str();
  // Handed on as the Variant itself, unlike its neighbours, so a missing marker would reach the
  // builder still recognisable as one.
  a.Punteo = c.args[5];
  a.Canal = c.args[6].str();
  a.Referencia = c.args[7].str();
  a.Notas = c.args[8].str();
  a.ArchivoImagen = c.args[9].str();
  return Variant::Object(AñadirApunte(e, std::move(a)));
}

// Ten of the twelve fields are texts, so two swapped indexes would still compile and quietly put
// values in the wrong fields.
Variant AñadirIVAMember(Enlace& e, const BoundCall& c) {
  IvaArgs a;
  a.CuentaClienteProveedor = c.args[0].str();
  a.CuentaIVA = c.args[1].str();
  a.Factura = c.args[2].str();
  a.FechaFactura = c.args[3].str();
  a.TipoIva = c.args[4].str();
  a.SRTC = c.args[5].str();
  a.Base = c.args[6].dbl();
  a.Total = c.args[7].dbl();
  a.Prorata = c.args[8].str();
  a.Titulo = c.args[9].str();
  a.NIF = c.args[10].str();
  a.NumeroOrden = c.args[11].str();
  return Variant::Object(AñadirIVA(e, std::move(a)));
}

Variant AñadirCarteraMember(Enlace& e, const BoundCall& c) {
  CarteraArgs a;
  // The due date comes first here and the account second, whereas the other three builders start
  // with an account.
  a.FechaVencimiento = c.args[0].str();
  a.Cuenta = c.args[1].str();
  a.Cartera = c.args[2].str();
  a.Notas = c.args[3].str();
  a.Importe = c.args[4].dbl();
  return Variant::Object(AñadirCartera(e, std::move(a)));
}

Variant AñadirAnaliticaMember(Enlace& e, const BoundCall& c) {
  // Tipo (3), Diario (5), Punteo (6) and Canal (7) are accepted and not used.
  AnaliticaArgs a;
  a.CuentaContable = c.args[0].str();
  a.CuentaAnalitica = c.args[1].str();
  a.Descripción = c.args[2].str();
  // Index 4 is right although the field before it uses 2: position 3 is one of the unused
  // parameters, which still count in the numbering.
  a.Importe = c.args[4].dbl();
  return Variant::Object(AñadirAnalitica(e, std::move(a)));
}

Variant FechaLet(Enlace& e, const BoundCall& c) {
  // The Variant is passed whole, so turning it into a date is entirely SetFecha's work; NumeroLet
  // leaves its value to SetNumero likewise.
  SetFecha(e, c.args[0]);
  return Variant();
}

Variant FechaGet(Enlace& e, const BoundCall&) { return Variant::String(FechaText(e)); }

Variant NumeroLet(Enlace& e, const BoundCall& c) {
  SetNumero(e, c.args[0]);
  return Variant();
}

// Returns the stored text as it stands, while FechaGet has its text built by FechaText.
Variant NumeroGet(Enlace& e, const BoundCall&) { return Variant::String(e.Numero); }

Variant LeerAsientoMember(Enlace& e, const BoundCall&) {
  // The reader receives only the object, so what it needs must already be in the object's or the
  // process's state, and the empty Variant tells the client nothing about what was read.
  LeerAsiento(e);
  return Variant();
}

Variant LeerPrimerAsientoMember(Enlace& e, const BoundCall&) {
  LeerPrimerAsiento(e);
  return Variant();
}

Variant LeerUltimoAsientoMember(Enlace& e, const BoundCall&) {
  LeerUltimoAsiento(e);
  return Variant();
}

Variant LeerProximoAsientoMember(Enlace& e, const BoundCall&) {
  // No starting point comes from the client's call, so the step can only be relative to state kept
  // between calls.
  LeerProximoAsiento(e);
  return Variant();
}

Variant LeerAnteriorAsientoMember(Enlace& e, const BoundCall&) {
  LeerAnteriorAsiento(e);
  return Variant();
}

}  // namespace qv
