#include "host/rpc_handler.h"

#include <unistd.h>

#include <new>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "host/type_library_json.h"
#include "host/variant_json.h"
#include "platform/codepage.h"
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
constexpr int32_t kOutOfMemory = 7;  // the automation runtime's "Out of memory"
// The longest first line a TCP peer may send before it has greeted with the token.
constexpr size_t kMaxHelloBytes = 4096;

// An error of the protocol itself (number 0).
struct ProtocolError {
  int code;
  std::string message;
};

// Whether the brackets of a JSON text nest deeper than limit (strings skipped).
bool NestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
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
    }
  }
  return false;
}

// Compares in time that depends only on the lengths, not on where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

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

}  // namespace

class RpcHandler::Impl {
 public:
  explicit Impl(std::string token) : token_(std::move(token)) {}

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

  // A peer that must greet gets one answer before its hello: whatever its first line is
  // (malformed ones included), the connection closes unless that line greeted.
  std::string Handle(ConnectionId conn_id, std::string_view line, bool& close_after) {
    const auto it = connections_.find(conn_id);
    const bool must_greet =
        it != connections_.end() && it->second.hello_required && !it->second.greeted;
    std::string response = Answer(conn_id, line, close_after);
    if (must_greet) {
      const auto now = connections_.find(conn_id);
      if (now == connections_.end() || !now->second.greeted) close_after = true;
    }
    return response;
  }

 private:
  std::string Answer(ConnectionId conn_id, std::string_view line, bool& close_after) {
    close_after = false;
    json id = nullptr;
    try {
      auto conn_it = connections_.find(conn_id);
      if (conn_it == connections_.end()) {
        close_after = true;
        throw ProtocolError{kInvalidRequest, "Unknown connection"};
      }
      Connection& conn = conn_it->second;
      if (conn.hello_required && !conn.greeted && line.size() > kMaxHelloBytes) {
        // Nothing is parsed for a peer that has not shown the token yet.
        close_after = true;
        throw ProtocolError{kInvalidRequest, "The first request must be hello with the token"};
      }
      if (NestsDeeperThan(line, kMaxJsonDepth)) {
        throw ProtocolError{kInvalidRequest, "Invalid request: nested too deeply"};
      }
      json request = json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (request.is_discarded()) throw ProtocolError{kParseError, "Parse error"};
      if (!request.is_object()) throw ProtocolError{kInvalidRequest, "Invalid request"};
      if (auto it = request.find("id"); it != request.end()) {
        if (it->is_string() || it->is_number() || it->is_null()) id = *it;
      }
      const auto version = request.find("jsonrpc");
      const auto method = request.find("method");
      const auto id_it = request.find("id");
      if (version == request.end() || *version != "2.0" || method == request.end() ||
          !method->is_string() || id_it == request.end() ||
          !(id_it->is_string() || id_it->is_number() || id_it->is_null())) {
        throw ProtocolError{kInvalidRequest, "Invalid request"};
      }
      json params = json::object();
      if (auto p = request.find("params"); p != request.end()) {
        if (!p->is_object() && !p->is_array()) {
          throw ProtocolError{kInvalidRequest, "Invalid request: params"};
        }
        params = std::move(*p);
      }
      const std::string& name = method->get_ref<const std::string&>();

      if (conn.hello_required && !conn.greeted) {
        if (name != "hello") {
          close_after = true;
          throw ProtocolError{kInvalidRequest, "The first request must be hello with the token"};
        }
        if (!Hello(params)) {
          close_after = true;
          throw ProtocolError{kInvalidRequest, "Invalid token"};
        }
        conn.greeted = true;
        return Result(id, nullptr);
      }
      std::string reply = Result(id, Dispatch(conn, name, params));
      if (reply.size() > kMaxReplyBytes) throw ReplyTooLarge(kMaxReplyBytes);
      return reply;
    } catch (const ProtocolError& e) {
      return Error(id, ErrorObject(e.code, 0, kRuntimeSource, e.message));
    } catch (const DispatchError& e) {
      return Error(id, ErrorObject(WireCode(e), e.number(), Cp1252ToUtf8(e.source()),
                                   Cp1252ToUtf8(e.description())));
    } catch (const AutomationError& e) {
      return Error(id, ErrorObject(kServerError, e.number(), Cp1252ToUtf8(e.source()),
                                   Cp1252ToUtf8(e.description())));
    } catch (const ReplyTooLarge& e) {
      return Error(id, ErrorObject(kServerError, kOutOfMemory, kRuntimeSource, e.what()));
    } catch (const std::bad_alloc&) {
      return Error(id, ErrorObject(kServerError, kOutOfMemory, kRuntimeSource, "Out of memory"));
    } catch (const std::exception& e) {
      return Error(id, ErrorObject(kInternalError, 0, kRuntimeSource,
                                   std::string("Internal error: ") + e.what()));
    }
  }

