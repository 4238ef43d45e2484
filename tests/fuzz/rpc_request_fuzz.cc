// Fuzz target for the request decoder of the wire protocol and the dispatch behind it.
//
// An input is a short session: up to kMaxLines request lines separated by "\n". Each
// input runs on a connection of its own that holds a fresh Enlace, so every input starts
// from the same state and a saved input replays alone. Object IDs are unique in the
// process and grow from input to input, so a session names objects by their rank within
// it: 1 is its Enlace, 2 the next object created, and so on. A line that is a JSON object
// has every "object" of its params and every {"$object": N} among them renumbered that
// way before it is handed over; any other line goes as it stands.
//
// The first line is also sent as the first line of a TCP connection, which must greet
// with the token before anything else.
//
// Checked for every line:
//   - the answer is one line of JSON: a JSON-RPC 2.0 response with exactly one of
//     "result" and "error", carrying the request's id when that id is a string or an
//     integer; for a batch, an array of such responses; no line only for a notification
//     or a batch of them;
//   - no error is an internal error (a member or a conversion that let an unexpected
//     exception escape);
//   - a TCP connection stays open after its first line only when that line was a
//     successful hello (alone, or first in a batch);
//   - when the fast reader of `invoke` (host/fast_invoke.h) accepts a line, the general
//     JSON reader reads the same request from it: the same id, object, member, kind and
//     arguments.
//
// Settings, folders and HOME point at a scratch directory (fuzz_support.h), so no member
// can reach the real user's files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "host/fast_invoke.h"
#include "host/rpc_handler.h"
#include "state/process_state.h"
#include "state/startup.h"

