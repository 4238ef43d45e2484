// Companies in a data directory whose name is not ASCII, as the server holds them: paths
// inside are Windows-1252 bytes, the files on disk carry UTF-8 names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "company/company_open.h"
#include "company_test_support.h"

namespace qv {
namespace {

using testing::CompanyTest;
using testing::HeaderRecord;
using testing::WriteText;

TEST_F(CompanyTest, ListsAndOpensCompaniesUnderANonAsciiDataDirectory) {
  const std::string os_dir = env_.root() + "/instalaci\xC3\xB3n-\xC3\xB1/datos/";
  const std::string dir = env_.root() + "/instalaci\xF3n-\xF1/datos/";
  Settings("DATOS_DIR=" + os_dir + "\nDIRECTORY=" + InstallDir() + "\n");
  WriteText(os_dir + "A\xC3\x91O-\xE2\x82\xAC.QVT", HeaderRecord());  // "AÑO-€.QVT"
  WriteText(os_dir + "\xE2\x9C\x93.QVT", HeaderRecord());             // "✓.QVT": no server name
  WriteText(os_dir + "B.QVT", HeaderRecord("02"));

  std::vector<std::string> list;
  LoadEmpresas(list);
  ASSERT_EQ(list, (std::vector<std::string>{dir + "A\xD1O-\x80.QVT", dir + "B.QVT"}));

  std::string password;
  ASSERT_EQ(OpenCompany(Process().Company, Process().CurrentDirectory, list[0], password),
            OpenOutcome::kOpened);
  EXPECT_EQ(Process().Company.CompanyHeaderPath, dir + "A\xD1O-\x80.QVT");
  EXPECT_EQ(Process().Company.CompanyNumber, "01");
  password.clear();
  ASSERT_EQ(OpenCompany(Process().Company, Process().CurrentDirectory, "b", password),
            OpenOutcome::kOpened);  // a bare name, another case
  EXPECT_EQ(Process().Company.CompanyHeaderPath, dir + "B.QVT");
  EXPECT_EQ(Process().Company.CompanyNumber, "02");
}

}  // namespace
}  // namespace qv
