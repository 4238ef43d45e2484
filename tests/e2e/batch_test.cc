// Batches and notifications through `qvole57 serve`: an extract fetched in one round trip
// through the client library, and the lines on the wire as a raw client sees them.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "automation/dispatch_object.h"
#include "e2e/served_fixture.h"
#include "qvole57/client.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qvole57::Value;

TEST_F(ServedTest, AnExtractIsFetchedInOneBatch) {
  qvole57::Client client(socket_);
  qvole57::Dispatch enlace = client.create();
  enlace.call("CrearEmpresa", "EMP");
  enlace.call("AbrirEmpresa", "EMP");
  for (int k = 1; k <= 4; ++k) {
    enlace.let("Fecha", "15/03/24");
    enlace.let("Número", "");
    enlace.call("AñadirApunte", "43000001", "LINEA " + std::to_string(k), 1, 10.0 * k, "1");
    enlace.call("AñadirApunte", "70000000", "LINEA " + std::to_string(k), 2, 10.0 * k, "1");
    ASSERT_EQ(enlace.call("GrabarAsiento").as_long(), 0);
  }
  enlace.call("LeerExtracto", "43000001");
  const int64_t n = enlace.get("ContadorExtracto").as_long();
  ASSERT_EQ(n, 4);

  qvole57::Batch batch = client.batch();
  for (int64_t i = 1; i <= n; ++i) EXPECT_EQ(batch.call(enlace, "Extracto", i), size_t(i - 1));
  batch.call(enlace, "NoSuchMember", 1);  // its error, the others unharmed
  batch.get(enlace, "ContadorExtracto");
  const std::vector<qvole57::Batch::Outcome> got = batch.run();
  EXPECT_EQ(batch.size(), 0u);
  ASSERT_EQ(got.size(), static_cast<size_t>(n + 2));
  for (int64_t i = 1; i <= n; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i - 1].ok()) << got[i - 1].error->what();
    const Value one = enlace.call("Extracto", i);
    EXPECT_EQ(got[i - 1].value.raw()["props"], one.raw()["props"]);
    // The objects of a batch are live like any other.
    EXPECT_EQ(got[i - 1].value.dispatch().get("Importe").as_double(),
              one.prop("Importe").as_double());
  }
  EXPECT_FALSE(got[n].ok());
  EXPECT_THROW(got[n].get(), qvole57::Error);
  EXPECT_EQ(got[n + 1].get().as_long(), n);

  EXPECT_EQ(got[n].error->number(), kDispMemberNotFound);

  // By-reference variables receive their values, as in a call of their own; a batch of
  // nothing sends nothing.
  Value amount = 12.4, euros = 5.5, base = 0;
  batch.call(enlace, "CalcularMoneda", qvole57::ref(amount), qvole57::ref(euros),
             qvole57::ref(base));
  ASSERT_TRUE(batch.run().at(0).ok());
  Value amount1 = 12.4, euros1 = 5.5, base1 = 0;
  enlace.call("CalcularMoneda", qvole57::ref(amount1), qvole57::ref(euros1), qvole57::ref(base1));
  EXPECT_EQ(base.raw(), base1.raw());
  EXPECT_EQ(euros.raw(), euros1.raw());
  EXPECT_TRUE(batch.run().empty());
}

TEST_F(ServedTest, NotificationsAndBatchesOnTheWire) {
  auto conn = RawConn::Unix(socket_);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Send(
      R"({"jsonrpc":"2.0","id":1,"method":"create","params":{"progid":"QVOLE57.Enlace"}})"
      "\n"));
  const json created = json::parse(conn->ReadLine(30s).value_or("null"));
  const int64_t e = created["result"]["$object"];
  auto invoke = [&](const std::string& id, const std::string& member, const std::string& rest) {
    return "{\"jsonrpc\":\"2.0\"," + (id.empty() ? "" : "\"id\":" + id + ",") +
           R"("method":"invoke","params":{"object":)" + std::to_string(e) +
           R"(,"member":")" + member + "\"" + rest + "}}";
  };
  // A notification, a batch of notifications, then a batch with two requests: the first
  // line back is the batch's answer, in order.
  ASSERT_TRUE(conn->Send(invoke("", "Canal", R"(,"kind":"let","args":[4])") + "\n" + "[" +
                         invoke("", "Usuario", R"(,"kind":"let","args":["8"])") + "," +
                         invoke("", "NoSuchMember", "") + "]\n" + "[" +
                         invoke("2", "Canal", "") + "," + invoke("", "Canal", "") + "," +
                         invoke("\"u\"", "Usuario", "") + "]\n"));
  const json r = json::parse(conn->ReadLine(30s).value_or("null"));
  ASSERT_TRUE(r.is_array()) << r.dump();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["id"], 2);
  EXPECT_EQ(r[0]["result"]["value"], "004");
  EXPECT_EQ(r[1]["id"], "u");
  EXPECT_EQ(r[1]["result"]["value"], "08");
  // An empty batch is an invalid request; the connection goes on.
  ASSERT_TRUE(conn->Send("[]\n"));
  EXPECT_EQ(json::parse(conn->ReadLine(30s).value_or("null"))["error"]["code"], -32600);
  ASSERT_TRUE(conn->Send(invoke("3", "Canal", "") + "\n"));
  EXPECT_EQ(json::parse(conn->ReadLine(30s).value_or("null"))["id"], 3);
}

}  // namespace
}  // namespace qv::testing
