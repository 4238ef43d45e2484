/*
 * Gives each record class the table that links a dispatch member number to a C++ variable.
 * Record's Call uses call.member as a subscript into the span returned here, then reads or assigns
 * through the member pointer it finds, so the order of a table is part of the client interface and
 * must follow the type library. The tables are function-local statics, built on first use and kept
 * afterwards, which keeps the returned spans valid.
 */
#include "automation/data_holders.h"

#include <array>

namespace qv {

std::span<const FieldRef<ApunteClass>> ApunteClass::Fields() {
  using C = ApunteClass;
  // Subscripts start at 0: member 3 reaches Importe and member 10 ArchivoImagen.
  static const std::array<FieldRef<C>, 11> f = {
      &C::Cuenta, &C::Descripción, &C::Tipo,     &C::Importe,  &C::Diario,       &C::Punteo,
      &C::Canal,  &C::Referencia,  &C::Registro, &C::Notas,    &C::ArchivoImagen};
  return f;
}

std::span<const FieldRef<IVAClass>> IVAClass::Fields() {
  using C = IVAClass;
  static const std::array<FieldRef<C>, 12> f = {
      &C::CuentaClienteProveedor, &C::CuentaIVA, &C::Factura, &C::FechaFactura,
      &C::TipoIva, &C::SRTC, &C::Base, &C::Total, &C::Prorata, &C::Titulo, &C::NIF,
      &C::NumeroOrden};
  return f;
}

std::span<const FieldRef<CarteraClass>> CarteraClass::Fields() {
  using C = CarteraClass;
  static const std::array<FieldRef<C>, 8> f = {&C::FechaVencimiento, &C::Cuenta, &C::Cartera,
                                               &C::Notas, &C::Importe, &C::Marca, &C::Fecha,
                                               &C::Asiento};
  return f;
}

std::span<const FieldRef<ExtractoClass>> ExtractoClass::Fields() {
  using C = ExtractoClass;
  // The array size must match the number of entries. One entry too few still compiles and leaves a
  // null string member pointer in the last slot, while one too many is a compile error.
  static const std::array<FieldRef<C>, 19> f = {
      &C::Cuenta,     &C::Fecha,        &C::Asiento,       &C::Descripción, &C::Tipo,
      &C::Importe,    &C::Diario,       &C::Punteo,        &C::Canal,       &C::Referencia,
      &C::Moneda,     &C::CambioMoneda, &C::ValorEnMoneda, &C::Usuario,     &C::FechaGrabacion,
      &C::Registro,   &C::Debe,         &C::Haber,         &C::Saldo};
  return f;
}

std::span<const FieldRef<PlanClass>> PlanClass::Fields() {
  using C = PlanClass;
  // Five leading fields, then 15 debit and 15 credit totals in the same period order, so a credit
  // total sits 15 places after its debit: DebeMarzo is 8 and HaberMarzo 23. Assigning a total
  // through this table changes that variable alone and leaves the items of coldebe and colhaber
  // untouched.
  static const std::array<FieldRef<C>, 35> f = {
      &C::Cuenta, &C::Titulo, &C::Nivel, &C::coldebe, &C::colhaber,
      &C::DebeApertura, &C::DebeEnero, &C::DebeFebrero, &C::DebeMarzo, &C::DebeAbril,
      &C::DebeMayo, &C::DebeJunio, &C::DebeJulio, &C::DebeAgosto, &C::DebeSeptiembre,
      &C::DebeOctubre, &C::DebeNoviembre, &C::DebeDiciembre, &C::DebeRegularizacion,
      &C::DebeCierre,
      &C::HaberApertura, &C::HaberEnero, &C::HaberFebrero, &C::HaberMarzo, &C::HaberAbril,
      &C::HaberMayo, &C::HaberJunio, &C::HaberJulio, &C::HaberAgosto, &C::HaberSeptiembre,
      &C::HaberOctubre, &C::HaberNoviembre, &C::HaberDiciembre, &C::HaberRegularizacion,
      &C::HaberCierre};
  return f;
}

std::span<const FieldRef<DebeClass>> DebeClass::Fields() {
  static const std::array<FieldRef<DebeClass>, 1> f = {&DebeClass::Importe};
  return f;
}

std::span<const FieldRef<HaberClass>> HaberClass::Fields() {
  static const std::array<FieldRef<HaberClass>, 1> f = {&HaberClass::Importe};
  return f;
}

std::span<const FieldRef<DatosClass>> DatosClass::Fields() {
  using C = DatosClass;
  static const std::array<FieldRef<C>, 19> f = {
      &C::Cuenta,  &C::Titulo,   &C::NIF,          &C::Direccion,  &C::CP,
      &C::Municipio, &C::Provincia, &C::CVP,       &C::Importe_347, &C::Telefono,
      &C::Fax,     &C::Riesgo,   &C::TipoIva,      &C::Notas,      &C::Vencimientos,
      &C::DiasDePago, &C::email, &C::PaginaWeb,    &C::Pais};
  return f;
}

std::span<const FieldRef<AnaliticaClass>> AnaliticaClass::Fields() {
  using C = AnaliticaClass;
  static const std::array<FieldRef<C>, 4> f = {&C::CuentaContable, &C::CuentaAnalitica,
                                               &C::Descripción, &C::Importe};
  return f;
}

std::span<const FieldRef<TipoIvaClass>> TipoIvaClass::Fields() {
  using C = TipoIvaClass;
  static const std::array<FieldRef<C>, 4> f = {&C::Tipo, &C::Descripción, &C::Cuota,
                                               &C::Recargo};
  return f;
}

std::span<const FieldRef<FechaAsto>> FechaAsto::Fields() {
  // Both variables are strings, so swapping them would still compile and would exchange date and
  // number for clients.
  static const std::array<FieldRef<FechaAsto>, 2> f = {&FechaAsto::Fecha, &FechaAsto::Asiento};
  return f;
}

}  // namespace qv
