// Posting through `qvole57 serve`, as a client posts: an invoice and what the books hold
// afterwards, the rules a client sees on its own objects, an error in the middle of an
// entry, and four servers posting to one company at once, to accounts that do not exist
// yet.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/live_journal_support.h"
#include "e2e/served_fixture.h"
#include "qvole57/client.hpp"
#include "tools/tools_test_support.h"

namespace qv::testing {
namespace {

using qvole57::Dispatch;
using qvole57::Value;

std::string TrimRight(const std::string& s) {
  const size_t e = s.find_last_not_of(' ');
  return s.substr(0, e == std::string::npos ? 0 : e + 1);
}

// One invoice: customer debit 121, sales credit 100, VAT credit 21, its VAT line and its
// due item.
void PostInvoice(Dispatch& enlace, const std::string& customer, const std::string& sales,
                 const std::string& invoice) {
  enlace.let("Fecha", "15/03/24");
  enlace.let("Número", "");
  enlace.call("AñadirApunte", customer, "Factura " + invoice, 1, 121.0, "1");
  enlace.call("AñadirApunte", sales, "Factura " + invoice, 2, 100.0, "1");
  enlace.call("AñadirApunte", "47700000", "IVA " + invoice, 2, 21.0, "1");
  enlace.call("AñadirIVA", customer, "47700000", invoice, "15/03/24", "1", "1", 100.0, 121.0);
  enlace.call("AñadirCartera", "15/04/24", customer, "1", "Vencimiento " + invoice, 121.0);
  ASSERT_EQ(enlace.call("GrabarAsiento").as_long(), 0);
}

class PostingServedTest : public ServedTest {
 protected:
  void SetUp() override {
    ServedTest::SetUp();
    if (HasFatalFailure()) return;
    client_ = std::make_unique<qvole57::Client>(socket_);
    enlace_ = client_->create();
    company_ = enlace_.call("CrearEmpresa", "EMP").as_string();
    enlace_.call("AbrirEmpresa", "EMP");
  }
  void TearDown() override {
    enlace_ = Dispatch();
    client_.reset();
    ServedTest::TearDown();
  }

  // `qvole57 check` on the company: exit status, output in *out.
  int Check(std::string* out) {
    ToolRun run = RunTool({"check", company_});
    *out = run.out + run.err;
    return run.status;
  }

  std::unique_ptr<qvole57::Client> client_;
  Dispatch enlace_;
  std::string company_;
};

TEST_F(PostingServedTest, AnInvoiceIsPostedAndReadBack) {
  PostInvoice(enlace_, "43000001", "70000000", "F-1");
  EXPECT_EQ(enlace_.get("ContadorApuntes").as_long(), 0);
  const std::string number = enlace_.get("Número").as_string();
  ASSERT_EQ(number.size(), 6u);

  enlace_.let("Fecha", "15/03/24");
  enlace_.let("Número", number);
  enlace_.call("LeerAsiento");
  ASSERT_EQ(enlace_.get("ContadorApuntes").as_long(), 3);
  Dispatch first = enlace_.call("Apunte", 1).dispatch();
  EXPECT_EQ(TrimRight(first.get("Cuenta").as_string()), "43000001");
  EXPECT_EQ(first.get("Importe").as_double(), 121);
  EXPECT_EQ(enlace_.get("ContadorIva").as_long(), 1);
  EXPECT_EQ(enlace_.get("ContadorCartera").as_long(), 1);

  // The new accounts, with the chart reader's totals for March.
  enlace_.call("LeerPlan", "70000000");
  ASSERT_EQ(enlace_.get("ContadorPlan").as_long(), 1);
  Dispatch plan = enlace_.call("Plan", 1).dispatch();
  EXPECT_EQ(plan.get("HaberMarzo").as_double(), -100);
  EXPECT_EQ(plan.get("Titulo").as_string().substr(0, 18), "Cuenta Sin Título");

  std::string out;
  EXPECT_EQ(Check(&out), 0) << out;
  EXPECT_NE(out.find("totals: "), std::string::npos) << out;
}

// A posting runs in its write transaction and opens each data file at its first use; a
// data file and index it never uses are still created at the call's start when missing.
TEST_F(PostingServedTest, APostingCreatesMissingFilesItDoesNotUse) {
  PostInvoice(enlace_, "43000001", "70000000", "F-1");
  std::vector<std::string> budget;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(env_.root())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("Presu", 0) == 0 && name.size() == 11) budget.push_back(entry.path().string());
  }
  ASSERT_EQ(budget.size(), 2u);
  for (const std::string& path : budget) std::filesystem::remove(path);

