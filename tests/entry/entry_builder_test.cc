// The entry builder through Enlace's dispatch, as a client calls the Añadir members: the
// state machine of the four lists, the values stored with their defaults, and the byte
// conversions of Punteo and Prorata with their errors.
#include "entry/entry_builder.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host/host_env.h"
#include "platform/codepage.h"
#include "server/enlace.h"

namespace qv {
namespace {

using testing::ExpectRaises;

class EntryBuilderTest : public ::testing::Test {
 protected:
  EntryBuilderTest() : e_(Enlace::Create()) {}

  // member is UTF-8, as written here; the dispatcher takes Windows-1252 names.
  Variant Call(const char* member, std::vector<Variant> args) {
    return e_->Invoke(*Utf8ToCp1252(member), InvokeKind::kDefault, std::move(args)).value;
  }
  Variant Apunte(const char* cuenta, double importe = 100) {
    return Call("AñadirApunte", {S(cuenta), S("Linea"), Variant::Byte(1), Variant::Double(importe),
                                 S("1")});
  }
  Variant Iva(const std::string& prorata = "0") {
    return Call("AñadirIVA", {S("430"), S("477"), S("F-1"), S("15/01/24"), S("1"), S(""),
                              Variant::Double(100), Variant::Double(121), S(prorata)});
  }
  Variant Cartera() {
    return Call("AñadirCartera",
                {S("15/02/24"), S("430"), S("1"), S("Vencimiento"), Variant::Double(121)});
  }
  Variant Analitica(const char* cuenta = "600") {
    return Call("AñadirAnalitica", {S(cuenta), S("C1"), S("Reparto"), Variant::Byte(1),
                                    Variant::Double(50), S("1")});
  }
  static Variant S(std::string text) { return Variant::String(std::move(text)); }

  struct Sizes {
    size_t apuntes, iva, cartera, analitica;
    bool in_progress;
    bool operator==(const Sizes&) const = default;
  };
  Sizes Now() const {
    return {e_->colApuntes.size(), e_->colIva.size(), e_->colCartera.size(),
            e_->colAnalitica.size(), e_->EntryInProgress};
  }

