// The MessagePack envelopes of the wire protocol, one per frame:
//   [0, seq, "Service.Method", arg]     request
//   [1, seq, error-or-nil, reply-or-nil] response
// Argument and reply values are carried as their raw MessagePack bytes (see proto/wire.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/status.h"

namespace halyard::rpc {

enum class Kind : uint8_t { kRequest = 0, kResponse = 1 };

// A parsed frame. The views point into the frame text.
struct Envelope {
  Kind kind = Kind::kRequest;
  uint64_t seq = 0;
  std::string_view method;  // request
  // response: the method's error text; nullopt for nil.
  std::optional<std::string_view> error;
  // request: the argument's MessagePack bytes; response: the reply's (nil when there is an
  // error).
  std::string_view value;
};

// Parses one frame body. The frame must hold exactly one well-formed envelope; anything else is
// an error "malformed frame: ...".
Result<Envelope> ParseEnvelope(std::string_view frame);

// The MessagePack nil value (a response's reply when there is an error).
inline constexpr std::string_view kNil = "\xc0";

// The bytes of a request envelope before its argument.
std::string RequestHead(uint64_t seq, std::string_view method);
// The bytes of a response envelope before its reply: the error text, or nil when `status` is ok.
std::string ResponseHead(uint64_t seq, const Status& status);

}  // namespace halyard::rpc
