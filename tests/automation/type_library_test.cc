/*
 * Compares the automation type library with tables written out by hand, so that a renamed, moved
 * or retyped member is caught before it reaches clients. TheTypeLibrary and ClassNamed supply the
 * descriptions; each test flattens the part it needs into text or plain values and compares them
 * place by place, because order counts as much as content. The tables are UTF-8 while the library
 * keeps names in code page 1252, so names are converted on the way out and folded on the way in
 * for lookups. A last group ties the C++ record classes to the same descriptions.
 */
#include "automation/type_library.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "automation/case_fold.h"
#include "automation/data_holders.h"

namespace qv {
namespace {

// Brings a library name into the encoding of this source file. Without it "Año" could not match:
// it is three bytes in code page 1252 and four in UTF-8.
std::string Utf8(const std::string& cp1252) { return Cp1252ToUtf8(cp1252); }
// Builds the key that ClassDesc::Find is given here. The conversion comes before the folding, so
// FoldCase receives code page 1252 text; value() requires that the name can be written in that
// code page.
std::string FoldCaseUtf8(const char* utf8) { return FoldCase(Utf8ToCp1252(utf8).value()); }

// These words are the second half of the rows in kEnlaceRows, so both must change together.
const char* KindText(MemberKind k) {
  switch (k) {
    case MemberKind::kVariable:
      return "variable";
    case MemberKind::kFunction:
      return "function";
    case MemberKind::kSub:
      return "sub";
    case MemberKind::kPropertyGet:
      return "get";
    case MemberKind::kPropertyLet:
      return "let";
    case MemberKind::kPropertySet:
      return "set";
  }
  // A kind without a case ends up here. No row uses "?", so such a member makes the order test
  // fail instead of passing unnoticed.
  return "?";
}

// The 74 members of Enlace as the object model lists them; "get/let" rows are one
// property whose two accessors take two consecutive places.
const char* const kEnlaceRows[] = {
    "Empresas variable",
    "Año function",
    "AnularApuntePorRegistro function",
    "AnularCuenta function",
    "BuscarReferencia function",
    "BuscarDescripcion function",
    "BuscarImporte function",
    "CrearEmpresa function",
    "LeerCartera function",
    "MarcarCartera sub",
    "AnularCartera sub",
    "MesInicioEjercicio function",
    "NumeroEmpresa function",
    "CrearPresupuesto function",
    "ModificarPresupuesto function",
    "CrearDatos function",
    "AnularAsiento function",
    "CerrarEmpresa sub",
    "CrearAnalitica function",
    "CrearAlterna function",
    "CrearCuenta function",
    "Empresa function",
    "EmpresaAñoAnterior function",
    "ExisteIva function",
    "ExisteReferencia function",
    "ValTIVA function",
    "GrabarAsiento function",
    "CalcularMoneda sub",
    "Fecha let",
    "Fecha get",
    "AnularApuntePorReferencia function",
    "LeerAsiento sub",
    "LeerDatos sub",
    "LeerPlanEx sub",
    "LeerPlan sub",
    "LeerExtractoEx function",
    "LeerExtracto sub",
    "LeerProximoAsiento sub",
    "LeerAnteriorAsiento sub",
    "LeerPrimerAsiento sub",
    "LeerReferencia function",
    "LeerUltimoAsiento sub",
    "Número get",
    "Número let",
    "ContadorExtracto get",
    "ContadorDatos get",
    "ContadorPlan get",
    "ContadorApuntes get",
    "ContadorIva get",
    "ContadorCartera get",
    "AñadirIVA function",
    "AñadirAnalitica function",
    "AñadirApunte function",
    "AñadirCartera function",
    "Datos function",
    "Plan function",
    "PlanHaber function",
    "PlanDebe function",
    "Apunte function",
    "IVA function",
    "Cartera function",
    "Extracto function",
    "TiposIva function",
    "AbrirEmpresa sub",
    "LoadEmpresas sub",
    "Canal get/let",
    "Moneda get/let",
    "CambioMoneda get/let",
    "Usuario get/let",
    "Config get/let",
    "LeerConfig get",
    "GetFechas function",
    "GetAsientos function",
    "GUID get/let",
};

// The locale 1033 is Windows' identifier for US English, although many member names are Spanish.
TEST(TypeLibraryTest, LibraryAttributes) {
  const TypeLibrary& lib = TheTypeLibrary();
  EXPECT_EQ(lib.name, "QVOLE57");
  EXPECT_EQ(lib.version_major, 1);
  EXPECT_EQ(lib.version_minor, 0);
  EXPECT_EQ(lib.lcid, 1033);
  EXPECT_EQ(lib.helpstring, "QVOLE 57");
  EXPECT_EQ(lib.helpfile, "SERVIDOR OLE.HLP");
}

TEST(TypeLibraryTest, EnlaceHasItsSeventyFourRowsInInterfaceOrder) {
  // Checks the table itself first, so that a row lost while editing is not mistaken for a change
  // in the library. A "get/let" row counts once here, while "Número get" and "Número let" count as
  // two.
  ASSERT_EQ(std::size(kEnlaceRows), 74u);
  std::vector<std::string> expected;
  for (const char* row : kEnlaceRows) {
    const std::string r = row;
    // Splitting at the last blank separates the kind from the name: "Canal get/let" gives "Canal"
    // and "get/let".
    const size_t sp = r.rfind(' ');
    const std::string name = r.substr(0, sp), kind = r.substr(sp + 1);
    // The getter is pushed first because the vectors are compared in order. Fecha has its setter
    // first, so it needs two separate rows and could not be written as "get/let".
    if (kind == "get/let") {
      expected.push_back(name + " get");
      expected.push_back(name + " let");
    } else {
      expected.push_back(name + " " + kind);
    }
  }
  std::vector<std::string> actual;
  for (const MemberDesc& m : ClassNamed("Enlace").members) {
    actual.push_back(Utf8(m.name) + " " + KindText(m.kind));
  }
  // Comparing whole vectors reports a missing, extra, moved or wrongly typed accessor alike, and
  // prints both lists.
  EXPECT_EQ(actual, expected);
  // Six rows are "get/let" and yield two entries each: 74 + 6 = 80.
  EXPECT_EQ(actual.size(), 80u);
}

// One expected parameter. The type is the declared name, so an enumeration appears as
// "QVExtractos" and not as the integer beneath it.
struct ParamRow {
  const char* name;
  const char* type;
  bool byref;
  bool optional;
  // An empty string is a default in its own right and differs from nullptr: DesdeFecha of
  // LeerExtracto has one, while Nivel of LeerPlanEx is optional without any.
  const char* default_text;  // the default as text, or nullptr for none
};

// Checks one Enlace member's parameters by position. The kind is part of the lookup because the
// two accessors of a property share a name. A failed ASSERT leaves only this helper, so the
// calling test goes on to its next member.
void ExpectParams(const char* member, MemberKind kind, const std::vector<ParamRow>& rows) {
  SCOPED_TRACE(member);
  const ClassDesc& cls = ClassNamed("Enlace");
  const int i = cls.Find(FoldCaseUtf8(member), kind);
  // Must precede the cast to size_t below, which would turn a negative "not found" into a huge
  // index.
  ASSERT_GE(i, 0);
  const auto& params = cls.members[static_cast<size_t>(i)].params;
  // Equal sizes keep params[j] in range for the whole loop.
  ASSERT_EQ(params.size(), rows.size());
  for (size_t j = 0; j < rows.size(); ++j) {
    SCOPED_TRACE(rows[j].name);
    EXPECT_EQ(Utf8(params[j].name), rows[j].name);
    EXPECT_EQ(params[j].type.name, rows[j].type);
    EXPECT_EQ(params[j].byref, rows[j].byref);
    EXPECT_EQ(params[j].optional, rows[j].optional);
    // Stops before the dereference below when a default is expected but absent.
    ASSERT_EQ(params[j].default_value.has_value(), rows[j].default_text != nullptr);
    if (rows[j].default_text) {
      // The comparison is on text, so it does not tell a Boolean True from the string "True"; the
      // declared type is checked separately above.
      EXPECT_EQ(Utf8(params[j].default_value->ToString()), rows[j].default_text);
    }
  }
}

// In each row the first flag is byref and the second is optional. The members are a selection that
// covers the different combinations of mode, optionality and default.
TEST(TypeLibraryTest, ParametersModesAndDefaults) {
  constexpr MemberKind kFn = MemberKind::kFunction;
  constexpr MemberKind kSub = MemberKind::kSub;
  ExpectParams("CrearEmpresa", kFn,
               {{"NombreEmpresa", "String", false, false, nullptr},
                {"Año", "String", false, true, "Actual: Formato= 04"},
                {"Niveles", "String", false, true, "12345"},
                {"Auxiliares", "String", false, true, "0010"},
                {"MonedaBase", "String", false, true, "1"},
                {"MesApertura", "String", false, true, "01"}});
  ExpectParams("AnularApuntePorReferencia", kFn,
               {{"Referencia", "String", true, false, nullptr},
                {"IncluirIva", "Boolean", true, true, "True"},
                {"IncluirAnalitica", "Boolean", true, true, "True"}});
  ExpectParams("AnularApuntePorRegistro", kFn,
               {{"Registro", "Long", true, false, nullptr},
                {"IncluirAnalitica", "Boolean", true, true, "False"}});
  // The default "2" of Archivo is the value of Diario in QVExtractos, as listed in
  // EnumerationsAndGuids.
  ExpectParams("LeerExtracto", kSub,
               {{"Cuenta", "String", true, false, nullptr},
                {"DesdeFecha", "String", true, true, ""},
                {"HastaFecha", "String", true, true, ""},
                {"Archivo", "QVExtractos", true, true, "2"}});
  // The four optional Variants have no default, so their last column is nullptr and not an empty
  // string.
  ExpectParams("LeerPlanEx", kSub,
               {{"FI", "QVPlanes", true, false, nullptr},
                {"Cuenta", "String", true, false, nullptr},
                {"Nivel", "Variant", true, true, nullptr},
                {"Titulo", "Variant", true, true, nullptr},
                {"HastaCuenta", "Variant", true, true, nullptr},
                {"Siguiente_1_Anterior_2", "Variant", true, true, nullptr}});
  // The parameters change mode halfway: the first five are required and by value, the other five
  // optional and by reference.
  ExpectParams("AñadirApunte", kFn,
               {{"Cuenta", "String", false, false, nullptr},
                {"Descripción", "String", false, false, nullptr},
                {"Tipo", "Byte", false, false, nullptr},
                {"Importe", "Double", false, false, nullptr},
                {"Diario", "String", false, false, nullptr},
                {"Punteo", "Variant", true, true, "0"},
                {"Canal", "String", true, true, "000"},
                {"Referencia", "String", true, true, ""},
                {"Notas", "String", true, true, ""},
                {"ArchivoImagen", "String", true, true, ""}});
  // Cartera is optional without a default, whereas the optional parameters after it default to an
  // empty string. The difference is part of the expected interface, so the rows must not be made
  // uniform.
  ExpectParams("MarcarCartera", kSub,
               {{"Marca", "String", false, false, nullptr},
                {"Cartera", "String", false, true, nullptr},
                {"DesdeFechaVencimiento", "String", false, true, ""},
                {"HastaFechaVencimiento", "String", false, true, ""},
                {"Cuenta", "String", false, true, ""},
                {"Asiento", "String", false, true, ""}});
  // A setter lists the assigned value as its last parameter. Fecha takes it as a Variant by
  // reference, Config as a String by value after the DESCRIPCION argument.
  ExpectParams("Fecha", MemberKind::kPropertyLet, {{"value", "Variant", true, false, nullptr}});
  ExpectParams("Config", MemberKind::kPropertyLet,
               {{"DESCRIPCION", "String", false, false, nullptr},
                {"value", "String", false, false, nullptr}});
  ExpectParams(
      "AbrirEmpresa", kSub,
      {{"Empresa", "String", false, false, nullptr}, {"Password", "String", true, true, ""}});
}

// Object results are checked by class name, for example Plan returns "PlanClass". Only functions
// are looked up, so a property or sub added to the table would not be found.
TEST(TypeLibraryTest, ResultTypes) {
  const ClassDesc& cls = ClassNamed("Enlace");
  const std::pair<const char*, const char*> results[] = {
      {"Plan", "PlanClass"},         {"Datos", "DatosClass"},      {"TiposIva", "TipoIvaClass"},
      {"LeerCartera", "Collection"}, {"AnularAsiento", "Integer"}, {"ExisteIva", "Long"},
      {"AñadirIVA", "Variant"},      {"PlanDebe", "Double"},       {"Año", "String"}};
  for (const auto& [member, type] : results) {
    const int i = cls.Find(FoldCaseUtf8(member), MemberKind::kFunction);
    // Ends the whole test at the first member not found, since here the assertion is in the test
    // body and not in a helper.
    ASSERT_GE(i, 0) << member;
    EXPECT_EQ(cls.members[static_cast<size_t>(i)].type.name, type) << member;
  }
}

// The data-holder classes: every property, in order, with its type.
TEST(TypeLibraryTest, DataHolderClassesListEveryProperty) {
  // Each entry is a name, a blank and a declared type. PlanClass is absent because its 35 members
  // are checked by position after the loop.
  const std::vector<std::pair<const char*, std::vector<const char*>>> classes = {
      {"ApunteClass",
       {"Cuenta String", "Descripción String", "Tipo Byte", "Importe Double", "Diario String",
        "Punteo Byte", "Canal String", "Referencia String", "Registro Long", "Notas String",
        "ArchivoImagen String"}},
      {"IVAClass",
       {"CuentaClienteProveedor String", "CuentaIVA Variant", "Factura String",
        "FechaFactura String", "TipoIva String", "SRTC String", "Base Double", "Total Double",
        "Prorata Byte", "Titulo String", "NIF String", "NumeroOrden String"}},
      {"CarteraClass",
       {"FechaVencimiento String", "Cuenta String", "Cartera String", "Notas String",
        "Importe Double", "Marca String", "Fecha String", "Asiento String"}},
      {"ExtractoClass",
       {"Cuenta String", "Fecha String", "Asiento String", "Descripción String", "Tipo Byte",
        "Importe Double", "Diario String", "Punteo Byte", "Canal String", "Referencia String",
        "Moneda String", "CambioMoneda Double", "ValorEnMoneda Double", "Usuario String",
        "FechaGrabacion String", "Registro Long", "Debe Double", "Haber Double", "Saldo Double"}},
      {"DebeClass", {"Importe Double"}},
      {"HaberClass", {"Importe Double"}},
      {"DatosClass",
       {"Cuenta String", "Titulo String", "NIF String", "Direccion String", "CP String",
        "Municipio String", "Provincia String", "CVP String", "Importe_347 String",
        "Telefono String", "Fax String", "Riesgo Double", "TipoIva String", "Notas String",
        "Vencimientos String", "DiasDePago String", "email String", "PaginaWeb String",
        "Pais String"}},
      {"AnaliticaClass",
       {"CuentaContable String", "CuentaAnalitica Variant", "Descripción String",
        "Importe Double"}},
      {"TipoIvaClass", {"Tipo String", "Descripción String", "Cuota Double", "Recargo Double"}},
      {"FechaAsto", {"Fecha String", "Asiento String"}},
  };
  for (const auto& [name, props] : classes) {
    SCOPED_TRACE(name);
    const ClassDesc& cls = ClassNamed(name);
    EXPECT_FALSE(cls.creatable);
    std::vector<std::string> actual;
    for (const MemberDesc& m : cls.members) {
      // Data holders expose plain variables; a get or let accessor in one of them is a failure
      // even if its name and type fit.
      EXPECT_EQ(m.kind, MemberKind::kVariable);
      actual.push_back(Utf8(m.name) + " " + m.type.name);
    }
    // The literals are copied into strings so that both sides have the same type and the text is
    // compared, not pointers.
    EXPECT_EQ(actual, std::vector<std::string>(props.begin(), props.end()));
  }
  // PlanClass: the code, title and level, the two collections, then 15 debit and 15
  // credit totals in period order.
  const ClassDesc& plan = ClassNamed("PlanClass");
  // The places add up as 3 + 2 + 15 + 15 = 35: debits occupy 5 to 19 and credits 20 to 34. The
  // size is asserted first because fixed indexes follow.
  ASSERT_EQ(plan.members.size(), 35u);
  // These names are plain ASCII, which has the same bytes in both encodings, so no conversion is
  // needed.
  EXPECT_EQ(plan.members[3].name + " " + plan.members[3].type.name, "coldebe Collection");
  EXPECT_EQ(plan.members[4].name + " " + plan.members[4].type.name, "colhaber Collection");
  EXPECT_EQ(plan.members[5].name, "DebeApertura");
  EXPECT_EQ(plan.members[18].name, "DebeRegularizacion");
  EXPECT_EQ(plan.members[19].name, "DebeCierre");
  EXPECT_EQ(plan.members[20].name, "HaberApertura");
  EXPECT_EQ(plan.members[34].name, "HaberCierre");
}

// Each record class's variables match its type library class, place by place.
template <typename T>
void ExpectRecordMatchesTypeLibrary() {
  // T must supply kClassName and a static Fields() whose elements have an index(), as a
  // std::variant does. The class name in the trace tells which instantiation failed.
  SCOPED_TRACE(T::kClassName);
  const ClassDesc& cls = ClassNamed(T::kClassName);
  const auto fields = T::Fields();
  ASSERT_EQ(fields.size(), cls.members.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    const DeclType declared = cls.members[i].type.type;
    // An index without a case leaves kVoid in place, which then differs from the declared type of
    // an ordinary field and fails the comparison.
    DeclType held = DeclType::kVoid;
    // The numbers are positions of alternatives in the field variant, so reordering or inserting
    // alternatives there requires the same change here. The single field of DebeClass is declared
    // Double and must therefore have index 3.
    switch (fields[i].index()) {
      case 0:
        held = DeclType::kString;
        break;
      case 1:
        held = DeclType::kByte;
        break;
      case 2:
        held = DeclType::kLong;
        break;
      case 3:
        held = DeclType::kDouble;
        break;
      case 4:
        held = DeclType::kVariant;
        break;
      case 5:
        held = DeclType::kObject;
        break;
    }
    EXPECT_EQ(held, declared) << cls.members[i].name;
  }
}

// Nothing enumerates the record classes by itself, so a new one needs its own line here. The
// eleven listed are the data holders; Enlace and Collection are not among them.
TEST(TypeLibraryTest, RecordClassesHoldTheirDeclaredTypes) {
  ExpectRecordMatchesTypeLibrary<ApunteClass>();
  ExpectRecordMatchesTypeLibrary<IVAClass>();
  ExpectRecordMatchesTypeLibrary<CarteraClass>();
  ExpectRecordMatchesTypeLibrary<ExtractoClass>();
  ExpectRecordMatchesTypeLibrary<PlanClass>();
  ExpectRecordMatchesTypeLibrary<DebeClass>();
  ExpectRecordMatchesTypeLibrary<HaberClass>();
  ExpectRecordMatchesTypeLibrary<DatosClass>();
  ExpectRecordMatchesTypeLibrary<AnaliticaClass>();
  ExpectRecordMatchesTypeLibrary<TipoIvaClass>();
  ExpectRecordMatchesTypeLibrary<FechaAsto>();
}

TEST(TypeLibraryTest, EnumerationsAndGuids) {
  const TypeLibrary& lib = TheTypeLibrary();
  // Asserted because the next checks index both enumerations directly.
  ASSERT_EQ(lib.enums.size(), 2u);
  EXPECT_EQ(lib.enums[0].name, "QVPlanes");
  EXPECT_EQ(
      lib.enums[0].members,
      (std::vector<std::pair<std::string, int32_t>>{
          {"PlanContable", 1}, {"Presupuestos", 6}, {"CentrosDeCosto", 8}, {"PlanAlterna", 9}}));
  EXPECT_EQ(lib.enums[1].name, "QVExtractos");
  // The extra parentheses around the vector keep the macro from treating the commas inside the
  // braces as argument separators.
  EXPECT_EQ(lib.enums[1].members,
            (std::vector<std::pair<std::string, int32_t>>{{"Diario", 2}, {"Analitico", 10}}));

  // Accepts only the braced 8-4-4-4-12 form with capital hexadecimal digits; the same GUID in
  // lower case would fail.
  const std::regex guid("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
  // Starting with the library's own GUID makes a class that reuses it fail too. With 13 classes of
  // two identifiers each, the set ends with 1 + 26 = 27 entries.
  std::set<std::string> seen{lib.guid};
  EXPECT_TRUE(std::regex_match(lib.guid, guid));
  for (const ClassDesc& c : lib.classes) {
    EXPECT_TRUE(std::regex_match(c.guid, guid)) << c.name;
    EXPECT_TRUE(std::regex_match(c.iid, guid)) << c.name;
    // insert() reports false in second when the value is already present, which is how a duplicate
    // shows up.
    EXPECT_TRUE(seen.insert(c.guid).second) << c.name;
    EXPECT_TRUE(seen.insert(c.iid).second) << c.name;
    // The default interface carries the class name behind an underscore, so Enlace is expected to
    // have "_Enlace".
    EXPECT_EQ(c.interface_name, "_" + c.name);
    // Compares two truth values, so it fails both when Enlace is not creatable and when another
    // class is.
    EXPECT_EQ(c.creatable, c.name == "Enlace") << c.name;
  }
  // Fixed once: clients compiled against them rely on these values.
  EXPECT_EQ(lib.guid, "{4B483B7B-6817-4B27-BFE9-7E21EC629DAA}");
  EXPECT_EQ(ClassNamed("Enlace").guid, "{9E65E811-BF26-4D2D-BBF3-8D45B7393BCB}");
  EXPECT_EQ(ClassNamed("Enlace").iid, "{DBDAFDA5-52A5-44C6-A6DD-255EE255E85C}");
  EXPECT_EQ(lib.classes.size(), 13u);  // Enlace, eleven data holders, Collection
}

}  // namespace
}  // namespace qv
