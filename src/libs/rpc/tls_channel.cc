#include "libs/rpc/tls_channel.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

namespace halyard::rpc {
namespace {

constexpr size_t kReadChunk = 16 * 1024;
// The most an authenticated connection reads from its socket at once.
constexpr size_t kMaxReadChunk = 256 * 1024;
// Frames up to this size go out as one TLS record; larger ones are sealed slice by slice.
constexpr size_t kCoalesce = 16 * 1024;
constexpr size_t kSealSlice = 256 * 1024;
// TLS_AES_128_GCM_SHA256: the suite the key is bound to (its hash, SHA-256, is what counts).
constexpr unsigned char kPskSuite[2] = {0x13, 0x01};
constexpr std::string_view kPskSalt = "halyard-rpc/2";

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out,
                &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The text of OpenSSL error `code`, e.g. "tlsv1 alert decrypt error".
std::string reasonText(unsigned long code) {
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Takes this thread's OpenSSL errors and returns the last one's code; 0 when there was none.
unsigned long takeLastError() {
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  return last;
}

// The reason of the last OpenSSL error of this thread, or `fallback`.
std::string openSslReason(std::string_view fallback) {
  const unsigned long last = takeLastError();
  return last == 0 ? std::string(fallback) : reasonText(last);
}

// A handshake that failed on the key itself: the listener found the binder of the dialer's key
// wrong, or the dialer heard that from the listener (OpenSSL answers a bad binder with an
// illegal_parameter alert, which nothing else in this handshake between two of our programs
// provokes). Both mean the two sides derive their keys from different secrets.
bool failedOnTheKey(unsigned long code) {
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return false;
  const int reason = ERR_GET_REASON(code);
  return reason == SSL_R_BINDER_DOES_NOT_VERIFY || reason == SSL_R_SSLV3_ALERT_ILLEGAL_PARAMETER;
}

const TlsConfig* configOf(SSL* ssl) {
  return static_cast<const TlsConfig*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

// A session holding the pre-shared key, as TLS 1.3 wants an external PSK to be given.
SSL_SESSION* pskSession(SSL* ssl, const TlsConfig& config) {
  const SSL_CIPHER* suite = SSL_CIPHER_find(ssl, kPskSuite);
  if (suite == nullptr) return nullptr;
  SSL_SESSION* session = SSL_SESSION_new();
  if (session == nullptr) return nullptr;
  if (SSL_SESSION_set1_master_key(session,
                                  reinterpret_cast<const unsigned char*>(config.psk().data()),
                                  config.psk().size()) != 1 ||
      SSL_SESSION_set_cipher(session, suite) != 1 ||
      SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION) != 1) {
    SSL_SESSION_free(session);
    return nullptr;
  }
  return session;
}

int useSessionCallback(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* id_len,
                       SSL_SESSION** session) {
  *session = nullptr;
  const TlsConfig* config = configOf(ssl);
  if (config == nullptr) return 0;
  // After a HelloRetryRequest the key must fit the suite chosen by then; ours is SHA-256.
  if (md != nullptr && EVP_MD_get_type(md) != NID_sha256) return 1;
  *session = pskSession(ssl, *config);
  if (*session == nullptr) return 0;
  *id = reinterpret_cast<const unsigned char*>(config->identity().data());
  *id_len = config->identity().size();
  return 1;
}

int findSessionCallback(SSL* ssl, const unsigned char* id, size_t id_len, SSL_SESSION** session) {
  *session = nullptr;
  const TlsConfig* config = configOf(ssl);
  if (config == nullptr) return 0;
  // Another identity (the other direction, another version) gets no key, so the handshake fails.
  if (std::string_view(reinterpret_cast<const char*>(id), id_len) != config->identity()) return 1;
  *session = pskSession(ssl, *config);
  return *session == nullptr ? 0 : 1;
}

}  // namespace

std::string DerivePsk(std::string_view secret, std::string_view identity) {
  // HKDF-SHA256 with a 32-byte output: one extract and one expand block.
  const std::string prk = hmacSha256(kPskSalt, secret);
  std::string block(identity);
  block += '\x01';
  return hmacSha256(prk, block);
}

Result<std::shared_ptr<const TlsConfig>> TlsConfig::Create(TlsRole role, std::string_view secret,
                                                           std::string_view identity) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(role == TlsRole::kDialer ? TLS_client_method() : TLS_server_method());
  if (ctx == nullptr) return Status::Error("tls: " + openSslReason("SSL_CTX_new failed"));
  std::shared_ptr<TlsConfig> config(
      new TlsConfig(role, std::string(identity), DerivePsk(secret, identity), ctx));
  const bool ok =
      SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
      SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") == 1 &&
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256") == 1 && SSL_CTX_set_num_tickets(ctx, 0) == 1 &&
      SSL_CTX_set_app_data(ctx, config.get()) == 1 && config->psk().size() == 32;
  if (!ok) return Status::Error("tls: " + openSslReason("cannot set up the TLS context"));
  // No resumption: every connection proves the key afresh with a new (EC)DHE exchange. OpenSSL
  // offers and accepts only psk_dhe_ke unless told otherwise.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (role == TlsRole::kDialer) {
    // A listener that answers with a certificate instead of taking the key is an impostor: with
    // no trusted certificates at all, verifying one always fails.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_psk_use_session_callback(ctx, useSessionCallback);
  } else {
    SSL_CTX_set_psk_find_session_callback(ctx, findSessionCallback);
  }
  return std::shared_ptr<const TlsConfig>(std::move(config));
}

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

