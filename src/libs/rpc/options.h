// The settings of the RPC transport and its fixed names, error texts and limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace halyard::rpc {

// The TLS pre-shared-key identities, one per direction of a connection. A listener accepts only
// its own, so a dial redirected to a program of the dialer's own kind fails the handshake.
inline constexpr std::string_view kToNode = "halyard-rpc/2 to node";
inline constexpr std::string_view kToConsole = "halyard-rpc/2 to console";

// What drives a Pool's keep-alive passes.
enum class KeepAliveDriver {
  kOwnThread,  // a thread of the Pool's own, woken by every ping outcome
  kStepped,    // the Pool's owner calls Pool::KeepAliveStep, e.g. from Pool::KeepAliveChore
};

// Time-outs, periods, shared secret and identity of one Pool or Server. The defaults are the
// shipped values; tests shorten them.
struct Options {
  std::chrono::milliseconds dialTimeout{5000};  // connect + handshake; the listener's handshake
  std::chrono::milliseconds callTimeout{60000};
  std::chrono::milliseconds keepAlivePeriod{3000};    // pings, and the first redial's delay
  std::chrono::milliseconds maxRedialBackoff{60000};  // redial delays double up to this
  std::chrono::milliseconds forgetAfter{
      300000};         // an address nobody called for this long is closed
  std::string secret;  // shared secret the TLS key is derived from; empty = none. Never logged.
  // The PSK identity this Pool dials with, or this Server accepts.
  std::string identity = std::string(kToNode);
  // A Server's limits: connections in all, and handshakes in progress in all and per peer
  // address (loopback peers only count in all). A connection over a limit is closed at once.
  size_t maxConnections = 1024;
  size_t maxHandshakes = 64;
  size_t maxHandshakesPerPeer = 8;
  // A Pool's keep-alive.
  KeepAliveDriver keepAliveDriver = KeepAliveDriver::kOwnThread;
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

// The largest frame body; a larger length closes the connection. No frame is read before the
// TLS handshake has authenticated the peer.
inline constexpr size_t kMaxFrame = size_t{64} << 20;

}  // namespace halyard::rpc
