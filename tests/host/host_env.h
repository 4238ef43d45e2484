// Test environment of the object host and Enlace tests: settings and folders in a
// temporary directory (never the real user's), a recording message sink, and a recording
// index engine installed as the process's engine, so a test sees every command ("K"
// included) and no index file is touched.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engines/indexengine/command_adapter.h"
#include "platform/platform.h"
#include "platform/settings_store.h"
#include "platform/test_env.h"
#include "automation/expect_raises.h"
#include "state/process_state.h"

namespace qv::testing {

class RecordingEngine : public CommandTextEngine {
 public:
  explicit RecordingEngine(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
  int16_t Execute(std::string_view command, int32_t& record_no) override {
    log_->emplace_back(command);
    record_no = 0;
    return 0;
  }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
};

class HostEnv {
 public:
  HostEnv() : scoped_({PosixFileSystem(), &sink_, IniSettingsStore(), SystemClock()}) {
    ResetProcessState();
    Process().Company.Engine = std::make_unique<RecordingEngine>(commands_);
  }
  ~HostEnv() { ResetProcessState(); }
  HostEnv(const HostEnv&) = delete;
  HostEnv& operator=(const HostEnv&) = delete;

  const std::vector<std::string>& commands() const { return *commands_; }
  void ClearCommands() { commands_->clear(); }
  const TempEnv& env() const { return env_; }
  RecordingSink& sink() { return sink_; }

 private:
  TempEnv env_;
  RecordingSink sink_;
  ScopedPlatform scoped_;
  std::shared_ptr<std::vector<std::string>> commands_ =
      std::make_shared<std::vector<std::string>>();
};

}  // namespace qv::testing
