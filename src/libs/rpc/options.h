// The settings of the RPC transport and its fixed names, error texts and limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace halyard::rpc {

// Time-outs, keep-alive period and shared secret of one Pool or Server. The defaults are the
// shipped values; tests shorten them.
struct Options {
  std::chrono::milliseconds dialTimeout{5000};  // connect + handshake
  std::chrono::milliseconds callTimeout{60000};
  std::chrono::milliseconds keepAlivePeriod{3000};
  std::string secret;  // shared secret of the handshake; empty = none. Never logged.
};

// The keep-alive method and the two methods whose calls write no "rpc call" log line.
inline constexpr std::string_view kPingService = "Logic.Ping";
inline constexpr std::string_view kRegisterService = "Logic.Register";

// A call on an address that has never been connected.
inline constexpr std::string_view kErrRpc = "rpc is not available";
// A call that got no response within Options::callTimeout.
inline constexpr std::string_view kErrRpcTimeout = "rpc call timeout";
// The start of every error of a call on a broken or closed connection, e.g.
// "rpc connection closed: EOF".
inline constexpr std::string_view kErrConnClosed = "rpc connection closed";

// The largest frame body; a larger length closes the connection.
inline constexpr size_t kMaxFrame = size_t{64} << 20;

}  // namespace halyard::rpc
