// qvole57/client.hpp: the C++ client library of a QVOLE57 server (header only).
//
// A late-bound proxy over the server's wire protocol: members are called by name, the way
// automation clients call them, with by-reference and optional arguments, and objects
// come back as live references.
//
//   qvole57::Client client;                        // the default socket of this user
//   qvole57::Dispatch enlace = client.create();    // QVOLE57.Enlace
//   enlace.call("AbrirEmpresa", "EMP01.QVT", "");
//   enlace.let("Fecha", "31/12/05");
//   qvole57::Value registro = 17;
//   enlace.call("AnularApuntePorRegistro", qvole57::ref(registro));  // registro updated
//   qvole57::Dispatch apunte = enlace.call("Apunte", 1).dispatch();
//   std::string cuenta = apunte.get("Cuenta").as_string();
//
// Several calls can travel in one round trip as a batch (qvole57::Batch, from
// Client::batch()): each call's result or error comes back in its own place.
//
// Errors raised by the server arrive as qvole57::Error (JSON-RPC code, automation number,
// source, description); a broken or refused connection is qvole57::ConnectionError.
//
// Object references: the server keeps, per connection, one reference to every object it
// handed out. The library mirrors that: all Values and Dispatches naming one object share
// one handle, and when the last of them goes the library tells the server (the release
// is sent as a notification just before the next request, never from a destructor's own
// round trip).
// Closing the connection releases everything on the server side.
//
// Sessions: each Client (each connection) is a session of its own on the server. The
// company its objects open, Moneda and CambioMoneda and the object IDs belong to that
// connection; other Clients never see them, and the server closes the company when the
// connection ends. Objects that must share an open company come from one Client. A server
// started with `serve --shared` shares one company among all connections. Beyond the
// server's session limit, the first request fails with qvole57::Error ("Too many
// sessions").
//
// TLS (a server started with `serve --listen ... --tls-cert FILE --tls-key FILE`): define
// QVOLE57_CLIENT_TLS before including this header and link OpenSSL (-lssl -lcrypto);
// Client::Tls then connects, verifies the server and only then sends the token. The
// server is verified either against a CA file (its certificate must chain to one of them
// and name the host connected to, or TlsOptions::server_name), or by a pin (the SHA-256
// fingerprint of its certificate, as `serve` logs it), or both; with neither, Client::Tls
// refuses to connect rather than trust whatever answers. TLS 1.2 at least.
//
//   qvole57::TlsOptions tls;
//   tls.ca_file = "/etc/qvole57/ca.pem";            // or tls.pin_sha256 = "C0:B0:...:5B"
//   qvole57::Client client = qvole57::Client::Tls("books.example", 7000, token, tls);
//
// Requirements: C++17, POSIX sockets, nlohmann/json (and OpenSSL 1.1.1 or later for TLS).
// Thread-safety: a Client and everything obtained from it belong to one thread at a time.
// Calls block until the server answers; there is no timeout.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#ifdef QVOLE57_CLIENT_TLS
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#endif

namespace qvole57 {

using json = nlohmann::json;

// An error answered by the server: a member's automation error, a dispatch error or a
// protocol error. number() is the automation error number as a signed 32-bit integer
// (0 for protocol errors); code() the JSON-RPC error code.
class Error : public std::runtime_error {
 public:
  Error(int code, int32_t number, std::string source, std::string description)
      : std::runtime_error(Describe(number, source, description)),
        code_(code),
        number_(number),
        source_(std::move(source)),
        description_(std::move(description)) {}

  int code() const { return code_; }
  int32_t number() const { return number_; }
  const std::string& source() const { return source_; }
  const std::string& description() const { return description_; }

 private:
  static std::string Describe(int32_t number, const std::string& source,
                              const std::string& description) {
    return "error " + std::to_string(number) + " (" + source + "): " + description;
  }
  int code_;
  int32_t number_;
  std::string source_;
  std::string description_;
};

// The connection failed, was refused, or the server answered something unreadable.
class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Source of errors the library itself raises on a value of the wrong kind.
inline constexpr const char* kClientSource = "qvole57 client";
inline constexpr int32_t kTypeMismatch = 13;

class Dispatch;
class Value;
class Client;
class Batch;

// How Client::Tls verifies the server: a CA file, a pin, or both; never neither.
struct TlsOptions {
  // PEM certificates of the authorities the server's certificate must chain to; its
  // names must then hold server_name (a DNS name, or an IP address).
  std::string ca_file;
  // The SHA-256 fingerprint of the server's certificate (DER): 64 hex digits, in either
  // case, pairs optionally joined by ':'. The certificate must be exactly that one.
  std::string pin_sha256;
  // The name the certificate must hold and that is sent to the server (SNI, for a DNS
  // name); "" takes the host connected to.
  std::string server_name;
};

namespace detail {

class Connection;

// One object handed to this connection. Shared by every Value and Dispatch naming it.
struct ObjectRef {
  std::shared_ptr<Connection> connection;
  int64_t id = 0;
  std::string class_name;
  ~ObjectRef();
};

// What a Value keeps alive: the objects inside it.
struct Holds {
  std::shared_ptr<Connection> connection;
  std::vector<std::shared_ptr<ObjectRef>> objects;
};

// Case folding of member and property names: ASCII letters and the accented Latin-1
// letters of UTF-8 text ("AÑADIR" matches "añadir").
inline std::string FoldName(std::string_view name) {
  std::string out(name);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(out[i]);
    if (ch >= 'A' && ch <= 'Z') {
      out[i] = static_cast<char>(ch + 32);
    } else if (ch == 0xC3 && i + 1 < out.size()) {
      unsigned char next = static_cast<unsigned char>(out[i + 1]);
      if (next >= 0x80 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 32);
      ++i;
    }
  }
  return out;
}

inline bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && FoldName(a) == FoldName(b);
}

