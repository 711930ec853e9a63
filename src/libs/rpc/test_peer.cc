#include "libs/rpc/test_peer.h"

#include <poll.h>

#include "libs/rpc/handshake.h"
#include "libs/rpc/socket.h"

namespace halyard::rpc::testing {
namespace {

SteadyTime after(std::chrono::milliseconds timeout) {
  return std::chrono::steady_clock::now() + timeout;
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

Result<RawPeer> RawPeer::Connect(int port, bool handshake, std::string_view secret) {
  Result<UniqueFd> fd = DialTcp(loopback(port), after(std::chrono::seconds(5)));
  if (!fd.ok()) return fd.status();
  RawPeer peer(std::move(*fd));
  if (handshake) {
    if (Status s = HandshakeDial(peer.fd(), peer.reader(), secret, after(std::chrono::seconds(5)));
        !s.ok()) {
      return s;
    }
  }
  return peer;
}

Status RawPeer::SendBytes(std::string_view bytes) {
  return WriteAll(fd_.get(), bytes, after(std::chrono::seconds(5)));
}

Status RawPeer::SendFrame(std::string_view body) {
  return SendBytes(FramePrefix(body.size()) + std::string(body));
}

Result<std::string> RawPeer::ReadFrame(std::chrono::milliseconds timeout) {
  std::string frame;
  if (Status s = reader_->Next(&frame, after(timeout)); !s.ok()) return s;
  return frame;
}

bool RawPeer::ClosedWithin(std::chrono::milliseconds timeout) {
  const SteadyTime deadline = after(timeout);
  std::string frame;
  for (;;) {
    Status s = reader_->Next(&frame, deadline);
    if (s.ok()) continue;
    return s.message().find("i/o timeout") == std::string::npos;
  }
}

Result<std::unique_ptr<RawListener>> RawListener::Start() {
  Result<UniqueFd> fd = ListenTcp(loopback(0));
  if (!fd.ok()) return fd.status();
  Result<int> port = LocalPort(fd->get());
  if (!port.ok()) return port.status();
  return std::unique_ptr<RawListener>(new RawListener(std::move(*fd), *port));
}

Result<RawPeer> RawListener::Accept(std::chrono::milliseconds timeout) {
  pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
    return Status::Error("accept: i/o timeout");
  }
  bool transient = false;
  Result<Accepted> accepted = AcceptTcp(fd_.get(), &transient);
  if (!accepted.ok()) return accepted.status();
  RawPeer peer(std::move(accepted->fd));
  if (Status s = HandshakeAccept(peer.fd(), peer.reader(), "", /*peer_is_loopback=*/true,
                                 after(std::chrono::seconds(5)));
      !s.ok()) {
    return s;
  }
  return peer;
}

int FreePort() {
  Result<UniqueFd> fd = ListenTcp(loopback(0));
  if (!fd.ok()) return 0;
  Result<int> port = LocalPort(fd->get());
  return port.ok() ? *port : 0;
}

}  // namespace halyard::rpc::testing
