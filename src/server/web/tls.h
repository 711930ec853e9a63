// The console's TLS: a server context built from a PEM certificate and key (TLS 1.2 and newer,
// forward-secret AEAD suites only), and the per-connection sessions the listener runs over its
// non-blocking sockets.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "libs/status.h"

namespace halyard::server::web {

class TlsContext {
 public:
  // Loads the certificate chain and the private key and checks that they belong together.
  // Errors name the setting and the file: "[app] tls_cert_file /etc/x.pem: No such file or
  // directory", "[app] tls_key_file /etc/x.key: key values mismatch".
  static Result<std::shared_ptr<const TlsContext>> Load(const std::string& cert_file,
                                                        const std::string& key_file);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A server session over the connected, non-blocking socket `fd`, which it neither owns nor
  // closes; its writes never raise SIGPIPE. Null when OpenSSL is out of memory. The caller frees
  // it with SSL_free. Thread-safe.
  SSL* NewSession(int fd) const;

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}

  SSL_CTX* const ctx_;
};

// The reason of the calling thread's first OpenSSL error ("no start line"), or `fallback`; clears
// the thread's error queue.
std::string TlsErrorReason(const std::string& fallback);

}  // namespace halyard::server::web