#ifdef QVOLE57_CLIENT_TLS
// The socket under a client's TLS session: send(2) with MSG_NOSIGNAL, so that a server
// gone away fails a write instead of ending the program with SIGPIPE (OpenSSL's own socket
// layer writes with write(2)). The BIO's data is the descriptor; EINTR is retried here.
inline int TlsSocketWrite(BIO* bio, const char* data, int len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n;
  do {
    n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

inline int TlsSocketRead(BIO* bio, char* data, int len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n;
  do {
    n = ::recv(fd, data, static_cast<size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

inline long TlsSocketCtrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

inline int TlsSocketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Made once, kept for the program's life.
inline BIO_METHOD* TlsSocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qvole57 socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, &TlsSocketWrite);
      BIO_meth_set_read(m, &TlsSocketRead);
      BIO_meth_set_ctrl(m, &TlsSocketCtrl);
      BIO_meth_set_create(m, &TlsSocketCreate);
    }
    return m;
  }();
  return method;
}

// OpenSSL's text of the oldest queued error (the queue is emptied), or fallback.
inline std::string TlsErrorText(const std::string& fallback) {
  const unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (err == 0) return fallback;
  char text[256];
  ERR_error_string_n(err, text, sizeof text);
  return text;
}

// 64 lowercase hex digits of a pin as given ("AB:CD:..." or "abcd..."); "" when it is not
// a SHA-256 fingerprint.
inline std::string NormalPin(const std::string& pin) {
  std::string out;
  for (char ch : pin) {
    if (ch == ':' || ch == ' ') continue;
    if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return std::string();
    out += ch;
  }
  return out.size() == 64 ? out : std::string();
}

// A client TLS session over the connected socket fd (not owned), the server verified as
// options say; throws ConnectionError (having freed everything) when it cannot be made.
inline SSL* StartTls(int fd, const std::string& host, const TlsOptions& options) {
  const std::string pin = NormalPin(options.pin_sha256);
  if (!options.pin_sha256.empty() && pin.empty()) {
    throw ConnectionError("qvole57: the TLS pin is not a SHA-256 fingerprint (64 hex digits)");
  }
  if (options.ca_file.empty() && pin.empty()) {
    throw ConnectionError(
        "qvole57: a TLS connection needs a CA file or the SHA-256 pin of the server's "
        "certificate; without either nothing would tell the server from an impostor");
  }
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  if (!ctx || TlsSocketMethod() == nullptr) {
    throw ConnectionError("qvole57: TLS: " + TlsErrorText("cannot make a context"));
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (!options.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), options.ca_file.c_str(), nullptr) != 1) {
      throw ConnectionError("qvole57: cannot read the CA file " + options.ca_file + ": " +
                            TlsErrorText("no PEM certificates"));
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    // Only the pin decides, checked below before anything is sent.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  BIO* bio = ssl ? BIO_new(TlsSocketMethod()) : nullptr;
  if (bio == nullptr) throw ConnectionError("qvole57: TLS: " + TlsErrorText("cannot make a session"));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(ssl.get(), bio, bio);
  const std::string name = options.server_name.empty() ? host : options.server_name;
  in6_addr ip6;
  in_addr ip4;
  const bool is_ip = ::inet_pton(AF_INET, name.c_str(), &ip4) == 1 ||
                     ::inet_pton(AF_INET6, name.c_str(), &ip6) == 1;
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    SSL_set1_host(ssl.get(), name.c_str());
  }
  if (SSL_connect(ssl.get()) != 1) {
    std::string why = TlsErrorText("the server ended the connection");
    const long verified = SSL_get_verify_result(ssl.get());
    if (!options.ca_file.empty() && verified != X509_V_OK) {
      why = std::string("the server's certificate is not trusted: ") +
            X509_verify_cert_error_string(verified);
    }
    throw ConnectionError("qvole57: TLS handshake with " + name + " failed: " + why);
  }
  if (!pin.empty()) {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    X509* cert = SSL_get1_peer_certificate(ssl.get());
#else
    X509* cert = SSL_get_peer_certificate(ssl.get());
#endif
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    const bool digested = cert != nullptr && X509_digest(cert, EVP_sha256(), md, &md_len) == 1;
    X509_free(cert);
    std::string seen;
    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; digested && i < md_len; ++i) {
      seen += kHex[md[i] >> 4];
      seen += kHex[md[i] & 15];
    }
    if (seen != pin) {
      throw ConnectionError("qvole57: the certificate of " + name +
                            " is not the pinned one (its SHA-256 is " +
                            (seen.empty() ? std::string("unknown") : seen) + "); refusing it");
    }
  }
  return ssl.release();
}
#endif  // QVOLE57_CLIENT_TLS

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

