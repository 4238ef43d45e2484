/*
 * Carries a client's call on an Enlace object from its interface position to the C++ function that
 * does the work. A hand-written table pairs a name and kind with a guard and a function; on first
 * use it is resolved into a vector indexed by interface position, which the calls then read. The
 * guard decides whether a company must be open and how its data files are opened around the
 * function. Members that write also run inside a transaction that opens before the files do and
 * commits after they are closed. The company, its files and the entry currency live in
 * process-wide state, so Enlace objects in one process share them.
 */
#include "server/enlace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "automation/case_fold.h"
#include "automation/automation_error.h"
#include "index/company_files.h"
#include "transaction/write_transaction.h"
#include "company/company_open.h"
#include "platform/codepage.h"
#include "platform/settings_store.h"
#include "server/frame.h"
#include "server/members.h"
#include "server/writing_members.h"
#include "state/process_state.h"

namespace qv {

namespace {

// kFramed: the frame opens every data file at its start; kFramedRead (members that only
// read): each at its first use.
enum class Guard { kNone, kCompany, kFramed, kFramedRead };

// One row of the member table. Name and kind together form the key, because a property has one row
// for reading and one for writing, each with its own guard: setting Fecha needs an open company
// (kCompany), reading it does not (kNone).
struct MemberImpl {
  const char* name;  // UTF-8
  MemberKind kind;
  Guard guard;
  MemberFn fn;  // null: not part of this build
};

// The member table: every member of the type library's Enlace class, its guard and the
// function that binds it (server/members.h).
const MemberImpl kMembers[] = {
    {"Empresas", MemberKind::kVariable, Guard::kNone, &EmpresasVar},
    {"AnularApuntePorRegistro", MemberKind::kFunction, Guard::kFramed, &AnularApuntePorRegistroMember},
    {"AnularCuenta", MemberKind::kFunction, Guard::kFramed, &AnularCuentaMember},
    {"BuscarReferencia", MemberKind::kFunction, Guard::kFramedRead, &BuscarReferenciaMember},
    {"BuscarDescripcion", MemberKind::kFunction, Guard::kFramedRead, &BuscarDescripcionMember},
    {"BuscarImporte", MemberKind::kFunction, Guard::kFramedRead, &BuscarImporteMember},
    {"LeerCartera", MemberKind::kFunction, Guard::kCompany, &LeerCarteraMember},
    {"MarcarCartera", MemberKind::kSub, Guard::kCompany, &MarcarCarteraMember},
    {"AnularCartera", MemberKind::kSub, Guard::kCompany, &AnularCarteraMember},
    {"Año", MemberKind::kFunction, Guard::kNone, &AñoMember},
    {"CrearEmpresa", MemberKind::kFunction, Guard::kNone, &CrearEmpresaMember},
    {"MesInicioEjercicio", MemberKind::kFunction, Guard::kNone, &MesInicioEjercicioMember},
    {"NumeroEmpresa", MemberKind::kFunction, Guard::kNone, &NumeroEmpresaMember},
    {"CrearPresupuesto", MemberKind::kFunction, Guard::kCompany, &CrearPresupuestoMember},
    {"ModificarPresupuesto", MemberKind::kFunction, Guard::kCompany,
     &ModificarPresupuestoMember},
    {"CrearDatos", MemberKind::kFunction, Guard::kFramed, &CrearDatosMember},
    {"AnularAsiento", MemberKind::kFunction, Guard::kFramed, &AnularAsientoMember},
    {"CerrarEmpresa", MemberKind::kSub, Guard::kNone, &CerrarEmpresaMember},
    {"CrearAnalitica", MemberKind::kFunction, Guard::kFramed, &CrearAnaliticaMember},
    {"CrearAlterna", MemberKind::kFunction, Guard::kFramed, &CrearAlternaMember},
    {"CrearCuenta", MemberKind::kFunction, Guard::kFramed, &CrearCuentaMember},
    {"Empresa", MemberKind::kFunction, Guard::kNone, &EmpresaMember},
    {"EmpresaAñoAnterior", MemberKind::kFunction, Guard::kNone, &EmpresaAñoAnteriorMember},
    {"ExisteIva", MemberKind::kFunction, Guard::kFramedRead, &ExisteIvaMember},
    {"ExisteReferencia", MemberKind::kFunction, Guard::kFramedRead, &ExisteReferenciaMember},
    {"ValTIVA", MemberKind::kFunction, Guard::kNone, &ValTIVAMember},
    // Framed by GrabarAsiento itself: with no entry in progress nothing is opened.
    {"GrabarAsiento", MemberKind::kFunction, Guard::kCompany, &GrabarAsientoMember},
    {"CalcularMoneda", MemberKind::kSub, Guard::kNone, &CalcularMonedaMember},
    {"Fecha", MemberKind::kPropertyLet, Guard::kCompany, &FechaLet},
    {"Fecha", MemberKind::kPropertyGet, Guard::kNone, &FechaGet},
    {"AnularApuntePorReferencia", MemberKind::kFunction, Guard::kFramed, &AnularApuntePorReferenciaMember},
    {"LeerAsiento", MemberKind::kSub, Guard::kCompany, &LeerAsientoMember},
    {"LeerDatos", MemberKind::kSub, Guard::kFramedRead, &LeerDatosMember},
    {"LeerPlanEx", MemberKind::kSub, Guard::kFramedRead, &LeerPlanExMember},
    {"LeerPlan", MemberKind::kSub, Guard::kFramedRead, &LeerPlanMember},
    {"LeerExtractoEx", MemberKind::kFunction, Guard::kFramedRead, &LeerExtractoExMember},
    {"LeerExtracto", MemberKind::kSub, Guard::kFramedRead, &LeerExtractoMember},
    {"LeerReferencia", MemberKind::kFunction, Guard::kNone, &LeerReferenciaMember},
    {"LeerProximoAsiento", MemberKind::kSub, Guard::kFramed, &LeerProximoAsientoMember},
    {"LeerAnteriorAsiento", MemberKind::kSub, Guard::kFramed, &LeerAnteriorAsientoMember},
    {"LeerPrimerAsiento", MemberKind::kSub, Guard::kFramed, &LeerPrimerAsientoMember},
    {"LeerUltimoAsiento", MemberKind::kSub, Guard::kFramed, &LeerUltimoAsientoMember},
    {"Número", MemberKind::kPropertyGet, Guard::kNone, &NumeroGet},
    {"Número", MemberKind::kPropertyLet, Guard::kCompany, &NumeroLet},
    {"ContadorExtracto", MemberKind::kPropertyGet, Guard::kNone, &ContadorExtractoGet},
    {"ContadorDatos", MemberKind::kPropertyGet, Guard::kNone, &ContadorDatosGet},
    {"ContadorPlan", MemberKind::kPropertyGet, Guard::kNone, &ContadorPlanGet},
    {"ContadorApuntes", MemberKind::kPropertyGet, Guard::kNone, &ContadorApuntesGet},
    {"ContadorIva", MemberKind::kPropertyGet, Guard::kNone, &ContadorIvaGet},
    {"ContadorCartera", MemberKind::kPropertyGet, Guard::kNone, &ContadorCarteraGet},
    {"AñadirIVA", MemberKind::kFunction, Guard::kNone, &AñadirIVAMember},
    {"AñadirAnalitica", MemberKind::kFunction, Guard::kNone, &AñadirAnaliticaMember},
    {"AñadirApunte", MemberKind::kFunction, Guard::kNone, &AñadirApunteMember},
    {"AñadirCartera", MemberKind::kFunction, Guard::kNone, &AñadirCarteraMember},
    {"Datos", MemberKind::kFunction, Guard::kNone, &DatosMember},
    {"Plan", MemberKind::kFunction, Guard::kNone, &PlanMember},
    {"PlanHaber", MemberKind::kFunction, Guard::kNone, &PlanHaberMember},
    {"PlanDebe", MemberKind::kFunction, Guard::kNone, &PlanDebeMember},
    {"Apunte", MemberKind::kFunction, Guard::kNone, &ApunteMember},
    {"IVA", MemberKind::kFunction, Guard::kNone, &IVAMember},
    {"Cartera", MemberKind::kFunction, Guard::kNone, &CarteraMember},
    {"Extracto", MemberKind::kFunction, Guard::kNone, &ExtractoMember},
    {"TiposIva", MemberKind::kFunction, Guard::kNone, &TiposIvaMember},
    {"AbrirEmpresa", MemberKind::kSub, Guard::kNone, &AbrirEmpresaMember},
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
    {"GetFechas", MemberKind::kFunction, Guard::kCompany, &GetFechasMember},
    {"GetAsientos", MemberKind::kFunction, Guard::kCompany, &GetAsientosMember},
    {"GUID", MemberKind::kPropertyGet, Guard::kCompany, &GUIDGetMember},
    {"GUID", MemberKind::kPropertyLet, Guard::kCompany, &GUIDLetMember},
};

// What Call needs to know about one interface position. The defaults matter: a type library member
// with no row in kMembers keeps guard kNone and a null function, so calling it raises
// kErrNotImplemented without asking for a company.
struct Slot {
  Guard guard = Guard::kNone;
  MemberFn fn = nullptr;
};

// The implementation of every member of the Enlace class, by interface position. Changed
// only by Enlace::UnbuiltMemberForTest.
std::vector<Slot>& Slots() {
  // Built once, at the first call of Slots(), and then handed out by reference, so a change made
  // through that reference holds for later calls in the process.
  static std::vector<Slot> slots = [] {
    const ClassDesc& cls = ClassNamed("Enlace");
    std::vector<Slot> s(cls.members.size());
    for (const MemberImpl& m : kMembers) {
      // The table is written in UTF-8 while the lookup takes a case-folded Windows-1252 name, so
      // names such as "Año" or "Número" must be converted first. A name that cannot be converted
      // gets -1 and ends in the same abort as an unknown one.
      const auto name = Utf8ToCp1252(m.name);
      const int i = name ? cls.Find(FoldCase(*name), m.kind) : -1;
      if (i < 0) {
        // A row that matches nothing is a mistake in the table itself, so the process stops with
        // the name on stderr rather than run with a function no client can reach. The reverse
        // case, a library member without a row, is not reported here.
        std::fprintf(stderr, "Enlace: %s is not in the type library\n", m.name);
        std::abort();
      }
      // Two rows with the same name and kind would land on the same position, and the later one
      // would silently win.
      s[static_cast<size_t>(i)] = Slot{m.guard, m.fn};
    }
    return s;
  }();
  return slots;
}

// Runs a member's function inside the frame its guard asks for.
Variant RunMember(Enlace& enlace, Guard guard, MemberFn fn, const BoundCall& call) {
  // The scope object must outlive the call to fn: its destructor ends the frame after the function
  // has produced its result, and also when the function throws.
  if (guard == Guard::kFramed) {
    // Inside a capturing transaction a writing member's files open at first use.
    CompanyFilesScope files(Process().Company, RedoCaptureActive(Process().Company)
                                                     ? FrameOpening::kAtFirstUseWriting
                                                     : FrameOpening::kAtStart);
    return fn(enlace, call);
  }
  if (guard == Guard::kFramedRead) {
    CompanyFilesScope files(Process().Company, FrameOpening::kAtFirstUse);
    return fn(enlace, call);
  }
  // Guards kNone and kCompany both end up here without a file scope. The company check that tells
  // them apart has already been made in Call.
  return fn(enlace, call);
}

}  // namespace

// The way to get an object whose company list is already filled; the constructor alone does not
// load it. The date separator is process-wide state, so each call sets it to '/' again for the
// whole process.
std::shared_ptr<Enlace> Enlace::Create() {
  Process().Start.DateSeparator = '/';
  auto e = std::make_shared<Enlace>();
  e->LoadEmpresas();
  return e;
}

Enlace::Enlace() : DispatchObject(ClassNamed("Enlace")) {}

// Skips the closing when Release has already run and no call came after it. Call sets released_
// back to false, so an object used again after Release closes the files once more here.
Enlace::~Enlace() {
  if (!released_) Release();
}

// Closes the files of the process-wide company, not of this object alone. Unlike CerrarEmpresa, it
// does not call ClearEntry.
void Enlace::Release() {
  released_ = true;
  CloseCompanyFiles(Process().Company, false);
}

void Enlace::CerrarEmpresa() {
  CloseCompanyFiles(Process().Company, true);
  ClearEntry();
}

// The paths are gathered in a local vector before the collection is cleared, so an exception while
// gathering leaves the old list as it was. The existing Collection is refilled rather than
// replaced, so a client already holding it sees the new content. The inner call needs its ::qv::
// prefix because this method hides the namespace function of the same name.
void Enlace::LoadEmpresas() {
  std::vector<std::string> headers;
  ::qv::LoadEmpresas(headers);
  if (!Empresas) Empresas = Collection::New();
  Empresas->Clear();
  for (std::string& path : headers) Empresas->Append(Variant::String(std::move(path)));
}

// The order of the steps is the contract: settings scope, company check, test for a function, then
// the transaction, and the file frame innermost. call.member must be a valid interface position,
// since it indexes the slots without a range check.
Variant Enlace::Call(const BoundCall& call) {
  // One check of each settings file per call: another program's change shows from the
  // next call on.
  SettingsCheckScope settings_checked_once;
  released_ = false;
  const Slot& slot = Slots()[static_cast<size_t>(call.member)];
  // Comes before the null test, so a guarded member without a function still goes through the
  // company check first.
  if (slot.guard != Guard::kNone) RequireOpenCompany();
  if (!slot.fn) {
    throw AutomationError(kErrNotImplemented, kServerSource, kNotImplementedText + call.desc->name);
  }
  // Whether a member writes is decided by its position, separately from its guard. A new writing
  // member therefore needs both a row in kMembers and recognition by IsWritingMember; a kFramed
  // guard alone gives it no transaction.
  if (!IsWritingMember(call.member)) {
    // A member that reads the company without a frame (its own tables) replays a dead
    // writer's record first, as the frames do (index/company_files.h).
    if (slot.guard == Guard::kCompany) static_cast<void>(ReplayBeforeReading(Process().Company));
    return RunMember(*this, slot.guard, slot.fn, call);
  }
  // Taken before the frame opens any file; the frame closes them before the commit.
  WriteTransaction transaction(Process().Company);
  Variant result;
  try {
    result = RunMember(*this, slot.guard, slot.fn, call);
  } catch (const AutomationError& e) {
    // Certain error numbers report a failure to the client and still keep what was written, so
    // they commit before the same error is passed on. Other automation errors, and exceptions of
    // other types, leave without a Commit.
    if (ErrorKeepsWrites(e.number())) transaction.Commit();
    throw;
  }
  // Stands outside the try block so that an AutomationError raised by this Commit cannot reach the
  // handler above and start a second one.
  transaction.Commit();
  return result;
}

// Accepts any integer: a negative position, such as the -1 of a failed lookup, or one past the end
// gives false.
bool Enlace::MemberBuilt(int member) {
  const auto& slots = Slots();
  return member >= 0 && static_cast<size_t>(member) < slots.size() &&
         slots[static_cast<size_t>(member)].fn != nullptr;
}

// Saves the function, then clears it so that Call treats the member as not built; the guard stays
// in force. The checked at() throws for a position out of range, negative ones included, before
// anything is changed.
Enlace::UnbuiltMemberForTest::UnbuiltMemberForTest(int member)
    : member_(member), fn_(Slots().at(static_cast<size_t>(member)).fn) {
  Slots()[static_cast<size_t>(member)].fn = nullptr;
}

// Puts the saved function back. Two of these objects on the same member must end in reverse order:
// the second one saved a null, and restoring that last would leave the member unbuilt.
Enlace::UnbuiltMemberForTest::~UnbuiltMemberForTest() {
  Slots()[static_cast<size_t>(member_)].fn = fn_;
}

// Reads the state directly instead of going through Call, so it needs no open company and starts
// no transaction. A missing company list is created empty first, so the Empresas entry always
// holds an object.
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
  // A count past the 16-bit range is left out: a snapshot never shows a wrong count, and a
  // client reading it asks the member, whose overflow error names the way out.
  for (const auto& [name, n] : counters) {
    // The limit itself is still shown: 32767 fits in int16_t, while 32768 would come out as
    // -32768.
    if (n <= 32767) props.emplace_back(name, Variant::Integer(static_cast<int16_t>(n)));
  }
  return props;
}

}  // namespace qv
