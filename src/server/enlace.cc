#include "server/enlace.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "company/company_create.h"
#include "company/company_open.h"
#include "company/config.h"
#include "convert/currency.h"
#include "convert/number_text.h"
#include "index/company_files.h"
#include "platform/codepage.h"
#include "read/chart_reader.h"
#include "read/extract_reader.h"
#include "read/customer_data.h"
#include "read/search.h"
#include "read/vat_types.h"
#include "host/case_fold.h"
#include "server/frame.h"
#include "server/process_state.h"

namespace qv {

namespace {

enum class Guard { kNone, kCompany, kFramed };
using Handler = Variant (*)(Enlace&, const BoundCall&);

struct MemberImpl {
  const char* name;  // UTF-8
  MemberKind kind;
  Guard guard;
  Handler fn;  // null: not part of this build
};

[[noreturn]] void RaiseOverflow() { RaiseConversionError(ConvertStatus::kOverflow); }

Variant CountOf(size_t n) {
  if (n > 32767) RaiseOverflow();
  return Variant::Integer(static_cast<int16_t>(n));
}

// The item at the 1-based position a client's Index names, or nullptr when the position
// lies outside 1..count.
template <typename T>
std::shared_ptr<T> ItemAt(const std::vector<std::shared_ptr<T>>& list, const Variant& index) {
  const double d = index.ToDouble();
  if (!(d > 0 && d <= static_cast<double>(list.size()))) return nullptr;
  const double r = std::nearbyint(d);
  if (r < 1) return nullptr;
  return list[static_cast<size_t>(r) - 1];
}

template <typename T>
Variant ObjectOrNothing(std::shared_ptr<T> p) {
  return Variant::Object(std::move(p));
}

// The Importe of item mes+1 of an account's debit or credit collection; 0 outside the
// bounds.
double PeriodTotal(Enlace& e, const BoundCall& c, bool debit) {
  const auto plan = ItemAt(e.colPlan, c.args[0]);
  if (!plan) return 0;
  const std::shared_ptr<Collection>& col = debit ? plan->coldebe : plan->colhaber;
  const double mes = c.args[1].ToDouble();
  if (!col || !(mes >= 0 && mes <= static_cast<double>(col->Count()) - 1)) return 0;
  const Variant& item = col->At(static_cast<size_t>(std::nearbyint(mes)));
  if (!item.IsObject() || item.IsNothing()) {
    throw AutomationError(424, kRuntimeSource, "Object required");
  }
  try {
    return item.object()->Invoke("Importe", InvokeKind::kGet, {}).value.ToDouble();
  } catch (const DispatchError&) {
    throw AutomationError(438, kRuntimeSource, "Object doesn't support this property or method");
  }
}

// The whole number a text begins with, rounded as the caller asks; overflow beyond the
// double range.
double LeadingWholeNumber(const std::string& text, bool halves_to_even) {
  const double d = LeadingNumber(text);
  if (!std::isfinite(d)) RaiseOverflow();
  return halves_to_even ? std::nearbyint(d) : std::round(d);
}

// A whole number with at least `width` digits ("000" / "00" formats).
std::string FormatWhole(double whole, size_t width) {
  if (whole == 0) return std::string(width, '0');
  char buf[400];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, std::fabs(whole), std::chars_format::fixed, 0);
  std::string digits(buf, res.ptr);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return whole < 0 ? "-" + digits : digits;
}

Variant EmpresasVar(Enlace& e, const BoundCall& c) {
  if (c.access == Access::kSet) {
    e.Empresas = std::static_pointer_cast<Collection>(c.args[0].object());
    return Variant();
  }
  if (!e.Empresas) e.Empresas = Collection::New();
  return Variant::Object(e.Empresas);
}

Variant AbrirEmpresa(Enlace& e, const BoundCall& c) {
  if (OpenCompany(c.args[0].str(), c.args[1].string_ref()) == OpenOutcome::kCreated) {
    e.LoadEmpresas();
  }
  return Variant();
}

Variant LoadEmpresasMember(Enlace& e, const BoundCall&) {
  e.LoadEmpresas();
  return Variant();
}

Variant CrearEmpresaMember(Enlace& e, const BoundCall& c) {
  std::string path = CrearEmpresa(c.args[0].str(), c.args[1].str(), c.args[2].str(),
                                  c.args[3].str(), c.args[4].str(), c.args[5].str());
  e.LoadEmpresas();
  return Variant::String(std::move(path));
}

Variant ConfigGet(Enlace&, const BoundCall& c) {
  return Variant::String(ReadHeaderField(c.args[0].str()));
}

Variant ConfigLet(Enlace&, const BoundCall& c) {
  WriteHeaderField(c.args[0].str(), c.args[1].str());
  return Variant();
}

Variant LeerConfigGet(Enlace&, const BoundCall&) {
  auto list = Collection::New();
  for (std::string& item : LeerConfig()) list->Append(Variant::String(std::move(item)));
  return Variant::Object(std::move(list));
}

Variant CerrarEmpresa(Enlace& e, const BoundCall&) {
  e.CerrarEmpresa();
  return Variant();
}

Variant CalcularMoneda(Enlace&, const BoundCall& c) {
  ::qv::CalcularMoneda(c.args[0].dbl(), c.args[1].double_ref(), c.args[2].double_ref());
  return Variant();
}

Variant CanalGet(Enlace& e, const BoundCall&) {
  return Variant::String(FormatWhole(e.Channel, 3));
}

Variant CanalLet(Enlace& e, const BoundCall& c) {
  const double r = LeadingWholeNumber(c.args[0].ToString(), /*halves_to_even=*/true);
  if (r < -32768 || r > 32767) RaiseOverflow();
  e.Channel = static_cast<int16_t>(r);
  return Variant();
}

Variant MonedaGet(Enlace&, const BoundCall&) { return Variant::String(Process().EntryCurrency); }

Variant MonedaLet(Enlace&, const BoundCall& c) {
  std::string code = c.args[0].str();
  code.resize(3, ' ');
  Process().EntryCurrency = std::move(code);
  return Variant();
}

Variant CambioMonedaGet(Enlace&, const BoundCall&) { return Variant::Double(Process().EntryRate); }

Variant CambioMonedaLet(Enlace&, const BoundCall& c) {
  Process().EntryRate = c.args[0].dbl();
  return Variant();
}

Variant UsuarioGet(Enlace& e, const BoundCall&) { return Variant::String(e.User); }

Variant UsuarioLet(Enlace& e, const BoundCall& c) {
  e.User = FormatWhole(LeadingWholeNumber(c.args[0].str(), /*halves_to_even=*/false), 2);
  return Variant();
}

const MemberImpl kMembers[] = {
    {"Empresas", MemberKind::kVariable, Guard::kNone, &EmpresasVar},
    {"AnularApuntePorRegistro", MemberKind::kFunction, Guard::kFramed, nullptr},
    {"AnularCuenta", MemberKind::kFunction, Guard::kFramed, nullptr},
    {"BuscarReferencia", MemberKind::kFunction, Guard::kFramed, &BuscarReferenciaMember},
    {"BuscarDescripcion", MemberKind::kFunction, Guard::kFramed, &BuscarDescripcionMember},
    {"BuscarImporte", MemberKind::kFunction, Guard::kFramed, &BuscarImporteMember},
    {"LeerCartera", MemberKind::kFunction, Guard::kCompany, nullptr},
    {"MarcarCartera", MemberKind::kSub, Guard::kCompany, nullptr},
    {"AnularCartera", MemberKind::kSub, Guard::kCompany, nullptr},
    {"Año", MemberKind::kFunction, Guard::kNone,
     [](Enlace&, const BoundCall& c) { return Variant::String(Año(c.args[0].integer())); }},
    {"CrearEmpresa", MemberKind::kFunction, Guard::kNone, &CrearEmpresaMember},
    {"MesInicioEjercicio", MemberKind::kFunction, Guard::kNone,
     [](Enlace&, const BoundCall&) { return Variant::String(MesInicioEjercicio()); }},
    {"NumeroEmpresa", MemberKind::kFunction, Guard::kNone,
     [](Enlace&, const BoundCall&) { return Variant::String(NumeroEmpresa()); }},
    {"CrearPresupuesto", MemberKind::kFunction, Guard::kCompany, nullptr},
    {"ModificarPresupuesto", MemberKind::kFunction, Guard::kCompany, nullptr},
    {"CrearDatos", MemberKind::kFunction, Guard::kFramed, &CrearDatosMember},
    {"AnularAsiento", MemberKind::kFunction, Guard::kFramed, nullptr},
    {"CerrarEmpresa", MemberKind::kSub, Guard::kNone, &CerrarEmpresa},
    {"CrearAnalitica", MemberKind::kFunction, Guard::kFramed, nullptr},
    {"CrearAlterna", MemberKind::kFunction, Guard::kFramed, nullptr},
    {"CrearCuenta", MemberKind::kFunction, Guard::kFramed, nullptr},
    {"Empresa", MemberKind::kFunction, Guard::kNone,
     [](Enlace&, const BoundCall&) { return Variant::String(Empresa()); }},
    {"EmpresaAñoAnterior", MemberKind::kFunction, Guard::kNone,
     [](Enlace&, const BoundCall&) { return Variant::String(EmpresaAñoAnterior()); }},
    {"ExisteIva", MemberKind::kFunction, Guard::kFramed, &ExisteIvaMember},
    {"ExisteReferencia", MemberKind::kFunction, Guard::kFramed, &ExisteReferenciaMember},
    {"ValTIVA", MemberKind::kFunction, Guard::kNone, &ValTIVAMember},
    {"GrabarAsiento", MemberKind::kFunction, Guard::kFramed, nullptr},
    {"CalcularMoneda", MemberKind::kSub, Guard::kNone, &CalcularMoneda},
    {"Fecha", MemberKind::kPropertyLet, Guard::kCompany, nullptr},
    {"AnularApuntePorReferencia", MemberKind::kFunction, Guard::kFramed, nullptr},
    {"LeerAsiento", MemberKind::kSub, Guard::kCompany, nullptr},
    {"LeerDatos", MemberKind::kSub, Guard::kFramed, &LeerDatosMember},
    {"LeerPlanEx", MemberKind::kSub, Guard::kFramed, &LeerPlanExMember},
    {"LeerPlan", MemberKind::kSub, Guard::kFramed, &LeerPlanMember},
    {"LeerExtractoEx", MemberKind::kFunction, Guard::kFramed, &LeerExtractoExMember},
    {"LeerExtracto", MemberKind::kSub, Guard::kFramed, &LeerExtractoMember},
    {"LeerReferencia", MemberKind::kFunction, Guard::kNone, &LeerReferenciaMember},
    {"LeerProximoAsiento", MemberKind::kSub, Guard::kFramed, nullptr},
    {"LeerAnteriorAsiento", MemberKind::kSub, Guard::kFramed, nullptr},
    {"LeerPrimerAsiento", MemberKind::kSub, Guard::kFramed, nullptr},
    {"LeerUltimoAsiento", MemberKind::kSub, Guard::kFramed, nullptr},
    {"Número", MemberKind::kPropertyLet, Guard::kCompany, nullptr},
    {"ContadorExtracto", MemberKind::kPropertyGet, Guard::kNone,
     [](Enlace& e, const BoundCall&) { return CountOf(e.colExtracto.size()); }},
    {"ContadorDatos", MemberKind::kPropertyGet, Guard::kNone,
     [](Enlace& e, const BoundCall&) { return CountOf(e.colDatos.size()); }},
    {"ContadorPlan", MemberKind::kPropertyGet, Guard::kNone,
     [](Enlace& e, const BoundCall&) { return CountOf(e.colPlan.size()); }},
    {"ContadorApuntes", MemberKind::kPropertyGet, Guard::kNone,
     [](Enlace& e, const BoundCall&) { return CountOf(e.colApuntes.size()); }},
    {"ContadorIva", MemberKind::kPropertyGet, Guard::kNone,
     [](Enlace& e, const BoundCall&) { return CountOf(e.colIva.size()); }},
    {"ContadorCartera", MemberKind::kPropertyGet, Guard::kNone,
     [](Enlace& e, const BoundCall&) { return CountOf(e.colCartera.size()); }},
    {"Datos", MemberKind::kFunction, Guard::kNone,
     [](Enlace& e, const BoundCall& c) { return ObjectOrNothing(ItemAt(e.colDatos, c.args[0])); }},
    {"Plan", MemberKind::kFunction, Guard::kNone,
     [](Enlace& e, const BoundCall& c) { return ObjectOrNothing(ItemAt(e.colPlan, c.args[0])); }},
    {"PlanHaber", MemberKind::kFunction, Guard::kNone,
     [](Enlace& e, const BoundCall& c) { return Variant::Double(PeriodTotal(e, c, false)); }},
    {"PlanDebe", MemberKind::kFunction, Guard::kNone,
     [](Enlace& e, const BoundCall& c) { return Variant::Double(PeriodTotal(e, c, true)); }},
    {"Apunte", MemberKind::kFunction, Guard::kNone,
     [](Enlace& e, const BoundCall& c) { return ObjectOrNothing(ItemAt(e.colApuntes, c.args[0])); }},
    {"IVA", MemberKind::kFunction, Guard::kNone,
     [](Enlace& e, const BoundCall& c) { return ObjectOrNothing(ItemAt(e.colIva, c.args[0])); }},
    {"Cartera", MemberKind::kFunction, Guard::kNone,
     [](Enlace& e, const BoundCall& c) { return ObjectOrNothing(ItemAt(e.colCartera, c.args[0])); }},
    {"Extracto", MemberKind::kFunction, Guard::kNone,
     [](Enlace& e, const BoundCall& c) {
       return ObjectOrNothing(ItemAt(e.colExtracto, c.args[0]));
     }},
    {"TiposIva", MemberKind::kFunction, Guard::kNone, &TiposIvaMember},
    {"AbrirEmpresa", MemberKind::kSub, Guard::kNone, &AbrirEmpresa},
    {"LoadEmpresas", MemberKind::kSub, Guard::kNone, &LoadEmpresasMember},
    {"Canal", MemberKind::kPropertyGet, Guard::kNone, &CanalGet},
    {"Canal", MemberKind::kPropertyLet, Guard::kNone, &CanalLet},
    {"Moneda", MemberKind::kPropertyGet, Guard::kNone, &MonedaGet},
    {"Moneda", MemberKind::kPropertyLet, Guard::kNone, &MonedaLet},
    {"CambioMoneda", MemberKind::kPropertyGet, Guard::kNone, &CambioMonedaGet},
    {"CambioMoneda", MemberKind::kPropertyLet, Guard::kNone, &CambioMonedaLet},
    {"Usuario", MemberKind::kPropertyGet, Guard::kNone, &UsuarioGet},
    {"Usuario", MemberKind::kPropertyLet, Guard::kNone, &UsuarioLet},
    {"Config", MemberKind::kPropertyGet, Guard::kNone, &ConfigGet},
    {"Config", MemberKind::kPropertyLet, Guard::kNone, &ConfigLet},
    {"LeerConfig", MemberKind::kPropertyGet, Guard::kNone, &LeerConfigGet},
    {"GetFechas", MemberKind::kFunction, Guard::kCompany, nullptr},
    {"GetAsientos", MemberKind::kFunction, Guard::kCompany, nullptr},
    {"GUID", MemberKind::kPropertyGet, Guard::kCompany, nullptr},
    {"GUID", MemberKind::kPropertyLet, Guard::kCompany, nullptr},
};

struct Slot {
  Guard guard = Guard::kNone;
  Handler fn = nullptr;
};

// The implementation of every member of the Enlace class, by interface position.
const std::vector<Slot>& Slots() {
  static const std::vector<Slot> slots = [] {
    const ClassDesc& cls = ClassNamed("Enlace");
    std::vector<Slot> s(cls.members.size());
    for (const MemberImpl& m : kMembers) {
      const auto name = Utf8ToCp1252(m.name);
      const int i = name ? cls.Find(FoldCase(*name), m.kind) : -1;
      if (i < 0) {
        std::fprintf(stderr, "Enlace: %s is not in the type library\n", m.name);
        std::abort();
      }
      s[static_cast<size_t>(i)] = Slot{m.guard, m.fn};
    }
    return s;
  }();
  return slots;
}

}  // namespace

