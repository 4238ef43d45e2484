// Index files written over with garbage, under a running server and before a server
// starts: every call still answers, the server goes on, and the tools report and
// rebuild what is damaged.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/served_fixture.h"
#include "qvole57/client.hpp"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

class DamagedIndexTest : public ServedTest {
 protected:
  static constexpr int kUnderFour = 120, kUnderFive = 30;  // accounts of the chart

  std::string DataDirectory() {
    const std::string text = SlurpFile(env_.user_ini());
    const std::string key = "\nDATOS_DIR=";
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    std::string dir = text.substr(at, text.find_first_of("\r\n", at) - at);
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
  }

  // Garbage over the trees of every index environment of the data directory; how many.
  int GarbleAll(unsigned seed) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(DataDirectory())) {
      std::string name = entry.path().filename().string();
      if (name.size() > 4 && name.substr(name.size() - 4) == ".QVX") {
        GarbleIndexTrees(entry.path().string(), seed + static_cast<unsigned>(count++));
      }
    }
    return count;
  }

  // What the chart reads as: the codes of the accounts under "4", and how many accounts
  // there are in all.
  struct Chart {
    std::vector<std::string> codes;
    int64_t accounts = 0;
    bool operator==(const Chart&) const = default;
    friend void PrintTo(const Chart& c, std::ostream* os) {
      *os << c.accounts << " accounts; under 4:";
      for (const std::string& code : c.codes) *os << " \"" << code << "\"";
    }
  };
  Chart ReadChart(const std::string& header) {
    qvole57::Client client(socket_);
    qvole57::Dispatch enlace = client.create();
    enlace.call("AbrirEmpresa", header);
    Chart chart;
    enlace.call("LeerPlan", "4*");
    const int64_t count = enlace.get("ContadorPlan").as_long();
    for (int64_t i = 1; i <= count; ++i) {
      std::string code = enlace.call("Plan", i).dispatch().get("Cuenta").as_string();
      code.erase(code.find_last_not_of(' ') + 1);
      chart.codes.push_back(code);
    }
    enlace.call("LeerPlan", "*");
    chart.accounts = enlace.get("ContadorPlan").as_long();
    return chart;
  }
};

TEST_F(DamagedIndexTest, CallsGoOnAndTheToolsRepairWhateverWasWrittenOverTheTrees) {
  std::string header;
  {
    qvole57::Client client(socket_);
    qvole57::Dispatch enlace = client.create();
    header = enlace.call("CrearEmpresa", "DANO").as_string();
    enlace.call("AbrirEmpresa", header);
    // Enough accounts for trees of several pages.
    for (int i = 1; i <= kUnderFour + kUnderFive; ++i) {
      const std::string code = (i <= kUnderFour ? "4300" : "5720") + std::to_string(1000 + i);
      ASSERT_TRUE(enlace.call("CrearCuenta", code, "CUENTA " + code, "4").as_bool()) << code;
    }
  }
  // The company's index files exist and are open in the server.
  const Chart sound = ReadChart(header);
  ASSERT_EQ(sound.codes.size(), static_cast<size_t>(kUnderFour));
  ASSERT_EQ(sound.accounts, kUnderFour + kUnderFive);
  for (int i = 1; i <= kUnderFour; ++i) {
    EXPECT_EQ(sound.codes[static_cast<size_t>(i - 1)], "4300" + std::to_string(1000 + i));
  }

  // Written over while the server keeps them open, then at a later start.
  ::usleep(50 * 1000);  // file times must tell the writes below from the server's own
  ASSERT_GT(GarbleAll(1), 0);
  EXPECT_EQ(ReadChart(header), sound);
  ASSERT_TRUE(server_->running()) << log();

  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(), 0) << log();
  GarbleAll(100);
  RunResult check = RunWithInput({QVOLE57_BINARY, "check", header}, {}, "");
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_NE(check.out.find("damaged"), std::string::npos) << check.out;
  RunResult reindex = RunWithInput({QVOLE57_BINARY, "reindex", header}, {}, "");
  EXPECT_EQ(reindex.status, 0) << reindex.out << reindex.err;
  check = RunWithInput({QVOLE57_BINARY, "check", header}, {}, "");
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  GarbleAll(200);
  server_ = StartServer(socket_, log_, {});
  ASSERT_TRUE(server_->WaitReady(socket_)) << log();
  EXPECT_EQ(ReadChart(header), sound);
  EXPECT_TRUE(server_->running()) << log();
  check = RunWithInput({QVOLE57_BINARY, "check", header}, {}, "");
  EXPECT_EQ(check.status, 0) << check.out << check.err;  // the server rebuilt them
}

}  // namespace
}  // namespace qv::testing
