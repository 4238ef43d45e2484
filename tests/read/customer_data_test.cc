// Customer and supplier data through the wire: CrearDatos adding, updating and leaving
// records (the "-1" rule, number texts whatever the locale, the name index following a
// new name), and LeerDatos by code and by pattern in code and name order.
#include <locale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "read/customer_data.h"
#include "read/read_fixture_support.h"
#include "automation/automation_error.h"

namespace qv {
namespace {

using nlohmann::json;
using testing::ReadFixture;

const json kMissing = {{"$missing", true}};

std::string Pad(std::string s, size_t width) {
  s.resize(width, ' ');
  return s;
}

// Widths of the installation's DATOS fields.
constexpr size_t kCuenta = 12, kTitulo = 40, kNif = 15, kTelefono = 15, kPais = 20;

// The fourteen fixed arguments of CrearDatos.
json DatosArgs(const std::string& cuenta, const std::string& titulo, const std::string& text,
               double importe_347, const std::string& telefono, double riesgo) {
  return json::array({cuenta, titulo, text, text, text, text, text, text, importe_347,
                      telefono, text, riesgo, text, text});
}

class CustomerDataTest : public ReadFixture {
 protected:
  json Crear(json args) { return Call("CrearDatos", std::move(args)); }
  // LeerDatos, then every DatosClass of colDatos (their properties).
  std::vector<json> Leer(json args) {
    Call("LeerDatos", std::move(args));
    std::vector<json> out;
    const int count = Call("ContadorDatos").get<int>();
    for (int i = 1; i <= count; ++i) out.push_back(Props(Call("Datos", {i})));
    return out;
  }
  std::vector<std::string> Codes(json args) {
    std::vector<std::string> codes;
    for (const json& d : Leer(std::move(args))) codes.push_back(d["Cuenta"].get<std::string>());
    return codes;
  }
};

TEST_F(CustomerDataTest, ANewAccountWithEveryArgumentLeftAloneHoldsOnlyItsCode) {
  EXPECT_EQ(Crear(DatosArgs("430000001", "-1", "-1", -1, "-1", -1)), true);
  const std::vector<json> d = Leer({"430000001"});
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["Cuenta"], Pad("430000001", kCuenta));
  EXPECT_EQ(d[0]["Titulo"], Pad("", kTitulo));
  EXPECT_EQ(d[0]["NIF"], Pad("", kNif));
  EXPECT_EQ(d[0]["Pais"], Pad("", kPais));
  EXPECT_EQ(d[0]["Importe_347"], "0");
  EXPECT_EQ(d[0]["Riesgo"], 0.0);
}

TEST_F(CustomerDataTest, AmountsKeepTheirDecimalsWhateverTheLocale) {
  // A global locale whose decimal point is a comma: no number text may follow it.
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new Comma));
  const bool added = Crear(DatosArgs("430000002", "ALFA", "x", 1234.56, "911", 12.5)).get<bool>();
  const std::vector<json> d = Leer({"430000002"});
  std::locale::global(saved);

  EXPECT_TRUE(added);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["Riesgo"], 12.5);
  EXPECT_EQ(d[0]["Importe_347"], "1234.56");
  EXPECT_EQ(AmountText(0.1 + 0.2), "0.30000000000000004");
}

TEST_F(CustomerDataTest, AnExistingAccountChangesOnlyWhenAskedAndOnlyWhatIsGiven) {
  ASSERT_EQ(Crear(DatosArgs("430000003", "BETA SA", "orig", 10, "911111111", 500)), true);
  const json before = Leer({"430000003"}).at(0);

  // Without Actualizar: nothing is written.
  EXPECT_EQ(Crear(DatosArgs("430000003", "OTRO", "nuevo", 1, "900", 1)), false);
  EXPECT_EQ(Leer({"430000003"}).at(0), before);

  // Actualizar given, name "-1", a new telephone: only the telephone changes.
  json args = DatosArgs("430000003", "-1", "-1", -1, "922222222", -1);
  args.push_back(true);
  EXPECT_EQ(Crear(args), false);
  json expected = before;
  expected["Telefono"] = Pad("922222222", kTelefono);
  EXPECT_EQ(Leer({"430000003"}).at(0), expected);

  // Optional texts given by name; a number given for a text counts as its text.
  json named = {{"Actualizar", false}, {"Pais", "ESPA\u00d1A"}, {"DiasDePago", 15}};
  Call("CrearDatos", DatosArgs("430000003", "-1", "-1", -1, "-1", -1), named);
  const json after = Leer({"430000003"}).at(0);
  EXPECT_EQ(after["Pais"], "ESPA\u00d1A" + std::string(kPais - 6, ' '));  // six characters
  EXPECT_EQ(after["DiasDePago"], Pad("15", 12));
  EXPECT_EQ(after["Telefono"], expected["Telefono"]);
}

