// The eleven data-holder classes: plain records that Enlace fills and hands out.
//
// Each is a record of public variables named as the type library names them, in the
// same order. Clients read and change them through the dispatcher (get, let, and set for
// object and Variant variables); they cannot create them. An object handed out is the
// live object: a change a client makes to an ApunteClass in colApuntes is what posting
// reads. The server creates them with std::make_shared.
//
// Types: String is Windows-1252 text, Byte uint8_t, Integer int16_t, Long int32_t,
// Double double, Boolean bool, Variant qv::Variant, Collection a shared Collection.
//
// Thread-safety: one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "automation/collection.h"
#include "automation/dispatch_object.h"
#include "automation/variant.h"

namespace qv {

// A pointer to one variable of record class T.
template <typename T>
using FieldRef = std::variant<std::string T::*, uint8_t T::*, int32_t T::*, double T::*,
                              Variant T::*, std::shared_ptr<Collection> T::*>;

// Gives record class T its dispatch: T lists its variables, in type library order, in
// a static Fields() that returns std::span<const FieldRef<T>>.
template <typename T>
class Record : public DispatchObject {
 public:
  Record() : DispatchObject(Class()) {}

 protected:
  Variant Call(const BoundCall& call) override {
    T& self = static_cast<T&>(*this);
    const FieldRef<T>& field = T::Fields()[static_cast<size_t>(call.member)];
    if (call.access == Access::kGet || call.access == Access::kCall) {
      return std::visit([&](auto ptr) { return ToVariant(self.*ptr); }, field);
    }
    Variant& value = call.args[0];  // already converted to the variable's type
    std::visit([&](auto ptr) { Assign(self.*ptr, value); }, field);
    return Variant();
  }

 private:
  // The type library never changes: each class is found once.
  static const ClassDesc& Class() {
    static const ClassDesc& cls = ClassNamed(T::kClassName);
    return cls;
  }
  static Variant ToVariant(const std::string& v) { return Variant::String(v); }
  static Variant ToVariant(uint8_t v) { return Variant::Byte(v); }
  static Variant ToVariant(int32_t v) { return Variant::Long(v); }
  static Variant ToVariant(double v) { return Variant::Double(v); }
  static Variant ToVariant(const Variant& v) { return v; }
  static Variant ToVariant(const std::shared_ptr<Collection>& v) { return Variant::Object(v); }
  static void Assign(std::string& f, Variant& v) { f = std::move(v.string_ref()); }
  static void Assign(uint8_t& f, Variant& v) { f = v.byte(); }
  static void Assign(int32_t& f, Variant& v) { f = v.long_value(); }
  static void Assign(double& f, Variant& v) { f = v.dbl(); }
  static void Assign(Variant& f, Variant& v) { f = std::move(v); }
  static void Assign(std::shared_ptr<Collection>& f, Variant& v) {
    f = std::static_pointer_cast<Collection>(v.object());  // the dispatcher checked the class
  }
};

// A journal line.
struct ApunteClass final : Record<ApunteClass> {
  static constexpr const char* kClassName = "ApunteClass";
  static std::span<const FieldRef<ApunteClass>> Fields();
  std::string Cuenta;
  std::string Descripción;
  uint8_t Tipo = 0;
  double Importe = 0;
  std::string Diario;
  uint8_t Punteo = 0;
  std::string Canal;
  std::string Referencia;
  int32_t Registro = 0;
  std::string Notas;
  std::string ArchivoImagen;

