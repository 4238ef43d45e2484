#include "host/rpc_handler.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "automation/error_numbers.h"
#include "host/fast_invoke.h"
#include "host/type_library_json.h"
#include "host/variant_json.h"
#include "platform/codepage.h"
#include "platform/secret_compare.h"
#include "automation/case_fold.h"
#include "automation/dispatch_object.h"
#include "server/enlace.h"

namespace qv {

namespace {

using nlohmann::json;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kServerError = -32000;

// Requests are at most a few levels deep; anything far deeper is refused before parsing.
constexpr int kMaxJsonDepth = 64;
// The longest first line a TCP peer may send before it has greeted with the token.
constexpr size_t kMaxHelloBytes = 4096;

// An error of the protocol itself (number 0).
struct ProtocolError {
  int code;
  std::string message;
};

// Whether the brackets of a JSON text nest deeper than limit (strings skipped). Counts the
// separators at the top level of an array as it goes, so that a batch of too many
// requests is refused before a tree is built for it.
bool NestsDeeperThan(std::string_view text, int limit, size_t* top_level_commas) {
  int depth = 0;
  bool in_string = false;
  *top_level_commas = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 1) {
      ++*top_level_commas;
    }
  }
  return false;
}

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A value of a reply as JSON text: the plain kinds written directly, the rest by the
// general writer (whose number format for doubles stays the one clients see).
void AppendValue(std::string* out, const json& j) {
  char digits[24];
  switch (j.type()) {
    case json::value_t::null:
      out->append("null");
      return;
    case json::value_t::boolean:
      out->append(j.get<bool>() ? "true" : "false");
      return;
    case json::value_t::number_integer: {
      const auto r = std::to_chars(digits, digits + sizeof digits, j.get<int64_t>());
      out->append(digits, r.ptr);
      return;
    }
    case json::value_t::number_unsigned: {
      const auto r = std::to_chars(digits, digits + sizeof digits, j.get<uint64_t>());
      out->append(digits, r.ptr);
      return;
    }
    case json::value_t::string:  // texts of replies are converted from Windows-1252: valid UTF-8
      AppendJsonString(out, j.get_ref<const std::string&>());
      return;
    default:
      out->append(Dump(j));
  }
}

// The room an answer takes besides its result: {"id":ID,"jsonrpc":"2.0","result":...}.
constexpr size_t kEnvelopeBytes = 64;

json ErrorObject(int code, int32_t number, const std::string& source_utf8,
                 const std::string& description_utf8) {
  return {
      {"code", code},
      {"message", description_utf8},
      {"data", {{"number", number}, {"source", source_utf8}, {"description", description_utf8}}}};
}

int WireCode(const DispatchError& e) {
  return e.number() == kDispMemberNotFound ? kMethodNotFound : kInvalidParams;
}

// A text from the wire (UTF-8) as a name inside the server; nullopt when Windows-1252
// cannot hold it, so it can match no name.
std::optional<std::string> NameFromWire(const std::string& utf8) { return Utf8ToCp1252(utf8); }

// "method", "get", "let", "set"; nullopt for any other text.
std::optional<InvokeKind> KindFromWire(std::string_view text) {
  if (text == "method") return InvokeKind::kMethod;
  if (text == "get") return InvokeKind::kGet;
  if (text == "let") return InvokeKind::kLet;
  if (text == "set") return InvokeKind::kSet;
  return std::nullopt;
}

Variant IntegerVariant(int64_t v) {
  if (v >= -32768 && v <= 32767) return Variant::Integer(static_cast<int16_t>(v));
  if (v >= -2147483648LL && v <= 2147483647LL) return Variant::Long(static_cast<int32_t>(v));
  return Variant::Double(static_cast<double>(v));
}

}  // namespace

class RpcHandler::Impl {
 public:
  explicit Impl(std::string token) : token_(std::move(token)), server_pid_(::getpid()) {}

  ~Impl() {
    while (!connections_.empty()) Close(connections_.begin()->first);
  }

