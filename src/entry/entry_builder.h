// The entry builder: the entry a client assembles inside its Enlace object, line by line,
// before posting it in one call.
//
// The entry lives in the object's four lists (state/enlace_state.h): colApuntes (journal
// lines), colIva (VAT register lines), colCartera (portfolio items) and colAnalitica
// (analytic lines), and in the flag EntryInProgress. Each Añadir function creates one
// data holder, appends it to its list and returns it: the object the client receives is
// the very object in the list, so what the client changes on it before posting is what
// posting writes.
//
// State machine:
//   - AñadirApunte, AñadirIVA and AñadirCartera first set EntryInProgress to True; when it
//     was False (Idle), the four lists are emptied first (EnlaceState::SetEntryInProgress).
//     An entry last read by LeerAsiento (EntryInProgress False) is therefore discarded by
//     the first of them.
//   - AñadirAnalitica never touches the flag and never empties a list: an analytic line
//     added while Idle is lost when a journal, VAT or portfolio line starts the entry.
//   - Posting that completes, LeerAsiento and closing the company run ClearEntry.
//
// Nothing is validated here (accounts, amounts, texts): posting checks. The only failures
// are the conversions to a byte:
//   - Punteo (a Variant) is converted as automation converts a value to a Byte: numbers
//     and number texts are rounded to the nearest whole number, halves to the even
//     neighbour (12.5 gives 12, 13.5 gives 14); a value that is no number (a text that is
//     not a number, Null, an object) raises the run-time error 13 (type mismatch); a
//     number outside 0..255 raises 6 (overflow).
//   - Prorata (a text) is the number the text begins with (blanks before it skipped, "."
//     as decimal point; a text without a leading number, the empty text included, is 0),
//     rounded the same way; outside 0..255 raises 6. It cannot raise 13.
// A failed conversion appends nothing; when the member had just started the entry, the
// lists stay emptied.
//
// Texts are the server's Windows-1252 bytes, stored as given (no cutting to field widths:
// posting does that).
//
// Thread-safety: the server's one thread; works on one object's state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "automation/data_holders.h"
#include "automation/variant.h"

namespace qv {

struct EnlaceState;

struct ApunteArgs {
  std::string Cuenta;
  std::string Descripción;
  uint8_t Tipo = 0;
  double Importe = 0;
  std::string Diario;
  Variant Punteo = Variant::Integer(0);
  std::string Canal = "000";
  std::string Referencia;
  std::string Notas;
  std::string ArchivoImagen;
};

struct IvaArgs {
  std::string CuentaClienteProveedor;
  std::string CuentaIVA;
  std::string Factura;
  std::string FechaFactura;  // as the client gave it; posting converts it
  std::string TipoIva;
  std::string SRTC;
  double Base = 0;
  double Total = 0;
  std::string Prorata = "0";
  std::string Titulo;
  std::string NIF;
  std::string NumeroOrden;
};

struct CarteraArgs {
  std::string FechaVencimiento;
  std::string Cuenta;
  std::string Cartera;
  std::string Notas;
  double Importe = 0;
};

// The analytic line's own values; the member's Tipo, Diario, Punteo and Canal are
// accepted by the binding and ignored (posting takes them from the journal line of the
// same account).
struct AnaliticaArgs {
  std::string CuentaContable;
  std::string CuentaAnalitica;
  std::string Descripción;
  double Importe = 0;
};

std::shared_ptr<ApunteClass> AñadirApunte(EnlaceState& e, ApunteArgs a);
std::shared_ptr<IVAClass> AñadirIVA(EnlaceState& e, IvaArgs a);
std::shared_ptr<CarteraClass> AñadirCartera(EnlaceState& e, CarteraArgs a);
std::shared_ptr<AnaliticaClass> AñadirAnalitica(EnlaceState& e, AnaliticaArgs a);

// The Byte of Punteo: a Variant converted as described above (raises 13 or 6).
uint8_t PunteoByte(const Variant& punteo);
// The Byte of Prorata: the leading number of the text, as described above (raises 6).
uint8_t ProrataByte(std::string_view prorata);

}  // namespace qv
