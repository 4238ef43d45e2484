/*
 * Builds the description of the automation classes, their members, parameters and enums from
 * literals in the code, and answers lookups on it. The first call of TheTypeLibrary runs Build,
 * which composes the tables through small factories: parameters go into members, members into
 * classes, classes into the library. On the way, class, member and parameter names and default
 * texts turn from UTF-8 into Windows-1252, and member and parameter names also get a folded copy
 * for lookup. After that the library is handed out only as const, so pointers and indexes taken
 * from it stay valid. Classes are found by exact name, members by folded name together with their
 * kind.
 */
#include "automation/type_library.h"

#include <cstdio>
#include <cstdlib>

#include "platform/codepage.h"
#include "automation/case_fold.h"

namespace qv {

namespace {

// Source texts are UTF-8; the library holds Windows-1252 bytes.
std::string Cp(std::string_view utf8) {
  // Conversion changes lengths as well as bytes: "Año" is four bytes in UTF-8 and three
  // afterwards, since "ñ" goes from C3 B1 to F1. Any comparison with a stored name must therefore
  // use converted text.
  auto s = Utf8ToCp1252(utf8);
  if (!s) {
    std::fprintf(stderr, "type library: name not representable: %.*s\n",
                 static_cast<int>(utf8.size()), utf8.data());
    // The inputs are literals of this file, so a failure is a mistake in the source and not a
    // runtime condition. Stopping here keeps a library with a missing or damaged name from being
    // used.
    std::abort();
  }
  return *s;
}

// The name is stored as given, without Cp. Type names must therefore stay plain ASCII: an accented
// class name would be converted in its ClassDesc but not here, and the two would no longer match.
TypeDesc T(DeclType t, const char* name) { return TypeDesc{t, name}; }

// Shared type descriptions that the member tables copy. They are initialised with this file's
// other globals, so TheTypeLibrary must not be called from a static initialiser in another file,
// which may run before them. kVoidT is the type given to subs and property lets, which return
// nothing.
const TypeDesc kVoidT = T(DeclType::kVoid, "");
const TypeDesc kStr = T(DeclType::kString, "String");
const TypeDesc kBool = T(DeclType::kBoolean, "Boolean");
const TypeDesc kByteT = T(DeclType::kByte, "Byte");
const TypeDesc kInt = T(DeclType::kInteger, "Integer");
const TypeDesc kLng = T(DeclType::kLong, "Long");
const TypeDesc kDbl = T(DeclType::kDouble, "Double");
const TypeDesc kVar = T(DeclType::kVariant, "Variant");
// Refers to its class by name only, so it depends on Build registering a class spelled exactly
// "Collection".
const TypeDesc kColl = T(DeclType::kObject, "Collection");
// The text has to equal the name of a class that Build adds. The link is not checked when the
// table is built; a misspelling shows only when somebody looks the class up.
TypeDesc Obj(const char* cls) { return T(DeclType::kObject, cls); }
// The text names an EnumDesc in the library's enums. Values of such a type travel as Long, see
// var_type.
TypeDesc Enum(const char* name) { return T(DeclType::kEnum, name); }

// Bit flags, combined with |: kOpt | kRef is 3, an optional parameter passed by reference. kByVal
// is merely the absence of kRef, so kOpt alone means optional and by value.
enum Mode : unsigned { kByVal = 0, kRef = 1, kOpt = 2 };

// An optional parameter can come with or without a default: leaving def out stores nullopt, while
// S("") stores a default that happens to be an empty string. The function does not tie the two
// together, so a def should be passed only along with kOpt, as the tables do.
ParamDesc P(const char* name, const TypeDesc& type, unsigned mode = kByVal,
            std::optional<Variant> def = std::nullopt) {
  ParamDesc p;
  p.name = Cp(name);
  // Folds the converted name, not the literal, so the folded form is in Windows-1252 as well.
  // Swapping the two steps would fold UTF-8 bytes and accented names would stop matching.
  p.folded = FoldCase(p.name);
  p.type = type;
  p.byref = (mode & kRef) != 0;
  p.optional = (mode & kOpt) != 0;
  p.default_value = std::move(def);
  return p;
}

// For default values of String parameters; the text is converted like the names, so that a default
// is in the same code page as them.
Variant S(const char* text) { return Variant::String(Cp(text)); }

// One entry describes one accessor: a property that can be read and written is two entries with
// the same name, one kGet and one kLet. For functions and property gets, type is the result.
MemberDesc M(const char* name, MemberKind kind, const TypeDesc& type,
             std::vector<ParamDesc> params = {}) {
  MemberDesc m;
  m.name = Cp(name);
  m.folded = FoldCase(m.name);
  m.kind = kind;
  m.type = type;
  m.params = std::move(params);
  return m;
}

constexpr MemberKind kVarK = MemberKind::kVariable;
constexpr MemberKind kFn = MemberKind::kFunction;
constexpr MemberKind kSubK = MemberKind::kSub;
constexpr MemberKind kGet = MemberKind::kPropertyGet;
constexpr MemberKind kLet = MemberKind::kPropertyLet;

// A variable is a single entry without parameters, not a get and let pair; a lookup has to ask for
// kVariable to find it.
MemberDesc Var(const char* name, const TypeDesc& type) { return M(name, kVarK, type); }

// Both identifiers are kept as the text given, neither parsed nor checked here. guid belongs to
// the class and iid to its interface, so exchanging the two arguments would compile and go
// unnoticed.
ClassDesc Class(const char* name, const char* guid, const char* iid, bool creatable,
                std::vector<MemberDesc> members) {
  ClassDesc c;
  c.name = Cp(name);
  c.guid = guid;
  // Derived from the name already converted, so it must follow that assignment: "Enlace" gives
  // "_Enlace".
  c.interface_name = "_" + c.name;
  c.iid = iid;
  c.creatable = creatable;
  c.members = std::move(members);
  return c;
}

// The optional filter parameters shared by the portfolio members.
std::vector<ParamDesc> PortfolioFilter() {
  // The first parameter has no default, whereas the other four default to an empty string. The
  // order is part of the signature of LeerCartera, MarcarCartera and AnularCartera alike, so a
  // change here alters all three.
  return {P("Cartera", kStr, kOpt), P("DesdeFechaVencimiento", kStr, kOpt, S("")),
          P("HastaFechaVencimiento", kStr, kOpt, S("")), P("Cuenta", kStr, kOpt, S("")),
          P("Asiento", kStr, kOpt, S(""))};
}

// Keeps the order, a before b. Both lists are taken by value, which lets the elements be moved.
// For MarcarCartera, one required parameter followed by the five filters gives six.
std::vector<ParamDesc> Concat(std::vector<ParamDesc> a, std::vector<ParamDesc> b) {
  for (auto& p : b) a.push_back(std::move(p));
  return a;
}

// The order of this list matters: ClassDesc::Find returns positions in it, so an entry inserted in
// the middle shifts the index of those behind it.
std::vector<MemberDesc> EnlaceMembers() {
  // Makes a fresh one-parameter list per call, because M takes ownership of the list it is given.
  const auto index = [] { return std::vector<ParamDesc>{P("Index", kVar)}; };
  // In a property let the assigned value is the last parameter, after any arguments of the
  // property: Config has DESCRIPCION for reading, and DESCRIPCION then value for writing. A new
  // argument has to be added to both accessors, before value.
  return {
      Var("Empresas", kColl),
      M("Año", kFn, kStr, {P("mes", kInt, kOpt | kRef, Variant::Integer(0))}),
      M("AnularApuntePorRegistro", kFn, kBool,
        {P("Registro", kLng, kRef),
         P("IncluirAnalitica", kBool, kOpt | kRef, Variant::Boolean(false))}),
      M("AnularCuenta", kFn, kBool, {P("Cuenta", kStr, kRef)}),
      M("BuscarReferencia", kFn, kBool,
        {P("Referencia", kStr, kRef),
         P("MayusculasMinusculas", kBool, kOpt | kRef, Variant::Boolean(false))}),
      M("BuscarDescripcion", kFn, kBool,
        {P("DESCRIPCION", kStr, kRef),
         P("MayusculasMinusculas", kBool, kOpt | kRef, Variant::Boolean(false))}),
      M("BuscarImporte", kFn, kBool, {P("Importe", kDbl, kRef)}),
      M("CrearEmpresa", kFn, kStr,
        {P("NombreEmpresa", kStr), P("Año", kStr, kOpt, S("Actual: Formato= 04")),
         P("Niveles", kStr, kOpt, S("12345")), P("Auxiliares", kStr, kOpt, S("0010")),
         P("MonedaBase", kStr, kOpt, S("1")), P("MesApertura", kStr, kOpt, S("01"))}),
      M("LeerCartera", kFn, kColl, PortfolioFilter()),
      M("MarcarCartera", kSubK, kVoidT, Concat({P("Marca", kStr)}, PortfolioFilter())),
      M("AnularCartera", kSubK, kVoidT, PortfolioFilter()),
      M("MesInicioEjercicio", kFn, kStr),
      M("NumeroEmpresa", kFn, kStr),
      M("CrearPresupuesto", kFn, kBool,
        {P("Cuenta", kStr), P("Titulo", kStr), P("Nivel", kStr, kOpt, S("0")),
         P("Analitica", kStr, kOpt, S("0"))}),
      M("ModificarPresupuesto", kFn, kBool,
        {P("Cuenta", kStr), P("mes", kLng), P("Importe", kDbl)}),
      M("CrearDatos", kFn, kBool,
        {P("Cuenta", kStr), P("Titulo", kStr), P("NIF", kStr), P("Direccion", kStr),
         P("CP", kStr), P("Municipio", kStr), P("Provincia", kStr), P("CVP", kStr),
         P("Importe_347", kDbl), P("Telefono", kStr), P("Fax", kStr), P("Riesgo", kDbl),
         P("TipoIva", kStr), P("Notas", kStr), P("Actualizar", kVar, kOpt | kRef),
         P("Pais", kVar, kOpt | kRef), P("Vencimientos", kVar, kOpt | kRef),
         P("DiasDePago", kVar, kOpt | kRef), P("email", kVar, kOpt | kRef),
         P("PaginaWeb", kVar, kOpt | kRef)}),
      M("AnularAsiento", kFn, kInt, {P("Fecha", kStr, kRef), P("NúmeroAsiento", kStr, kRef)}),
      M("CerrarEmpresa", kSubK, kVoidT),
      M("CrearAnalitica", kFn, kBool,
        {P("Cuenta", kStr, kRef), P("Titulo", kStr, kRef), P("level", kVar, kOpt | kRef)}),
      M("CrearAlterna", kFn, kBool,
        {P("Cuenta", kStr, kRef), P("Titulo", kStr, kRef), P("level", kVar, kOpt | kRef)}),
      M("CrearCuenta", kFn, kBool,
        {P("Cuenta", kStr, kRef), P("Titulo", kStr, kRef), P("level", kVar, kOpt | kRef),
         P("IsAnalitica", kBool, kOpt | kRef, Variant::Boolean(false))}),
      M("Empresa", kFn, kStr),
      M("EmpresaAñoAnterior", kFn, kStr),
      M("ExisteIva", kFn, kLng, {P("Referencia", kStr, kRef)}),
      M("ExisteReferencia", kFn, kLng, {P("Referencia", kStr, kRef)}),
      M("ValTIVA", kFn, kLng, {P("Des", kStr, kRef)}),
      M("GrabarAsiento", kFn, kInt),
      M("CalcularMoneda", kSubK, kVoidT,
        {P("ImporteEntrada", kDbl, kRef), P("ValorEnEuros", kDbl, kRef),
         P("ValorEnPesetas", kDbl, kRef)}),
      M("Fecha", kLet, kVoidT, {P("value", kVar, kRef)}),
      M("Fecha", kGet, kVar),
      M("AnularApuntePorReferencia", kFn, kBool,
        {P("Referencia", kStr, kRef), P("IncluirIva", kBool, kOpt | kRef, Variant::Boolean(true)),
         P("IncluirAnalitica", kBool, kOpt | kRef, Variant::Boolean(true))}),
      M("LeerAsiento", kSubK, kVoidT),
      M("LeerDatos", kSubK, kVoidT, {P("Cuenta", kStr, kRef), P("Titulo", kVar, kOpt | kRef)}),
      M("LeerPlanEx", kSubK, kVoidT,
        {P("FI", Enum("QVPlanes"), kRef), P("Cuenta", kStr, kRef), P("Nivel", kVar, kOpt | kRef),
         P("Titulo", kVar, kOpt | kRef), P("HastaCuenta", kVar, kOpt | kRef),
         P("Siguiente_1_Anterior_2", kVar, kOpt | kRef)}),
      M("LeerPlan", kSubK, kVoidT,
        {P("Cuenta", kStr, kRef), P("Nivel", kVar, kOpt | kRef), P("Titulo", kVar, kOpt | kRef)}),
      M("LeerExtractoEx", kFn, kStr,
        {P("Cuenta", kStr, kRef), P("DesdeFecha", kVar, kOpt | kRef),
         P("HastaFecha", kVar, kOpt | kRef)}),
      M("LeerExtracto", kSubK, kVoidT,
        {P("Cuenta", kStr, kRef), P("DesdeFecha", kStr, kOpt | kRef, S("")),
         P("HastaFecha", kStr, kOpt | kRef, S("")),
         P("Archivo", Enum("QVExtractos"), kOpt | kRef, Variant::Long(2))}),
      M("LeerProximoAsiento", kSubK, kVoidT),
      M("LeerAnteriorAsiento", kSubK, kVoidT),
      M("LeerPrimerAsiento", kSubK, kVoidT),
      M("LeerReferencia", kFn, kBool, {P("Referencia", kVar, kRef)}),
      M("LeerUltimoAsiento", kSubK, kVoidT),
      M("Número", kGet, kVar),
      M("Número", kLet, kVoidT, {P("value", kVar, kRef)}),
      M("ContadorExtracto", kGet, kInt),
      M("ContadorDatos", kGet, kInt),
      M("ContadorPlan", kGet, kInt),
      M("ContadorApuntes", kGet, kInt),
      M("ContadorIva", kGet, kInt),
      M("ContadorCartera", kGet, kInt),
      M("AñadirIVA", kFn, kVar,
        {P("CuentaClienteProveedor", kStr), P("CuentaIVA", kStr), P("Factura", kStr),
         P("FechaFactura", kStr), P("TipoIva", kStr), P("SRTC", kStr, kRef), P("Base", kDbl),
         P("Total", kDbl), P("Prorata", kStr, kOpt | kRef, S("0")),
         P("Titulo", kStr, kOpt | kRef, S("")), P("NIF", kStr, kOpt | kRef, S("")),
         P("NumeroOrden", kStr, kOpt | kRef, S(""))}),
      M("AñadirAnalitica", kFn, kVar,
        {P("CuentaContable", kStr), P("CuentaAnalitica", kStr), P("Descripción", kStr),
         P("Tipo", kByteT), P("Importe", kDbl), P("Diario", kStr),
         P("Punteo", kVar, kOpt | kRef), P("Canal", kVar, kOpt | kRef)}),
      M("AñadirApunte", kFn, kVar,
        {P("Cuenta", kStr), P("Descripción", kStr), P("Tipo", kByteT), P("Importe", kDbl),
         P("Diario", kStr), P("Punteo", kVar, kOpt | kRef, Variant::Integer(0)),
         P("Canal", kStr, kOpt | kRef, S("000")), P("Referencia", kStr, kOpt | kRef, S("")),
         P("Notas", kStr, kOpt | kRef, S("")), P("ArchivoImagen", kStr, kOpt | kRef, S(""))}),
      M("AñadirCartera", kFn, kVar,
        {P("FechaVencimiento", kStr), P("Cuenta", kStr), P("Cartera", kStr), P("Notas", kStr),
         P("Importe", kDbl)}),
      M("Datos", kFn, Obj("DatosClass"), index()),
      M("Plan", kFn, Obj("PlanClass"), index()),
      M("PlanHaber", kFn, kDbl, {P("Index", kVar), P("mes", kVar)}),
      M("PlanDebe", kFn, kDbl, {P("Index", kVar), P("mes", kVar)}),
      M("Apunte", kFn, Obj("ApunteClass"), index()),
      M("IVA", kFn, Obj("IVAClass"), index()),
      M("Cartera", kFn, Obj("CarteraClass"), index()),
      M("Extracto", kFn, Obj("ExtractoClass"), index()),
      M("TiposIva", kFn, Obj("TipoIvaClass"), index()),
      M("AbrirEmpresa", kSubK, kVoidT,
        {P("Empresa", kStr), P("Password", kStr, kOpt | kRef, S(""))}),
      M("LoadEmpresas", kSubK, kVoidT),
      M("Canal", kGet, kVar),
      M("Canal", kLet, kVoidT, {P("value", kVar)}),
      M("Moneda", kGet, kStr),
      M("Moneda", kLet, kVoidT, {P("value", kStr)}),
      M("CambioMoneda", kGet, kDbl),
      M("CambioMoneda", kLet, kVoidT, {P("value", kDbl)}),
      M("Usuario", kGet, kStr),
      M("Usuario", kLet, kVoidT, {P("value", kStr)}),
      M("Config", kGet, kStr, {P("DESCRIPCION", kStr)}),
      M("Config", kLet, kVoidT, {P("DESCRIPCION", kStr), P("value", kStr)}),
      M("LeerConfig", kGet, kColl),
      M("GetFechas", kFn, kColl, {P("Asiento", kStr)}),
      M("GetAsientos", kFn, kColl, {P("GUID", kStr)}),
      M("GUID", kGet, kStr, {P("Asiento", kStr)}),
      M("GUID", kLet, kVoidT, {P("Asiento", kStr), P("value", kStr)}),
  };
}

// Gives 35 members: five fixed ones, then 15 periods for each of two sides. DebeApertura to
// DebeCierre take indexes 5 to 19 and HaberApertura to HaberCierre 20 to 34; HaberMarzo, for
// instance, is 20 + 3 = 23.
std::vector<MemberDesc> PlanMembers() {
  std::vector<MemberDesc> m = {Var("Cuenta", kStr), Var("Titulo", kStr), Var("Nivel", kStr),
                               Var("coldebe", kColl), Var("colhaber", kColl)};
  // These strings are the second half of the member names, so their spelling is visible to
  // clients. The opening period precedes the twelve months, and the two closing ones follow them.
  static const char* const kPeriods[] = {
      "Apertura", "Enero",   "Febrero",    "Marzo",     "Abril",     "Mayo",
      "Junio",    "Julio",   "Agosto",     "Septiembre", "Octubre",  "Noviembre",
      "Diciembre", "Regularizacion", "Cierre"};
  for (const char* side : {"Debe", "Haber"}) {
    for (const char* period : kPeriods) {
      // The temporary string lives until the end of the whole statement, and M copies the text
      // before that, so passing its c_str() leaves no dangling pointer.
      m.push_back(Var((std::string(side) + period).c_str(), kDbl));
    }
  }
  return m;
}

// Count and Item are functions here, not property gets, so Find with kPropertyGet returns -1 for
// them. Key, Before and After are optional without a default value, which leaves an omitted
// argument distinct from a supplied one.
std::vector<MemberDesc> CollectionMembers() {
  return {
      M("Add", kSubK, kVoidT,
        {P("Item", kVar), P("Key", kVar, kOpt), P("Before", kVar, kOpt), P("After", kVar, kOpt)}),
      M("Count", kFn, kLng),
      M("Item", kFn, kVar, {P("Index", kVar)}),
      M("Remove", kSubK, kVoidT, {P("Index", kVar)}),
  };
}

// Class names must be unique, since FindClass stops at the first match. The order of the push_back
// calls becomes the order of lib.classes.
TypeLibrary Build() {
  TypeLibrary lib;
  lib.name = "QVOLE57";
  lib.version_major = 1;
  lib.version_minor = 0;
  lib.lcid = 1033;
  lib.helpstring = "QVOLE 57";
  lib.helpfile = "SERVIDOR OLE.HLP";
  // COM clients bind to the identifiers of a library, its classes and its interfaces. Changing one
  // breaks programs already built against it, even when the names stay the same.
  lib.guid = "{4B483B7B-6817-4B27-BFE9-7E21EC629DAA}";

  // The one class marked creatable; the others are registered with false.
  lib.classes.push_back(Class("Enlace", "{9E65E811-BF26-4D2D-BBF3-8D45B7393BCB}",
                              "{DBDAFDA5-52A5-44C6-A6DD-255EE255E85C}", true, EnlaceMembers()));
  lib.classes.push_back(Class(
      "ApunteClass", "{B2343032-11E1-4A98-9ECD-D52588885DED}",
      "{7B9CFDE7-C998-4E00-8C85-7FE71C35EDB5}", false,
      {Var("Cuenta", kStr), Var("Descripción", kStr), Var("Tipo", kByteT), Var("Importe", kDbl),
       Var("Diario", kStr), Var("Punteo", kByteT), Var("Canal", kStr), Var("Referencia", kStr),
       Var("Registro", kLng), Var("Notas", kStr), Var("ArchivoImagen", kStr)}));
  // CuentaIVA is declared Variant here but String as a parameter of AñadirIVA. The declarations
  // are independent, and var_type gives kEmpty for this one and kString for the other.
  lib.classes.push_back(Class(
      "IVAClass", "{540D01E5-998E-4437-B184-C129DAA22269}",
      "{81BEDC1F-60C2-463B-A1AF-A4D3D0BAE65C}", false,
      {Var("CuentaClienteProveedor", kStr), Var("CuentaIVA", kVar), Var("Factura", kStr),
       Var("FechaFactura", kStr), Var("TipoIva", kStr), Var("SRTC", kStr), Var("Base", kDbl),
       Var("Total", kDbl), Var("Prorata", kByteT), Var("Titulo", kStr), Var("NIF", kStr),
       Var("NumeroOrden", kStr)}));
  lib.classes.push_back(Class(
      "CarteraClass", "{0555A825-B1D1-4F7F-BE25-524508AA900F}",
      "{15A44F73-FA8C-450D-9E2F-C051C837BFD9}", false,
      {Var("FechaVencimiento", kStr), Var("Cuenta", kStr), Var("Cartera", kStr),
       Var("Notas", kStr), Var("Importe", kDbl), Var("Marca", kStr), Var("Fecha", kStr),
       Var("Asiento", kStr)}));
  lib.classes.push_back(Class(
      "ExtractoClass", "{5AEB915E-6B42-40F3-8B96-4367C8C88C68}",
      "{3D0FE0DF-8C71-4272-9558-F1AD8610A5E8}", false,
      {Var("Cuenta", kStr), Var("Fecha", kStr), Var("Asiento", kStr), Var("Descripción", kStr),
       Var("Tipo", kByteT), Var("Importe", kDbl), Var("Diario", kStr), Var("Punteo", kByteT),
       Var("Canal", kStr), Var("Referencia", kStr), Var("Moneda", kStr),
       Var("CambioMoneda", kDbl), Var("ValorEnMoneda", kDbl), Var("Usuario", kStr),
       Var("FechaGrabacion", kStr), Var("Registro", kLng), Var("Debe", kDbl), Var("Haber", kDbl),
       Var("Saldo", kDbl)}));
  // Its members are generated, so a period is added or renamed in PlanMembers, for both sides at
  // once.
  lib.classes.push_back(Class("PlanClass", "{F3E13E1C-7C25-4F7B-8AF7-9B8F09C28375}",
                              "{C665635E-5065-42D2-9F14-2683D1DCDC62}", false, PlanMembers()));
  lib.classes.push_back(Class("DebeClass", "{BE48378B-4AF6-4E3B-A17A-3B15AC1396A5}",
                              "{5622C52E-2EDB-4E8D-9A27-84F15A4A9759}", false,
                              {Var("Importe", kDbl)}));
  lib.classes.push_back(Class("HaberClass", "{A02820D3-9AF4-420E-852C-45666CC6F6A8}",
                              "{E56BFB34-D5E7-4D3E-8B81-BD7342896773}", false,
                              {Var("Importe", kDbl)}));
  // Importe_347 is String in this class and Double in the parameters of CrearDatos, so code that
  // moves a value between them has to convert it.
  lib.classes.push_back(Class(
      "DatosClass", "{9B057221-D65F-4CEE-9BBC-D3445BB7D3DE}",
      "{C6B748B8-10B6-4DDC-918B-4262BAB70414}", false,
      {Var("Cuenta", kStr), Var("Titulo", kStr), Var("NIF", kStr), Var("Direccion", kStr),
       Var("CP", kStr), Var("Municipio", kStr), Var("Provincia", kStr), Var("CVP", kStr),
       Var("Importe_347", kStr), Var("Telefono", kStr), Var("Fax", kStr), Var("Riesgo", kDbl),
       Var("TipoIva", kStr), Var("Notas", kStr), Var("Vencimientos", kStr),
       Var("DiasDePago", kStr), Var("email", kStr), Var("PaginaWeb", kStr), Var("Pais", kStr)}));
  lib.classes.push_back(Class("AnaliticaClass", "{F7C52075-9714-4E0B-BBD6-A5C0F332B442}",
                              "{7740143E-3741-4C7B-BB83-0722949F2C0C}", false,
                              {Var("CuentaContable", kStr), Var("CuentaAnalitica", kVar),
                               Var("Descripción", kStr), Var("Importe", kDbl)}));
  lib.classes.push_back(Class("TipoIvaClass", "{35FEC902-33FF-4D6A-B9D5-783E0EF77C57}",
                              "{5C9658BF-27C4-45F7-8FEA-37268E7789C7}", false,
                              {Var("Tipo", kStr), Var("Descripción", kStr), Var("Cuota", kDbl),
                               Var("Recargo", kDbl)}));
  lib.classes.push_back(Class("FechaAsto", "{BB052E80-2318-490E-AE53-173659400843}",
                              "{A8A2FE33-D23E-4759-BDA9-17CE6AC606F1}", false,
                              {Var("Fecha", kStr), Var("Asiento", kStr)}));
  // Has to be present although no declaration reaches it through Obj: kColl refers to it by name,
  // and ClassNamed("Collection") would abort without it.
  lib.classes.push_back(Class("Collection", "{FAF8E4AA-498E-4F76-A5DC-9E1EEBC7F3A7}",
                              "{25CF60BD-9291-4D6C-84E3-2A3B3593005D}", false,
                              CollectionMembers()));

  // The values are explicit and have gaps, so they cannot be replaced by positions in the list.
  // The name must equal the one LeerPlanEx gives for its FI parameter.
  lib.enums.push_back(EnumDesc{"QVPlanes",
                               {{"PlanContable", 1},
                                {"Presupuestos", 6},
                                {"CentrosDeCosto", 8},
                                {"PlanAlterna", 9}}});
  // LeerExtracto writes the default of its Archivo parameter as the number 2, which is Diario
  // here; the two have to be changed together.
  lib.enums.push_back(EnumDesc{"QVExtractos", {{"Diario", 2}, {"Analitico", 10}}});
  return lib;
}

}  // namespace

// Maps a declared type to the tag a Variant of that type carries. kEmpty stands for "no fixed
// type" and covers both kVoid and kVariant, so a caller that must tell a missing result from an
// untyped one has to look at type itself.
VarType TypeDesc::var_type() const {
  switch (type) {
    case DeclType::kBoolean:
      return VarType::kBoolean;
    case DeclType::kByte:
      return VarType::kByte;
    case DeclType::kInteger:
      return VarType::kInteger;
    case DeclType::kLong:
    // Enum values are passed as Long; this agrees with the Variant::Long default of the enum
    // parameter in LeerExtracto.
    case DeclType::kEnum:
      return VarType::kLong;
    case DeclType::kDouble:
      return VarType::kDouble;
    case DeclType::kString:
      return VarType::kString;
    case DeclType::kObject:
      return VarType::kObject;
    case DeclType::kVoid:
    case DeclType::kVariant:
      return VarType::kEmpty;
  }
  // Reached only for a value outside the listed enumerators. Having no default label lets the
  // compiler warn when a new DeclType is not handled above.
  return VarType::kEmpty;
}

// folded_name must already be in Windows-1252 and folded with FoldCase, because it is compared
// byte for byte. The result is an index into members, or -1 when no entry has both the name and
// the kind.
int ClassDesc::Find(std::string_view folded_name, MemberKind kind) const {
  for (size_t i = 0; i < members.size(); ++i) {
    // The kind is needed because the name alone is ambiguous: "Fecha" in Enlace is both a property
    // let and a property get, at different indexes.
    if (members[i].kind == kind && members[i].folded == folded_name) return static_cast<int>(i);
  }
  return -1;
}

// Unlike member lookup this is case-sensitive, with no folding: "Enlace" is found and "enlace"
// gives nullptr. The pointer leads into the classes vector and lasts as long as the library is
// neither changed nor destroyed.
const ClassDesc* TypeLibrary::FindClass(std::string_view class_name) const {
  for (const auto& c : classes) {
    if (c.name == class_name) return &c;
  }
  return nullptr;
}

const TypeLibrary& TheTypeLibrary() {
  // A local static is built on the first call, exactly once even when several threads arrive
  // together. Later calls return the same object, so references to its parts can be kept.
  static const TypeLibrary lib = Build();
  return lib;
}

// For class names fixed in the program, where a miss is a programming error: it ends the process
// instead of returning. A name that comes from outside should go through FindClass, whose nullptr
// can be handled.
const ClassDesc& ClassNamed(std::string_view name) {
  const ClassDesc* c = TheTypeLibrary().FindClass(name);
  if (!c) {
    // A string_view need not end in a null character, so the length is passed as the precision,
    // which printf requires to be an int.
    std::fprintf(stderr, "type library: no class %.*s\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  return *c;
}

// Returns string literals, which the caller need not free or copy. kPropertySet has a text
// although no member table above uses that kind.
const char* MemberKindName(MemberKind kind) {
  switch (kind) {
    case MemberKind::kVariable:
      return "variable";
    case MemberKind::kFunction:
      return "function";
    case MemberKind::kSub:
      return "sub";
    case MemberKind::kPropertyGet:
      return "property get";
    case MemberKind::kPropertyLet:
      return "property let";
    case MemberKind::kPropertySet:
      return "property set";
  }
  // Fallback for a value that is none of the enumerators, so the caller gets a printable text and
  // not a null pointer.
  return "sub";
}

}  // namespace qv
