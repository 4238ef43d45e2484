// A company whose data files cannot be opened for writing (read-only files for a user who
// is not their owner, a read-only mount) can still be read: the members that only read
// open them read-only, through the record layer and through the table engine alike. A
// writing member is refused with the file access error and writes nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "automation/automation_error.h"
#include "automation/error_numbers.h"
#include "tableengine/table_engine.h"
#include "index/company_files.h"
#include "platform/forwarding_file_system.h"
#include "platform/platform.h"
#include "read/read_fixture_support.h"
#include "tables/table_path.h"
#include "state/process_state.h"

namespace qv {
namespace {

using nlohmann::json;

// Every data file (".QVd") refuses to be opened for writing, as chmod a-w does to a user
// other than root.
class ReadOnlyDataFiles : public testing::ForwardingFileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    const bool data_file = path.size() >= 4 && (path.ends_with(".QVd") || path.ends_with(".QVD") ||
                                                 path.ends_with(".qvd"));
    if (mode != OpenMode::kReadOnly && data_file) {
      return Status::Error(EACCES, "open " + path);
    }
    return ForwardingFileSystem::Open(path, mode);
  }
};

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ReadOnlyFilesTest : public testing::ReadFixture {
 protected:
  ReadOnlyFilesTest() {
    InsertAccounts(1, {{"430", "Clientes", "3"}, {"572", "Bancos", "3"}});
    testing::LineRow line;
    line.date = "10/01/24";
    line.account = "430";
    line.description = "Linea";
    line.importe = "7";
    InsertLines(2, {line, line});
  }
  json Let(const std::string& member, json value) {
    return Request("invoke", {{"object", enlace()}, {"member", member}, {"kind", "let"},
                              {"args", json::array({std::move(value)})}});
  }
};

TEST_F(ReadOnlyFilesTest, ReadersReadAndWritersAreRefused) {
  const std::string journal = CompanyFilePath(Process().Company, "EXTRA", ".QVd");
  const std::string before = Bytes(journal);
  ReadOnlyDataFiles files;
  PlatformServices services = Platform();
  services.files = &files;
  ScopedPlatform scoped(services);

  Call("LeerPlan", {"430"});
  EXPECT_EQ(Call("ContadorPlan"), 1);
  Call("LeerExtracto", {"430", "", ""});
  EXPECT_EQ(Call("ContadorExtracto"), 2);
  // The table engine's reading of the journal.
  const json dates = Call("GetFechas", {"000001"});
  ASSERT_TRUE(dates.contains("items")) << dates.dump();
  EXPECT_EQ(dates["items"].size(), 1u);

  // The table engine reads such a table and refuses, at once, to change it.
  TableEngine table(Process().Company);
  table.Open(CompanyTablePath(Process().Company, "EXTRA"));
  EXPECT_EQ(table.RowCount(), 2);
  for (int step = 0; step < 3; ++step) {
    try {
      if (step == 0) table.AddNew();
      if (step == 1) table.Edit();
      if (step == 2) table.Delete(-1);
      ADD_FAILURE() << "step " << step << " accepted";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), kErrTableOpen) << step;
    }
  }
  table.Close();

  ASSERT_TRUE(Let("Fecha", "11/01/24").contains("result"));
  ASSERT_TRUE(Let("N\u00famero", "000002").contains("result"));
  Call("A\u00f1adirApunte", {"430", "Nueva", 1, 5, "1"});
  Call("A\u00f1adirApunte", {"572", "Nueva", 2, 5, "1"});
  const json refused = Invoke("GrabarAsiento");
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(Bytes(journal), before);
}

}  // namespace
}  // namespace qv
