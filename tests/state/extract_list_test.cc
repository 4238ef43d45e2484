// The packed extract list: what a client reaches through it behaves as a list of live
// objects (same object while held, changes kept, values as pushed).
#include "state/extract_list.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

ExtractLineValues Line(int32_t registro, std::string_view descripcion) {
  ExtractLineValues v;
  v.Cuenta = "430         ";
  v.Fecha = "10/01/24";
  v.Asiento = "000001";
  v.Descripción = descripcion;
  v.Diario = "1";
  v.Canal = "000";
  v.Referencia = "F-1";
  v.Moneda = "1";
  v.Usuario = "99";
  v.FechaGrabacion = "B40110";
  v.Tipo = 2;
  v.Punteo = 1;
  v.Importe = -30.5;
  v.CambioMoneda = 166.386;
  v.ValorEnMoneda = 0.1;
  v.Haber = 30.5;
  v.Saldo = 70.25;
  v.Registro = registro;
  return v;
}

TEST(ExtractListTest, ValuesComeBackAsPushed) {
  ExtractList list;
  EXPECT_TRUE(list.empty());
  const std::string long_text(300, 'x');  // longer than the packed form holds
  list.push_back(Line(1, "Cobro"));
  list.push_back(Line(2, long_text));
  ASSERT_EQ(list.size(), 2u);
  const struct {
    size_t index;
    std::string descripcion;
    int32_t registro;
  } cases[] = {{0, "Cobro", 1}, {1, long_text, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const auto o = list[c.index];
    EXPECT_EQ(o->Descripción, c.descripcion);
    EXPECT_EQ(o->Registro, c.registro);
    EXPECT_EQ(o->Cuenta, "430         ");
    EXPECT_EQ(o->Fecha, "10/01/24");
    EXPECT_EQ(o->Asiento, "000001");
    EXPECT_EQ(o->Diario, "1");
    EXPECT_EQ(o->Canal, "000");
    EXPECT_EQ(o->Referencia, "F-1");
    EXPECT_EQ(o->Moneda, "1");
    EXPECT_EQ(o->Usuario, "99");
    EXPECT_EQ(o->FechaGrabacion, "B40110");
    EXPECT_EQ(o->Tipo, 2);
    EXPECT_EQ(o->Punteo, 1);
    EXPECT_EQ(o->Importe, -30.5);
    EXPECT_EQ(o->CambioMoneda, 166.386);
    EXPECT_EQ(o->ValorEnMoneda, 0.1);
    EXPECT_EQ(o->Debe, 0);
    EXPECT_EQ(o->Haber, 30.5);
    EXPECT_EQ(o->Saldo, 70.25);
  }
  list.clear();
  EXPECT_EQ(list.size(), 0u);
}

TEST(ExtractListTest, ObjectsLiveAsLongAsHeldAndKeepTheirChanges) {
  ExtractList list;
  for (int k = 1; k <= 3; ++k) list.push_back(Line(k, "Linea"));
  auto held = list[0];
  EXPECT_EQ(list[0], held);  // the same object while it is held
  held->Descripción = "Cambiada";
  held->Saldo = 1;
  held.reset();  // its last holder lets it go: the change stays
  EXPECT_EQ(list[0]->Descripción, "Cambiada");
  EXPECT_EQ(list[0]->Saldo, 1);
  // An object let go unchanged is made again with the same values.
  list[1].reset();
  EXPECT_EQ(list[1]->Descripción, "Linea");
  // An object held beyond clear() stays whole.
  auto outlives = list[2];
  list.clear();
  EXPECT_EQ(outlives->Registro, 3);
  list.push_back(Line(9, "Nueva"));
  EXPECT_EQ(list[0]->Descripción, "Nueva");
}

}  // namespace
}  // namespace qv