#ifdef QVOLE57_CLIENT_TLS
  // Makes the connection speak TLS (StartTls); on failure it stays plain and unusable
  // for TLS, and the caller drops it.
  void StartTlsSession(const std::string& host, const TlsOptions& options) {
    ssl_ = StartTls(fd_, host, options);
  }
#endif

  void Close() {
#ifdef QVOLE57_CLIENT_TLS
    if (ssl_ != nullptr) {
      // close_notify, best effort: the server's answer to it is not awaited.
      if (fd_ >= 0) SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
      ERR_clear_error();
    }
#endif
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  bool closed() const { return fd_ < 0; }

  // Sends one request (after any queued releases) and returns its result, or throws the
  // server's error.
  json Request(std::string_view method, json params) {
    const int64_t id = next_id_++;
    json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)},
                {"params", std::move(params)}};
    const json resp = Exchange(Line(req));
    if (!resp.is_object()) Unreadable();
    auto error = resp.find("error");
    if (error != resp.end() && error->is_object()) throw ToError(*error);
    auto rid = resp.find("id");
    if (rid == resp.end() || !rid->is_number_integer() || rid->get<int64_t>() != id) {
      Close();
      throw ConnectionError("qvole57: answer does not match the request");
    }
    auto result = resp.find("result");
    return result == resp.end() ? json() : *result;
  }

  // Sends requests (method, params) as one batch line and waits for its one answer line.
  // Each entry of the outcome is the result of the request at that place, or its Error.
  std::vector<std::pair<json, std::unique_ptr<Error>>> RequestBatch(
      std::vector<std::pair<std::string, json>> requests) {
    std::vector<std::pair<json, std::unique_ptr<Error>>> out(requests.size());
    if (requests.empty()) return out;
    const int64_t first = next_id_;
    json batch = json::array();
    for (auto& [method, params] : requests) {
      batch.push_back({{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method},
                       {"params", std::move(params)}});
    }
    const json resp = Exchange(Line(batch));
    // A batch refused as a whole is answered by one error.
    if (resp.is_object() && resp.contains("error") && resp["error"].is_object()) {
      throw ToError(resp["error"]);
    }
    if (!resp.is_array()) Unreadable();
    std::vector<bool> seen(requests.size(), false);
    for (const json& answer : resp) {
      const auto rid = answer.is_object() ? answer.find("id") : answer.end();
      if (rid == answer.end() || !rid->is_number_integer()) Unreadable();
      const int64_t k = rid->get<int64_t>() - first;
      if (k < 0 || k >= static_cast<int64_t>(requests.size()) || seen[k]) Unreadable();
      seen[k] = true;
      auto error = answer.find("error");
      if (error != answer.end() && error->is_object()) {
        out[k].second = std::make_unique<Error>(ToError(*error));
      } else {
        auto result = answer.find("result");
        out[k].first = result == answer.end() ? json() : *result;
      }
    }
    for (bool s : seen) {
      if (!s) Unreadable();
    }
    return out;
  }

  // The handle of an object named in a result: the same handle while any holder lives.
  std::shared_ptr<ObjectRef> Acquire(int64_t id, const std::string& class_name) {
    auto it = objects_.find(id);
    if (it != objects_.end()) {
      if (auto live = it->second.lock()) {
        if (live->class_name.empty()) live->class_name = class_name;
        return live;
      }
    }
    auto ref = std::make_shared<ObjectRef>();
    ref->connection = shared_from_this();
    ref->id = id;
    ref->class_name = class_name;
    objects_[id] = ref;
    return ref;
  }

  // The line of a request, or a type mismatch for a text that is not valid UTF-8.
  static std::string Line(const json& request) {
    try {
      return request.dump();
    } catch (const json::exception&) {
      throw Error(0, kTypeMismatch, kClientSource, "Type mismatch (a text is not valid UTF-8)");
    }
  }

  // Writes the queued releases (notifications: nothing comes back for them) and one
  // request line, and reads the answer line.
  json Exchange(const std::string& request_line) {
    if (fd_ < 0) throw ConnectionError("qvole57: the connection is closed");
    std::string out;
    for (int64_t object : pending_releases_) {
      out += json{{"jsonrpc", "2.0"}, {"method", "release"}, {"params", {{"object", object}}}}
                 .dump();
      out += '\n';
    }
    pending_releases_.clear();
    out += request_line;
    out += '\n';
    WriteAll(out);
    json resp = json::parse(ReadLine(), nullptr, false);
    if (resp.is_discarded()) Unreadable();
    return resp;
  }

  [[noreturn]] void Unreadable() {
    Close();
    throw ConnectionError("qvole57: unreadable answer from the server");
  }

  void QueueRelease(int64_t id) {
    auto it = objects_.find(id);
    if (it != objects_.end() && it->second.expired()) objects_.erase(it);
    if (fd_ >= 0) pending_releases_.push_back(id);
  }

  // The type library, read once per connection.
  const json& TypeLibrary() {
    if (typelib_.is_null()) typelib_ = Request("typelib", json::object());
    return typelib_;
  }

 private:
  static Error ToError(const json& e) {
    const int code = e.value("code", 0);
    std::string message = e.contains("message") && e["message"].is_string()
                              ? e["message"].get<std::string>() : std::string();
    int32_t number = 0;
    std::string source;
    std::string description = message;
    auto data = e.find("data");
    if (data != e.end() && data->is_object()) {
      if (data->contains("number") && (*data)["number"].is_number_integer()) {
        number = static_cast<int32_t>((*data)["number"].get<int64_t>());
      }
      if (data->contains("source") && (*data)["source"].is_string()) {
        source = (*data)["source"].get<std::string>();
      }
      if (data->contains("description") && (*data)["description"].is_string()) {
        description = (*data)["description"].get<std::string>();
      }
    }
    return Error(code, number, std::move(source), std::move(description));
  }

  void WriteAll(const std::string& data) {
#ifdef QVOLE57_CLIENT_TLS
    if (ssl_ != nullptr) {
      size_t written = 0;
      ERR_clear_error();
      if (SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1 ||
          written != data.size()) {
        const std::string why = TlsErrorText("the connection broke");
        Close();
        throw ConnectionError("qvole57: send failed: " + why);
      }
      return;
    }
#endif
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = errno;
        Close();
        throw ConnectionError(std::string("qvole57: send failed: ") + std::strerror(err));
      }
      off += static_cast<size_t>(n);
    }
  }

  std::string ReadLine() {
    for (;;) {
      const size_t nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      char chunk[65536];
#ifdef QVOLE57_CLIENT_TLS
      if (ssl_ != nullptr) {
        size_t got = 0;
        ERR_clear_error();
        if (SSL_read_ex(ssl_, chunk, sizeof chunk, &got) != 1) {
          const int err = SSL_get_error(ssl_, 0);
          const std::string why = err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL
                                      ? std::string() : TlsErrorText("");
          Close();
          throw ConnectionError(why.empty() ? std::string("qvole57: the server closed the connection")
                                            : "qvole57: receive failed: " + why);
        }
        buffer_.append(chunk, got);
        continue;
      }
#endif
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : 0;
        Close();
        throw ConnectionError(err != 0 ? std::string("qvole57: receive failed: ") +
                                             std::strerror(err)
                                       : std::string("qvole57: the server closed the connection"));
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  int fd_;
#ifdef QVOLE57_CLIENT_TLS
  SSL* ssl_ = nullptr;
#endif
  int64_t next_id_ = 1;
  std::string buffer_;
  size_t scanned_ = 0;
  std::vector<int64_t> pending_releases_;
  std::unordered_map<int64_t, std::weak_ptr<ObjectRef>> objects_;
  json typelib_;
};

inline ObjectRef::~ObjectRef() {
  if (connection) connection->QueueRelease(id);
}

inline bool IsObjectJson(const json& j) {
  if (!j.is_object()) return false;
  auto it = j.find("$object");
  return it != j.end() && it->is_number_integer();
}

// Collects a handle for every object named anywhere in a result.
inline void CollectObjects(const std::shared_ptr<Connection>& c, const json& j,
                           std::vector<std::shared_ptr<ObjectRef>>* out, int depth = 0) {
  if (depth > 256) return;
  if (j.is_object()) {
    if (IsObjectJson(j)) {
      out->push_back(c->Acquire(j["$object"].get<int64_t>(),
                                j.contains("class") && j["class"].is_string()
                                    ? j["class"].get<std::string>() : std::string()));
    }
    for (const auto& item : j.items()) CollectObjects(c, item.value(), out, depth + 1);
  } else if (j.is_array()) {
    for (const auto& item : j) CollectObjects(c, item, out, depth + 1);
  }
}

}  // namespace detail

