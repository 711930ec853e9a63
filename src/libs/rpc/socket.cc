/*
 * Thin wrappers over the socket system calls, each turning errno into a Status named after the
 * failing call. Deadlines are enforced by poll() through waitReady, which the dial, read and write
 * paths call before blocking; with no deadline they block in the system call itself. The sockets
 * handed out, dialed or accepted, are blocking with TCP_NODELAY, and DialTcp uses non-blocking
 * mode only for its timed connect. The address helpers parse "host:port" as IPv4 and format or
 * classify peer addresses of either family.
 */
#include "libs/rpc/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "libs/errno_status.h"

namespace halyard::rpc {
namespace {

// The milliseconds poll() may wait until `deadline` (rounded up, so a wait never ends early);
// -1 for none.
int pollTimeout(Deadline deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - std::chrono::steady_clock::now();
  // An expired deadline still polls once without waiting, so a descriptor that is already ready
  // succeeds.
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // For example, 2.3 ms left gives 3. The cap of 1<<30 ms keeps a far-off deadline within poll's
  // int argument.
  return static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
}

// Waits until `fd` is ready for `events`. "i/o timeout" when the deadline passes first.
Status waitReady(int fd, short events, Deadline deadline) {
  // Each pass recomputes the time left from the same deadline, so a retry after EINTR never
  // extends the total wait.
  for (;;) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, pollTimeout(deadline));
    // Any returned event counts, including error or hang-up; the read, write or SO_ERROR check
    // that follows reports it.
    if (n > 0) return Status::OK();
    if (n == 0) return Status::Error("i/o timeout");
    if (errno != EINTR) return ErrnoStatus("poll", errno);
  }
}

Status setNoDelay(int fd) {
  const int one = 1;
  // Disables Nagle's algorithm, so small frames go out at once instead of waiting to be coalesced.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return ErrnoStatus("setsockopt TCP_NODELAY", errno);
  }
  return Status::OK();
}

Status setBlocking(int fd) {
  // The flags are read first so that clearing O_NONBLOCK keeps every other status flag.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return ErrnoStatus("fcntl", errno);
  return Status::OK();
}

// Errors of accept(2) that belong to the connection being accepted, not to the listener
// (accept(2): "Linux passes already-pending network errors on the new socket").
bool isConnectionAcceptError(int err) {
  switch (err) {
    // EINTR is listed too, so an interrupted accept is simply retried.
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<sockaddr_in> ResolveIPv4(std::string_view addr, bool passive) {
  // The split is at the last colon, so the port is everything after it: ":20001" gives an empty
  // host and port 20001.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Status::Error("address " + std::string(addr) + ": missing port");
  }
  const std::string host(addr.substr(0, colon));
  // The resolver reads a C string: a NUL would cut the host short and reach another address.
  for (unsigned char c : host) {
    if (c < 0x20 || c == 0x7F) {
      return Status::Error("address " + std::string(addr) + ": control character in host");
    }
  }
  const std::string_view port_text = addr.substr(colon + 1);
  unsigned port = 0;
  // from_chars takes only digits, with no sign or space; the end check rejects trailing text such
  // as "80x", and the range check rejects "65536".
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return Status::Error("address " + std::string(addr) + ": invalid port");
  }
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  if (host.empty()) {
    out.sin_addr.s_addr = htonl(passive ? INADDR_ANY : INADDR_LOOPBACK);
    return out;
  }
  if (::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Restricted to AF_INET, so only IPv4 results come back; the first one is used.
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    return Status::Error("lookup " + host + ": " + ::gai_strerror(rc));
  }
  out.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return out;
}

Result<UniqueFd> DialTcp(const sockaddr_in& addr, SteadyTime deadline) {
  // Non-blocking only for the connect, so the wait can be bounded by the deadline; setBlocking
  // undoes it below.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return ErrnoStatus("socket", errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // EINPROGRESS means the connect is under way: writability marks its end, and SO_ERROR tells
    // whether it succeeded.
    if (errno != EINPROGRESS) return ErrnoStatus("connect", errno);
    if (Status s = waitReady(fd.get(), POLLOUT, deadline); !s.ok()) return s.Wrap("connect");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      return ErrnoStatus("getsockopt SO_ERROR", errno);
    }
    if (err != 0) return ErrnoStatus("connect", err);
  }
  if (Status s = setBlocking(fd.get()); !s.ok()) return s;
  if (Status s = setNoDelay(fd.get()); !s.ok()) return s;
  return fd;
}

