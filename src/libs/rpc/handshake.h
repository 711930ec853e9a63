// The handshake that opens every connection: the listener sends [2, nonce]; the dialer answers
// [3, mac] with HMAC-SHA256(secret, nonce), or an empty mac when it has no secret; the listener
// answers [4, nil] and serves, or [4, "reason"] and closes.
#pragma once

#include <string>
#include <string_view>

#include "libs/rpc/link.h"
#include "libs/rpc/socket.h"
#include "libs/status.h"

namespace halyard::rpc {

// The size of the nonce and of a mac.
inline constexpr size_t kNonceSize = 32;

// HMAC-SHA256 of `nonce` keyed with `secret` (32 bytes).
std::string Mac(std::string_view secret, std::string_view nonce);

// The dialer's side on a fresh connection. Error when the listener refuses ("refused: <reason>")
// or the exchange fails or takes past `deadline`.
Status HandshakeDial(int fd, FrameReader& reader, std::string_view secret, SteadyTime deadline);

// The listener's side. A listener with a secret accepts only the matching mac (compared in
// constant time); one without accepts only a loopback peer. Returns the refusal reason (also
// sent to the peer) or the failure of the exchange.
Status HandshakeAccept(int fd, FrameReader& reader, std::string_view secret, bool peer_is_loopback,
                       SteadyTime deadline);

}  // namespace halyard::rpc