  ConnectionId Open(bool hello_required) {
    const ConnectionId id = next_connection_++;
    connections_[id].hello_required = hello_required;
    return id;
  }

  void Close(ConnectionId id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    auto held = std::move(it->second.held);
    connections_.erase(it);
    for (auto& [object_id, object] : held) Drop(object);
    held.clear();  // objects nobody else holds are destroyed here
  }

  void SetRequestLog(RequestLog log) { request_log_ = std::move(log); }
  void SetFastPath(bool enabled) { fast_path_ = enabled; }

  // A peer that must greet gets one answer before its hello: whatever its first line is
  // (malformed ones included), the connection closes unless that line greeted.
  std::string Handle(ConnectionId conn_id, std::string_view line, bool& close_after) {
    close_after = false;
    const auto it = connections_.find(conn_id);
    if (it == connections_.end()) {
      close_after = true;
      return ErrorLine("null", kInvalidRequest, "Unknown connection");
    }
    Connection& conn = it->second;
    const bool must_greet = conn.hello_required && !conn.greeted;
    std::string response = Answer(conn, line, must_greet, close_after);
    if (must_greet && !conn.greeted) close_after = true;
    return response;
  }

 private:
  struct Connection {
    bool hello_required = false;
    bool greeted = false;
    std::unordered_map<uint64_t, std::shared_ptr<DispatchObject>> held;
  };

  // A call ready to run: what the request named, resolved and converted.
  struct Call {
    std::shared_ptr<DispatchObject> object;
    std::string member;  // Windows-1252
    InvokeKind kind = InvokeKind::kDefault;
    std::vector<Variant> args;
    std::vector<NamedArg> named;
  };

  std::string Answer(Connection& conn, std::string_view line, bool must_greet,
                     bool& close_after) {
    if (must_greet && line.size() > kMaxHelloBytes) {
      // Nothing is parsed for a peer that has not shown the token yet.
      close_after = true;
      return ErrorLine("null", kInvalidRequest, "The first request must be hello with the token");
    }
    if (fast_path_ && !must_greet) {
      if (auto fast = ReadFastInvoke(line)) {
        if (auto answer = AnswerFast(conn, *fast)) return std::move(*answer);
      }
    }
    size_t commas = 0;
    if (NestsDeeperThan(line, kMaxJsonDepth, &commas)) {
      return ErrorLine("null", kInvalidRequest, "Invalid request: nested too deeply");
    }
    const size_t start = line.find_first_not_of(" \t\r\n");
    if (start != std::string_view::npos && line[start] == '[' && commas >= kMaxBatchRequests) {
      return TooManyInBatch();
    }
    json request;
    try {
      request = json::parse(line, nullptr, /*allow_exceptions=*/false);
    } catch (const std::bad_alloc&) {
      return ErrorLine("null", kServerError, "Out of memory", kErrOutOfMemory);
    }
    if (request.is_discarded()) return ErrorLine("null", kParseError, "Parse error");
    if (!request.is_array()) return One(conn, request, kMaxReplyBytes, close_after);

    if (request.empty()) return ErrorLine("null", kInvalidRequest, "Invalid request: empty batch");
    if (request.size() > kMaxBatchRequests) return TooManyInBatch();
    std::string out = "[";
    bool first = true;
    for (json& item : request) {
      const size_t used = out.size();
      std::string answer =
          One(conn, item, used < kMaxReplyBytes ? kMaxReplyBytes - used : 0, close_after);
      if (must_greet && first && !conn.greeted) return answer;  // refused as a whole
      if (!answer.empty()) {
        if (out.size() > 1) out += ',';
        out += answer;
      }
      first = false;
      if (close_after) break;
    }
    if (out.size() == 1) return std::string();  // only notifications
    out += ']';
    return out;
  }

  static std::string TooManyInBatch() {
    return ErrorLine("null", kInvalidRequest,
                     "Invalid request: a batch holds at most " +
                         std::to_string(kMaxBatchRequests) + " requests");
  }