// A live object of the server (or Nothing). Copies share one reference.
class Dispatch {
 public:
  enum class Kind { kDefault, kMethod, kGet, kLet, kSet };

  Dispatch() = default;  // Nothing

  bool is_nothing() const { return ref_ == nullptr; }
  int64_t id() const { return ref_ ? ref_->id : 0; }
  const std::string& class_name() const {
    static const std::string none;
    return ref_ ? ref_->class_name : none;
  }

  // A member called by name: a method or function, or a property read.
  template <typename... A>
  Value call(std::string_view member, A&&... args);
  // A property read (with the property's arguments, if any).
  template <typename... A>
  Value get(std::string_view name, A&&... args);
  // A property assignment: the last argument is the value assigned.
  template <typename... A>
  void let(std::string_view name, A&&... args);
  // An object assignment: the last argument is the object (or Nothing).
  template <typename... A>
  void set(std::string_view name, A&&... args);

  struct Result;
  // The general form: positional args (Value::Missing() for a left-out one), named args,
  // and the by-reference values after the call.
  Result invoke(std::string_view member, Kind kind, const std::vector<Value>& args,
                const std::map<std::string, Value>& named = {});

 private:
  friend class Value;
  friend class Client;
  friend class Batch;
  explicit Dispatch(std::shared_ptr<detail::ObjectRef> ref) : ref_(std::move(ref)) {}
  template <typename... A>
  Value Call(Kind kind, std::string_view member, A&&... args);
  static Result ResultOf(const std::shared_ptr<detail::Connection>& c, const json& result);
  // Gives the by-reference variables of a call their values after it.
  void ApplyRefs(const std::vector<std::pair<size_t, Value*>>& refs, std::string_view member,
                 Kind kind, const Result& result) const;

