// Fixture of the export and import tests: the demo books (`qvole57 init --demo`) in a
// temporary installation (never the real user's settings), a way to run the executable
// on them, and an Enlace of the test's own process on the same books, so what the tools
// write can be set beside what the members read.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/automation_error.h"
#include "automation/data_holders.h"
#include "engines/indexengine/env_registry.h"
#include "index/dictionary.h"
#include "platform/codepage.h"
#include "platform/settings_store.h"
#include "platform/test_env.h"
#include "server/enlace.h"
#include "state/process_state.h"
#include "state/startup.h"
#include "tools/tools_test_support.h"

namespace qv::testing {

// The fifteen periods of a chart record's debits and credits, opening to closing, as
// LeerPlan's PlanClass holds them.
using PlanTotal = double PlanClass::*;
inline constexpr PlanTotal kPlanDebe[] = {
    &PlanClass::DebeApertura,   &PlanClass::DebeEnero,      &PlanClass::DebeFebrero,
    &PlanClass::DebeMarzo,      &PlanClass::DebeAbril,      &PlanClass::DebeMayo,
    &PlanClass::DebeJunio,      &PlanClass::DebeJulio,      &PlanClass::DebeAgosto,
    &PlanClass::DebeSeptiembre, &PlanClass::DebeOctubre,    &PlanClass::DebeNoviembre,
    &PlanClass::DebeDiciembre,  &PlanClass::DebeRegularizacion, &PlanClass::DebeCierre};
inline constexpr PlanTotal kPlanHaber[] = {
    &PlanClass::HaberApertura,   &PlanClass::HaberEnero,      &PlanClass::HaberFebrero,
    &PlanClass::HaberMarzo,      &PlanClass::HaberAbril,      &PlanClass::HaberMayo,
    &PlanClass::HaberJunio,      &PlanClass::HaberJulio,      &PlanClass::HaberAgosto,
    &PlanClass::HaberSeptiembre, &PlanClass::HaberOctubre,    &PlanClass::HaberNoviembre,
    &PlanClass::HaberDiciembre,  &PlanClass::HaberRegularizacion, &PlanClass::HaberCierre};

class DemoBooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    ClearDictionaryCache();
    // Syncing every posting costs milliseconds and is not what these tests are about.
    IniWriter ini(env_.user_ini());
    ASSERT_TRUE(ini.Load().ok());
    ini.Set("SOFTWARE\\Quorvel\\Veltrano\\Settings", "Durable", "0");
    ASSERT_TRUE(ini.Save().ok());
    const ToolRun init = RunTool({"init", "--demo", env_.root() + "/inst"});
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    header_ = env_.root() + "/inst/datos/DEMO.QVT";
    RunStartUp(Process().Start);
  }

  void TearDown() override {
    Close();
    Process().Company.Engine.reset();
    ResetProcessState();
    ClearDictionaryCache();
  }

  // An object of this process with the demo company open (made on first use).
  Enlace& Members() {
    if (!enlace_) {
      enlace_ = Enlace::Create();
      Call("AbrirEmpresa", {Variant::String(header_), Variant::String("")});
    }
    return *enlace_;
  }
  void Close() {
    if (!enlace_) return;
    enlace_->CerrarEmpresa();
    enlace_->Release();
    enlace_.reset();
  }

  Variant Call(const std::string& member, std::vector<Variant> args,
               InvokeKind kind = InvokeKind::kDefault) {
    Enlace& e = enlace_ ? *enlace_ : Members();
    try {
      return e.Invoke(Utf8ToCp1252(member).value_or(member), kind, std::move(args)).value;
    } catch (const AutomationError& err) {
      ADD_FAILURE() << member << ": " << Cp1252ToUtf8(err.description());
      return Variant();
    }
  }

  // The demo company's year, four digits.
  int Year() {
    const std::string yy = Call("Año", {}).ToString();
    return 2000 + std::stoi(yy);
  }
  // ISO date of day/month in the demo's year.
  std::string Iso(int day, int month) {
    char t[32];
    std::snprintf(t, sizeof t, "%04d-%02d-%02d", Year(), month, day);
    return t;
  }
  // The same as the members take it, DD/MM/YY.
  std::string Client(int day, int month) {
    char t[32];
    std::snprintf(t, sizeof t, "%02d/%02d/%02d", day, month, Year() % 100);
    return t;
  }

  // The rows of a JSON-lines output.
  static std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> rows;
    for (const std::string& line : Lines(text)) {
      if (!line.empty()) rows.push_back(nlohmann::json::parse(line));
    }
    return rows;
  }

  TempEnv env_;
  std::string header_;
  std::shared_ptr<Enlace> enlace_;
};

}  // namespace qv::testing
