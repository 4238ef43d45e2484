// An installation under a folder whose name is not ASCII, through `qvole57 serve`: the
// server lays out its default installation there, creates, lists and opens a company in
// it, and reads its chart; paths reach the client as UTF-8, and a file whose name
// Windows-1252 cannot hold is left out of the list of companies.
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

class NonAsciiPathsTest : public ServedTest {
 protected:
  void SetUp() override {
    // "instalación-ñ" in UTF-8, as the environment holds it.
    local_ = env_.root() + "/instalaci\xC3\xB3n-\xC3\xB1";
    env_.Set("QVOLE57_LOCAL_APPDATA", local_);
    ServedTest::SetUp();
    if (HasFatalFailure()) return;
    client_ = std::make_unique<qvole57::Client>(socket_);
    enlace_ = client_->create();
  }

  void TearDown() override {
    enlace_ = qvole57::Dispatch();
    client_.reset();
    ServedTest::TearDown();
  }

  std::vector<std::string> Empresas() {
    qvole57::Value list = enlace_.call("Empresas");
    std::vector<std::string> out;
    for (size_t i = 1; i <= list.count(); ++i) out.push_back(list.item(i).as_string());
    return out;
  }

  std::string local_;
  std::unique_ptr<qvole57::Client> client_;
  qvole57::Dispatch enlace_;
};

TEST_F(NonAsciiPathsTest, CompaniesUnderTheFolderAreCreatedListedAndOpened) {
  const std::string data_dir = local_ + "/Quorvel/Veltrano/5/install/datos/";
  ASSERT_TRUE(fs::is_directory(data_dir)) << log();
  // The settings name the folder in UTF-8, as every value of the settings file.
  EXPECT_NE(SlurpFile(env_.user_ini()).find("DATOS_DIR=" + data_dir), std::string::npos)
      << SlurpFile(env_.user_ini());

  const std::string path = enlace_.call("CrearEmpresa", "EMP").as_string();
  ASSERT_EQ(path, data_dir + "EMP.QVT");
  EXPECT_TRUE(fs::is_regular_file(path));
  // A header under a name no server path can hold ("✓.QVT") is not listed.
  fs::copy_file(path, data_dir + "\xE2\x9C\x93.QVT");
  EXPECT_EQ(Empresas(), std::vector<std::string>{path});

  for (const std::string& name : {std::string("EMP"), path}) {
    SCOPED_TRACE(name);
    enlace_.call("CerrarEmpresa");
    enlace_.call("AbrirEmpresa", name);
    EXPECT_EQ(enlace_.call("NumeroEmpresa").as_string(), "01");
    EXPECT_EQ(enlace_.call("Empresa").as_string(), path);
    // A framed member opens the dictionaries, data and index files under the folder.
    EXPECT_NO_THROW(enlace_.call("LeerPlan", "4*"));
    EXPECT_EQ(enlace_.get("ContadorPlan").as_long(), 0);
  }
  bool data_files = false;
  for (const auto& entry : fs::directory_iterator(data_dir)) {
    const std::string name = entry.path().filename().string();
    data_files = data_files || (name != "EMP.QVT" && name != "\xE2\x9C\x93.QVT");
  }
  EXPECT_TRUE(data_files) << "the framed member created no file in the data directory";
}

}  // namespace
}  // namespace qv::testing