TEST_F(CustomerDataTest, ANewNameMovesTheAccountInTheNameIndex) {
  Crear(DatosArgs("430000004", "ZETA", "-1", -1, "-1", -1));
  Crear(DatosArgs("430000005", "MEDIO", "-1", -1, "-1", -1));
  json args = DatosArgs("430000004", "ALFA NUEVA", "-1", -1, "-1", -1);
  args.push_back(true);
  Crear(args);
  EXPECT_EQ(Codes({"4300*", "*"}),
            (std::vector<std::string>{Pad("430000004", kCuenta), Pad("430000005", kCuenta)}));
  EXPECT_TRUE(Codes({"4300*", "ZETA*"}).empty());
}

TEST_F(CustomerDataTest, PatternsWalkInCodeOrderOrInNameOrderWhenATitleIsGiven) {
  Crear(DatosArgs("430000009", "ALFA", "-1", -1, "-1", -1));
  Crear(DatosArgs("430000001", "CHARLIE", "-1", -1, "-1", -1));
  Crear(DatosArgs("430000005", "BRAVO", "-1", -1, "-1", -1));
  Crear(DatosArgs("400000001", "ALFA PROVEEDOR", "-1", -1, "-1", -1));
  const std::string a = Pad("430000001", kCuenta), b = Pad("430000005", kCuenta),
                    c = Pad("430000009", kCuenta);

  EXPECT_EQ(Codes({"43*"}), (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(Codes({"43*", "*"}), (std::vector<std::string>{c, b, a}));
  EXPECT_EQ(Codes({"43*", "[AB]*"}), (std::vector<std::string>{c, b}));
  // Field 1 is matched with its trailing blanks: a pattern must reach the end.
  EXPECT_TRUE(Codes({"43000000?"}).empty());
  EXPECT_EQ(Codes({"43000000?*"}), (std::vector<std::string>{a, b, c}));
  // An exact code gives at most one object, whatever the title says.
  EXPECT_EQ(Codes({"430000005", "NADA*"}), (std::vector<std::string>{b}));
  EXPECT_TRUE(Codes({"439999999"}).empty());
  // A malformed pattern matches nothing.
  EXPECT_TRUE(Codes({"43[*"}).empty());
}

TEST_F(CustomerDataTest, TitlesLongerThanTheNameFieldAreCut) {
  const std::string long_name = Pad("ACME", kTitulo) + "IBERICA";
  Crear(DatosArgs("430000007", long_name, "-1", -1, "-1", -1));
  const std::vector<json> d = Leer({"430*", long_name});
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["Titulo"], Pad("ACME", kTitulo));
}

TEST_F(CustomerDataTest, DatosOutsideTheListGivesNoObject) {
  Crear(DatosArgs("430000001", "UNO", "-1", -1, "-1", -1));
  Call("LeerDatos", {"430000001"});
  EXPECT_EQ(Call("ContadorDatos"), 1);
  for (const json& index : {json(0), json(-1), json(2), json(1.6)}) {
    EXPECT_EQ(Call("Datos", {index}), json({{"$object", nullptr}})) << index;
  }
  // A second reading that finds nothing empties the list.
  Call("LeerDatos", {"439*"});
  EXPECT_EQ(Call("ContadorDatos"), 0);
}

TEST_F(CustomerDataTest, BothMembersNeedAnOpenCompany) {
  Call("CerrarEmpresa");
  CallError("LeerDatos", {"430*"}, kErrNoCompanyOpen);
  CallError("CrearDatos", DatosArgs("430000001", "-1", "-1", -1, "-1", -1), kErrNoCompanyOpen);
}

}  // namespace
}  // namespace qv