  PostInvoice(enlace_, "43000001", "70000000", "F-2");
  for (const std::string& path : budget) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  std::string out;
  EXPECT_EQ(Check(&out), 0) << out;
}

TEST_F(PostingServedTest, TheClientSeesTheTypeRuleOnItsOwnObjects) {
  enlace_.let("Fecha", "15/03/24");
  enlace_.let("Número", "");
  Dispatch three = enlace_.call("AñadirApunte", "57200000", "Tipo 3", 3, 100.0, "b").dispatch();
  Dispatch four = enlace_.call("AñadirApunte", "57200000", "Tipo 4", 4, 100.0, "Z").dispatch();
  enlace_.call("GrabarAsiento");
  EXPECT_EQ(three.get("Tipo").as_long(), 1);
  EXPECT_EQ(three.get("Importe").as_double(), -100);
  EXPECT_EQ(four.get("Tipo").as_long(), 2);
  EXPECT_EQ(four.get("Importe").as_double(), -100);
  std::string out;
  EXPECT_EQ(Check(&out), 0) << out;
}

TEST_F(PostingServedTest, AnErrorAtTheThirdLineKeepsTheListsAndTheTotalsOfWhatWasWritten) {
  enlace_.let("Fecha", "15/03/24");
  enlace_.let("Número", "");
  enlace_.call("AñadirApunte", "57200000", "Uno", 1, 10.0, "1");
  enlace_.call("AñadirApunte", "57200000", "Dos", 1, 20.0, "1");
  enlace_.call("AñadirApunte", "57200000", "Tres", 1, 40.0, "1", 0, "000", "", "", "foto.tif");
  enlace_.call("AñadirApunte", "57200000", "Cuatro", 1, 80.0, "1");
  qvole57::Error err = ErrorOf([&] { enlace_.call("GrabarAsiento"); });
  EXPECT_EQ(err.number(), 55000);
  EXPECT_EQ(enlace_.get("ContadorApuntes").as_long(), 4);
  enlace_.call("LeerPlan", "57200000");
  EXPECT_EQ(enlace_.call("Plan", 1).dispatch().get("DebeMarzo").as_double(), 70);
  std::string out;
  EXPECT_EQ(Check(&out), 0) << out;
  EXPECT_EQ(ReadLiveJournal(company_).accounts.size(), 3u);
}

// The entry counter goes round from 999999 to 000000: the numbers entries already carry
// are skipped, so every number handed out names one entry only, and the counter keeps
// its six digits.
TEST_F(PostingServedTest, TheEntryCounterGoingRoundSkipsTheNumbersOfTheJournal) {
  auto post_line = [&](const std::string& fecha, const std::string& number, double amount) {
    enlace_.let("Fecha", fecha);
    enlace_.let("Número", number);
    enlace_.call("AñadirApunte", "57200000", "Asiento " + number, 1, amount, "1");
    ASSERT_EQ(enlace_.call("GrabarAsiento").as_long(), 0);
  };
  // Entries the company posted before its counter went round, on other dates than the
  // entries posted after it.
  post_line("10/03/24", "000000", 1);
  post_line("11/03/24", "000001", 1);
  post_line("12/03/24", "000002", 1);
  enlace_.let("Config", "DOCUMENTO", "999998");

  std::vector<std::string> reserved;
  for (int k = 0; k < 2; ++k) {
    post_line("15/03/24", "", 10);
    reserved.push_back(enlace_.get("Número").as_string());
  }
  EXPECT_EQ(reserved, (std::vector<std::string>{"999999", "000003"}));
  EXPECT_EQ(enlace_.get("Config", "DOCUMENTO").as_string(), "000003");

  // Each number names one entry of one line.
  for (const auto& [fecha, number] : std::vector<std::pair<std::string, std::string>>{
           {"10/03/24", "000000"}, {"11/03/24", "000001"}, {"12/03/24", "000002"},
           {"15/03/24", "000003"}, {"15/03/24", "999999"}}) {
    SCOPED_TRACE(number);
    enlace_.let("Fecha", fecha);
    enlace_.let("Número", number);
    enlace_.call("LeerAsiento");
    EXPECT_EQ(enlace_.get("ContadorApuntes").as_long(), 1);
  }
  std::string out;
  EXPECT_EQ(Check(&out), 0) << out;
}