  testing::HostEnv host_;  // no company is open: the Añadir members need none
  std::shared_ptr<Enlace> e_;
};

TEST_F(EntryBuilderTest, StateMachine) {
  // Each case runs its steps on a fresh object and ends in the expected lists.
  enum Step { kApunte, kIva, kCartera, kAnalitica, kPosted, kAnnulled };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Sizes expected;
  };
  const Case cases[] = {
      // The journal line starts the entry and empties every list: the analytic line is lost.
      {"analytic first, then a journal line", {kAnalitica, kApunte}, {1, 0, 0, 0, true}},
      {"analytic lines alone never start an entry", {kAnalitica, kAnalitica}, {0, 0, 0, 2, false}},
      {"a whole invoice", {kApunte, kApunte, kIva, kCartera, kAnalitica}, {2, 1, 1, 1, true}},
      // A completed posting runs ClearEntry; the next entry starts from empty lists.
      {"two entries in a row", {kApunte, kIva, kPosted, kApunte}, {1, 0, 0, 0, true}},
      {"a VAT line starts the entry too", {kAnalitica, kIva}, {0, 1, 0, 0, true}},
      {"a portfolio item starts the entry too", {kAnalitica, kCartera}, {0, 0, 1, 0, true}},
      // AnularAsiento stores True directly: the next line is added to the lists as they are.
      {"after an annulment lines are appended", {kAnalitica, kAnnulled, kApunte}, {1, 0, 0, 1, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e_ = Enlace::Create();
    for (Step s : c.steps) {
      switch (s) {
        case kApunte: Apunte("430"); break;
        case kIva: Iva(); break;
        case kCartera: Cartera(); break;
        case kAnalitica: Analitica(); break;
        case kPosted: e_->ClearEntry(); break;
        case kAnnulled: e_->EntryInProgress = true; break;
      }
    }
    EXPECT_EQ(Now(), c.expected);
  }
}

TEST_F(EntryBuilderTest, LinesHoldTheArgumentsAndAreTheObjectsHandedOut) {
  // Only the required arguments: the defaults of the optional ones apply.
  Variant first = Apunte("430", -12.5);
  ASSERT_EQ(e_->colApuntes.size(), 1u);
  const ApunteClass& a = *e_->colApuntes[0];
  EXPECT_EQ(first.object(), e_->colApuntes[0]);
  EXPECT_EQ(a.Cuenta, "430");
  EXPECT_EQ(a.Descripción, "Linea");
  EXPECT_EQ(a.Tipo, 1);
  EXPECT_EQ(a.Importe, -12.5);
  EXPECT_EQ(a.Diario, "1");
  EXPECT_EQ(a.Punteo, 0);
  EXPECT_EQ(a.Canal, "000");
  EXPECT_EQ(a.Referencia, "");
  EXPECT_EQ(a.Registro, 0);
  EXPECT_FALSE(a.posted_as_stored);

  // Every argument given.
  Call("AñadirApunte", {S("572"), S("Cobro"), Variant::Byte(2), Variant::Double(121), S("3"),
                        S("7"), S("N"), S("REF-9"), S("nota"), S("/tmp/f.pdf")});
  const ApunteClass& b = *e_->colApuntes[1];
  EXPECT_EQ(b.Tipo, 2);
  EXPECT_EQ(b.Punteo, 7);
  EXPECT_EQ(b.Canal, "N");
  EXPECT_EQ(b.Referencia, "REF-9");
  EXPECT_EQ(b.Notas, "nota");
  EXPECT_EQ(b.ArchivoImagen, "/tmp/f.pdf");

  // A change the client makes through the object it received is in the list.
  first.object()->Invoke("Importe", InvokeKind::kLet, {Variant::Double(99)});
  EXPECT_EQ(e_->colApuntes[0]->Importe, 99);

  Iva("4");
  const IVAClass& v = *e_->colIva[0];
  EXPECT_EQ(v.CuentaClienteProveedor, "430");
  EXPECT_EQ(v.CuentaIVA.str(), "477");  // a Variant holding the text
  EXPECT_EQ(v.FechaFactura, "15/01/24");  // unchanged: posting converts it
  EXPECT_EQ(v.Base, 100);
  EXPECT_EQ(v.Total, 121);
  EXPECT_EQ(v.Prorata, 4);
  EXPECT_EQ(v.Titulo, "");

  Cartera();
  const CarteraClass& k = *e_->colCartera[0];
  EXPECT_EQ(k.FechaVencimiento, "15/02/24");
  EXPECT_EQ(k.Cartera, "1");
  EXPECT_EQ(k.Notas, "Vencimiento");
  EXPECT_EQ(k.Importe, 121);
  EXPECT_EQ(k.Marca + k.Fecha + k.Asiento, "");

  // Tipo, Diario, Punteo and Canal of an analytic line are accepted and not used: even a
  // Punteo that is no number raises nothing.
  Call("AñadirAnalitica", {S("600"), S("C1"), S("Reparto"), Variant::Byte(9),
                           Variant::Double(50), S("1"), S("no es un numero"), S("x")});
  const AnaliticaClass& n = *e_->colAnalitica[0];
  EXPECT_EQ(n.CuentaContable, "600");
  EXPECT_EQ(n.CuentaAnalitica.str(), "C1");
  EXPECT_EQ(n.Descripción, "Reparto");
  EXPECT_EQ(n.Importe, 50);
}

TEST_F(EntryBuilderTest, PunteoConvertsToAByte) {
  struct Case {
    Variant punteo;
    int expected;  // the byte, or the error number when negative
  };
  const Case cases[] = {
      {Variant::Integer(3), 3},        {Variant::Double(12.5), 12},
      {Variant::Double(13.5), 14},     {Variant::Double(255.4), 255},
      {Variant::Double(-0.4), 0},      {S(" 7 "), 7},
      {S("2.5"), 2},                   {Variant(), 0},
      {Variant::Boolean(true), 255},   {S("abc"), -kErrTypeMismatch},
      {S(""), -kErrTypeMismatch},      {Variant::Null(), -kErrTypeMismatch},
      {Variant::Double(255.5), -kErrOverflow}, {Variant::Integer(-1), -kErrOverflow},
      {S("1E400"), -kErrOverflow},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i << ", " << VarTypeName(c.punteo.type()));
    e_->ClearEntry();
    Analitica();
    auto add = [&] {
      return Call("AñadirApunte", {S("430"), S("x"), Variant::Byte(1), Variant::Double(1), S("1"),
                                   c.punteo});
    };
    if (c.expected >= 0) {
      add();
      ASSERT_EQ(e_->colApuntes.size(), 1u);
      EXPECT_EQ(e_->colApuntes[0]->Punteo, c.expected);
    } else {
      ExpectRaises(add, -c.expected);
      // Nothing appended, but the entry had started: the analytic line is gone.
      EXPECT_EQ(Now(), (Sizes{0, 0, 0, 0, true}));
    }
  }
}

TEST_F(EntryBuilderTest, ProrataIsTheLeadingNumberAsAByte) {
  struct Case {
    const char* prorata;
    int expected;  // the byte, or the error number when negative
  };
  const Case cases[] = {
      {"12.5", 12}, {"13.5", 14}, {"", 0},     {"abc", 0},  {"  7%", 7},   {"4 5", 4},
      {".5", 0},    {"1.5", 2},   {"255", 255}, {"-0.2", 0}, {"256", -kErrOverflow},
      {"-1", -kErrOverflow},      {"1e999", -kErrOverflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prorata);
    e_->ClearEntry();
    if (c.expected >= 0) {
      Iva(c.prorata);
      ASSERT_EQ(e_->colIva.size(), 1u);
      EXPECT_EQ(e_->colIva[0]->Prorata, c.expected);
    } else {
      ExpectRaises([&] { Iva(c.prorata); }, -c.expected);
      EXPECT_TRUE(e_->colIva.empty());
    }
  }
  // Left out, Prorata is "0".
  e_->ClearEntry();
  Call("AñadirIVA", {S("430"), S("477"), S("F-1"), S("15/01/24"), S("1"), S(""),
                     Variant::Double(100), Variant::Double(121)});
  EXPECT_EQ(e_->colIva[0]->Prorata, 0);
}

}  // namespace
}  // namespace qv
