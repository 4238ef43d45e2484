// `qvole57 init --demo`: the demo company checks clean, and a client's readers find its
// data on the first try through a running server.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "e2e/served_fixture.h"
#include "qvole57/client.hpp"

namespace qv::testing {
namespace {

using qvole57::Dispatch;

class DemoCompanyTest : public ServedTest {};

TEST_F(DemoCompanyTest, EveryReaderFindsDataAndCheckIsClean) {
  const std::string dir = env_.root() + "/demo";
  RunResult init = RunWithInput({QVOLE57_BINARY, "init", "--demo", dir}, {}, "");
  ASSERT_EQ(init.status, 0) << init.out << init.err;
  const std::string header = dir + "/datos/DEMO.QVT";
  EXPECT_NE(init.out.find("demo         " + header + " (60 entries)"), std::string::npos)
      << init.out;

  RunResult check = RunWithInput({QVOLE57_BINARY, "check", header}, {}, "");
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("36 analytic lines: clean"), std::string::npos) << check.out;

  qvole57::Client client(socket_);
  Dispatch e = client.create();
  e.call("AbrirEmpresa", "DEMO");
  struct Reader {
    const char* what;
    std::function<int64_t()> count;
    int64_t expected;
  };
  const Reader readers[] = {
      {"chart 4*", [&] { e.call("LeerPlan", "4*"); return e.get("ContadorPlan").as_long(); }, 24},
      {"extract of a customer",
       [&] { e.call("LeerExtracto", "43000001"); return e.get("ContadorExtracto").as_long(); }, 6},
      {"customer data",
       [&] { e.call("LeerDatos", "43000002"); return e.get("ContadorDatos").as_long(); }, 1},
      {"receivables", [&] { return static_cast<int64_t>(e.call("LeerCartera", "1").count()); },
       12},
      {"first entry",
       [&] { e.call("LeerPrimerAsiento"); return e.get("ContadorApuntes").as_long(); }, 2},
      {"budget",
       [&] { e.call("LeerPlanEx", 6, "70000000"); return e.get("ContadorPlan").as_long(); }, 1},
      {"cost centre extract",
       [&] {
         e.call("LeerExtracto", "1001", qvole57::Value::Missing(), qvole57::Value::Missing(), 10);
         return e.get("ContadorExtracto").as_long();
       },
       24},
      {"reference", [&] { return e.call("BuscarReferencia", "F-03").as_bool() ? 1 : 0; }, 1},
  };
  for (const Reader& r : readers) EXPECT_EQ(r.count(), r.expected) << r.what;

  // December's invoice is still open: the customer's balance is its total, in cents (the
  // server laid out the default installation at its first start and rounds as it says).
  e.call("LeerExtracto", "43000004");
  const int64_t n = e.get("ContadorExtracto").as_long();
  ASSERT_GT(n, 0);
  EXPECT_NEAR(e.call("Extracto", n).dispatch().get("Saldo").as_double(),
              (1200.0 + 85.5 * 12) * 1.21, 0.01);

  // A second run keeps the company as it is.
  RunResult again = RunWithInput({QVOLE57_BINARY, "init", "--demo", dir}, {}, "");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("there already; left as it was"), std::string::npos) << again.out;
  e.call("LeerPlan", "4*");
  EXPECT_EQ(e.get("ContadorPlan").as_long(), 24);
}

}  // namespace
}  // namespace qv::testing