std::shared_ptr<Enlace> Enlace::Create() {
  Process().DateSeparator = '/';
  auto e = std::make_shared<Enlace>();
  e->LoadEmpresas();
  return e;
}

Enlace::Enlace() : DispatchObject(ClassNamed("Enlace")) {}

Enlace::~Enlace() {
  if (!released_) Release();
}

void Enlace::Release() {
  released_ = true;
  CloseCompanyFiles(false);
}

void Enlace::CerrarEmpresa() {
  CloseCompanyFiles(true);
  ClearEntry();
}

void Enlace::SetEntryInProgress(bool value) {
  if (!EntryInProgress && value) ClearEntry();
  EntryInProgress = value;
}

void Enlace::ClearEntry() {
  EntryInProgress = false;
  colApuntes.clear();
  colIva.clear();
  colCartera.clear();
  colAnalitica.clear();
}

void Enlace::LoadEmpresas() {
  std::vector<std::string> headers;
  ::qv::LoadEmpresas(headers);
  if (!Empresas) Empresas = Collection::New();
  Empresas->Clear();
  for (std::string& path : headers) Empresas->Append(Variant::String(std::move(path)));
}

Variant Enlace::Call(const BoundCall& call) {
  released_ = false;
  const Slot& slot = Slots()[static_cast<size_t>(call.member)];
  if (slot.guard != Guard::kNone) RequireOpenCompany();
  if (!slot.fn) {
    throw AutomationError(kErrNotImplemented, kServerSource, kNotImplementedText + call.desc->name);
  }
  if (slot.guard == Guard::kFramed) {
    CompanyFilesScope files;
    return slot.fn(*this, call);
  }
  return slot.fn(*this, call);
}