Result<std::unique_ptr<TlsChannel>> TlsChannel::Handshake(int fd, const TlsConfig& config,
                                                          SteadyTime deadline) {
  const bool listener = config.role() == TlsRole::kListener;
  // Tenths of a second, for the message of a silent peer: "5s", "0.3s".
  const double budget_seconds =
      std::round(
          std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count() * 10) /
      10;
  ERR_clear_error();
  SSL* ssl = SSL_new(config.ctx());
  if (ssl == nullptr) return Status::Error("handshake: " + openSslReason("SSL_new failed"));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    SSL_free(ssl);
    return Status::Error("handshake: out of memory");
  }
  // An empty buffer means "wait for more", not the end of the stream.
  BIO_set_mem_eof_return(in, -1);
  BIO_set_mem_eof_return(out, -1);
  SSL_set_bio(ssl, in, out);
  if (listener) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  std::unique_ptr<TlsChannel> channel(new TlsChannel(fd, ssl));
  channel->read_buf_ = std::make_unique<char[]>(kReadChunk);
  channel->read_cap_ = kReadChunk;
  char* const buf = channel->read_buf_.get();

  size_t received = 0;
  bool told_apart = false;  // the dialer knows the peer is not of the older protocol
  std::string held;         // the dialer's first bytes until then
  std::string pending;
  for (;;) {
    int rc = 0;
    int err = 0;
    std::string reason;
    bool key_refused = false;
    {
      MutexLock lock(channel->mu_);
      ERR_clear_error();
      rc = SSL_do_handshake(ssl);
      err = SSL_get_error(ssl, rc);
      if (rc != 1 && err != SSL_ERROR_WANT_READ) {
        const unsigned long code = takeLastError();
        reason = code == 0 ? "handshake failed" : reasonText(code);
        key_refused = failedOnTheKey(code);
      }
      channel->drainLocked(&pending);
    }
    // Also after a failure: the alert tells the peer why.
    if (!pending.empty()) {
      const Status sent = WriteAll(fd, pending, deadline);
      pending.clear();
      if (!sent.ok() && reason.empty()) return sent.Wrap("handshake");
    }
    if (rc == 1) {
      // Only the key authenticates; a handshake that did not use it proves nothing.
      if (SSL_session_reused(ssl) != 1) {
        return Status::Error("handshake: the peer did not use the shared key");
      }
      return channel;
    }
    if (key_refused) {
      return Status::Error(fmt::format("handshake: {} ({})", kKeyRefusedError, reason),
                           ErrorKind::kUnauthenticated);
    }
    if (!reason.empty()) return Status::Error("handshake: " + reason);

    const size_t cap = listener ? std::min(kReadChunk, kMaxHandshakeBytes - received) : kReadChunk;
    if (cap == 0) {
      return Status::Error("handshake: over " + std::to_string(kMaxHandshakeBytes) +
                           " bytes before authentication");
    }
    Result<size_t> n = ReadSome(fd, buf, cap, deadline);
    if (!n.ok()) {
      if (listener && received == 0 && n.status().message().ends_with("i/o timeout")) {
        return Status::Error(fmt::format(
            "handshake: no TLS hello within {:g}s (a peer of an older version?)", budget_seconds));
      }
      return n.status().Wrap("handshake");
    }
    if (*n == 0) return Status::Error("handshake: EOF");
    received += *n;
    std::string_view data(buf, *n);
    if (!listener && !told_apart) {
      // A TLS record starts with its content type, the old protocol's first frame with the zero
      // top byte of its length: hold bytes back until the two can be told apart.
      held.append(data);
      const size_t k = std::min(held.size(), kOldProtocolHello.size());
      if (held.compare(0, k, kOldProtocolHello.substr(0, k)) == 0) {
        if (k == kOldProtocolHello.size()) {
          return Status::Error("handshake: " + std::string(kOldProtocolError));
        }
        continue;
      }
      told_apart = true;
      data = held;
    }
    MutexLock lock(channel->mu_);
    BIO_write(SSL_get_rbio(ssl), data.data(), static_cast<int>(data.size()));
  }
}

