// Conn: one TCP connection of an SMTP session, plain or TLS (OpenSSL), with every read and write
// bounded by a deadline. TlsConfig: the client-side TLS settings of a delivery.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "libs/status.h"
#include "libs/unique_fd.h"

namespace halyard::mailer {

using SteadyTime = std::chrono::steady_clock::time_point;

struct TlsSettings {
  std::string server_name;  // checked against the certificate and sent as SNI (not for an IP)
  bool skip_verify = false;
  bool use_certificate = false;
  std::string cert_file;     // PEM client certificate (chain), when use_certificate
  std::string key_file;      // PEM private key of it
  std::string root_ca_file;  // PEM trust anchors; empty: the system store
};

// An OpenSSL client context built from TlsSettings. Immutable once built; may be shared.
class TlsConfig {
 public:
  // Errors: "tls: load certificate <file>: ..." / "tls: load key <file>: ..." when the client
  // certificate cannot be loaded, "tls: load roots <file>: ..." for the trust anchors.
  static Result<std::shared_ptr<const TlsConfig>> Create(const TlsSettings& settings);

  const TlsSettings& settings() const { return settings_; }
  SSL_CTX* context() const { return context_.get(); }

 private:
  struct FreeContext {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  TlsConfig(TlsSettings settings, SSL_CTX* ctx) : settings_(std::move(settings)), context_(ctx) {}

  TlsSettings settings_;
  std::unique_ptr<SSL_CTX, FreeContext> context_;
};

// Move-only; closes the connection when destroyed. Not thread-safe: one user at a time.
class Conn {
 public:
  // Connects to `host`:`port` (a name is resolved; every address is tried) before `timeout` has
  // passed. Errors: "dial tcp <host>:<port>: <reason>", reason "i/o timeout" past the deadline.
  static Result<Conn> Dial(std::string_view host, std::string_view port,
                           std::chrono::milliseconds timeout);

  // Runs the TLS client handshake; afterwards reads and writes are encrypted. Errors name the
  // failure, e.g. "tls: certificate verify failed: ..." or "tls: handshake: i/o timeout".
  Status StartTls(const TlsConfig& config, SteadyTime deadline);
  bool secure() const { return ssl_ != nullptr; }

  // Reads at most `cap` bytes, at least one; 0 at end of stream. "i/o timeout" past `deadline`.
  Result<size_t> Read(char* buf, size_t cap, SteadyTime deadline);
  // Writes all of `data`. "i/o timeout" past `deadline`.
  Status Write(std::string_view data, SteadyTime deadline);

 private:
  struct FreeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  explicit Conn(UniqueFd fd) : fd_(std::move(fd)) {}
  // Waits for the socket after an SSL call failed with `ssl_error`; other errors become text.
  Status waitSsl(int ssl_error, std::string_view what, SteadyTime deadline);

  UniqueFd fd_;  // non-blocking
  std::unique_ptr<SSL, FreeSsl> ssl_;
};

}  // namespace halyard::mailer
