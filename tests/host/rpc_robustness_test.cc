// Garbage in, one well-formed answer out: mutated request lines never crash the handler,
// every line but a notification gets one JSON-RPC response (or one array of them), and
// the connection goes on serving.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "host/fast_invoke.h"
#include "host/host_env.h"
#include "host/rpc_handler.h"

namespace qv {
namespace {

using nlohmann::json;

std::string Mutate(std::string line, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 5);
  std::uniform_int_distribution<int> byte(0, 255);
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    if (line.empty()) line = "{";
    std::uniform_int_distribution<size_t> pos(0, line.size() - 1);
    switch (op(rng)) {
      case 0:  // flip one byte
        line[pos(rng)] = static_cast<char>(byte(rng));
        break;
      case 1:  // cut the line short
        line.resize(pos(rng));
        break;
      case 2:  // insert a structural character
        line.insert(pos(rng), 1, "{}[]\",:\\0-e.$"[rng() % 14]);
        break;
      case 3:  // repeat a piece
      {
        const size_t a = pos(rng), n = std::min<size_t>(line.size() - a, 1 + rng() % 16);
        line.insert(a, line.substr(a, n));
        break;
      }
      case 4:  // drop a piece
        line.erase(pos(rng), 1 + rng() % 8);
        break;
      default:  // a byte that is not valid UTF-8 on its own
        line.insert(pos(rng), 1, static_cast<char>(0x80 + rng() % 64));
        break;
    }
  }
  return line;
}

TEST(RpcRobustnessTest, MutatedRequestsAlwaysGetOneWellFormedAnswer) {
  testing::HostEnv host;
  RpcHandler handler;
  const auto conn = handler.OpenConnection(false);
  bool close = false;
  const json created = json::parse(handler.HandleLine(
      conn, R"({"jsonrpc":"2.0","id":1,"method":"create","params":{"progid":"QVOLE57.Enlace"}})",
      close));
  const std::string e = std::to_string(created["result"]["$object"].get<uint64_t>());

  const std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","id":2,"method":"invoke","params":{"object":)" + e +
          R"(,"member":"CalcularMoneda","args":[1000,{"$missing":true},0.5]}})",
      R"({"jsonrpc":"2.0","id":"x","method":"invoke","params":{"object":)" + e +
          R"(,"member":"Canal","kind":"let","args":["12"]}})",
      R"({"jsonrpc":"2.0","id":3,"method":"invoke","params":{"object":)" + e +
          R"(,"member":"Empresas","kind":"set","args":[{"$object":null}],"named":{}}})",
      R"({"jsonrpc":"2.0","id":4,"method":"invoke","params":{"object":)" + e +
          R"(,"member":"A\u00f1o","named":{"mes":3}}})",
      R"({"jsonrpc":"2.0","id":5,"method":"typelib","params":{}})",
      R"({"jsonrpc":"2.0","id":6,"method":"create","params":{"progid":"QVOLE57.Enlace"}})",
  };
  std::mt19937 rng(20240615);
  int fast_lines = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string line = Mutate(seeds[static_cast<size_t>(i) % seeds.size()], rng);
    const bool fast = ReadFastInvoke(line).has_value();
    const std::string out = handler.HandleLine(conn, line, close);
    ASSERT_FALSE(close) << line;
    if (fast) {
      // The seeds' calls give the same answer when repeated: the general reader must
      // answer what the fast one answered, byte for byte.
      handler.SetFastPathForTesting(false);
      ASSERT_EQ(handler.HandleLine(conn, line, close), out) << line;
      handler.SetFastPathForTesting(true);
      ++fast_lines;
    }
    ASSERT_EQ(out.find('\n'), std::string::npos) << line;
    const json request = json::parse(line, nullptr, false);
    if (out.empty()) {
      // Only a notification (or a batch of them) goes unanswered.
      ASSERT_TRUE(request.is_object() || (request.is_array() && !request.empty())) << line;
      if (request.is_object()) {
        ASSERT_FALSE(request.contains("id")) << line;
      }
      continue;
    }
    const json r = json::parse(out, nullptr, false);
    ASSERT_FALSE(r.is_discarded()) << line << "\n" << out;
    const json answers = r.is_array() ? r : json::array({r});
    ASSERT_FALSE(answers.empty()) << out;
    for (const json& a : answers) {
      ASSERT_EQ(a["jsonrpc"], "2.0");
      ASSERT_TRUE(a.contains("result") != a.contains("error")) << out;
      if (a.contains("error")) {
        ASSERT_TRUE(a["error"]["code"].is_number_integer()) << out;
        ASSERT_TRUE(a["error"]["data"]["number"].is_number_integer()) << out;
      }
    }
  }
  EXPECT_GT(fast_lines, 10);  // some mutations keep lines in the common shape
  const json info =
      json::parse(handler.HandleLine(conn, R"({"jsonrpc":"2.0","id":9,"method":"info"})", close));
  EXPECT_EQ(info["result"]["name"], "QVOLE57");
}

}  // namespace
}  // namespace qv