  // Not a dispatched variable (no client sees or sets it): true for the lines LeerAsiento
  // made from stored journal records. Their Importe is the amount as the journal stores
  // it, already signed (credits negative) and in the company's currency, and Tipo its
  // side; posting writes such a line as stored instead of applying Tipo's sign rule and
  // the entry currency to it again, so reading, annulling and posting an entry again
  // gives back the same records. Lines made by AñadirApunte leave it false.
  bool posted_as_stored = false;
};

// A VAT register line.
struct IVAClass final : Record<IVAClass> {
  static constexpr const char* kClassName = "IVAClass";
  static std::span<const FieldRef<IVAClass>> Fields();
  std::string CuentaClienteProveedor;
  Variant CuentaIVA;
  std::string Factura;
  std::string FechaFactura;
  std::string TipoIva;
  std::string SRTC;
  double Base = 0;
  double Total = 0;
  uint8_t Prorata = 0;
  std::string Titulo;
  std::string NIF;
  std::string NumeroOrden;
};

// A portfolio item.
struct CarteraClass final : Record<CarteraClass> {
  static constexpr const char* kClassName = "CarteraClass";
  static std::span<const FieldRef<CarteraClass>> Fields();
  std::string FechaVencimiento;
  std::string Cuenta;
  std::string Cartera;
  std::string Notas;
  double Importe = 0;
  std::string Marca;
  std::string Fecha;
  std::string Asiento;
};

// A ledger extract line.
struct ExtractoClass final : Record<ExtractoClass> {
  static constexpr const char* kClassName = "ExtractoClass";
  static std::span<const FieldRef<ExtractoClass>> Fields();
  std::string Cuenta;
  std::string Fecha;
  std::string Asiento;
  std::string Descripción;
  uint8_t Tipo = 0;
  double Importe = 0;
  std::string Diario;
  uint8_t Punteo = 0;
  std::string Canal;
  std::string Referencia;
  std::string Moneda;
  double CambioMoneda = 0;
  double ValorEnMoneda = 0;
  std::string Usuario;
  std::string FechaGrabacion;
  int32_t Registro = 0;
  double Debe = 0;
  double Haber = 0;
  double Saldo = 0;
};

// An account with its fifteen debit and fifteen credit totals (opening, January to
// December, regularisation, closing), as named properties and as the Importe of the
// DebeClass / HaberClass items of coldebe / colhaber. Starts with two empty collections.
struct PlanClass final : Record<PlanClass> {
  static constexpr const char* kClassName = "PlanClass";
  static std::span<const FieldRef<PlanClass>> Fields();
  std::string Cuenta;
  std::string Titulo;
  std::string Nivel;
  std::shared_ptr<Collection> coldebe = Collection::New();
  std::shared_ptr<Collection> colhaber = Collection::New();
  double DebeApertura = 0, DebeEnero = 0, DebeFebrero = 0, DebeMarzo = 0, DebeAbril = 0,
         DebeMayo = 0, DebeJunio = 0, DebeJulio = 0, DebeAgosto = 0, DebeSeptiembre = 0,
         DebeOctubre = 0, DebeNoviembre = 0, DebeDiciembre = 0, DebeRegularizacion = 0,
         DebeCierre = 0;
  double HaberApertura = 0, HaberEnero = 0, HaberFebrero = 0, HaberMarzo = 0, HaberAbril = 0,
         HaberMayo = 0, HaberJunio = 0, HaberJulio = 0, HaberAgosto = 0, HaberSeptiembre = 0,
         HaberOctubre = 0, HaberNoviembre = 0, HaberDiciembre = 0, HaberRegularizacion = 0,
         HaberCierre = 0;
};

// One debit total.
struct DebeClass final : Record<DebeClass> {
  static constexpr const char* kClassName = "DebeClass";
  static std::span<const FieldRef<DebeClass>> Fields();
  double Importe = 0;
};

// One credit total.
struct HaberClass final : Record<HaberClass> {
  static constexpr const char* kClassName = "HaberClass";
  static std::span<const FieldRef<HaberClass>> Fields();
  double Importe = 0;
};

// Customer or supplier master data.
struct DatosClass final : Record<DatosClass> {
  static constexpr const char* kClassName = "DatosClass";
  static std::span<const FieldRef<DatosClass>> Fields();
  std::string Cuenta;
  std::string Titulo;
  std::string NIF;
  std::string Direccion;
  std::string CP;
  std::string Municipio;
  std::string Provincia;
  std::string CVP;
  std::string Importe_347;
  std::string Telefono;
  std::string Fax;
  double Riesgo = 0;
  std::string TipoIva;
  std::string Notas;
  std::string Vencimientos;
  std::string DiasDePago;
  std::string email;
  std::string PaginaWeb;
  std::string Pais;
};

// An analytic line.
struct AnaliticaClass final : Record<AnaliticaClass> {
  static constexpr const char* kClassName = "AnaliticaClass";
  static std::span<const FieldRef<AnaliticaClass>> Fields();
  std::string CuentaContable;
  Variant CuentaAnalitica;
  std::string Descripción;
  double Importe = 0;
};

// A VAT type.
struct TipoIvaClass final : Record<TipoIvaClass> {
  static constexpr const char* kClassName = "TipoIvaClass";
  static std::span<const FieldRef<TipoIvaClass>> Fields();
  std::string Tipo;
  std::string Descripción;
  double Cuota = 0;
  double Recargo = 0;
};

// An entry's date and number.
struct FechaAsto final : Record<FechaAsto> {
  static constexpr const char* kClassName = "FechaAsto";
  static std::span<const FieldRef<FechaAsto>> Fields();
  std::string Fecha;
  std::string Asiento;
};

}  // namespace qv
