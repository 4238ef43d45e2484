/*
 * Checks what RunStartUp writes into a StartUp object: the message table and the number of
 * currency digits. The fixture sets up a temporary environment and installs an ini-based settings
 * store, keeping the other platform services. Both tests put a stale value in the object first, so
 * leaving it untouched fails.
 */
#include "state/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/test_env.h"
#include "state/session.h"

namespace qv {
namespace {

class StartUpTest : public ::testing::Test {
 protected:
  // Declared first so that it is built before platform_ and destroyed after it.
  testing::TempEnv env_;
  ScopedPlatform platform_{PlatformServices{Platform().files, Platform().messages,
                                            IniSettingsStore(), Platform().clock}};
};

TEST_F(StartUpTest, FillsTheMessageTableAndNothingElse) {
  StartUp start;
  // Slot 1 is absent from the expected map, so the loop below requires it to be emptied.
  start.MessageText[1] = "left over";
  RunStartUp(start);
  const std::map<int, std::string> expected = {
      {153, "Archivo en uso por otro proceso"},
      {169, "ERROR INDEXADOS N\xBA"},
      {170, "Error indexados... Reindexar Archivo"},
      {180, "Error de protecci\xF3n en indexados ... Debe Reiniciar Windows"},
      {189, "inexistente"},
      {333, "NOMBRE DE ARCHIVO INVALIDO"},
      {438, "TABLA"},
      {504, "*** MAYOR SIN T\xCDTULO ***"},
      {516, "CREACI\xD3N ARCHIVO"},
  };
  for (int i = 0; i < kMessageCount; ++i) {
    const auto it = expected.find(i);
    EXPECT_EQ(start.MessageText[i], it == expected.end() ? "" : it->second) << i;
  }
}

TEST_F(StartUpTest, CurrencyDigitsComeFromTheUsersInternationalSettings) {
  struct Case {
    const char* what;
    const char* file;  // nullptr: no settings file at all
    int16_t digits;
  };
  // Ties go to the even neighbour: 2.5 gives 2 but 3.5 gives 4. The ten-character 0000000002 gives
  // 0, not 2, and 99999 stops at 32767 instead of wrapping.
  const std::vector<Case> cases = {
      {"no value", "[Control Panel\\International]\nsDecimal=,\n", 0},
      {"value elsewhere", "[Control Panel\\Other]\niCurrDigits=2\n", 0},
      {"two", "[Control Panel\\International]\niCurrDigits=2\n", 2},
      {"name and key in other case", "[control panel\\international]\nicurrdigits=3\n", 3},
      {"leading blanks", "[Control Panel\\International]\niCurrDigits=   4\n", 4},
      {"text after the number", "[Control Panel\\International]\niCurrDigits=2 dec\n", 2},
      {"half rounds to even", "[Control Panel\\International]\niCurrDigits=2.5\n", 2},
      {"other half", "[Control Panel\\International]\niCurrDigits=3.5\n", 4},
      {"not a number", "[Control Panel\\International]\niCurrDigits=abc\n", 0},
      {"empty", "[Control Panel\\International]\niCurrDigits=\n", 0},
      {"negative", "[Control Panel\\International]\niCurrDigits=-1\n", -1},
      {"beyond the buffer", "[Control Panel\\International]\niCurrDigits=0000000002\n", 0},
      {"beyond 16 bits", "[Control Panel\\International]\niCurrDigits=99999\n", 32767},
      {"no user settings file, value in the machine hive", nullptr, 0},
  };
  // No case expects 5, so a fallback to the machine settings would show.
  testing::WriteText(env_.machine_ini(), "[Control Panel\\International]\niCurrDigits=5\n");
  for (const Case& c : cases) {
    // Without this the nullptr case would still read the previous case's 99999.
    std::filesystem::remove(env_.user_ini());
    if (c.file != nullptr) testing::WriteText(env_.user_ini(), c.file);
    StartUp start;
    // No case expects 9, so even a result of 0 has to be written.
    start.CurrencyDigits = 9;
    RunStartUp(start);
    EXPECT_EQ(start.CurrencyDigits, c.digits) << c.what;
  }
}

}  // namespace
}  // namespace qv
