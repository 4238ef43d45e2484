#include "host/tls_context.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qv {

namespace {

// OpenSSL's text of the oldest queued error (the queue is emptied), or fallback.
std::string TakeErrorText(const char* fallback) {
  const unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (err == 0) return fallback;
  char text[256];
  ERR_error_string_n(err, text, sizeof text);
  return text;
}

// An encrypted key would make OpenSSL ask for its pass phrase on the terminal; the server
// never does: such a key fails to load with an error.
int NoPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return 0; }

TlsStep Classify(SSL* ssl, int rc, std::string* why) {
  const int err = SSL_get_error(ssl, rc);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return {TlsIo::kWantRead, 0};
    case SSL_ERROR_WANT_WRITE:
      return {TlsIo::kWantWrite, 0};
    case SSL_ERROR_ZERO_RETURN:
      return {TlsIo::kClosed, 0};
    case SSL_ERROR_SYSCALL: {
      const int sys = errno;
      if (ERR_peek_error() == 0) {
        if (sys == EAGAIN || sys == EWOULDBLOCK || sys == EINTR) return {TlsIo::kWantRead, 0};
        *why = sys == 0 ? std::string("the connection ended") : std::string(std::strerror(sys));
        return {sys == 0 ? TlsIo::kClosed : TlsIo::kFailed, 0};
      }
      *why = TakeErrorText("a system error");
      return {TlsIo::kFailed, 0};
    }
    default:
      *why = TakeErrorText("a TLS protocol error");
      return {TlsIo::kFailed, 0};
  }
}

}  // namespace

Result<std::unique_ptr<TlsContext>> TlsContext::Load(const std::string& cert_file,
                                                     const std::string& key_file) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Status::Error(0, "TLS: " + TakeErrorText("cannot make a context"));
  std::unique_ptr<TlsContext> out(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // An end of the connection without close_notify reads as the end: requests are
  // framed by "\n", so a cut can only drop a partial line, which is never a request.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF  // OpenSSL 3; 1.1.1 reports such an end as the end
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Answers are written from a buffer that may grow (and move) between two retries.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_passwd_cb(ctx, &NoPassphrase);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return Status::Error(0, "read the TLS certificate " + cert_file + ": " +
                                TakeErrorText("not a PEM certificate"));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Status::Error(0, "read the TLS key " + key_file + ": " +
                                TakeErrorText("not an unencrypted PEM key"));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Status::Error(0, "the TLS key " + key_file + " does not belong to the certificate " +
                                cert_file);
  }
  struct stat st;
  out->key_widely_readable_ =
      ::stat(key_file.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  X509* cert = SSL_CTX_get0_certificate(ctx);
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &md_len) != 1) {
    return Status::Error(0, "TLS: " + TakeErrorText("cannot digest the certificate"));
  }
  for (unsigned int i = 0; i < md_len; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", md[i]);
    out->fingerprint_ += pair;
  }
  return out;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

SslPtr TlsContext::NewSession(int fd) const {
  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx_));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  SSL_set_accept_state(ssl.get());
  return ssl;
}

TlsStep TlsContext::Handshake(SSL* ssl, std::string* why) {
  ERR_clear_error();
  errno = 0;
  const int rc = SSL_do_handshake(ssl);
  if (rc == 1) return {TlsIo::kDone, 0};
  TlsStep step = Classify(ssl, rc, why);
  if (step.io == TlsIo::kClosed) {
    if (why->empty()) *why = "the connection ended";
    step.io = TlsIo::kFailed;  // a session that never began has not ended well
  }
  return step;
}

TlsStep TlsContext::Read(SSL* ssl, char* buf, size_t len, std::string* why) {
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  const int rc = SSL_read_ex(ssl, buf, len, &got);
  if (rc == 1) return {TlsIo::kDone, got};
  return Classify(ssl, rc, why);
}

TlsStep TlsContext::Write(SSL* ssl, const char* buf, size_t len, std::string* why) {
  ERR_clear_error();
  errno = 0;
  size_t put = 0;
  const int rc = SSL_write_ex(ssl, buf, len, &put);
  if (rc == 1) return {TlsIo::kDone, put};
  TlsStep step = Classify(ssl, rc, why);
  if (step.io == TlsIo::kClosed) step.io = TlsIo::kFailed;
  return step;
}

void TlsContext::SendClose(SSL* ssl) {
  if (SSL_is_init_finished(ssl) != 1) return;
  ERR_clear_error();
  SSL_shutdown(ssl);
  ERR_clear_error();
}

bool TlsContext::HasBuffered(SSL* ssl) { return SSL_pending(ssl) > 0; }

}  // namespace qv
