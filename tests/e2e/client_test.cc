// The C++ client library against a running `qvole57 serve`: late-bound calls, errors,
// by-reference results, named arguments, and the lifetime of the objects it holds.
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/served_fixture.h"
#include "qvole57/client.hpp"

namespace qv::testing {
namespace {

using nlohmann::json;
using qvole57::Value;

constexpr int32_t kNoCompanyOpen = -2147171498;  // 0x8004C356
constexpr int32_t kMemberNotFound = -2147352573;
constexpr int32_t kBadParamCount = -2147352562;
constexpr int32_t kObjectDisconnected = -2147417848;
constexpr int32_t kClassNotRegistered = -2147221164;

TEST_F(ServedTest, CreateAndCallByNameWithoutRegardToCase) {
  qvole57::Client client(socket_);
  qvole57::Dispatch enlace = client.create("qvole57.enlace");
  EXPECT_EQ(enlace.class_name(), "Enlace");
  EXPECT_GT(enlace.id(), 0);
  EXPECT_EQ(enlace.call("USUARIO").as_string(), "99");
  enlace.let("usuario", "7");
  EXPECT_EQ(enlace.get("Usuario").as_string(), "07");
  enlace.let("Moneda", "€uro");  // a character Windows-1252 holds
  EXPECT_EQ(enlace.get("moneda").as_string(), "€ur");

  Value empresas = enlace.call("Empresas");
  ASSERT_TRUE(empresas.is_collection());
  EXPECT_EQ(empresas.class_name(), "Collection");
  EXPECT_EQ(empresas.dispatch().call("Count").as_long(), static_cast<int64_t>(empresas.count()));
}

TEST_F(ServedTest, ErrorsCarryNumberSourceAndDescription) {
  qvole57::Client client(socket_);
  qvole57::Dispatch enlace = client.create();
  struct Case {
    const char* name;
    std::function<void()> call;
    int code;
    int32_t number;
  };
  const Case cases[] = {
      {"guard", [&] { enlace.call("LeerPlan", "4*"); }, -32000, kNoCompanyOpen},
      {"unknown member", [&] { enlace.call("NoSuchMember"); }, -32601, kMemberNotFound},
      {"too many args", [&] { enlace.call("NumeroEmpresa", 1); }, -32602, kBadParamCount},
      {"data holder", [&] { client.create("QVOLE57.ApunteClass"); }, -32602, kClassNotRegistered},
      {"unknown class", [&] { client.create("Nope.Nothing"); }, -32602, kClassNotRegistered},
      {"not cp1252", [&] { enlace.let("Moneda", "\u2713"); }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvole57::Error e = ErrorOf(c.call);
    if (c.number != 0) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.number(), c.number);
    } else {
      // Refused as a type mismatch, by whichever layer finds it first.
      EXPECT_TRUE(e.number() == 13 || e.number() == -2147352571) << e.what();
    }
    EXPECT_FALSE(e.description().empty());
  }
  qvole57::Error guard = ErrorOf([&] { enlace.call("LeerPlan", "4*"); });
  EXPECT_EQ(guard.source(), "Veltrano OLE Server");
  EXPECT_EQ(guard.description(), "Empresa No Abierta ... Abrir Empresa y reintentar");
  // The connection stays usable after every error.
  EXPECT_EQ(enlace.call("Usuario").as_string(), "99");
}

TEST_F(ServedTest, ByReferenceArgumentsComeBackToTheCallersVariables) {
  qvole57::Client client(socket_);
  qvole57::Dispatch enlace = client.create();
  // No framed call has run, so no exchange rate is loaded: only the base-currency amount
  // (rounded to that currency's 0 decimals) is written; the euro amount stays as it was.
  Value amount = 12.4, euros = 5.5, base = 0;
  enlace.call("CalcularMoneda", qvole57::ref(amount), qvole57::ref(euros), qvole57::ref(base));
  EXPECT_DOUBLE_EQ(base.as_double(), 12);
  EXPECT_DOUBLE_EQ(euros.as_double(), 5.5);
  EXPECT_DOUBLE_EQ(amount.as_double(), 12.4);

  // The general form names them as the type library spells them; named arguments too.
  auto result = enlace.invoke("calcularmoneda", qvole57::Dispatch::Kind::kMethod, {7.6},
                              {{"valorenpesetas", 0}, {"ValorEnEuros", 1}});
  ASSERT_EQ(result.byref.count("ValorEnPesetas"), 1u);
  EXPECT_DOUBLE_EQ(result.byref["ValorEnPesetas"].as_double(), 8);
  EXPECT_TRUE(result.value.is_empty());
}

TEST_F(ServedTest, ObjectsAreReleasedWhenTheLastHandleGoes) {
  qvole57::Client client(socket_);
  qvole57::Dispatch enlace = client.create();
  int64_t id = 0;
  qvole57::Dispatch kept;
  {
    Value first = enlace.call("Empresas");
    Value second = enlace.call("Empresas");  // the same object: one shared handle
    id = first.object_id();
    EXPECT_EQ(second.object_id(), id);
    kept = second.dispatch();
  }
  auto count_of = [&](int64_t object) {
    return client.request("invoke", {{"object", object}, {"member", "Count"}});
  };
  EXPECT_NO_THROW(count_of(id));  // still held through `kept`
  kept = qvole57::Dispatch();
  // The release goes out before the next request.
  EXPECT_EQ(ErrorOf([&] { count_of(id); }).number(), kObjectDisconnected);
  // The Enlace itself still holds its collection and hands it out again.
  Value again = enlace.call("Empresas");
  EXPECT_EQ(again.object_id(), id);
  EXPECT_NO_THROW(again.dispatch().call("Count"));
}

TEST_F(ServedTest, ConnectionsHoldTheirOwnObjects) {
  qvole57::Client a(socket_);
  qvole57::Client b(socket_);
  qvole57::Dispatch ea = a.create();
  qvole57::Dispatch eb = b.create();
  // IDs are the session's own: A's second object has an ID that B was never handed.
  qvole57::Dispatch ea2 = a.create();
  ea.let("Usuario", "5");
  EXPECT_EQ(ea.get("Usuario").as_string(), "05");
  EXPECT_EQ(eb.get("Usuario").as_string(), "99");
  // B cannot reach an object handed only to A.
  EXPECT_EQ(ErrorOf([&] {
              b.request("invoke", {{"object", ea2.id()}, {"member", "Usuario"}});
            }).number(),
            kObjectDisconnected);

  // Closing A releases what A held; A's proxies then fail without reaching the server.
  const int64_t gone = ea.id();
  a.close();
  EXPECT_THROW(ea.call("Usuario"), qvole57::ConnectionError);
  qvole57::Client c(socket_);
  EXPECT_EQ(ErrorOf([&] {
              c.request("invoke", {{"object", gone}, {"member", "Usuario"}});
            }).number(),
            kObjectDisconnected);
  EXPECT_EQ(eb.get("Usuario").as_string(), "99");
}

TEST_F(ServedTest, ASocketWithNoServerIsAConnectionError) {
  EXPECT_THROW(qvole57::Client(env_.root() + "/none.sock"), qvole57::ConnectionError);
  EXPECT_THROW(qvole57::Client(env_.root() + "/" + std::string(200, 'n')),
               qvole57::ConnectionError);
}

}  // namespace
}  // namespace qv::testing
