/*
 * Runs a nonce-and-mac exchange on a socket before it carries calls. The accepting side sends a
 * random kNonceSize nonce, reads back a mac and sends a verdict. The dialing side reads the nonce,
 * answers with the HMAC-SHA256 of it under the shared secret (or an empty mac when it has none)
 * and reads the verdict. Each step reads one length-prefixed frame through the caller's
 * FrameReader, parses it with ParseEnvelope, and is bounded by the same deadline.
 */
#include "libs/rpc/handshake.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "libs/rpc/envelope.h"

namespace halyard::rpc {
namespace {

Status sendEnvelope(int fd, const std::string& envelope, SteadyTime deadline) {
  return WriteAll(fd, FramePrefix(envelope.size()) + envelope, deadline);
}

// Reads one handshake envelope of kind `want`.
Result<Envelope> readEnvelope(FrameReader& reader, std::string* frame, Kind want,
                              SteadyTime deadline) {
  // The envelope's views point into *frame, so the caller must keep frame alive and unchanged
  // while it uses the result.
  if (Status s = reader.Next(frame, deadline); !s.ok()) return s;
  Result<Envelope> env = ParseEnvelope(*frame);
  if (!env.ok()) return env;
  if (env->kind != want) {
    return Status::Error("unexpected message of kind " +
                         std::to_string(static_cast<int>(env->kind)) + " in the handshake");
  }
  return env;
}

}  // namespace

std::string Mac(std::string_view secret, std::string_view nonce) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), out, sizeof out,
                &len) == nullptr) {
    return {};  // never matches: a mac is kNonceSize bytes
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

Status HandshakeDial(int fd, FrameReader& reader, std::string_view secret, SteadyTime deadline) {
  std::string frame;
  Result<Envelope> hello = readEnvelope(reader, &frame, Kind::kHello, deadline);
  if (!hello.ok()) return hello.status().Wrap("handshake");
  // The mac is computed before the next readEnvelope reuses frame, which would invalidate hello's
  // views.
  const std::string mac = secret.empty() ? std::string() : Mac(secret, hello->value);
  if (Status s = sendEnvelope(fd, AuthEnvelope(mac), deadline); !s.ok()) {
    return s.Wrap("handshake");
  }
  Result<Envelope> verdict = readEnvelope(reader, &frame, Kind::kVerdict, deadline);
  if (!verdict.ok()) return verdict.status().Wrap("handshake");
  // An error text in the verdict is the listener's reason for refusing.
  if (verdict->error) return Status::Error("handshake refused: " + std::string(*verdict->error));
  return Status::OK();
}

Status HandshakeAccept(int fd, FrameReader& reader, std::string_view secret, bool peer_is_loopback,
                       SteadyTime deadline) {
  unsigned char nonce_bytes[kNonceSize];
  // If no random bytes are available, the handshake stops before anything is sent.
  if (RAND_bytes(nonce_bytes, sizeof nonce_bytes) != 1) {
    return Status::Error("handshake: no random bytes for the nonce");
  }
  const std::string nonce(reinterpret_cast<const char*>(nonce_bytes), sizeof nonce_bytes);
  if (Status s = sendEnvelope(fd, HelloEnvelope(nonce), deadline); !s.ok()) {
    return s.Wrap("handshake");
  }
  std::string frame;
  Result<Envelope> auth = readEnvelope(reader, &frame, Kind::kAuth, deadline);
  if (!auth.ok()) return auth.status().Wrap("handshake");

  Status verdict;
  if (!secret.empty()) {
    const std::string want = Mac(secret, nonce);
    // The !want.empty() check keeps a failed Mac, which returns an empty string, from matching an
    // empty mac. CRYPTO_memcmp takes the same time wherever the bytes differ.
    const bool match = auth->value.size() == want.size() && !want.empty() &&
                       CRYPTO_memcmp(auth->value.data(), want.data(), want.size()) == 0;
    if (!match) verdict = Status::Error("authentication failed");
  } else if (!peer_is_loopback) {
    verdict = Status::Error("no rpc secret is configured: only loopback peers are served");
  }
  // The verdict is sent whether or not it refuses, so the dialer learns the reason. The same
  // status is then returned to the caller.
  if (Status s = sendEnvelope(fd, VerdictEnvelope(verdict), deadline); !s.ok()) {
    return s.Wrap("handshake");
  }
  return verdict;
}

}  // namespace halyard::rpc
