// Fixture of the company tests: a temporary installation (settings hives, data and
// installation directories) that never touches the real user's files, a fixed clock,
// a recording message sink, and helpers that write header files byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "company/header_file.h"
#include "platform/platform.h"
#include "platform/settings_store.h"
#include "platform/test_env.h"
#include "automation/automation_error.h"
#include "state/process_state.h"

namespace qv::testing {

class FixedClock : public Clock {
 public:
  std::string TodayText() override { return today; }
  std::string today = "06-15-2024";
};

// A header record with the fields every valid header has: number, levels, year,
// opening month, entry counter, version 5, no password.
inline std::string HeaderRecord(const std::string& number = "01") {
  std::string record(kHeaderRecordLength, '\0');
  SetRecordText(record, "COMUN", number);
  SetRecordText(record, "NIVEL", "43300");
  SetRecordText(record, "AUX", "0010");
  SetRecordText(record, "A\xD1O", "24");
  SetRecordText(record, "APERTURA", "01");
  SetRecordText(record, "DOCUMENTO", "000001");
  SetRecordText(record, "PASSWORD1", "");
  SetRecordText(record, "PASSWORD2", "");
  SetRecordSingle(record, "VERSION", 5);
  return record;
}

// The configuration text of a header file: the lines with CR LF each and the end mark.
inline std::string ConfigText(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text + "\x1A";
}

// A whole header file: the record, blanks up to offset 1024, then the text.
inline std::string HeaderFileBytes(const std::string& record, const std::string& config_text) {
  std::string bytes = record;
  bytes.resize(kConfigTextOffset, ' ');
  return bytes + config_text;
}

class CompanyTest : public ::testing::Test {
 protected:
  CompanyTest() : scoped_({PosixFileSystem(), &sink_, IniSettingsStore(), &clock_}) {
    ResetProcessState();
    std::filesystem::create_directories(DataDir());
    std::filesystem::create_directories(InstallDir());
    Settings("DATOS_DIR=" + DataDir() + "\nDIRECTORY=" + InstallDir() + "\n");
  }
  ~CompanyTest() override { ResetProcessState(); }

  std::string DataDir() const { return env_.root() + "/datos/"; }
  std::string InstallDir() const { return env_.root() + "/inst/"; }

  // Replaces the current user's Settings key with these "name=value" lines.
  void Settings(const std::string& values, const std::string& extra_sections = "") {
    WriteText(env_.user_ini(),
              "[SOFTWARE\\Quorvel\\Veltrano\\Settings]\n" + values + extra_sections);
  }

  std::string WriteHeader(const std::string& name, const std::string& bytes) {
    std::string path = DataDir() + name;
    WriteText(path, bytes);
    return path;
  }

  // Marks a company open on the header at path, as a successful opening leaves it.
  void PretendOpen(const std::string& path, const std::string& number = "01") {
    Process().Company.CompanyHeaderPath = path;
    Process().Company.CompanyNumber = number;
    Process().Company.DataDirectory = DataDir();
    Process().Company.CompanyHeader = ReadText(path).substr(0, kHeaderRecordLength);
  }

  static uint8_t Byte(const std::string& bytes, int offset) {
    return static_cast<uint8_t>(bytes.at(offset));
  }
  static float Single(const std::string& bytes, int offset) {
    float v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
  }

  TempEnv env_;
  RecordingSink sink_;
  FixedClock clock_;
  ScopedPlatform scoped_;
};

// Expects fn to throw an AutomationError with this number, source and description.
template <typename Fn>
void ExpectAutomationError(Fn&& fn, int32_t number, const std::string& source,
                           const std::string& description) {
  try {
    fn();
    ADD_FAILURE() << "no error raised; expected " << number;
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), number);
    EXPECT_EQ(e.source(), source);
    EXPECT_EQ(e.description(), description);
  }
}

}  // namespace qv::testing