namespace {

using nlohmann::json;

constexpr size_t kMaxLines = 8;
constexpr uint64_t kMaxRank = 1 << 20;
constexpr const char* kToken = "fuzz-token";
constexpr int kInternalError = -32603;
// The deepest request the handler reads; deeper ones are refused unread.
constexpr int kMaxDepth = 64;
// The longest first line of a TCP connection that the handler reads.
constexpr size_t kMaxHelloBytes = 4096;

qv::RpcHandler* handler = nullptr;

json Parse(std::string_view text) { return json::parse(text, nullptr, false); }

bool DeeperThan(const json& value, int limit) {
  if (!value.is_structured()) return false;
  if (limit <= 0) return true;
  for (const json& item : value) {
    if (DeeperThan(item, limit - 1)) return true;
  }
  return false;
}

// Rank within the session -> process-wide object ID.
bool Renumber(json& id_value, uint64_t base) {
  if (!id_value.is_number_unsigned()) return false;
  const uint64_t rank = id_value.get<uint64_t>();
  if (rank < 1 || rank > kMaxRank) return false;
  id_value = base + rank - 1;
  return true;
}

bool RenumberArguments(json& value, uint64_t base) {
  bool changed = false;
  if (value.is_object()) {
    if (auto it = value.find("$object"); it != value.end()) changed |= Renumber(*it, base);
    for (auto& [key, item] : value.items()) changed |= RenumberArguments(item, base);
  } else if (value.is_array()) {
    for (auto& item : value) changed |= RenumberArguments(item, base);
  }
  return changed;
}

std::string SessionLine(std::string_view line, uint64_t base) {
  json request = Parse(line);
  if (!request.is_object()) return std::string(line);
  auto params = request.find("params");
  if (params == request.end() || !params->is_object()) return std::string(line);
  bool changed = false;
  if (auto object = params->find("object"); object != params->end()) {
    changed |= Renumber(*object, base);
  }
  for (const char* list : {"args", "named"}) {
    if (auto it = params->find(list); it != params->end()) changed |= RenumberArguments(*it, base);
  }
  return changed ? request.dump() : std::string(line);
}

// What the general reader makes of one argument, beside the fast reader's.
bool SameValue(const qv::WireValue& v, const json& j) {
  using K = qv::WireValue::Kind;
  switch (v.kind) {
    case K::kNull: return j.is_null();
    case K::kBoolean: return j.is_boolean() && j.get<bool>() == v.boolean;
    case K::kInteger:
      return (j.is_number_integer() || j.is_number_unsigned()) && j.get<int64_t>() == v.integer;
    case K::kDouble:
      return j.is_number_float() && (j.get<double>() == v.dbl || (j.get<double>() != j.get<double>() &&
                                                                  v.dbl != v.dbl));
    case K::kString: return j.is_string() && j.get<std::string>() == v.text;
    case K::kNullMarker: return j == json{{"$null", true}};
    case K::kMissing: return j == json{{"$missing", true}};
    case K::kNothing: return j == json{{"$object", nullptr}};
    case K::kObject:
      return j.is_object() && j.size() == 1 && j.contains("$object") &&
             j["$object"].is_number_unsigned() && j["$object"].get<uint64_t>() == v.object;
  }
  return false;
}

// The fast reader accepts only what the general reader reads to the same request.
void CheckFastReader(std::string_view line) {
  const auto fast = qv::ReadFastInvoke(line);
  if (!fast) return;
  const json r = Parse(line);
  FUZZ_CHECK(r.is_object() && r.value("jsonrpc", json()) == "2.0" &&
             r.value("method", json()) == "invoke");
  FUZZ_CHECK(r.contains("id") == !fast->notification);
  if (!fast->notification) FUZZ_CHECK(r["id"].dump() == fast->id_text);
  const json& p = r.at("params");
  FUZZ_CHECK(p.is_object() && p["object"].is_number_unsigned() &&
             p["object"].get<uint64_t>() == fast->object);
  FUZZ_CHECK(p["member"].is_string() && p["member"].get<std::string>() == fast->member);
  const json kind = p.value("kind", json());
  FUZZ_CHECK(fast->kind ? kind.is_string() && kind.get<std::string>() == *fast->kind
                        : kind.is_null());
  const json args = p.value("args", json());
  FUZZ_CHECK(args.is_null() ? fast->args.empty()
                            : args.is_array() && args.size() == fast->args.size());
  for (size_t i = 0; i < fast->args.size(); ++i) FUZZ_CHECK(SameValue(fast->args[i], args[i]));
  const json named = p.value("named", json());
  FUZZ_CHECK(named.is_null() ? fast->named.empty()
                             : named.is_object() && named.size() == fast->named.size());
  if (named.is_object()) {
    size_t i = 0;
    for (const auto& [key, value] : named.items()) {
      FUZZ_CHECK(fast->named[i].first == key && SameValue(fast->named[i].second, value));
      ++i;
    }
  }
}

// Checks one answer (an object) to one request (any JSON value). read: the handler reads
// the request.
void CheckAnswer(const json& request, const json& r, bool read) {
  FUZZ_CHECK(r.is_object());
  FUZZ_CHECK(r.value("jsonrpc", json()) == "2.0");
  FUZZ_CHECK(r.contains("id"));
  FUZZ_CHECK(r.contains("result") != r.contains("error"));
  if (r.contains("error")) {
    const json& error = r["error"];
    FUZZ_CHECK(error.is_object() && error.contains("code") && error["code"].is_number_integer());
    if (error["code"] == kInternalError) {
      std::fprintf(stderr, "internal error for %s\n  -> %s\n", request.dump().c_str(),
                   r.dump().c_str());
    }
    FUZZ_CHECK(error["code"] != kInternalError);
  }
  // A request object within the nesting limit is read, so its answer carries its id.
  if (read && request.is_object()) {
    const auto id = request.find("id");
    if (id != request.end() && (id->is_string() || id->is_number_integer())) {
      FUZZ_CHECK(r["id"] == *id);
    }
  }
}

// Checks the answer line to one request line and returns it parsed (null for no line).
// read: the handler reads the line (it is not a first TCP line too long to be read).
json CheckResponse(std::string_view request_text, const std::string& response, bool read) {
  FUZZ_CHECK(response.find('\n') == std::string::npos);
  const json request = Parse(request_text);
  read = read && !request.is_discarded() && !DeeperThan(request, kMaxDepth);
  if (response.empty()) {
    // Only a notification, or a batch of them only, goes unanswered.
    FUZZ_CHECK(read && ((request.is_object() && !request.contains("id")) ||
                        (request.is_array() && !request.empty())));
    return json();
  }
  json r = Parse(response);
  if (r.is_array()) {
    // A batch: the answers of its requests that have an id, in their order.
    FUZZ_CHECK(read && request.is_array() && !r.empty() && r.size() <= request.size());
    size_t next = 0;
    for (const json& answer : r) {
      CheckAnswer(json(), answer, false);
      const json& id = answer["id"];
      if (!id.is_string() && !id.is_number_integer()) continue;
      // In order: the request it answers comes after the one the previous answer did.
      while (next < request.size() &&
             !(request[next].is_object() && request[next].value("id", json()) == id)) {
        ++next;
      }
      FUZZ_CHECK(next < request.size());
      ++next;
    }
    return r;
  }
  CheckAnswer(request, r, read);
  return r;
}

uint64_t CreateEnlace(qv::RpcHandler::ConnectionId conn) {
  bool close = false;
  const std::string response = handler->HandleLine(
      conn, R"({"jsonrpc":"2.0","id":0,"method":"create","params":{"progid":"QVOLE57.Enlace"}})",
      close);
  const json r = Parse(response);
  FUZZ_CHECK(!close && r.is_object() && r.contains("result"));
  return r["result"].at("$object").get<uint64_t>();
}

void RunTcpGreeting(std::string_view line) {
  const qv::RpcHandler::ConnectionId conn = handler->OpenConnection(true);
  bool close = false;
  const std::string response = handler->HandleLine(conn, line, close);
  CheckResponse(line, response, line.size() <= kMaxHelloBytes);
  if (!close) {
    // Open only after a good hello: alone, or first in a batch.
    json request = Parse(line);
    if (request.is_array() && !request.empty()) request = request[0];
    FUZZ_CHECK(request.is_object() && request.value("method", json()) == "hello");
  }
  handler->CloseConnection(conn);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::fuzz::UseScratchEnvironment();
  qv::fuzz::UseQuietPlatform();
  qv::RunStartUp(qv::Process().Start);
  handler = new qv::RpcHandler(kToken);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (lines.size() < kMaxLines && start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  RunTcpGreeting(lines.front());

  const qv::RpcHandler::ConnectionId conn = handler->OpenConnection(false);
  const uint64_t base = CreateEnlace(conn);
  for (std::string_view line : lines) {
    const std::string text = SessionLine(line, base);
    CheckFastReader(text);
    bool close = false;
    const std::string response = handler->HandleLine(conn, text, close);
    CheckResponse(text, response, true);
    FUZZ_CHECK(!close);
  }
  handler->CloseConnection(conn);
  return 0;
}
