// qvole57 dump shows a date field's ISO date beside its stored form, only for a calendar
// date and only in date fields; the other fields and the stored bytes show as they were.
#include <string>

#include <gtest/gtest.h>

#include "index/dictionary_writer.h"
#include "platform/test_env.h"
#include "tools/tools_test_support.h"

namespace qv {
namespace {

TEST(DumpTest, DateFieldsShowTheirIsoDate) {
  testing::TempEnv env;
  const std::string dict = env.root() + "/FECHAS.QVa";
  ASSERT_TRUE(WriteDictionary(dict, {"FECHAS",
                                     {{"FECHA", DictFieldType::kDate, 6, 1},
                                      {"TEXTO", DictFieldType::kText, 6, 2}},
                                     {}})
                  .ok());
  struct Case {
    std::string stored;  // the date field's six bytes
    std::string shown;
  };
  const Case cases[] = {
      {"C60115", "C60115 (2026-01-15)"},  // decade letter
      {"991231", "991231 (1999-12-31)"},
      {"800101", "800101 (1980-01-01)"},
      {"051231", "051231 (2005-12-31)"},  // digits a writer left unlettered
      {"B20229", "B20229 (2012-02-29)"},  // leap year
      {"A50229", "A50229"},               // no such day
      {"A61301", "A61301"},
      {"A6 115", "A6 115"},
      {"Z60115", "Z60115"},
      {std::string(6, '\0'), "\\x00\\x00\\x00\\x00\\x00\\x00"},  // an empty date
      {"      ", "      "},
  };
  std::string data, expected = "#\tFECHA\tTEXTO\n";
  int r = 0;
  for (const Case& c : cases) {
    data += c.stored + "A60115";  // a text field that looks like a date stays as stored
    expected += std::to_string(++r) + "\t" + c.shown + "\tA60115\n";
  }
  const std::string file = env.root() + "/FECHAS01.QVd";
  testing::WriteText(file, data);

  const testing::ToolRun run = testing::RunTool({"dump", "--dict", dict, file});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, expected);
}

}  // namespace
}  // namespace qv