TlsChannel::~TlsChannel() { SSL_free(ssl_); }

void TlsChannel::drainLocked(std::string* out) {
  BIO* wbio = SSL_get_wbio(ssl_);
  const size_t n = BIO_ctrl_pending(wbio);
  if (n == 0) return;
  const size_t old = out->size();
  out->resize(old + n);
  const int got = BIO_read(wbio, out->data() + old, static_cast<int>(n));
  out->resize(old + static_cast<size_t>(std::max(got, 0)));
}

Status TlsChannel::Seal(std::initializer_list<std::string_view> pieces, std::string* out) {
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  // Each record adds 22 bytes (header, content type, tag) to up to 16 KiB of data.
  out->reserve(out->size() + total + (total / kCoalesce + 2) * 22);
  // A small frame goes out as one record rather than one per piece.
  std::string joined;
  if (total <= kCoalesce && pieces.size() > 1) {
    joined.reserve(total);
    for (std::string_view p : pieces) joined.append(p);
  }
  MutexLock lock(mu_);
  ERR_clear_error();
  auto seal = [&](std::string_view data) REQUIRES(mu_) {
    while (!data.empty()) {
      const size_t slice = std::min(data.size(), kSealSlice);
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(slice));
      if (n <= 0) return Status::Error("tls: " + openSslReason("cannot encrypt"));
      data.remove_prefix(static_cast<size_t>(n));
      drainLocked(out);
    }
    return Status::OK();
  };
  if (!joined.empty()) return seal(joined);
  for (std::string_view data : pieces) {
    if (Status s = seal(data); !s.ok()) return s;
  }
  return Status::OK();
}

Result<size_t> TlsChannel::Read(char* buf, size_t cap, Deadline deadline) {
  const int want = static_cast<int>(std::min<size_t>(cap, INT_MAX));
  for (;;) {
    {
      MutexLock lock(mu_);
      ERR_clear_error();
      const int n = SSL_read(ssl_, buf, want);
      if (n > 0) return static_cast<size_t>(n);
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (err != SSL_ERROR_WANT_READ) {
        return Status::Error("tls: " + openSslReason("cannot decrypt"));
      }
    }
    Result<size_t> got = ReadSome(fd_, read_buf_.get(), read_cap_, deadline);
    if (!got.ok()) return got.status();
    if (*got == 0) return size_t{0};
    {
      MutexLock lock(mu_);
      BIO_write(SSL_get_rbio(ssl_), read_buf_.get(), static_cast<int>(*got));
    }
    // A read that filled the buffer means a large frame is streaming in: read it in larger
    // pieces, so it costs fewer system calls and wake-ups.
    if (*got == read_cap_ && read_cap_ < kMaxReadChunk) {
      read_cap_ *= 2;
      read_buf_ = std::make_unique<char[]>(read_cap_);
    }
  }
}

}  // namespace halyard::rpc
