// Account creation and removal: the next free code under a prefix, the level argument,
// the analytic flag, the title replacement, the creation lock, and AnularCuenta with and
// without customer data.
#include "post/accounts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "automation/automation_error.h"
#include "automation/error_numbers.h"
#include "index/company_files.h"
#include "index/keys.h"
#include "index/records.h"
#include "platform/file.h"
#include "post/creation_lock.h"
#include "post/posting_fixture_support.h"
#include "state/process_state.h"

namespace qv {
namespace {

using testing::ChartRecord;

struct Frame {
  Frame() { OpenCompanyFiles(Process().Company); }
  ~Frame() { CloseCompanyFiles(Process().Company, false); }
};

class AccountsTest : public testing::PostFixture {
 protected:
  // CreateAccount in a frame; cuenta and level as the caller's variables after the call.
  bool CreateRef(int n, std::string& cuenta, const std::string& titulo, Variant& level,
                 bool analytic) {
    Frame frame;
    return CreateAccount(n, cuenta, titulo, level, analytic);
  }
  bool Create(int n, std::string& cuenta, const std::string& titulo, Variant level = Variant::Missing(),
              bool analytic = false) {
    return CreateRef(n, cuenta, titulo, level, analytic);
  }
  std::string Trimmed(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }
  void ExpectClean() {
    std::string out;
    EXPECT_EQ(RunCheck(&out), 0) << out;
  }
};

TEST_F(AccountsTest, NextFreeCodeUnderAPrefix) {
  ASSERT_TRUE(AllChart(1).empty());
  struct Case {
    const char* cuenta;
    bool result;
    const char* code;  // the code handed back (and created when result is true)
  } cases[] = {
      {"4300*", true, "4300000001"},  // no code below at all (an empty chart)
      {"430*", true, "4300000002"},   // 4300000001 is now the highest under 430
      {"4301*", true, "4301000001"},  // 4300000002 lies below, but not under 4301
      {"431*", true, "4310000001"},
  };
  for (const Case& c : cases) {
    std::string cuenta = c.cuenta;
    EXPECT_EQ(Create(1, cuenta, "NUEVA"), c.result) << c.cuenta;
    EXPECT_EQ(cuenta, c.code) << c.cuenta;
    EXPECT_NE(Chart(1, c.code).record, 0) << c.cuenta;
  }
}

TEST_F(AccountsTest, NextFreeCodeAfterTheHighestSubAccount) {
  AddAccount(1, "430", "CLIENTES", "3");
  AddAccount(1, "4300", "CLIENTES NACIONALES", "4");
  AddAccount(1, "4307", "CLIENTE SIETE");
  AddAccount(1, "440", "DEUDORES", "3");
  std::string cuenta = "430*";
  EXPECT_TRUE(Create(1, cuenta, "CLIENTE OCHO"));
  EXPECT_EQ(cuenta, "4308");
  const ChartRecord c = Chart(1, "4308");
  EXPECT_EQ(Trimmed(c.title), "CLIENTE OCHO");
  EXPECT_EQ(c.level, "0");
  EXPECT_EQ(c.analytic, "0");
  for (int k = 0; k < 15; ++k) EXPECT_EQ(c.debe[k] + c.haber[k], 0);

  // A group account equal to the prefix is no sibling: 4300 exists, nothing under it.
  cuenta = "4300*";
  EXPECT_TRUE(Create(1, cuenta, "PRIMERA"));
  EXPECT_EQ(cuenta, "4300000001");
  cuenta = "440*";
  EXPECT_TRUE(Create(1, cuenta, "DEUDOR"));
  EXPECT_EQ(cuenta, "4400000001");

  // A full range: 4309 + 1 leaves the prefix, so nothing is created.
  AddAccount(1, "4309", "CLIENTE NUEVE");
  const size_t count = AllChart(1).size();
  cuenta = "430*";
  EXPECT_FALSE(Create(1, cuenta, "NO CABE"));
  EXPECT_EQ(AllChart(1).size(), count);
  EXPECT_EQ(Chart(1, "4310").record, 0);
  ExpectClean();
}

TEST_F(AccountsTest, LevelAndAnalyticFlag) {
  AddAccount(1, "5720001", "BANCO", "0");
  struct Case {
    int file;
    const char* code;
    Variant level;
    bool analytic;
    bool result;
    const char* stored_level;
    const char* stored_flag;
    const char* level_after;  // the caller's level afterwards as text ("" unchanged)
  } cases[] = {
      {1, "62900001", Variant::Integer(-6), false, true, "0", "1", "0"},
      {1, "62900002", Variant::String("2"), true, true, "2", "1", ""},
      {1, "62900003", Variant::Boolean(true), false, true, "0", "0", "0"},
      {1, "62900004", Variant::Missing(), false, true, "0", "0", ""},
      {1, "62900005", Variant::String("3"), false, true, "3", "0", ""},
      {8, "1105", Variant::Integer(-6), false, true, "0", "1", "0"},
      {8, "1106", Variant::String("2"), false, true, "2", "0", ""},
      {9, "7000", Variant::Long(-1), false, true, "0", "0", "0"},
      {9, "7001", Variant::Double(-6), false, true, "0", "1", "0"},
  };
  for (Case& c : cases) {
    std::string cuenta = c.code;
    Variant level = c.level;
    EXPECT_EQ(CreateRef(c.file, cuenta, "TITULO", level, c.analytic), c.result) << c.code;
    const ChartRecord r = Chart(c.file, c.code);
    EXPECT_EQ(r.level, c.stored_level) << c.code;
    EXPECT_EQ(r.analytic, c.stored_flag) << c.code;
    if (*c.level_after) {
      EXPECT_EQ(level.ToString(), c.level_after) << c.code;
    }
  }

  // An existing account: any level but True leaves it alone; True replaces its title.
  std::string cuenta = "5720001";
  EXPECT_FALSE(Create(1, cuenta, "OTRO", Variant::String("3")));
  EXPECT_FALSE(Create(1, cuenta, "OTRO"));
  EXPECT_EQ(Trimmed(Chart(1, "5720001").title), "BANCO");
  EXPECT_EQ(Chart(1, "5720001").level, "0");
  EXPECT_TRUE(Create(1, cuenta, "BANCO NUEVO", Variant::Boolean(true)));
  EXPECT_EQ(Trimmed(Chart(1, "5720001").title), "BANCO NUEVO");
  EXPECT_EQ(Chart(1, "5720001").level, "0");
  ExpectClean();
}

TEST_F(AccountsTest, CreationWaitsForTheCreationLock) {
  AddAccount(1, "4307", "CLIENTE SIETE");
  std::string path;
  {
    Frame frame;
    path = Process().Company.Files[1].data->path();
  }
  // Another holder of the lock (as another process would be): the creation waits.
  auto holder = Platform().files->Open(path, OpenMode::kReadWrite);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE((*holder)->Lock(kCreationLockByte, 1).ok());
  std::atomic<bool> done{false};
  bool created = false;
  std::string cuenta = "430*";
  std::thread creator([&] {
    Variant level = Variant::Missing();
    Frame frame;
    created = CreateAccount(1, cuenta, "CLIENTE OCHO", level, false);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  ASSERT_TRUE((*holder)->Unlock(kCreationLockByte, 1).ok());
  creator.join();
  EXPECT_TRUE(created);
  EXPECT_EQ(cuenta, "4308");
}

TEST_F(AccountsTest, AnularCuentaWithAndWithoutCustomerData) {
  AddAccount(1, "43000001", "CLIENTE UNO");
  AddAccount(1, "43000002", "CLIENTE DOS");
  {
    Frame frame;
    FileTable& t = Process().Company.Files[3];
    ClearRow(3);
    t.FieldValue[1] = FitText("43000001", static_cast<size_t>(t.FieldWidth[1]));
    t.FieldValue[2] = FitText("CLIENTE UNO S.L.", static_cast<size_t>(t.FieldWidth[2]));
    ASSERT_GE(InsertRecord(Process().Company, 3), 1);
  }
  struct Case {
    const char* cuenta;
    bool result;
  } cases[] = {
      {"43000001", true},   // with its customer record
      {"43000002", true},   // without one
      {"43000001", false},  // gone already
      {"49999999", false},
      {"", false},
  };
  for (const Case& c : cases) {
    Frame frame;
    EXPECT_EQ(AnularCuenta(c.cuenta), c.result) << c.cuenta;
  }
  EXPECT_EQ(Chart(1, "43000001").record, 0);
  EXPECT_EQ(Chart(1, "43000002").record, 0);
  EXPECT_TRUE(Lines(3).empty());
  ExpectClean();
}

// A NUL in a code, title or level, or a code longer than the code field (which fitting
// would cut onto another account): refused with error 5, and the chart is unchanged.
TEST_F(AccountsTest, HostileCodesAndTitlesAreRefusedAndChangeNothing) {
  AddAccount(1, "430000000001", "CLIENTE UNO");
  const std::string nul("A\0B", 3);
  struct Case {
    const char* what;
    std::string cuenta;
    std::string titulo;
    Variant level;
  } cases[] = {
      {"long code retitling another", "4300000000011", "OTRO TITULO", Variant::Integer(-1)},
      {"long code, new", "4300000000029", "NUEVA", Variant::Missing()},
      {"NUL in the title", "43000002", "TITULO" + nul, Variant::Missing()},
      {"NUL in a new title", "430000000001", nul, Variant::Integer(-1)},
      {"NUL in the code", "4300" + nul, "NUEVA", Variant::Missing()},
      {"NUL in the level", "43000003", "NUEVA", Variant::String(nul)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string cuenta = c.cuenta;
    try {
      CreateRef(1, cuenta, c.titulo, c.level, false);
      ADD_FAILURE() << "no error";
    } catch (const AutomationError& err) {
      EXPECT_EQ(err.number(), kErrInvalidCall);
    }
  }
  for (const std::string& cuenta : {std::string("4300000000011"), "4300000000" + nul}) {
    Frame frame;
    try {
      AnularCuenta(cuenta);
      ADD_FAILURE() << "no error";
    } catch (const AutomationError& err) {
      EXPECT_EQ(err.number(), kErrInvalidCall);
    }
  }
  const std::vector<testing::ChartRecord> chart = AllChart(1);
  ASSERT_EQ(chart.size(), 1u);
  EXPECT_EQ(Trimmed(chart[0].title), "CLIENTE UNO");
  ExpectClean();
}

}  // namespace
}  // namespace qv