  // One request object. allowance: the most its answer may take (what a batch has left).
  std::string One(Connection& conn, json& request, size_t allowance, bool& close_after) {
    const auto started = StartTime();
    std::string id_text = "null";
    bool notification = false;
    std::string method_name, member_name;
    std::string answer;
    try {
      if (!request.is_object()) throw ProtocolError{kInvalidRequest, "Invalid request"};
      const auto id_it = request.find("id");
      const bool id_ok = id_it != request.end() &&
                         (id_it->is_string() || id_it->is_number() || id_it->is_null());
      if (id_ok) id_text = Dump(*id_it);
      const auto version = request.find("jsonrpc");
      const auto method = request.find("method");
      if (version == request.end() || *version != "2.0" || method == request.end() ||
          !method->is_string() || (id_it != request.end() && !id_ok)) {
        throw ProtocolError{kInvalidRequest, "Invalid request"};
      }
      json params = json::object();
      if (auto p = request.find("params"); p != request.end()) {
        if (!p->is_object() && !p->is_array()) {
          throw ProtocolError{kInvalidRequest, "Invalid request: params"};
        }
        params = std::move(*p);
      }
      // A valid request without an id: run, never answered.
      notification = id_it == request.end();
      method_name = method->get<std::string>();
      if (method_name == "invoke" && params.is_object()) {
        if (auto m = params.find("member"); m != params.end() && m->is_string()) {
          member_name = m->get<std::string>();
        }
      }

      if (conn.hello_required && !conn.greeted) {
        if (method_name != "hello") {
          close_after = true;
          throw ProtocolError{kInvalidRequest, "The first request must be hello with the token"};
        }
        if (!Hello(params)) {
          close_after = true;
          throw ProtocolError{kInvalidRequest, "Invalid token"};
        }
        conn.greeted = true;
        answer = notification ? std::string() : ResultLine(id_text, "null");
      } else {
        const size_t room = allowance > kEnvelopeBytes + id_text.size()
                                ? allowance - kEnvelopeBytes - id_text.size()
                                : 0;
        std::string result = Dispatch(conn, method_name, params, !notification, room);
        if (!notification) answer = ResultLine(id_text, result);
        if (answer.size() > allowance) throw ReplyTooLarge(kMaxReplyBytes);
      }
    } catch (...) {
      answer = ErrorAnswer(id_text);
      // Errors of a notification are not answered; a refused greeting always is.
      if (notification && !close_after) answer.clear();
    }
    LogRequest(method_name, member_name, started);
    return answer;
  }

  // The fast reader's request; nullopt when something about it needs the general reader
  // (an unknown object, a text or name Windows-1252 cannot hold, an unknown kind: each of
  // these is an error, which the general reader words).
  std::optional<std::string> AnswerFast(Connection& conn, const FastInvoke& request) {
    const auto started = StartTime();
    Call call;
    if (!Resolve(conn, request, &call)) return std::nullopt;
    std::string answer;
    try {
      const size_t room = kMaxReplyBytes > kEnvelopeBytes + request.id_text.size()
                              ? kMaxReplyBytes - kEnvelopeBytes - request.id_text.size()
                              : 0;
      std::string result = Run(conn, std::move(call), !request.notification, room);
      if (!request.notification) answer = ResultLine(request.id_text, result);
    } catch (...) {
      if (!request.notification) answer = ErrorAnswer(request.id_text);
    }
    LogRequest("invoke", request.member, started);
    return answer;
  }

  bool Resolve(Connection& conn, const FastInvoke& request, Call* call) {
    const auto found = conn.held.find(request.object);
    if (found == conn.held.end()) return false;
    call->object = found->second;
    auto member = NameFromWire(request.member);
    if (!member) return false;
    call->member = std::move(*member);
    if (request.kind) {
      const auto kind = KindFromWire(*request.kind);
      if (!kind) return false;
      call->kind = *kind;
    }
    call->args.reserve(request.args.size());
    for (const WireValue& v : request.args) {
      auto value = FromWire(conn, v);
      if (!value) return false;
      call->args.push_back(std::move(*value));
    }
    for (const auto& [key, v] : request.named) {
      auto name = NameFromWire(key);
      auto value = FromWire(conn, v);
      if (!name || !value) return false;
      call->named.push_back(NamedArg{std::move(*name), std::move(*value)});
    }
    return true;
  }

