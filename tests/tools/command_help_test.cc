// Every command of the executable explains itself: `qvole57 COMMAND --help` prints its
// usage on standard output and exits 0, without touching anything.
#include <string>

#include <gtest/gtest.h>

#include "tools/tools_test_support.h"

namespace qv {
namespace {

TEST(CommandHelpTest, EveryCommandPrintsItsUsage) {
  for (const char* command :
       {"serve", "shell", "init", "check", "reindex", "passwd", "dump", "export", "import"}) {
    const testing::ToolRun run = testing::RunTool({command, "--help"});
    EXPECT_EQ(run.status, 0) << command << ": " << run.err;
    EXPECT_EQ(run.out.rfind(std::string("usage: qvole57 ") + command, 0), 0u)
        << command << ": " << run.out;
    EXPECT_EQ(run.err, "") << command;
  }
  const testing::ToolRun top = testing::RunTool({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.err.find("qvole57 COMMAND --help"), std::string::npos) << top.err;
}

}  // namespace
}  // namespace qv
