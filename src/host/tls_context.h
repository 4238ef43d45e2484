// TlsContext: the TLS side of the TCP listener of `qvole57 serve` (OpenSSL).
//
// Guarantees:
// - Load reads a PEM certificate (a chain: the server's certificate first) and its PEM
//   private key, and refuses a key that does not match the certificate. Sessions speak
//   TLS 1.2 at least (1.3 preferred), with OpenSSL's default cipher suites, renegotiation
//   off, no session tickets and no session cache: every connection makes a full handshake,
//   and nothing of one session is kept for another.
// - fingerprint() is the SHA-256 of the certificate's DER form, as uppercase hex pairs
//   joined by ':' (what `openssl x509 -noout -fingerprint -sha256` prints, and what a
//   client pins). It is public: the log names it.
// - The steps (Handshake, Read, Write) work on a non-blocking socket and never block;
//   each clears this thread's OpenSSL error queue first, and a failed step leaves the
//   reason in *why (OpenSSL's text of the first error, never any data of the session).
// - A session (SSL) is released with SslFree, which sends nothing: after a fork, the
//   process that hands a session on frees its copy without touching the connection.
//
// Thread-safety: a TlsContext is immutable after Load and may make sessions from any
// thread; one session belongs to one thread at a time.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

#include "platform/status.h"

namespace qv {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// What one step on a session came to.
enum class TlsIo {
  kDone,       // the step finished (bytes moved: TlsStep::bytes)
  kWantRead,   // retry once the socket is readable
  kWantWrite,  // retry once the socket is writable
  kClosed,     // the peer ended the session (close_notify, or the connection's end)
  kFailed,     // a protocol error, or the connection broke
};
struct TlsStep {
  TlsIo io = TlsIo::kFailed;
  size_t bytes = 0;
};

class TlsContext {
 public:
  static Result<std::unique_ptr<TlsContext>> Load(const std::string& cert_file,
                                                  const std::string& key_file);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A server session on the connected socket fd (not owned); null when OpenSSL cannot
  // make one.
  SslPtr NewSession(int fd) const;
  const std::string& fingerprint() const { return fingerprint_; }
  // Whether group or others may read the key file.
  bool key_widely_readable() const { return key_widely_readable_; }

  static TlsStep Handshake(SSL* ssl, std::string* why);
  static TlsStep Read(SSL* ssl, char* buf, size_t len, std::string* why);
  static TlsStep Write(SSL* ssl, const char* buf, size_t len, std::string* why);
  // Sends close_notify if the handshake finished; best effort, never waits.
  static void SendClose(SSL* ssl);
  // Whether the session holds decrypted bytes that no read has taken yet (the socket
  // may have nothing more to tell).
  static bool HasBuffered(SSL* ssl);

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
  std::string fingerprint_;
  bool key_widely_readable_ = false;
};

}  // namespace qv
