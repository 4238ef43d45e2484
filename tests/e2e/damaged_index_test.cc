// Index files written over with garbage, under a running server and before a server
// starts: every call still answers, the server goes on, and the tools report and
// rebuild what is damaged.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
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

  // Garbage over the trees of every index file of the data directory; how many.
  int GarbleAll(unsigned seed) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(DataDirectory())) {
      std::string name = entry.path().filename().string();
      if (name.size() > 4 && name.substr(name.size() - 4) == ".QVC") {
        GarbleIndexTrees(entry.path().string(), seed + static_cast<unsigned>(count++));
      }
    }
    return count;
  }

  void ReadChart(const std::string& header) {
    qvole57::Client client(socket_);
    qvole57::Dispatch enlace = client.create();
    enlace.call("AbrirEmpresa", header);
    EXPECT_NO_THROW(enlace.call("LeerPlan", "4*"));
    EXPECT_NO_THROW(enlace.call("LeerPlan", "*"));
  }
};

TEST_F(DamagedIndexTest, CallsGoOnAndTheToolsRepairWhateverWasWrittenOverTheTrees) {
  std::string header;
  {
    qvole57::Client client(socket_);
    header = client.create().call("CrearEmpresa", "DANO").as_string();
  }
  ReadChart(header);  // the company's index files exist and are open in the server

  // Written over while the server keeps them open, then at a later start.
  ::usleep(50 * 1000);  // file times must tell the writes below from the server's own
  ASSERT_GT(GarbleAll(1), 0);
  ReadChart(header);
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
  ReadChart(header);
  EXPECT_TRUE(server_->running()) << log();
  check = RunWithInput({QVOLE57_BINARY, "check", header}, {}, "");
  EXPECT_EQ(check.status, 0) << check.out << check.err;  // the server rebuilt them
}

}  // namespace
}  // namespace qv::testing