// Between two goings round, a number that a client posted under on the entry's own date
// is skipped; on another date it names no clash (date and number name an entry) and is
// handed out.
TEST_F(PostingServedTest, TheEntryCounterSkipsANumberTakenOnTheEntrysDate) {
  auto post_line = [&](const std::string& fecha, const std::string& number) {
    enlace_.let("Fecha", fecha);
    enlace_.let("Número", number);
    enlace_.call("AñadirApunte", "57200000", "Asiento", 1, 1.0, "1");
    const std::string reserved = enlace_.get("Número").as_string();
    EXPECT_EQ(enlace_.call("GrabarAsiento").as_long(), 0);
    return reserved;
  };
  enlace_.let("Config", "DOCUMENTO", "000010");
  post_line("15/03/24", "000011");  // the client's own numbers, ahead of the counter
  post_line("16/03/24", "000012");
  EXPECT_EQ(post_line("15/03/24", ""), "000012");  // 000011 is taken on this date
  EXPECT_EQ(post_line("16/03/24", ""), "000013");  // 000012 is taken on this date
  EXPECT_EQ(post_line("15/03/24", ""), "000014");
  std::string out;
  EXPECT_EQ(Check(&out), 0) << out;
}

// An invoice date is taken in the forms the date parser takes; any other text given
// refuses the whole entry with the date error, as Fecha and due dates do, and nothing of
// it is written.
TEST_F(PostingServedTest, InvoiceDatesThatDoNotConvertRefuseTheEntry) {
  struct Case {
    const char* fecha_factura;
    const char* read_back;  // nullptr: refused
  } cases[] = {
      {"31/12/05", "31/12/05"}, {"31/12/2005", "31/12/05"}, {"051231", "31/12/05"},
      {"A51231", "31/12/05"},   {"31/12/99", "31/12/99"},   {"", ""},
      {"1/04/05", nullptr},     {"1/4/05", nullptr},        {"31/04/05", nullptr},
      {"01/13/05", nullptr},    {"aa/01/05", nullptr},      {"2005-12-31", nullptr},
      {" ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("FechaFactura \"") + c.fecha_factura + "\"");
    enlace_.let("Fecha", "15/03/24");
    enlace_.let("Número", "");
    const std::string number = enlace_.get("Número").as_string();
    enlace_.call("AñadirApunte", "43000001", "Factura", 1, 121.0, "1");
    enlace_.call("AñadirApunte", "70000000", "Factura", 2, 121.0, "1");
    enlace_.call("AñadirIVA", "43000001", "47700000", "F-1", c.fecha_factura, "1", "1", 100.0,
                 121.0);
    enlace_.call("AñadirCartera", "15/04/24", "43000001", "1", "Vencimiento", 121.0);
    if (c.read_back) {
      EXPECT_EQ(enlace_.call("GrabarAsiento").as_long(), 0);
    } else {
      const qvole57::Error err = ErrorOf([&] { enlace_.call("GrabarAsiento"); });
      EXPECT_EQ(err.number(), static_cast<int32_t>(0x8004C353));
      EXPECT_NE(err.description().find(std::string("Formato Fecha no válido: ") + c.fecha_factura),
                std::string::npos)
          << err.description();
    }
    enlace_.let("Número", number);
    enlace_.call("LeerAsiento");
    if (c.read_back) {
      EXPECT_EQ(enlace_.get("ContadorApuntes").as_long(), 2);
      ASSERT_EQ(enlace_.get("ContadorIva").as_long(), 1);
      EXPECT_EQ(enlace_.call("IVA", 1).prop("FechaFactura").as_string(), c.read_back);
      EXPECT_EQ(enlace_.get("ContadorCartera").as_long(), 1);
    } else {
      EXPECT_EQ(enlace_.get("ContadorApuntes").as_long(), 0);
      EXPECT_EQ(enlace_.get("ContadorIva").as_long(), 0);
      EXPECT_EQ(enlace_.get("ContadorCartera").as_long(), 0);
    }
  }
  // The refused entries left no totals: the accounts hold the accepted ones only.
  enlace_.call("LeerPlan", "43000001");
  ASSERT_EQ(enlace_.get("ContadorPlan").as_long(), 1);
  EXPECT_EQ(enlace_.call("Plan", 1).prop("DebeMarzo").as_double(), 6 * 121.0);
  std::string out;
  EXPECT_EQ(Check(&out), 0) << out;
}