  std::shared_ptr<detail::ObjectRef> ref_;
};

// A Variant as the protocol carries it: Empty, Null, Missing, Boolean, a number, a text,
// an object (with its snapshot) or Nothing.
class Value {
 public:
  Value() = default;  // Empty
  Value(bool v) : j_(v) {}  // NOLINT: implicit by design, like a Variant
  template <typename T, typename std::enable_if_t<std::is_integral_v<T> &&
                                                      !std::is_same_v<T, bool>, int> = 0>
  Value(T v) : j_(v) {}  // NOLINT
  template <typename T, typename std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  Value(T v) : j_(static_cast<double>(v)) {}  // NOLINT
  Value(const char* v) : j_(std::string(v)) {}   // NOLINT
  Value(std::string v) : j_(std::move(v)) {}     // NOLINT
  Value(std::string_view v) : j_(std::string(v)) {}  // NOLINT
  Value(const Dispatch& d) {  // NOLINT: an object argument
    if (d.is_nothing()) {
      j_ = json{{"$object", nullptr}};
    } else {
      j_ = json{{"$object", d.id()}};
      holds_ = std::make_shared<detail::Holds>();
      holds_->connection = d.ref_->connection;
      holds_->objects.push_back(d.ref_);
    }
  }

  static Value Empty() { return Value(); }
  static Value Null() { return Raw(json{{"$null", true}}); }
  static Value Missing() { return Raw(json{{"$missing", true}}); }
  static Value Nothing() { return Raw(json{{"$object", nullptr}}); }
  // A value from its protocol form, holding no object references.
  static Value Raw(json j) {
    Value v;
    v.j_ = std::move(j);
    return v;
  }

  bool is_empty() const { return j_.is_null(); }
  bool is_null() const { return Flag("$null"); }
  bool is_missing() const { return Flag("$missing"); }
  bool is_bool() const { return j_.is_boolean(); }
  bool is_number() const { return j_.is_number(); }
  bool is_integer() const { return j_.is_number_integer(); }
  bool is_string() const { return j_.is_string(); }
  bool is_object() const { return detail::IsObjectJson(j_); }
  bool is_nothing() const {
    return j_.is_object() && j_.contains("$object") && j_["$object"].is_null();
  }
  bool is_collection() const { return is_object() && j_.contains("items"); }

  bool as_bool() const {
    if (j_.is_boolean()) return j_.get<bool>();
    if (j_.is_number()) return j_.get<double>() != 0;
    if (j_.is_null()) return false;
    throw Mismatch("Boolean");
  }
  int64_t as_long() const {
    if (j_.is_number_integer()) return j_.get<int64_t>();
    if (j_.is_number_float()) return static_cast<int64_t>(j_.get<double>());
    if (j_.is_boolean()) return j_.get<bool>() ? -1 : 0;
    if (j_.is_null()) return 0;
    throw Mismatch("Long");
  }
  double as_double() const {
    if (j_.is_number()) return j_.get<double>();
    if (j_.is_boolean()) return j_.get<bool>() ? -1 : 0;
    if (j_.is_null()) return 0;
    throw Mismatch("Double");
  }
  std::string as_string() const {
    if (j_.is_string()) return j_.get<std::string>();
    if (j_.is_null()) return std::string();
    if (j_.is_boolean()) return j_.get<bool>() ? "True" : "False";
    if (j_.is_number()) return j_.dump();
    throw Mismatch("String");
  }

  // Objects: the ID, the class, the snapshot's properties, a collection's items.
  int64_t object_id() const {
    if (!is_object()) throw Mismatch("object");
    return j_["$object"].get<int64_t>();
  }
  std::string class_name() const {
    return is_object() && j_.contains("class") && j_["class"].is_string()
               ? j_["class"].get<std::string>() : std::string();
  }
  // A property of the snapshot (a copy taken when the object was handed out), matched
  // without regard to case. Empty when absent.
  Value prop(std::string_view name) const {
    if (is_object()) {
      auto props = j_.find("props");
      if (props != j_.end() && props->is_object()) {
        for (const auto& item : props->items()) {
          if (detail::SameName(item.key(), name)) return Derived(item.value());
        }
      }
    }
    return Value();
  }
  // Property names of the snapshot, in the server's order.
  std::vector<std::string> prop_names() const {
    std::vector<std::string> names;
    if (is_object() && j_.contains("props") && j_["props"].is_object()) {
      for (const auto& item : j_["props"].items()) names.push_back(item.key());
    }
    return names;
  }
  size_t count() const {
    if (is_object() && j_.contains("count") && j_["count"].is_number_integer()) {
      return j_["count"].get<size_t>();
    }
    return 0;
  }
  // Item i (1-based) of a collection's snapshot.
  Value item(size_t i) const {
    if (!is_collection() || !j_["items"].is_array() || i < 1 || i > j_["items"].size()) {
      throw Error(0, 9, kClientSource, "Subscript out of range");
    }
    return Derived(j_["items"][i - 1]);
  }
  // The live object (Nothing for Nothing).
  Dispatch dispatch() const {
    if (is_nothing()) return Dispatch();
    if (!is_object() || !holds_) throw Mismatch("object");
    const int64_t id = object_id();
    for (const auto& ref : holds_->objects) {
      if (ref->id == id) return Dispatch(ref);
    }
    return Dispatch(holds_->connection->Acquire(id, class_name()));
  }

