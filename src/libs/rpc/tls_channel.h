// The secure channel under every RPC connection: TLS 1.3 authenticated by an external pre-shared
// key derived from the shared secret (psk_dhe_ke, so every connection also gets fresh (EC)DHE
// keys). OpenSSL runs over in-memory buffers; the socket reads and writes stay the transport's.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "libs/rpc/socket.h"
#include "libs/status.h"
#include "libs/thread_annotations.h"

namespace halyard::rpc {

// The most a listener reads from a peer before the handshake has authenticated it.
inline constexpr size_t kMaxHandshakeBytes = 16 * 1024;

// The start of the first frame of the older, plaintext protocol: a listener of that version sends
// its challenge [2, <32 bytes>] as soon as it accepts.
inline constexpr std::string_view kOldProtocolHello = {"\0\0\0\x24\x92\x02\xc4\x20", 8};

// The error of a dialer that met a listener of the older protocol.
inline constexpr std::string_view kOldProtocolError =
    "the peer speaks the RPC protocol of an older version (no TLS); upgrade it";

// The start of the error of a handshake that failed because the two sides' keys differ, i.e.
// their RPC secrets do.
inline constexpr std::string_view kKeyRefusedError =
    "the keys differ: the two sides have different RPC secrets";

// The 32-byte key of `identity` for `secret`: HKDF-SHA256 with salt "halyard-rpc/2", the secret
// as input keying material and the identity as info.
std::string DerivePsk(std::string_view secret, std::string_view identity);

enum class TlsRole { kDialer, kListener };

// The TLS settings of one side and direction: role, identity and key. Shared by all connections
// of a Pool or Server. Immutable after Create; thread-safe.
class TlsConfig {
 public:
  // Errors only when OpenSSL cannot build the context.
  static Result<std::shared_ptr<const TlsConfig>> Create(TlsRole role, std::string_view secret,
                                                         std::string_view identity);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  TlsRole role() const { return role_; }
  const std::string& identity() const { return identity_; }
  const std::string& psk() const { return psk_; }
  SSL_CTX* ctx() const { return ctx_; }

 private:
  TlsConfig(TlsRole role, std::string identity, std::string psk, SSL_CTX* ctx)
      : role_(role), identity_(std::move(identity)), psk_(std::move(psk)), ctx_(ctx) {}

  const TlsRole role_;
  const std::string identity_;
  const std::string psk_;  // never logged
  SSL_CTX* const ctx_;
};

// One authenticated connection's TLS state. Seal may be called from any thread (callers order
// their records by holding their own lock around Seal and the write of its output); Read from one
// reader thread at a time. The two share the TLS session under mu_, which is held only for the
// CPU work, never while waiting on the socket.
class TlsChannel {
 public:
  // Runs the handshake over the connected socket `fd` before `deadline`. A listener reads at most
  // kMaxHandshakeBytes before it completes. Errors start with "handshake: ": keys that differ
  // (kKeyRefusedError and the TLS reason, of kind ErrorKind::kUnauthenticated, on both sides), a
  // TLS alert or failure (wrong identity), "i/o timeout", "EOF", a dialer meeting a listener of the
  // older protocol ("the peer speaks the RPC protocol of an older version (no TLS); upgrade it"),
  // a listener that got no hello at all before the deadline ("no TLS hello within 5s (a peer of
  // an older version?)").
  static Result<std::unique_ptr<TlsChannel>> Handshake(int fd, const TlsConfig& config,
                                                       SteadyTime deadline);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Encrypts the concatenation of `pieces` as application data and appends the records to `*out`.
  // Errors only on a TLS failure; the connection is then unusable. Thread-safe.
  Status Seal(std::initializer_list<std::string_view> pieces, std::string* out) EXCLUDES(mu_);

  // Reads at most `cap` plaintext bytes, reading the socket as needed; 0 at the end of the stream.
  // Errors: "EOF" on a TCP close without TLS close, "read: i/o timeout" after `deadline`, a TLS
  // failure for a changed, replayed, reordered or injected record. One reader at a time.
  Result<size_t> Read(char* buf, size_t cap, Deadline deadline) EXCLUDES(mu_);

 private:
  TlsChannel(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Moves what the TLS session has written into `*out`. REQUIRES: mu_ held.
  void drainLocked(std::string* out) REQUIRES(mu_);

  const int fd_;  // not owned
  Mutex mu_;
  SSL* const ssl_ PT_GUARDED_BY(mu_);  // owns its two memory BIOs
  std::unique_ptr<char[]> read_buf_;   // socket bytes on their way in; the reader's only
  size_t read_cap_ = 0;                // read_buf_'s size; the reader's only
};

}  // namespace halyard::rpc