Result<UniqueFd> ListenTcp(const sockaddr_in& addr) {
  // No SOCK_NONBLOCK, so accept on this listener blocks until a connection arrives.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return ErrnoStatus("socket", errno);
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return ErrnoStatus("setsockopt SO_REUSEADDR", errno);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return ErrnoStatus("bind", errno);
  }
  // SOMAXCONN asks for the largest backlog of pending connections the system allows.
  if (::listen(fd.get(), SOMAXCONN) != 0) return ErrnoStatus("listen", errno);
  return fd;
}

Result<int> LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return ErrnoStatus("getsockname", errno);
  }
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return Status::Error("getsockname: not an IP socket");
}

Result<Accepted> AcceptTcp(int listen_fd, bool* transient) {
  *transient = false;
  for (;;) {
    // A fresh Accepted and length on each try, since accept4 rewrites len with the real size of
    // the peer address.
    Accepted out;
    socklen_t len = sizeof out.peer;
    // No SOCK_NONBLOCK, so the accepted socket is blocking, as Accepted states.
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&out.peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (isConnectionAcceptError(err)) continue;
      *transient = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
      return ErrnoStatus("accept", err);
    }
    out.fd.reset(fd);
    // A connection whose socket options cannot be set is dropped; the listener goes on.
    if (!setNoDelay(fd).ok()) continue;
    return out;
  }
}

Result<size_t> ReadSome(int fd, char* buf, size_t cap, Deadline deadline) {
  for (;;) {
    // Without a deadline the read itself blocks; with one, poll first bounds the wait.
    if (deadline) {
      if (Status s = waitReady(fd, POLLIN, deadline); !s.ok()) return s.Wrap("read");
    }
    const ssize_t n = ::read(fd, buf, cap);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return ErrnoStatus("read", errno);
  }
}

Status WriteAll(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (deadline) {
      if (Status s = waitReady(fd, POLLOUT, deadline); !s.ok()) return s.Wrap("write");
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // ends the process. A partial send drops the sent prefix and loops.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

Status WriteAllv(int fd, std::span<iovec> pieces) {
  constexpr size_t kMaxPieces = 1024;  // IOV_MAX on Linux
  while (!pieces.empty()) {
    // Empty pieces are dropped first to keep the loop finite: if only empty pieces remained,
    // sendmsg would return 0 and the advance below would never move.
    if (pieces.front().iov_len == 0) {
      pieces = pieces.subspan(1);
      continue;
    }
    msghdr msg{};
    msg.msg_iov = pieces.data();
    // At most kMaxPieces per call; the rest go out on later passes.
    msg.msg_iovlen = std::min(pieces.size(), kMaxPieces);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("write", errno);
    }
    auto left = static_cast<size_t>(n);
    // Advances past the bytes sent, possibly stopping inside a piece. With pieces of 3 and 5 bytes
    // and 6 sent, the first is dropped and the second's base moves by 3, leaving 2.
    while (left > 0) {
      iovec& first = pieces.front();
      const size_t taken = std::min(left, first.iov_len);
      first.iov_base = static_cast<char*>(first.iov_base) + taken;
      first.iov_len -= taken;
      left -= taken;
      if (first.iov_len == 0) pieces = pieces.subspan(1);
    }
  }
  return Status::OK();
}

Result<size_t> SendNow(int fd, std::span<const iovec> pieces) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(pieces.data());
  msg.msg_iovlen = pieces.size();
  for (;;) {
    // MSG_DONTWAIT makes this one call non-blocking on a blocking socket. A partial count is
    // possible, and the caller must skip that many bytes itself.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // A full send buffer is not an error here; it reports 0 bytes taken.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return ErrnoStatus("write", errno);
  }
}

void ShutdownBoth(int fd) {
  // ENOTCONN (the peer is already gone) leaves nothing to do.
  (void)::shutdown(fd, SHUT_RDWR);
}

Status CloseFd(UniqueFd fd) {
  if (!fd) return Status::OK();
  // release() hands the descriptor to close(2) so that its error can be reported. An empty fd
  // returns OK without any call.
  if (::close(fd.release()) != 0) return ErrnoStatus("close", errno);
  return Status::OK();
}

std::string AddrText(const sockaddr_storage& addr) {
  // For other families the text stays "?", giving "?:0".
  char text[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  bool v6 = false;
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
    v6 = true;
  }
  std::string out;
  // IPv6 hosts are bracketed so the port's colon stays unambiguous, as in "[::1]:8080".
  if (v6) out += '[';
  out += text;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string AddrHost(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, text,
                sizeof text);
  }
  // Unlike AddrText this adds no brackets, and other families give "?".
  return text;
}

bool IsLoopback(const sockaddr& addr) {
  if (addr.sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (addr.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&in6)) return true;
    // In a v4-mapped address, bytes 12 to 15 hold the IPv4 address, so byte 12 is its first octet.
    return IN6_IS_ADDR_V4MAPPED(&in6) && in6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace halyard::rpc
