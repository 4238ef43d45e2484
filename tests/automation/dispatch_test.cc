/*
 * Checks how a call by name reaches a member: name lookup, choice of accessor, binding and
 * conversion of arguments, defaults, errors and by-reference results. Most tests call an echo
 * object that borrows a real class description but records the bound call instead of doing work,
 * so the arguments can be inspected after Invoke returns. The later tests use real data holders
 * and collections, where a call by name must show up in the C++ fields. Names with accented
 * letters are converted to code page 1252 before the call.
 */
#include "automation/dispatch_object.h"

#include <gtest/gtest.h>

#include "automation/expect_raises.h"
#include "platform/codepage.h"
#include "automation/collection.h"
#include "automation/data_holders.h"

namespace qv {
namespace {

using testing::ExpectRaises;

// Source literals are UTF-8 but the library holds names in code page 1252. Plain ASCII names have
// the same bytes in both, so tests pass those directly.
std::string Cp(const char* utf8) { return Utf8ToCp1252(utf8).value(); }

// An object of Enlace's class whose members record what the dispatcher bound, so the
// binding rules can be seen member by member; members that take by-reference parameters
// change the first one.
class EchoObject : public DispatchObject {
 public:
  // The description supplies the parameters, types and defaults that the dispatcher binds against.
  EchoObject() : DispatchObject(ClassNamed("Enlace")) {}
  std::string member;
  Access access = Access::kCall;
  std::vector<Variant> args;