  // The protocol form.
  const json& raw() const { return j_; }

 private:
  friend class Dispatch;
  friend class Client;

  static Value FromResult(const std::shared_ptr<detail::Connection>& c, json j) {
    Value v;
    v.j_ = std::move(j);
    auto holds = std::make_shared<detail::Holds>();
    holds->connection = c;
    detail::CollectObjects(c, v.j_, &holds->objects);
    if (!holds->objects.empty()) v.holds_ = std::move(holds);
    return v;
  }
  Value Derived(const json& j) const {
    Value v;
    v.j_ = j;
    v.holds_ = holds_;
    return v;
  }
  bool Flag(const char* key) const {
    if (!j_.is_object()) return false;
    auto it = j_.find(key);
    return it != j_.end() && it->is_boolean() && it->get<bool>();
  }
  static Error Mismatch(const char* wanted) {
    return Error(0, kTypeMismatch, kClientSource, std::string("Type mismatch (") + wanted + ")");
  }

  json j_;
  std::shared_ptr<detail::Holds> holds_;
};

struct Dispatch::Result {
  Value value;
  std::map<std::string, Value> byref;  // keyed by the parameter name the server spells
};

// A named argument: call("AnularApuntePorReferencia", "R1", named("IncluirIva", false)).
struct Named {
  std::string name;
  Value value;
};
inline Named named(std::string name, Value value) { return Named{std::move(name), std::move(value)}; }

// A by-reference positional argument: the variable receives the parameter's value after the
// call, as an automation client's variable does.
struct Ref {
  Value* target;
};
inline Ref ref(Value& variable) { return Ref{&variable}; }

namespace detail {

struct CallArgs {
  std::vector<Value> positional;
  std::map<std::string, Value> named;
  std::vector<std::pair<size_t, Value*>> refs;  // position, variable

  template <typename T>
  void Add(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, Named>) {
      named[v.name] = v.value;
    } else if constexpr (std::is_same_v<D, Ref>) {
      refs.emplace_back(positional.size(), v.target);
      positional.push_back(*v.target);
    } else {
      positional.push_back(Value(std::forward<T>(v)));
    }
  }
};

inline const char* KindName(Dispatch::Kind kind) {
  switch (kind) {
    case Dispatch::Kind::kMethod: return "method";
    case Dispatch::Kind::kGet: return "get";
    case Dispatch::Kind::kLet: return "let";
    case Dispatch::Kind::kSet: return "set";
    case Dispatch::Kind::kDefault: break;
  }
  return nullptr;
}

// The parameter names of a member as the type library gives them, for the row that a call of
// this kind reaches.
inline std::vector<std::string> ParamNames(const json& typelib, const std::string& class_name,
                                           std::string_view member, Dispatch::Kind kind) {
  std::vector<std::string> names;
  if (!typelib.contains("classes") || !typelib["classes"].is_array()) return names;
  for (const auto& cls : typelib["classes"]) {
    if (!cls.is_object() || cls.value("name", "") != class_name) continue;
    if (!cls.contains("members") || !cls["members"].is_array()) continue;
    const json* best = nullptr;
    for (const auto& m : cls["members"]) {
      if (!m.is_object() || !SameName(m.value("name", ""), member)) continue;
      const std::string k = m.value("kind", "");
      bool fits = false;
      switch (kind) {
        case Dispatch::Kind::kDefault:
          fits = k == "function" || k == "sub" || k == "property get" || k == "variable";
          break;
        case Dispatch::Kind::kMethod: fits = k == "function" || k == "sub"; break;
        case Dispatch::Kind::kGet: fits = k == "property get" || k == "variable"; break;
        case Dispatch::Kind::kLet: fits = k == "property let" || k == "variable"; break;
        case Dispatch::Kind::kSet: fits = k == "property set" || k == "variable"; break;
      }
      if (fits) {
        best = &m;
        break;
      }
    }
    if (best != nullptr && best->contains("params") && (*best)["params"].is_array()) {
      for (const auto& p : (*best)["params"]) names.push_back(p.value("name", ""));
    }
    break;
  }
  return names;
}

}  // namespace detail

namespace detail {

inline json InvokeParams(int64_t object, std::string_view member, Dispatch::Kind kind,
                         const std::vector<Value>& args, const std::map<std::string, Value>& named) {
  json params = {{"object", object}, {"member", std::string(member)}};
  if (const char* k = KindName(kind)) params["kind"] = k;
  json jargs = json::array();
  for (const auto& a : args) jargs.push_back(a.raw());
  params["args"] = std::move(jargs);
  if (!named.empty()) {
    json jnamed = json::object();
    for (const auto& [name, value] : named) jnamed[name] = value.raw();
    params["named"] = std::move(jnamed);
  }
  return params;
}

}  // namespace detail

inline Dispatch::Result Dispatch::ResultOf(const std::shared_ptr<detail::Connection>& c,
                                           const json& result) {
  Result out;
  if (result.is_object()) {
    if (result.contains("value")) out.value = Value::FromResult(c, result["value"]);
    if (result.contains("byref") && result["byref"].is_object()) {
      for (const auto& item : result["byref"].items()) {
        out.byref[item.key()] = Value::FromResult(c, item.value());
      }
    }
  }
  return out;
}