  // The Variant JsonToVariant makes of the same value; nullopt where it raises an error.
  static std::optional<Variant> FromWire(Connection& conn, const WireValue& v) {
    switch (v.kind) {
      case WireValue::Kind::kNull:
        return Variant();
      case WireValue::Kind::kBoolean:
        return Variant::Boolean(v.boolean);
      case WireValue::Kind::kInteger:
        return IntegerVariant(v.integer);
      case WireValue::Kind::kDouble:
        return Variant::Double(v.dbl);
      case WireValue::Kind::kString: {
        auto text = Utf8ToCp1252(v.text);
        if (!text) return std::nullopt;
        return Variant::String(std::move(*text));
      }
      case WireValue::Kind::kNullMarker:
        return Variant::Null();
      case WireValue::Kind::kMissing:
        return Variant::Missing();
      case WireValue::Kind::kNothing:
        return Variant::Nothing();
      case WireValue::Kind::kObject: {
        const auto it = conn.held.find(v.object);
        if (it == conn.held.end()) return std::nullopt;
        return Variant::Object(it->second);
      }
    }
    return std::nullopt;
  }

  // The clock is read only for the request log.
  std::chrono::steady_clock::time_point StartTime() const {
    return request_log_ ? std::chrono::steady_clock::now()
                        : std::chrono::steady_clock::time_point{};
  }

