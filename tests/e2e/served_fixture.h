// A fixture that runs `qvole57 serve` (the built executable) on a temporary socket, with
// settings, data folders and home all inside a temporary directory: every test starts
// from a fresh machine, on which the server lays out its default installation.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/transport_support.h"
#include "platform/test_env.h"
#include "qvole57/client.hpp"

namespace qv::testing {

// The error that f raises through the client; a failure of the test when it raises none.
template <typename F>
qvole57::Error ErrorOf(F&& f) {
  try {
    f();
  } catch (const qvole57::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error was raised";
  return qvole57::Error(0, 0, "", "");
}

class ServedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("QVOLE57_SOCKET", std::nullopt);
    env_.Set("XDG_RUNTIME_DIR", env_.root() + "/run");
    env_.Set("XDG_STATE_HOME", env_.root() + "/state");
    socket_ = env_.root() + "/qvole57.sock";
    log_ = env_.root() + "/serve.log";
    server_ = StartServer(socket_, log_, {});
    ASSERT_TRUE(server_->WaitReady(socket_)) << SlurpFile(log_);
  }

  // A server still running stops on SIGTERM with status 0; one that ended while the
  // test never stopped it fails the test (ServerProcess judges it as it goes).
  void TearDown() override {
    if (server_ && server_->running()) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(), 0) << SlurpFile(log_);
    }
    server_.reset();
  }

  // A server on socket; env holds extra NAME=VALUE entries of its environment.
  std::unique_ptr<ServerProcess> StartServer(const std::string& socket, const std::string& log,
                                             const std::vector<std::string>& extra_args,
                                             const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {QVOLE57_BINARY, "serve", "--socket", socket};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return std::make_unique<ServerProcess>(args, env, log);
  }

  std::string log() const { return SlurpFile(log_); }

  TempEnv env_;
  std::string socket_;
  std::string log_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace qv::testing
