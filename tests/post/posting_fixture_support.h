// Fixture of the posting tests: a laid-out installation and one company "EMP" (account
// levels 1, 2, 3, 4) created and opened in a temporary directory, a recording message
// sink and a fixed clock (15 June 2024), and readers of what posting leaves in the files:
// chart records with their totals, journal lines, the header totals.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/test_env.h"

namespace qv::testing {

class PostClock : public Clock {
 public:
  std::string TodayText() override { return "06-15-2024"; }
};

// A chart record (file 1, 8 or 9) as stored.
struct ChartRecord {
  int32_t record = 0;  // 0: not in the file
  std::string code, title, level, analytic, auxiliary;
  std::array<double, 15> debe{};
  std::array<double, 15> haber{};
};

// A journal (2) or analytic journal (10) line as stored, by code.
struct StoredLine {
  int32_t record = 0;
  std::array<std::string, 23> code{};  // code[c]: text of the field with code c
  double amount() const;               // code 6
};

struct HeaderTotals {
  double cargos = 0, abonos = 0;
  std::string mes, contador_analitica;
};

class PostFixture : public ::testing::Test {
 protected:
  PostFixture();
  ~PostFixture() override;

  // Reads, each inside its own open/close of the company's files.
  ChartRecord Chart(int n, const std::string& code);
  std::vector<ChartRecord> AllChart(int n);
  std::vector<StoredLine> Lines(int n);
  HeaderTotals Header();
  // Inserts a chart account (file 1 or 8): code, title, level, analytic flag, code-7 text.
  void AddAccount(int n, const std::string& code, const std::string& title,
                  const std::string& level = "0", const std::string& analytic = "0",
                  const std::string& auxiliary = "");
  // Runs `qvole57 check` on the company; the exit status, output in *out.
  int RunCheck(std::string* out);
  // Sets a header text field in the file (e.g. NIVEL) and in the open company's state.
  void SetHeaderText(const std::string& name, const std::string& value);

  bool Logged(const std::string& part) const;

  TempEnv env_;
  RecordingSink sink_;
  PostClock clock_;
  ScopedPlatform platform_;
  std::string install_dir_;
  std::string company_path_;
};

}  // namespace qv::testing
