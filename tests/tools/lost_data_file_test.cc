// A data file deleted while its index still names records: the server refuses to open it
// (a new empty file would take the next record past holes where the lost records were,
// and the posting would answer "ok"), readers of it included, while the rest of the
// company keeps working; `check` reports it; once `reindex` has mended the company, the
// file is used again and no record number is handed out twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "automation/automation_error.h"
#include "automation/error_numbers.h"
#include "tools/tools_test_support.h"

namespace qv {
namespace {

using testing::Lines;
using testing::RunTool;
using testing::ToolRun;

std::string Code(int i) { return FitText("43000" + std::to_string(i), 12); }
std::string Title(int i) { return FitText("CLIENTE " + std::to_string(i), 40); }

class LostDataFileTest : public testing::ToolCompanyTest {};

TEST_F(LostDataFileTest, RefusedUntilReindexThenNumbersGoOn) {
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(InsertAccount(Code(i), Title(i)), i);
  ASSERT_TRUE(std::filesystem::remove(DataPath("PLANC")));

  // Writers and readers of the file are refused, with a text that says what to do; no
  // file is created in its place.
  for (FrameOpening opening : {FrameOpening::kAtStart, FrameOpening::kAtFirstUse}) {
    try {
      CompanyFilesScope files(Process().Company, opening);
      (void)Process().Company.Files[1].data.get();  // the chart's first use
      ADD_FAILURE() << "the chart was opened";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), kErrPathFileAccess);
      EXPECT_NE(e.description().find("reindex"), std::string::npos) << e.description();
    }
    EXPECT_FALSE(std::filesystem::exists(DataPath("PLANC")));
  }
  // A reading frame that does not use the file works.
  {
    CompanyFilesScope files(Process().Company, FrameOpening::kAtFirstUse);
    EXPECT_NE(Process().Company.Files[2].data.get(), nullptr);
  }

  ToolRun checked = RunTool({"check", header_});
  EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("PLANC01: the data file is missing"), std::string::npos)
      << checked.out;

  ToolRun mended = RunTool({"reindex", header_});
  EXPECT_EQ(mended.status, 0) << mended.out << mended.err;
  EXPECT_EQ(InsertAccount(Code(4), Title(4)), 4);
  EXPECT_EQ(Search(1, 1, Code(4)), std::make_pair(int16_t{0}, 4));
  ToolRun clean = RunTool({"check", header_});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
}

}  // namespace
}  // namespace qv