  struct Connection {
    bool hello_required = false;
    bool greeted = false;
    std::unordered_map<uint64_t, std::shared_ptr<DispatchObject>> held;
  };

  static std::string Result(const json& id, json result) {
    return Dump({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
  }
  static std::string Error(const json& id, json error) {
    return Dump({{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}});
  }

  bool Hello(const json& params) {
    const auto t = params.is_object() ? params.find("token") : params.end();
    if (!params.is_object() || t == params.end() || !t->is_string()) return false;
    if (token_.empty()) return false;
    return ConstantTimeEquals(t->get_ref<const std::string&>(), token_);
  }

  json Dispatch(Connection& conn, const std::string& method, const json& params) {
    if (method == "invoke") return Invoke(conn, ObjectParams(params));
    if (method == "create") return Create(conn, ObjectParams(params));
    if (method == "release") {
      Release(conn, ObjectParams(params));
      return nullptr;
    }
    if (method == "typelib") return TypeLibraryJson();
    if (method == "info") {
      return {{"name", "QVOLE57"}, {"version", "1.0"}, {"pid", static_cast<int64_t>(::getpid())}};
    }
    if (method == "hello") {
      // A Unix connection needs no greeting; a TCP one is past it already.
      return nullptr;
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

  json WriteValue(Connection& conn, const Variant& v) {
    return VariantToJson(v, [&](const std::shared_ptr<DispatchObject>& o) { HandOut(conn, o); });
  }

  json Create(Connection& conn, const json& params) {
    const auto it = params.find("progid");
    if (it == params.end() || !it->is_string()) {
      throw ProtocolError{kInvalidParams, "Invalid params: progid"};
    }
    const std::string& progid = it->get_ref<const std::string&>();
    if (!EqualsNoCase(progid, "QVOLE57.Enlace")) {
      throw DispatchError(kClassNotRegistered,
                          "Class not registered: " + Utf8ToCp1252(progid).value_or("?"));
    }
    std::shared_ptr<DispatchObject> object = Enlace::Create();
    return WriteValue(conn, Variant::Object(std::move(object)));
  }

  void Release(Connection& conn, const json& params) {
    std::shared_ptr<DispatchObject> object = Lookup(conn, params);
    conn.held.erase(object->id());
    Drop(object);
  }

  json Invoke(Connection& conn, const json& params) {
    std::shared_ptr<DispatchObject> object = Lookup(conn, params);
    const auto member_it = params.find("member");
    if (member_it == params.end() || !member_it->is_string()) {
      throw ProtocolError{kInvalidParams, "Invalid params: member"};
    }
    const auto member = NameFromWire(member_it->get<std::string>());
    if (!member) {
      throw DispatchError(kDispMemberNotFound, "Member not found: " + member_it->dump());
    }
    InvokeKind kind = InvokeKind::kDefault;
    if (auto k = params.find("kind"); k != params.end() && !k->is_null()) {
      const std::string text = k->is_string() ? k->get<std::string>() : "";
      if (text == "method") {
        kind = InvokeKind::kMethod;
      } else if (text == "get") {
        kind = InvokeKind::kGet;
      } else if (text == "let") {
        kind = InvokeKind::kLet;
      } else if (text == "set") {
        kind = InvokeKind::kSet;
      } else {
        throw ProtocolError{kInvalidParams, "Invalid params: kind is method, get, let or set"};
      }
    }
    const ObjectResolver resolve = [&conn](uint64_t id) -> std::shared_ptr<DispatchObject> {
      auto it = conn.held.find(id);
      return it == conn.held.end() ? nullptr : it->second;
    };
    std::vector<Variant> args;
    if (auto a = params.find("args"); a != params.end() && !a->is_null()) {
      if (!a->is_array()) throw ProtocolError{kInvalidParams, "Invalid params: args is an array"};
      args.reserve(a->size());
      for (const json& v : *a) args.push_back(JsonToVariant(v, resolve));
    }
    std::vector<NamedArg> named;
    if (auto n = params.find("named"); n != params.end() && !n->is_null()) {
      if (!n->is_object())
        throw ProtocolError{kInvalidParams, "Invalid params: named is an object"};
      for (const auto& [key, value] : n->items()) {
        auto name = NameFromWire(key);
        if (!name) throw DispatchError(kDispUnknownName, "Unknown name: " + json(key).dump());
        named.push_back(NamedArg{std::move(*name), JsonToVariant(value, resolve)});
      }
    }
    InvokeResult r = object->Invoke(*member, kind, std::move(args), std::move(named));
    // One writer for the whole reply: the value first, then the by-reference values.
    ReplyWriter writer;
    json value = writer.Write(r.value);
    json byref = json::object();
    for (const auto& [name, v] : r.byref) byref[Cp1252ToUtf8(name)] = writer.Write(v);
    writer.HandOut([&](const std::shared_ptr<DispatchObject>& o) { HandOut(conn, o); });
    return {{"value", std::move(value)}, {"byref", std::move(byref)}};
  }

  std::string token_;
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

}  // namespace qv
