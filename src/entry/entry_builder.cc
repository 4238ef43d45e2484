/*
 * Builds the lines of an entry from argument structs taken by value: their texts are moved into a
 * fresh holder, which goes into its list and back to the caller as one shared object. The holder
 * is pushed last, after any conversion that can throw, so a failed conversion leaves no
 * half-filled line in a list.
 */
#include "entry/entry_builder.h"

#include <cmath>
#include <utility>

#include "automation/number_text.h"
#include "state/enlace_state.h"

namespace qv {

uint8_t PunteoByte(const Variant& punteo) { return punteo.ToByte(); }

uint8_t ProrataByte(std::string_view prorata) {
  const double r = std::nearbyint(LeadingNumber(prorata));  // halves to even
  // The range is tested on the rounded value, and the test is negated so that a NaN fails it too.
  // A leading number of 254.5 rounds to 254 and passes, 255.5 rounds to 256 and overflows, and
  // -0.5 rounds to negative zero, which passes as 0.
  if (!(r >= 0 && r <= 255)) RaiseConversionError(ConvertStatus::kOverflow);
  return static_cast<uint8_t>(r);
}

std::shared_ptr<ApunteClass> AñadirApunte(EnlaceState& e, ApunteArgs a) {
  // Must run before the push: when it starts a new entry it empties the lists, and would take the
  // new line with them.
  e.SetEntryInProgress(true);
  auto line = std::make_shared<ApunteClass>();
  line->Cuenta = std::move(a.Cuenta);
  line->Descripción = std::move(a.Descripción);
  line->Tipo = a.Tipo;
  line->Importe = a.Importe;
  line->Diario = std::move(a.Diario);
  line->Referencia = std::move(a.Referencia);
  line->Punteo = PunteoByte(a.Punteo);
  line->Canal = std::move(a.Canal);
  line->Notas = std::move(a.Notas);
  line->ArchivoImagen = std::move(a.ArchivoImagen);
  e.colApuntes.push_back(line);
  return line;
}

std::shared_ptr<IVAClass> AñadirIVA(EnlaceState& e, IvaArgs a) {
  e.SetEntryInProgress(true);
  auto line = std::make_shared<IVAClass>();
  line->CuentaClienteProveedor = std::move(a.CuentaClienteProveedor);
  line->CuentaIVA = Variant::String(std::move(a.CuentaIVA));
  line->Factura = std::move(a.Factura);
  line->FechaFactura = std::move(a.FechaFactura);
  line->TipoIva = std::move(a.TipoIva);
  line->SRTC = std::move(a.SRTC);
  line->Base = a.Base;
  line->Total = a.Total;
  line->Prorata = ProrataByte(a.Prorata);
  line->Titulo = std::move(a.Titulo);
  line->NIF = std::move(a.NIF);
  line->NumeroOrden = std::move(a.NumeroOrden);
  e.colIva.push_back(line);
  return line;
}

std::shared_ptr<CarteraClass> AñadirCartera(EnlaceState& e, CarteraArgs a) {
  e.SetEntryInProgress(true);
  auto item = std::make_shared<CarteraClass>();
  item->FechaVencimiento = std::move(a.FechaVencimiento);
  item->Cuenta = std::move(a.Cuenta);
  item->Cartera = std::move(a.Cartera);
  item->Notas = std::move(a.Notas);
  item->Importe = a.Importe;
  e.colCartera.push_back(item);
  return item;
}

std::shared_ptr<AnaliticaClass> AñadirAnalitica(EnlaceState& e, AnaliticaArgs a) {
  auto line = std::make_shared<AnaliticaClass>();
  line->CuentaContable = std::move(a.CuentaContable);
  line->CuentaAnalitica = Variant::String(std::move(a.CuentaAnalitica));
  line->Descripción = std::move(a.Descripción);
  line->Importe = a.Importe;
  e.colAnalitica.push_back(line);
  return line;
}

}  // namespace qv