inline void Dispatch::ApplyRefs(const std::vector<std::pair<size_t, Value*>>& refs,
                                std::string_view member, Kind kind, const Result& result) const {
  if (refs.empty() || result.byref.empty()) return;
  const std::vector<std::string> names =
      detail::ParamNames(ref_->connection->TypeLibrary(), ref_->class_name, member, kind);
  for (const auto& [position, variable] : refs) {
    if (position >= names.size()) continue;
    for (const auto& [name, value] : result.byref) {
      if (detail::SameName(name, names[position])) *variable = value;
    }
  }
}

inline Dispatch::Result Dispatch::invoke(std::string_view member, Kind kind,
                                         const std::vector<Value>& args,
                                         const std::map<std::string, Value>& named) {
  if (!ref_) throw Error(0, 91, kClientSource, "Object variable not set");
  json result = ref_->connection->Request(
      "invoke", detail::InvokeParams(ref_->id, member, kind, args, named));
  return ResultOf(ref_->connection, result);
}

template <typename... A>
Value Dispatch::Call(Kind kind, std::string_view member, A&&... args) {
  detail::CallArgs call;
  (call.Add(std::forward<A>(args)), ...);
  Result result = invoke(member, kind, call.positional, call.named);
  ApplyRefs(call.refs, member, kind, result);
  return std::move(result.value);
}

template <typename... A>
Value Dispatch::call(std::string_view member, A&&... args) {
  return Call(Kind::kDefault, member, std::forward<A>(args)...);
}
template <typename... A>
Value Dispatch::get(std::string_view name, A&&... args) {
  return Call(Kind::kGet, name, std::forward<A>(args)...);
}
template <typename... A>
void Dispatch::let(std::string_view name, A&&... args) {
  static_assert(sizeof...(A) >= 1, "let needs the value to assign");
  Call(Kind::kLet, name, std::forward<A>(args)...);
}
template <typename... A>
void Dispatch::set(std::string_view name, A&&... args) {
  static_assert(sizeof...(A) >= 1, "set needs the object to assign");
  Call(Kind::kSet, name, std::forward<A>(args)...);
}

// Several calls sent in one line and answered in one round trip:
//
//   qvole57::Batch batch = client.batch();
//   for (int i = 1; i <= n; ++i) batch.call(enlace, "Extracto", i);
//   for (const auto& outcome : batch.run()) use(outcome.get());   // get() throws its Error
//
// The calls run in order, one after the other, as separate calls would; a call that fails
// does not stop the ones after it. By-reference variables (qvole57::ref) receive their
// values when run() returns. Every object of a batch must belong to the batch's client.
class Batch {
 public:
  struct Outcome {
    Value value;
    std::map<std::string, Value> byref;
    std::shared_ptr<const Error> error;  // set when the call failed

    bool ok() const { return error == nullptr; }
    // The value, or the call's error thrown.
    const Value& get() const {
      if (error) throw *error;
      return value;
    }
  };

  template <typename... A>
  size_t call(const Dispatch& object, std::string_view member, A&&... args) {
    return Add(Dispatch::Kind::kDefault, object, member, std::forward<A>(args)...);
  }
  template <typename... A>
  size_t get(const Dispatch& object, std::string_view name, A&&... args) {
    return Add(Dispatch::Kind::kGet, object, name, std::forward<A>(args)...);
  }
  template <typename... A>
  size_t let(const Dispatch& object, std::string_view name, A&&... args) {
    static_assert(sizeof...(A) >= 1, "let needs the value to assign");
    return Add(Dispatch::Kind::kLet, object, name, std::forward<A>(args)...);
  }
  template <typename... A>
  size_t set(const Dispatch& object, std::string_view name, A&&... args) {
    static_assert(sizeof...(A) >= 1, "set needs the object to assign");
    return Add(Dispatch::Kind::kSet, object, name, std::forward<A>(args)...);
  }
  // The general form. Returns the call's place in what run() returns.
  size_t invoke(const Dispatch& object, std::string_view member, Dispatch::Kind kind,
                std::vector<Value> args, std::map<std::string, Value> named = {}) {
    detail::CallArgs call;
    call.positional = std::move(args);
    call.named = std::move(named);
    return Queue(kind, object, member, std::move(call));
  }

  size_t size() const { return entries_.size(); }

  // Sends the queued calls and waits for their answers; the batch is empty afterwards.
  // A broken connection, or a batch the server refuses as a whole, throws.
  std::vector<Outcome> run() {
    std::vector<Entry> entries;
    entries.swap(entries_);
    std::vector<std::pair<std::string, json>> requests;
    requests.reserve(entries.size());
    for (const Entry& e : entries) {
      requests.emplace_back("invoke", detail::InvokeParams(e.object.ref_->id, e.member, e.kind,
                                                           e.call.positional, e.call.named));
    }
    auto answers = connection_->RequestBatch(std::move(requests));
    std::vector<Outcome> out(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      if (answers[i].second) {
        out[i].error = std::move(answers[i].second);
        continue;
      }
      Dispatch::Result r = Dispatch::ResultOf(connection_, answers[i].first);
      entries[i].object.ApplyRefs(entries[i].call.refs, entries[i].member, entries[i].kind, r);
      out[i].value = std::move(r.value);
      out[i].byref = std::move(r.byref);
    }
    return out;
  }

