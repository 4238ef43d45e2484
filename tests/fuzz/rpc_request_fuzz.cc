// libFuzzer target for the request decoder of the wire protocol: every input is one
// request line handed to RpcHandler::HandleLine. The handler must answer every line with
// one JSON-RPC response line and never crash, whatever the bytes.
//
// Build with clang: -fsanitize=fuzzer,address,undefined, linked against qv_core.
// The process works in a temporary directory: settings, folders and data point there, so
// no member can reach the real user's files. One connection holds an Enlace (object 1
// of the process) so that invoke requests reach real members.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/rpc_handler.h"

namespace {

qv::RpcHandler* handler = nullptr;
qv::RpcHandler::ConnectionId conn = 0;

void PointEnvironmentAtTemp() {
  std::string templ = (std::filesystem::temp_directory_path() / "qv-fuzz-XXXXXX").string();
  const std::string root = ::mkdtemp(templ.data()) ? templ : "/nonexistent";
  ::setenv("QVOLE57_USER_SETTINGS", (root + "/user.ini").c_str(), 1);
  ::setenv("QVOLE57_MACHINE_SETTINGS", (root + "/machine.ini").c_str(), 1);
  ::setenv("QVOLE57_LOCAL_APPDATA", (root + "/local").c_str(), 1);
  ::setenv("QVOLE57_COMMON_APPDATA", (root + "/common").c_str(), 1);
  ::setenv("QVOLE57_PROGRAM_FILES", (root + "/programs").c_str(), 1);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PointEnvironmentAtTemp();
  handler = new qv::RpcHandler("token");
  conn = handler->OpenConnection(false);
  bool close = false;
  handler->HandleLine(
      conn, R"({"jsonrpc":"2.0","id":0,"method":"create","params":{"progid":"QVOLE57.Enlace"}})",
      close);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool close = false;
  const std::string response =
      handler->HandleLine(conn, std::string_view(reinterpret_cast<const char*>(data), size), close);
  if (response.empty() || response.find('\n') != std::string::npos) __builtin_trap();
  return 0;
}
