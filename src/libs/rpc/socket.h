// The socket system calls of the transport, each wrapped once: IPv4 address resolution, dial
// with a deadline, listen, accept, and reads and writes with an optional deadline.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/status.h"
#include "libs/unique_fd.h"

namespace halyard::rpc {

using SteadyTime = std::chrono::steady_clock::time_point;
// No value = wait as long as it takes.
using Deadline = std::optional<SteadyTime>;

// Parses "host:port" and resolves host as IPv4. An empty host is INADDR_ANY when `passive`
// (listening), else 127.0.0.1. Errors name the address.
Result<sockaddr_in> ResolveIPv4(std::string_view addr, bool passive);

// A blocking TCP socket connected to `addr` before `deadline` ("connect: i/o timeout" after
// it), with TCP_NODELAY set.
Result<UniqueFd> DialTcp(const sockaddr_in& addr, SteadyTime deadline);

// A listening TCP socket bound to `addr` (SO_REUSEADDR, so a restarted program gets its port back).
Result<UniqueFd> ListenTcp(const sockaddr_in& addr);

// The port a socket is bound to.
Result<int> LocalPort(int fd);

struct Accepted {
  UniqueFd fd;  // blocking, TCP_NODELAY
  sockaddr_storage peer{};
};
// Accepts one connection. Errors that concern only the aborted connection are retried. On error
// `*transient` says whether the listener may still work later (out of descriptors or memory).
Result<Accepted> AcceptTcp(int listen_fd, bool* transient);

// Reads at most `cap` bytes; 0 means end of stream. With a deadline, "i/o timeout" once it passes.
Result<size_t> ReadSome(int fd, char* buf, size_t cap, Deadline deadline);

// Writes all of `data`, waiting at most until `deadline`.
Status WriteAll(int fd, std::string_view data, Deadline deadline);

// Writes all pieces in order, blocking as long as it takes. `pieces` is consumed.
Status WriteAllv(int fd, std::span<iovec> pieces);

// Writes what the socket takes now without waiting; returns the number of bytes written (0 when
// the send buffer is full).
Result<size_t> SendNow(int fd, std::span<const iovec> pieces);

// Shuts both directions down: a blocked read sees end of stream, a blocked write fails, and the
// peer sees the connection end. The descriptor stays open.
void ShutdownBoth(int fd);

// Closes the descriptor, reporting the error of close(2).
Status CloseFd(UniqueFd fd);

// "1.2.3.4:5678" for an IPv4 or IPv6 socket address.
std::string AddrText(const sockaddr_storage& addr);

// "1.2.3.4" or "::1": the address without its port.
std::string AddrHost(const sockaddr_storage& addr);

// Whether the address is in 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
bool IsLoopback(const sockaddr& addr);

}  // namespace halyard::rpc