bool Enlace::MemberBuilt(int member) {
  const auto& slots = Slots();
  return member >= 0 && static_cast<size_t>(member) < slots.size() &&
         slots[static_cast<size_t>(member)].fn != nullptr;
}

std::vector<std::pair<std::string, Variant>> Enlace::Snapshot() {
  std::vector<std::pair<std::string, Variant>> props;
  if (!Empresas) Empresas = Collection::New();
  props.emplace_back("Empresas", Variant::Object(Empresas));
  props.emplace_back("Canal", Variant::String(FormatWhole(Channel, 3)));
  props.emplace_back("Moneda", Variant::String(Process().EntryCurrency));
  props.emplace_back("CambioMoneda", Variant::Double(Process().EntryRate));
  props.emplace_back("Usuario", Variant::String(User));
  const std::pair<const char*, size_t> counters[] = {
      {"ContadorExtracto", colExtracto.size()}, {"ContadorDatos", colDatos.size()},
      {"ContadorPlan", colPlan.size()},         {"ContadorApuntes", colApuntes.size()},
      {"ContadorIva", colIva.size()},           {"ContadorCartera", colCartera.size()}};
  for (const auto& [name, n] : counters) {
    props.emplace_back(name, Variant::Integer(static_cast<int16_t>(std::min<size_t>(n, 32767))));
  }
  return props;
}

}  // namespace qv
