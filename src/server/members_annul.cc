// Binding of the annulment members and of the account members (src/post: annulment,
// accounts).
#include <string>

#include "post/accounts.h"
#include "post/annulment.h"
#include "server/enlace.h"
#include "server/members.h"

namespace qv {

namespace {

// CrearCuenta, CrearAlterna, CrearAnalitica: Cuenta and level are handed back changed.
Variant CreateIn(int n, const BoundCall& c, bool analytic) {
  // Works on a local copy of Cuenta that CreateAccount may change; should the call throw, the
  // client's variable still holds its old text.
  std::string cuenta = c.args[0].str();
  const bool created = CreateAccount(n, cuenta, c.args[1].str(), c.args[2], analytic);
  // Written back whether or not the account was created, so a False result can still come with a
  // changed Cuenta.
  c.args[0].string_ref() = cuenta;
  return Variant::Boolean(created);
}

}  // namespace

// The Integer 0 carries no outcome: it is the answer to any call that returns, so a failure can
// reach the client only as an error.
Variant AnularAsientoMember(Enlace& e, const BoundCall& c) {
  AnularAsiento(e, c.args[0].str(), c.args[1].str());
  return Variant::Integer(0);
}

// The object is not passed on: the record number and the flag are all this annulment gets from the
// call.
Variant AnularApuntePorRegistroMember(Enlace&, const BoundCall& c) {
  return Variant::Boolean(AnularApuntePorRegistro(c.args[0].long_value(), c.args[1].boolean()));
}

Variant AnularApuntePorReferenciaMember(Enlace&, const BoundCall& c) {
  return Variant::Boolean(AnularApuntePorReferencia(c.args[0].str(), c.args[1].boolean()));
}

// The three creation members share CreateIn and differ in the number and the analytic flag: 1
// here, with the flag taken from the fourth argument; 9 and 8 below, with the flag fixed at false
// and no fourth argument read.
Variant CrearCuentaMember(Enlace&, const BoundCall& c) { return CreateIn(1, c, c.args[3].boolean()); }

Variant CrearAlternaMember(Enlace&, const BoundCall& c) { return CreateIn(9, c, false); }

Variant CrearAnaliticaMember(Enlace&, const BoundCall& c) { return CreateIn(8, c, false); }

Variant AnularCuentaMember(Enlace&, const BoundCall& c) {
  return Variant::Boolean(AnularCuenta(c.args[0].str()));
}

}  // namespace qv
