#include "server/web/tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "libs/errno_status.h"
#include "libs/unique_fd.h"

namespace halyard::server::web {
namespace {

// TLS 1.2: ephemeral ECDH and AEAD only, in the server's order of preference. TLS 1.3 suites are
// all AEAD; OpenSSL's default list is kept.
constexpr char kTls12Suites[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
constexpr char kGroups[] = "X25519:P-256:P-384";

int socketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// OpenSSL's own socket BIO writes with write(2): a client that has gone would raise SIGPIPE.
int socketWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(socketOf(bio), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
  }
}

int socketRead(BIO* bio, char* data, size_t size, size_t* read) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(socketOf(bio), data, size, MSG_DONTWAIT);
    if (n > 0) {
      *read = static_cast<size_t>(n);
      return 1;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
    return 0;
  }
}

long socketControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int socketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "console socket");
    if (m != nullptr) {
      BIO_meth_set_write_ex(m, socketWrite);
      BIO_meth_set_read_ex(m, socketRead);
      BIO_meth_set_ctrl(m, socketControl);
      BIO_meth_set_create(m, socketCreate);
    }
    return m;
  }();
  return method;
}

}  // namespace

std::string TlsErrorReason(const std::string& fallback) {
  // The first error names the cause ("no start line"); later ones only the calls that passed it
  // on ("PEM lib").
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return fallback;
  if (const char* reason = ERR_reason_error_string(first)) return reason;
  char text[256];
  ERR_error_string_n(first, text, sizeof text);
  return text;
}

Result<std::shared_ptr<const TlsContext>> TlsContext::Load(const std::string& cert_file,
                                                           const std::string& key_file) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Status::Error("tls: " + TlsErrorReason("SSL_CTX_new failed"));
  std::shared_ptr<const TlsContext> context(new TlsContext(ctx));
  // No session resumption (no tickets, no cache): every connection makes a full handshake, and
  // no ticket key or session state is kept. A browser's kept-alive connections carry its pages.
  const bool configured = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                          SSL_CTX_set_cipher_list(ctx, kTls12Suites) == 1 &&
                          SSL_CTX_set1_groups_list(ctx, kGroups) == 1 &&
                          SSL_CTX_set_num_tickets(ctx, 0) == 1;
  if (!configured) return Status::Error("tls: " + TlsErrorReason("settings refused"));
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                               SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Writes may end part-way on a full socket and resume from a buffer that has moved; an idle
  // connection gives its read and write buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  // OpenSSL reports a file it can't open as "system lib": the reason comes from open(2) here.
  for (const auto& [setting, file] :
       {std::pair{"tls_cert_file", &cert_file}, std::pair{"tls_key_file", &key_file}}) {
    UniqueFd fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return ErrnoStatus(std::string("[app] ") + setting + " " + *file, errno);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return Status::Error("[app] tls_cert_file " + cert_file + ": " +
                         TlsErrorReason("no certificate"));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Status::Error("[app] tls_key_file " + key_file + ": " + TlsErrorReason("no key"));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return Status::Error("[app] tls_key_file " + key_file + ": " +
                         TlsErrorReason("does not match") + " (the certificate of " + cert_file +
                         ")");
  }
  return context;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

SSL* TlsContext::NewSession(int fd) const {
  const BIO_METHOD* method = socketMethod();
  if (method == nullptr) return nullptr;
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  return ssl;
}

}  // namespace halyard::server::web