 protected:
  // Runs after binding, so the fields describe the last call that bound successfully and are
  // overwritten by the next one.
  Variant Call(const BoundCall& call) override {
    member = call.desc->name;
    access = call.access;
    // Copied before the change below: args keeps the value as bound, while the "!" can be seen
    // only in the by-reference results.
    args.assign(call.args.begin(), call.args.end());
    if (!call.args.empty() && call.args[0].type() == VarType::kString) {
      call.args[0].string_ref() += "!";
    }
    return Variant::String("done");
  }
};

std::string Text(const Variant& v) { return v.ToString(); }

TEST(DispatchTest, NamesMatchWithoutRegardToCaseAccentedLettersIncluded) {
  EchoObject o;
  for (const char* name : {"AñadirApunte", "añadirapunte", "AÑADIRAPUNTE"}) {
    o.Invoke(Cp(name), InvokeKind::kDefault,
             {Variant::String("430"), Variant::String("x"), Variant::Integer(1),
              Variant::Double(1), Variant::String("1")});
    EXPECT_EQ(o.member, Cp("AñadirApunte")) << name;
  }
  // A plain "n" is a different letter from "ñ": case is folded, accents are not.
  ExpectRaises([&] { o.Invoke("anadirapunte", InvokeKind::kDefault, {}); }, kDispMemberNotFound);
}

struct DefaultsCase {
  const char* member;
  std::vector<Variant> args;
  std::vector<const char*> expected;  // every bound argument as text; "<missing>" for the marker
};

TEST(DispatchTest, LeftOutOptionalParametersTakeTheirDefaults) {
  // Arguments passed come first in each expected list and the filled ones follow. CrearEmpresa
  // gets one argument and five defaults. An optional parameter with no declared default reaches
  // the member as the missing marker, as the last two of AñadirAnalitica do.
  const DefaultsCase cases[] = {
      {"CrearEmpresa", {Variant::String("NUEVA")},
       {"NUEVA", "Actual: Formato= 04", "12345", "0010", "1", "01"}},
      {"AnularApuntePorReferencia", {Variant::String("R1")}, {"R1", "True", "True"}},
      {"AnularApuntePorRegistro", {Variant::Long(7)}, {"7", "False"}},
      {"LeerExtracto", {Variant::String("430")}, {"430", "", "", "2"}},
      {"AñadirAnalitica",
       {Variant::String("a"), Variant::String("b"), Variant::String("c"), Variant::Integer(1),
        Variant::Double(2), Variant::String("1")},
       {"a", "b", "c", "1", "2", "1", "<missing>", "<missing>"}},
      {"LeerCartera", {}, {"<missing>", "", "", "", ""}},
      {"Año", {}, {"0"}},
  };
  for (const DefaultsCase& c : cases) {
    SCOPED_TRACE(c.member);
    EchoObject o;
    o.Invoke(Cp(c.member), InvokeKind::kDefault, c.args);
    // Stops here on a wrong count, since the loop below indexes args by the expected size.
    ASSERT_EQ(o.args.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      // The marker is tested before the value is turned into text, so it cannot be confused with
      // an empty string default.
      EXPECT_EQ(o.args[i].IsMissing() ? "<missing>" : Cp1252ToUtf8(Text(o.args[i])),
                c.expected[i])
          << "argument " << i;
    }
  }
  // The declared types of the defaults.
  EchoObject o;
  o.Invoke("LeerExtracto", InvokeKind::kDefault, {Variant::String("430")});
  // The table compares text, which cannot tell the Long 2 from the string "2", so the types are
  // checked here.
  EXPECT_EQ(o.args[3].type(), VarType::kLong);
  o.Invoke("AnularApuntePorReferencia", InvokeKind::kDefault, {Variant::String("R")});
  EXPECT_EQ(o.args[1].type(), VarType::kBoolean);
  EXPECT_TRUE(o.args[1].boolean());
}

TEST(DispatchTest, NamedArgumentsAndMissingInTheMiddle) {
  EchoObject o;
  // Named arguments go to their parameter whatever their order or case: the first lands in slot 5
  // and the second in slot 2, while slot 1, given by neither, takes its default.
  o.Invoke("CrearEmpresa", InvokeKind::kDefault, {Variant::String("E")},
           {{"mesapertura", Variant::String("07")}, {"NIVELES", Variant::String("444")}});
  EXPECT_EQ(Text(o.args[1]), "Actual: Formato= 04");
  EXPECT_EQ(Text(o.args[2]), "444");
  EXPECT_EQ(Text(o.args[5]), "07");

  // Missing in the middle counts as left out, yet keeps its place: "999" still binds to the third
  // parameter.
  o.Invoke("CrearEmpresa", InvokeKind::kDefault,
           {Variant::String("E"), Variant::Missing(), Variant::String("999")});
  EXPECT_EQ(Text(o.args[1]), "Actual: Formato= 04");
  EXPECT_EQ(Text(o.args[2]), "999");
  EXPECT_EQ(Text(o.args[3]), "0010");

  // A required parameter may also come by name; an accented name matches without case.
  o.Invoke(Cp("Año"), InvokeKind::kDefault, {}, {{"MES", Variant::Integer(3)}});
  EXPECT_EQ(o.args[0].integer(), 3);
}

TEST(DispatchTest, ArgumentsAreConvertedToTheDeclaredTypes) {
  EchoObject o;
  // Each argument has a type other than the declared one, except the description: 430 becomes
  // "430", 2.5 becomes the Byte 2, the text "12.5" becomes a Double and True becomes the text
  // "True".
  o.Invoke(Cp("AñadirApunte"), InvokeKind::kDefault,
           {Variant::Integer(430), Variant::String("d"), Variant::Double(2.5),
            Variant::String("12.5"), Variant::Boolean(true)});
  EXPECT_EQ(o.args[0].type(), VarType::kString);
  EXPECT_EQ(o.args[0].str(), "430");
  EXPECT_EQ(o.args[2].type(), VarType::kByte);
  EXPECT_EQ(o.args[2].byte(), 2);  // halves to even
  EXPECT_EQ(o.args[3].dbl(), 12.5);
  EXPECT_EQ(o.args[4].str(), "True");
  // Zero converts to False, and the text "true" is accepted in lower case.
  o.Invoke("AnularApuntePorReferencia", InvokeKind::kDefault,
           {Variant::String("R"), Variant::Integer(0), Variant::String("true")});
  EXPECT_FALSE(o.args[1].boolean());
  EXPECT_TRUE(o.args[2].boolean());
  // Enumerations are Longs.
  o.Invoke("LeerPlanEx", InvokeKind::kDefault, {Variant::String("8"), Variant::String("4")});
  EXPECT_EQ(o.args[0].type(), VarType::kLong);
  EXPECT_EQ(o.args[0].long_value(), 8);
}

TEST(DispatchTest, BindingErrors) {
  EchoObject o;
  // Stands for an argument whose content does not matter to the case.
  const Variant s = Variant::String("x");
  struct Case {
    const char* label;
    const char* member;
    InvokeKind kind;
    std::vector<Variant> args;
    std::vector<NamedArg> named;
    int32_t number;
  };
  // An accessor the member lacks is reported as member not found, just like an unknown name.
  // "named twice" gives the parameter once by position and once by name, which counts as a wrong
  // number of arguments. The range cases convert to a number but do not fit: 256 is one over a
  // Byte's limit, and 40000 exceeds an Integer's 32767.
  const Case cases[] = {
      {"unknown member", "NoSuchMember", InvokeKind::kDefault, {}, {}, kDispMemberNotFound},
      {"assigning a function", "NumeroEmpresa", InvokeKind::kLet, {s}, {}, kDispMemberNotFound},
      {"calling a sub as a property", "CerrarEmpresa", InvokeKind::kGet, {}, {},
       kDispMemberNotFound},
      {"too many arguments", "NumeroEmpresa", InvokeKind::kDefault, {s}, {}, kDispBadParamCount},
      {"too many for the optional ones", "AnularApuntePorRegistro", InvokeKind::kDefault,
       {Variant::Long(1), Variant::Boolean(true), s}, {}, kDispBadParamCount},
      {"assignment without value", "Canal", InvokeKind::kLet, {}, {}, kDispBadParamCount},
      {"required left out", "AnularCuenta", InvokeKind::kDefault, {}, {}, kDispParamNotOptional},
      {"required passed as missing", "AnularCuenta", InvokeKind::kDefault, {Variant::Missing()},
       {}, kDispParamNotOptional},
      {"unknown named", "AnularCuenta", InvokeKind::kDefault, {}, {{"Cuentas", s}},
       kDispUnknownName},
      {"named twice", "AnularCuenta", InvokeKind::kDefault, {s}, {{"cuenta", s}},
       kDispBadParamCount},
      {"text for a Long", "AnularApuntePorRegistro", InvokeKind::kDefault,
       {Variant::String("doce")}, {}, kDispTypeMismatch},
      {"Null for a String", "AnularCuenta", InvokeKind::kDefault, {Variant::Null()}, {},
       kDispTypeMismatch},
      {"object for a String", "AnularCuenta", InvokeKind::kDefault,
       {Variant::Object(Collection::New())}, {}, kDispTypeMismatch},
      {"Byte over 255", "AñadirApunte", InvokeKind::kDefault,
       {s, s, Variant::Integer(256), Variant::Double(1), s}, {}, kDispOverflow},
      {"Integer over 32767", "Año", InvokeKind::kDefault, {Variant::Long(40000)}, {},
       kDispOverflow},
      {"setting a value", "Empresas", InvokeKind::kSet, {s}, {}, kDispTypeMismatch},
      {"setting an object of another class", "Empresas", InvokeKind::kSet,
       {Variant::Object(std::make_shared<ApunteClass>())}, {}, kDispTypeMismatch},
      {"letting an object", "Canal", InvokeKind::kLet, {Variant::Object(Collection::New())}, {},
       kDispTypeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Binding failures carry the run-time source whichever member was called.
    ExpectRaises([&] { o.Invoke(Cp(c.member), c.kind, c.args, c.named); }, c.number,
                 kRuntimeSource);
  }
}

TEST(DispatchTest, ByReferenceParametersThatWerePassedComeBack) {
  EchoObject o;
  // Password is by reference, Empresa by value.
  InvokeResult r = o.Invoke("AbrirEmpresa", InvokeKind::kDefault,
                            {Variant::String("EMP"), Variant::String("pw")});
  // The echo object also appended "!" to "EMP", but that parameter is by value, so the change is
  // not reported.
  ASSERT_EQ(r.byref.size(), 1u);
  EXPECT_EQ(r.byref[0].first, "Password");
  // Unchanged, because the echo object alters just the first argument; by-reference values are
  // returned whether or not the member changed them.
  EXPECT_EQ(r.byref[0].second.str(), "pw");
  // A by-reference parameter left out is not reported; one changed by the member is.
  r = o.Invoke("AnularCuenta", InvokeKind::kDefault, {Variant::String("430")});
  ASSERT_EQ(r.byref.size(), 1u);
  EXPECT_EQ(r.byref[0].first, "Cuenta");
  EXPECT_EQ(r.byref[0].second.str(), "430!");
  r = o.Invoke("AnularApuntePorReferencia", InvokeKind::kDefault, {},
               {{"referencia", Variant::String("R")}});
  ASSERT_EQ(r.byref.size(), 1u);
  // Reported in the declared spelling, not the lower case one used in the call.
  EXPECT_EQ(r.byref[0].first, "Referencia");
  // The value of a by-reference assignment comes back under the parameter's name.
  r = o.Invoke("Fecha", InvokeKind::kLet, {Variant::String("31/12/05")});
  EXPECT_EQ(o.access, Access::kLet);
  ASSERT_EQ(r.byref.size(), 1u);
  EXPECT_EQ(r.byref[0].first, "value");
  r = o.Invoke("Canal", InvokeKind::kLet, {Variant::Integer(3)});
  // Canal takes its value by value, so assigning it returns nothing.
  EXPECT_TRUE(r.byref.empty());
}

TEST(DispatchTest, KindsPickTheAccessor) {
  EchoObject o;
  // On a property, both the default kind and the method kind fall back to reading it. On a
  // function, asking for a value calls it.
  o.Invoke("Fecha", InvokeKind::kDefault, {});
  EXPECT_EQ(o.access, Access::kGet);
  o.Invoke("ContadorPlan", InvokeKind::kMethod, {});
  EXPECT_EQ(o.access, Access::kGet);
  o.Invoke("NumeroEmpresa", InvokeKind::kGet, {});
  EXPECT_EQ(o.access, Access::kCall);
  // For a property with an index, the index comes first and the assigned value is the last
  // argument.
  o.Invoke("Config", InvokeKind::kLet, {Variant::String("NIF"), Variant::String("B1")});
  EXPECT_EQ(o.access, Access::kLet);
  EXPECT_EQ(o.args[0].str(), "NIF");
  EXPECT_EQ(o.args[1].str(), "B1");
  // Nothing is accepted where an object of the property's class is expected.
  o.Invoke("Empresas", InvokeKind::kSet, {Variant::Nothing()});
  EXPECT_EQ(o.access, Access::kSet);
}

TEST(DispatchTest, DataHolderPropertiesReadAndChange) {
  // Values are written by name and read back from the C++ field, which proves that both reach the
  // same storage.
  auto a = std::make_shared<ApunteClass>();
  a->Invoke("tipo", InvokeKind::kLet, {Variant::String("7")});
  EXPECT_EQ(a->Tipo, 7);
  a->Invoke("Importe", InvokeKind::kLet, {Variant::String("-12.5")});
  EXPECT_EQ(a->Importe, -12.5);
  // \xE9 is "é" in code page 1252, the encoding the field stores; the text is not converted on the
  // way.
  a->Invoke(Cp("DESCRIPCIÓN"), InvokeKind::kLet, {Variant::String("Caf\xE9")});
  EXPECT_EQ(a->Descripción, "Caf\xE9");
  EXPECT_EQ(a->Invoke("Registro", InvokeKind::kDefault, {}).value.type(), VarType::kLong);
  // 300 does not fit a Byte. The conversion fails before the field is written, so Tipo still holds
  // 7 at the check below.
  ExpectRaises([&] { a->Invoke("Tipo", InvokeKind::kLet, {Variant::Integer(300)}); },
               kDispOverflow);
  // A text property has no Set accessor, so even Nothing is refused as member not found rather
  // than as a wrong type.
  ExpectRaises([&] { a->Invoke("Cuenta", InvokeKind::kSet, {Variant::Nothing()}); },
               kDispMemberNotFound);
  ExpectRaises([&] { a->Invoke("NoEsta", InvokeKind::kGet, {}); }, kDispMemberNotFound);
  EXPECT_EQ(a->Tipo, 7);

  // Variant variables take values and objects.
  auto iva = std::make_shared<IVAClass>();
  // A Variant property does no conversion: the Integer stays an Integer, and Set then replaces it
  // with an object.
  iva->Invoke("CuentaIVA", InvokeKind::kLet, {Variant::Integer(472)});
  EXPECT_EQ(iva->CuentaIVA.integer(), 472);
  auto c = Collection::New();
  iva->Invoke("CuentaIVA", InvokeKind::kSet, {Variant::Object(c)});
  EXPECT_EQ(iva->CuentaIVA.object(), c);

  // Object variables: set only, with an object of their class or Nothing.
  auto plan = std::make_shared<PlanClass>();
  // The holder starts with a collection already in place, so a client can read the property
  // without setting it first.
  Variant debe = plan->Invoke("coldebe", InvokeKind::kGet, {}).value;
  ASSERT_TRUE(debe.IsObject());
  EXPECT_EQ(debe.object()->class_name(), "Collection");
  // Let is refused although the value is an object of the right class: the accessor is chosen
  // before the value is considered.
  ExpectRaises([&] { plan->Invoke("coldebe", InvokeKind::kLet, {Variant::Object(c)}); },
               kDispMemberNotFound);
  // Setting Nothing drops the collection, and reading the property afterwards gives Nothing
  // instead of raising an error.
  plan->Invoke("coldebe", InvokeKind::kSet, {Variant::Nothing()});
  EXPECT_TRUE(plan->Invoke("coldebe", InvokeKind::kGet, {}).value.IsNothing());

  // The snapshot lists every property in order.
  const auto props = a->Snapshot();
  ASSERT_EQ(props.size(), 11u);
  EXPECT_EQ(props[0].first, "Cuenta");
  // Tipo is third in declaration order and keeps its Byte type in the snapshot.
  EXPECT_EQ(props[2].second.byte(), 7);
}

TEST(DispatchTest, ObjectIdsAreUniqueAndNeverReused) {
  uint64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    // Each collection dies at the end of its pass, so the next may get the same address. A
    // strictly rising id shows that ids do not come from addresses, and starting from 0 requires
    // the first one to be above zero.
    auto c = Collection::New();
    EXPECT_GT(c->id(), last);
    last = c->id();
  }
}

}  // namespace
}  // namespace qv