 private:
  friend class Client;
  explicit Batch(std::shared_ptr<detail::Connection> c) : connection_(std::move(c)) {}

  // A queued call keeps its object and arguments (and the objects in them) alive until it
  // is sent.
  struct Entry {
    Dispatch object;
    std::string member;
    Dispatch::Kind kind;
    detail::CallArgs call;
  };

  template <typename... A>
  size_t Add(Dispatch::Kind kind, const Dispatch& object, std::string_view member, A&&... args) {
    detail::CallArgs call;
    (call.Add(std::forward<A>(args)), ...);
    return Queue(kind, object, member, std::move(call));
  }
  size_t Queue(Dispatch::Kind kind, const Dispatch& object, std::string_view member,
               detail::CallArgs call) {
    if (object.is_nothing()) throw Error(0, 91, kClientSource, "Object variable not set");
    if (object.ref_->connection != connection_) {
      throw ConnectionError("qvole57: a batch holds calls of one connection only");
    }
    entries_.push_back(Entry{object, std::string(member), kind, std::move(call)});
    return entries_.size() - 1;
  }

  std::shared_ptr<detail::Connection> connection_;
  std::vector<Entry> entries_;
};

// A connection to a server.
class Client {
 public:
  // $QVOLE57_SOCKET, else $XDG_RUNTIME_DIR/qvole57.sock, else /tmp/qvole57-UID.sock.
  static std::string default_socket_path() {
    const char* path = std::getenv("QVOLE57_SOCKET");
    if (path != nullptr && *path != '\0') return path;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
      std::string dir = runtime;
      if (dir.back() != '/') dir += '/';
      return dir + "qvole57.sock";
    }
    return "/tmp/qvole57-" + std::to_string(::getuid()) + ".sock";
  }

  // Connects to the Unix socket. The server must run under this user (or root): a socket
  // planted by someone else at the path is refused.
  explicit Client(const std::string& socket_path = default_socket_path()) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.empty() || socket_path.size() >= sizeof(addr.sun_path)) {
      throw ConnectionError("qvole57: socket path is empty or too long: " + socket_path);
    }
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw ConnectionError(std::string("qvole57: socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const int err = errno;
      ::close(fd);
      throw ConnectionError("qvole57: cannot connect to " + socket_path + ": " +
                            std::strerror(err));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != ::geteuid() && cred.uid != 0)) {
      ::close(fd);
      throw ConnectionError("qvole57: the server at " + socket_path +
                            " runs under another user; refusing it");
    }
    conn_ = std::make_shared<detail::Connection>(fd);
  }

  // Connects over TCP and presents the token (in the clear: for a server on loopback, or
  // one started with --insecure).
  static Client Tcp(const std::string& host, int port, const std::string& token) {
    Client client(std::make_shared<detail::Connection>(ConnectTcp(host, port)));
    client.request("hello", json{{"token", token}});
    return client;
  }

#ifdef QVOLE57_CLIENT_TLS
  // Connects over TCP with TLS, verifies the server as tls says (TlsOptions), and only
  // then presents the token. A server that fails the check is refused with
  // ConnectionError before anything is sent to it.
  static Client Tls(const std::string& host, int port, const std::string& token,
                    const TlsOptions& tls) {
    auto conn = std::make_shared<detail::Connection>(ConnectTcp(host, port));
    conn->StartTlsSession(host, tls);
    Client client(std::move(conn));
    client.request("hello", json{{"token", token}});
    return client;
  }
#endif

  // Creates an object of a creatable class.
  Dispatch create(std::string_view progid = "QVOLE57.Enlace") {
    Value v = Value::FromResult(conn_, request("create", json{{"progid", std::string(progid)}}));
    if (!v.is_object()) throw ConnectionError("qvole57: create answered no object");
    return v.dispatch();
  }

  // An empty batch of calls on this connection.
  Batch batch() { return Batch(conn_); }

  json typelib() { return conn_->TypeLibrary(); }
  json info() { return request("info", json::object()); }

  // A raw request: its result, or the server's Error.
  json request(std::string_view method, json params) {
    return conn_->Request(method, std::move(params));
  }
  // Turns a raw result into a Value holding the objects inside it.
  Value wrap(json result) { return Value::FromResult(conn_, std::move(result)); }

  // Closes the connection now: the server releases every object it handed to it, and
  // calls through remaining Dispatches fail with ConnectionError.
  void close() { conn_->Close(); }

 private:
  explicit Client(std::shared_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}

  // A connected TCP socket to host:port (the first address that answers).
  static int ConnectTcp(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (gai != 0) throw ConnectionError("qvole57: resolve " + host + ": " + ::gai_strerror(gai));
    int fd = -1;
    int err = 0;
    for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
      fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        err = errno;
        continue;
      }
      if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        err = errno;
        ::close(fd);
        fd = -1;
      }
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
      throw ConnectionError("qvole57: cannot connect to " + host + ":" + service + ": " +
                            std::strerror(err));
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }

  std::shared_ptr<detail::Connection> conn_;
};

}  // namespace qvole57
