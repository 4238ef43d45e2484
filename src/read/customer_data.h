// Customer and supplier data: the records of the data file DATOS (catalogue file 3), one
// per account, read into DatosClass objects (colDatos of the Enlace object) and written
// by CrearDatos.
//
// Record of file 3 by field and code (docs/files.md gives the installation's widths):
//   field 1  account code (key of index 1)     code 10  telephone
//   field 2  name, code 2 (key of index 2)     code 11  fax
//   code 3   tax number                        code 12  credit limit (a number field)
//   code 4   address                           code 13  VAT type
//   code 5   postal code                       code 14  notes
//   code 6   town                              code 15  country
//   code 7   province                          code 16  due dates
//   code 8   CVP                               code 17  payment days
//   code 9   form 347 amount (a number field)  code 18  e-mail
//                                              code 19  web page
//
// LeerDatos(cuenta, titulo): empties colDatos. The key is `cuenta` cut or padded to the
// width of field 1. A key without "?" and "*" is searched exactly ("S\1\3\" key) and its
// record, when found, is the only one taken; `titulo` plays no part. Otherwise the file is
// walked in name order ("F\2\3") when `titulo` is given, else in code order ("F\1\3"), and
// a record is taken when field 1 as stored (trailing blanks kept) matches the key without
// its leading and trailing blanks, and field 2 matches `titulo` (cut to the width of
// field 2) when given; matching is MatchesPattern's. Each record taken becomes a
// DatosClass: Cuenta and Titulo fields 1 and 2, the other texts the fields of their codes
// exactly as held (Importe_347 the number text of code 9), Riesgo the number of code 12
// ("." decimal point). A code that no field carries gives the empty text (and 0).
//
// CrearDatos: searches the account ("S\1\3\" + the code at the width of field 1).
//   The search and what follows run under the creation lock of the data file (an
//   exclusive lock of byte 2^62, index/creation_lock.h, taken by every process of ours),
//   with the data file and its index opened again once the lock is held, so the search
//   sees every account created before: two processes creating the same account at once
//   make one record, and only one of them answers True.
//   - Not found: a new record, every field but the account blank (text) or zero (number),
//     filled from the arguments and inserted with InsertRecord, which builds every key.
//     True when the engine's status after the insertion is 0.
//   - Found, with `actualizar` given (any value): the name, unless "-1", is changed first
//     with UpdateIndexedField so the name index follows; the record is read again, filled
//     from the arguments and written back at its record number. False.
//   - Found, `actualizar` missing: nothing is written. False.
// Filling, in this order, each only when its argument is not "-1" (texts) or -1
// (numbers): name, tax number, address, postal code, town, province, CVP into codes 2-8;
// the form 347 amount into code 9; telephone and fax into 10 and 11; the credit limit into
// 12; VAT type and notes into 13 and 14; country, due dates, payment days, e-mail and web
// page into 15-19 (each a Variant turned into text; a missing one counts as "-1"). Texts
// are cut or padded to their field's width. The two amounts are written as number texts
// with "." as the decimal point whatever the locale, in the shortest form that reads back
// as the same double, so the stored amount is exactly the one given. A code that no field
// carries is skipped.
//
// CrearDatos refuses, with error 5 before anything is read or written, a text argument
// (a Variant one when it holds a text) holding a NUL, and an amount that is not a finite
// number.
//
// Both run in the frame of a data member (Enlace::Call). colDatos is touched only by
// LeerDatos.
//
// Thread-safety: the server's one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "automation/variant.h"

namespace qv {

struct EnlaceState;

void LeerDatos(EnlaceState& e, std::string_view cuenta, const std::optional<std::string>& titulo);

// The arguments of CrearDatos; the optional ones are Variants (missing counts as "-1").
struct DatosArgs {
  std::string Cuenta, Titulo, NIF, Direccion, CP, Municipio, Provincia, CVP;
  double Importe_347 = -1;
  std::string Telefono, Fax;
  double Riesgo = -1;
  std::string TipoIva, Notas;
  Variant Actualizar = Variant::Missing();
  Variant Pais = Variant::Missing();
  Variant Vencimientos = Variant::Missing();
  Variant DiasDePago = Variant::Missing();
  Variant email = Variant::Missing();
  Variant PaginaWeb = Variant::Missing();
};

bool CrearDatos(const DatosArgs& args);

// The text of an amount as CrearDatos stores it: "." decimal point, the shortest form
// that reads back as the same double ("12.5", "-3", "1e+21").
std::string AmountText(double value);

}  // namespace qv