  void LogRequest(std::string_view method, std::string_view member,
                  std::chrono::steady_clock::time_point started) {
    if (!request_log_ || method.empty()) return;
    request_log_(method, member,
                 std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - started));
  }

  static std::string ResultLine(const std::string& id_text, std::string_view result) {
    std::string out;
    out.reserve(kEnvelopeBytes + id_text.size() + result.size());
    out += "{\"id\":";
    out += id_text;
    out += ",\"jsonrpc\":\"2.0\",\"result\":";
    out += result;
    out += '}';
    return out;
  }

  static std::string ErrorLine(const std::string& id_text, const json& error) {
    return "{\"error\":" + Dump(error) + ",\"id\":" + id_text + ",\"jsonrpc\":\"2.0\"}";
  }
  static std::string ErrorLine(const std::string& id_text, int code, const std::string& message,
                               int32_t number = 0) {
    return ErrorLine(id_text, ErrorObject(code, number, kRuntimeSource, message));
  }

  // The answer to the exception being handled.
  static std::string ErrorAnswer(const std::string& id_text) {
    try {
      throw;
    } catch (const ProtocolError& e) {
      return ErrorLine(id_text, e.code, e.message);
    } catch (const DispatchError& e) {
      return ErrorLine(id_text, ErrorObject(WireCode(e), e.number(), Cp1252ToUtf8(e.source()),
                                            Cp1252ToUtf8(e.description())));
    } catch (const AutomationError& e) {
      return ErrorLine(id_text, ErrorObject(kServerError, e.number(), Cp1252ToUtf8(e.source()),
                                            Cp1252ToUtf8(e.description())));
    } catch (const ReplyTooLarge&) {
      // Worded with the limit of a whole reply, whatever part of it a batch had left.
      return ErrorLine(id_text, kServerError, ReplyTooLarge(kMaxReplyBytes).what(),
                       kErrOutOfMemory);
    } catch (const std::bad_alloc&) {
      return ErrorLine(id_text, kServerError, "Out of memory", kErrOutOfMemory);
    } catch (const std::exception& e) {
      return ErrorLine(id_text, kInternalError, std::string("Internal error: ") + e.what());
    }
  }

  bool Hello(const json& params) {
    const auto t = params.is_object() ? params.find("token") : params.end();
    if (!params.is_object() || t == params.end() || !t->is_string()) return false;
    if (token_.empty()) return false;
    return ConstantTimeEquals(t->get_ref<const std::string&>(), token_);
  }

  // The result of a request as JSON text. hand_out: the objects it names go to the
  // connection (not for a notification). room: the most the result may take.
  std::string Dispatch(Connection& conn, const std::string& method, const json& params,
                       bool hand_out, size_t room) {
    if (method == "invoke") return Run(conn, Prepare(conn, ObjectParams(params)), hand_out, room);
    if (method == "create") return Create(conn, ObjectParams(params), hand_out, room);
    if (method == "release") {
      Release(conn, ObjectParams(params));
      return "null";
    }
    if (method == "typelib") {
      static const std::string text = Dump(TypeLibraryJson());
      if (text.size() > room) throw ReplyTooLarge(kMaxReplyBytes);
      return text;
    }
    if (method == "info") {
      return Dump({{"name", "QVOLE57"},
                   {"version", QVOLE57_VERSION},
                   {"pid", static_cast<int64_t>(server_pid_)},
                   {"session_pid", static_cast<int64_t>(::getpid())}});
    }
    if (method == "hello") {
      // A Unix connection needs no greeting; a TCP one is past it already.
      return "null";
    }
    throw ProtocolError{kMethodNotFound, "Method not found: " + method};
  }

  static const json& ObjectParams(const json& params) {
    if (!params.is_object())
      throw ProtocolError{kInvalidParams, "Invalid params: an object is expected"};
    return params;
  }

  std::shared_ptr<DispatchObject> Lookup(Connection& conn, const json& params) {
    const auto it = params.find("object");
    if (it == params.end() || !(it->is_number_unsigned() || it->is_number_integer())) {
      throw ProtocolError{kInvalidParams, "Invalid params: object"};
    }
    const auto found =
        it->is_number_unsigned() ? conn.held.find(it->get<uint64_t>()) : conn.held.end();
    if (found == conn.held.end()) {
      throw DispatchError(kObjectDisconnected,
                          "The object invoked has disconnected from its clients: " + it->dump());
    }
    return found->second;
  }

  void HandOut(Connection& conn, const std::shared_ptr<DispatchObject>& object) {
    if (conn.held.emplace(object->id(), object).second) ++client_refs_[object->id()];
  }

  // One connection lets go of object.
  void Drop(const std::shared_ptr<DispatchObject>& object) {
    auto it = client_refs_.find(object->id());
    if (it == client_refs_.end() || --it->second > 0) return;
    client_refs_.erase(it);
    try {
      object->OnClientsReleased();
    } catch (...) {
      // Releasing never fails a client's request; its closing steps are harmless to skip.
    }
  }

  std::string Create(Connection& conn, const json& params, bool hand_out, size_t room) {
    const auto it = params.find("progid");
    if (it == params.end() || !it->is_string()) {
      throw ProtocolError{kInvalidParams, "Invalid params: progid"};
    }
    const std::string& progid = it->get_ref<const std::string&>();
    if (!EqualsNoCase(progid, "QVOLE57.Enlace")) {
      throw DispatchError(kClassNotRegistered,
                          "Class not registered: " + Utf8ToCp1252(progid).value_or("?"));
    }
    ReplyWriter writer(room);
    std::string text = Dump(writer.Write(Variant::Object(Enlace::Create())));
    if (hand_out) {
      writer.HandOut([&](const std::shared_ptr<DispatchObject>& o) { HandOut(conn, o); });
    }
    return text;
  }

  void Release(Connection& conn, const json& params) {
    std::shared_ptr<DispatchObject> object = Lookup(conn, params);
    conn.held.erase(object->id());
    Drop(object);
  }

  // The general reader's invoke: checks in the order the protocol's errors are given.
  Call Prepare(Connection& conn, const json& params) {
    Call call;
    call.object = Lookup(conn, params);
    const auto member_it = params.find("member");
    if (member_it == params.end() || !member_it->is_string()) {
      throw ProtocolError{kInvalidParams, "Invalid params: member"};
    }
    auto member = NameFromWire(member_it->get<std::string>());
    if (!member) {
      throw DispatchError(kDispMemberNotFound, "Member not found: " + member_it->dump());
    }
    call.member = std::move(*member);
    if (auto k = params.find("kind"); k != params.end() && !k->is_null()) {
      const auto kind = KindFromWire(k->is_string() ? k->get_ref<const std::string&>() : "");
      if (!kind) {
        throw ProtocolError{kInvalidParams, "Invalid params: kind is method, get, let or set"};
      }
      call.kind = *kind;
    }
    const ObjectResolver resolve = [&conn](uint64_t id) -> std::shared_ptr<DispatchObject> {
      auto it = conn.held.find(id);
      return it == conn.held.end() ? nullptr : it->second;
    };
    if (auto a = params.find("args"); a != params.end() && !a->is_null()) {
      if (!a->is_array()) throw ProtocolError{kInvalidParams, "Invalid params: args is an array"};
      call.args.reserve(a->size());
      for (const json& v : *a) call.args.push_back(JsonToVariant(v, resolve));
    }
    if (auto n = params.find("named"); n != params.end() && !n->is_null()) {
      if (!n->is_object())
        throw ProtocolError{kInvalidParams, "Invalid params: named is an object"};
      for (const auto& [key, value] : n->items()) {
        auto name = NameFromWire(key);
        if (!name) throw DispatchError(kDispUnknownName, "Unknown name: " + json(key).dump());
        call.named.push_back(NamedArg{std::move(*name), JsonToVariant(value, resolve)});
      }
    }
    return call;
  }

  // Runs a call; its result as {"byref":{...},"value":V}.
  std::string Run(Connection& conn, Call call, bool hand_out, size_t room) {
    InvokeResult r = call.object->Invoke(call.member, call.kind, std::move(call.args),
                                         std::move(call.named));
    // One writer for the whole reply: the value first, then the by-reference values.
    ReplyWriter writer(room);
    json value = writer.Write(r.value);
    // Keyed as a JSON object is written: ordered by name, a later value of a name replacing
    // an earlier one.
    std::map<std::string, json> byref;
    for (const auto& [name, v] : r.byref) byref[Cp1252ToUtf8(name)] = writer.Write(v);
    std::string out;
    out.reserve(64);  // a short reply is built without growing
    out = "{\"byref\":{";
    bool first = true;
    for (const auto& [name, v] : byref) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(&out, name);
      out += ':';
      AppendValue(&out, v);
    }
    out += "},\"value\":";
    AppendValue(&out, value);
    out += '}';
    if (hand_out) {
      writer.HandOut([&](const std::shared_ptr<DispatchObject>& o) { HandOut(conn, o); });
    }
    return out;
  }

  std::string token_;
  pid_t server_pid_;  // the process that made the handler: the server, not a session's worker
  bool fast_path_ = true;
  RequestLog request_log_;
  ConnectionId next_connection_ = 1;
  std::unordered_map<ConnectionId, Connection> connections_;
  // For every object held by a client: how many connections hold it.
  std::unordered_map<uint64_t, int> client_refs_;
};

RpcHandler::RpcHandler(std::string token) : impl_(std::make_unique<Impl>(std::move(token))) {}
RpcHandler::~RpcHandler() = default;

RpcHandler::ConnectionId RpcHandler::OpenConnection(bool hello_required) {
  return impl_->Open(hello_required);
}

std::string RpcHandler::HandleLine(ConnectionId connection, std::string_view line,
                                   bool& close_after) {
  return impl_->Handle(connection, line, close_after);
}

void RpcHandler::CloseConnection(ConnectionId connection) { impl_->Close(connection); }

void RpcHandler::SetRequestLog(RequestLog log) { impl_->SetRequestLog(std::move(log)); }

void RpcHandler::SetFastPathForTesting(bool enabled) { impl_->SetFastPath(enabled); }

}  // namespace qv