// Four server processes post 250 invoices each to one company at once, to accounts that
// none of them finds at first: every account and parent is created once, every entry has
// its own number and its three lines, and every total equals its lines.
TEST_F(PostingServedTest, FourServersPostToOneCompanyAtOnce) {
  constexpr int kServers = 4;
  constexpr int kInvoices = 250;
  // Bulk load: the files are synced by the system, not at every call.
  std::string settings = SlurpFile(env_.user_ini());
  const std::string section = "[SOFTWARE\\Quorvel\\Veltrano\\Settings]\n";
  const size_t at = settings.find(section);
  ASSERT_NE(at, std::string::npos);
  settings.insert(at + section.size(), "Durable=0\n");
  WriteText(env_.user_ini(), settings);

  std::vector<std::unique_ptr<ServerProcess>> servers;
  std::vector<std::string> sockets = {socket_};
  for (int s = 1; s < kServers; ++s) {
    sockets.push_back(env_.root() + "/qvole57-" + std::to_string(s) + ".sock");
    servers.push_back(StartServer(sockets.back(), env_.root() + "/serve-" + std::to_string(s) + ".log", {}));
    ASSERT_TRUE(servers.back()->WaitReady(sockets.back()));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> posters;
  for (int s = 0; s < kServers; ++s) {
    posters.emplace_back([&, s] {
      try {
        qvole57::Client client(sockets[static_cast<size_t>(s)]);
        Dispatch enlace = client.create();
        enlace.call("AbrirEmpresa", "EMP");
        for (int k = 0; k < kInvoices; ++k) {
          // Every server reaches the same new accounts at about the same time.
          const std::string customer = "4300" + std::to_string(1000 + k % 40);
          const std::string sales = "7000" + std::to_string(1000 + k % 7);
          PostInvoice(enlace, customer, sales, "F" + std::to_string(s) + "-" + std::to_string(k));
        }
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << "server " << s << ": " << e.what();
      }
    });
  }
  for (std::thread& t : posters) t.join();
  for (auto& server : servers) {
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(), 0);
  }
  ASSERT_EQ(failures.load(), 0);

  const LiveJournal journal = ReadLiveJournal(company_);
  EXPECT_EQ(journal.accounts.size(), static_cast<size_t>(3 * kServers * kInvoices));
  EXPECT_EQ(journal.lines_per_entry.size(), static_cast<size_t>(kServers * kInvoices));
  for (const auto& [number, lines] : journal.lines_per_entry) EXPECT_EQ(lines, 3) << number;

  std::string out;
  EXPECT_EQ(Check(&out), 0) << out;
  EXPECT_NE(out.find("analytic lines: clean"), std::string::npos) << out;
}

}  // namespace
}  // namespace qv::testing
