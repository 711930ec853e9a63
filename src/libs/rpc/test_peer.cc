#include "libs/rpc/test_peer.h"

#include <poll.h>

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

// Runs the handshake of `role` on `fd` and wraps both in a peer.
Result<RawPeer> secure(UniqueFd fd, TlsRole role, std::string_view secret,
                       std::string_view identity) {
  // **config goes through the Result and then the shared_ptr to reach the TlsConfig itself.
  Result<std::shared_ptr<const TlsConfig>> config = TlsConfig::Create(role, secret, identity);
  if (!config.ok()) return config.status();
  Result<std::unique_ptr<TlsChannel>> channel =
      TlsChannel::Handshake(fd.get(), **config, after(std::chrono::seconds(5)));
  if (!channel.ok()) return channel.status();
  return RawPeer(std::move(fd), std::move(*channel));
}

}  // namespace

Result<RawPeer> RawPeer::Connect(int port, bool handshake, std::string_view secret,
                                 std::string_view identity) {
  Result<UniqueFd> fd = DialTcp(loopback(port), after(std::chrono::seconds(5)));
  if (!fd.ok()) return fd.status();
  // Without a handshake the peer has no channel, so its sends and reads are plain bytes.
  if (!handshake) return RawPeer(std::move(*fd));
  return secure(std::move(*fd), TlsRole::kDialer, secret, identity);
}

Status RawPeer::SendBytes(std::string_view bytes) {
  if (channel_ == nullptr) return SendRaw(bytes);
  std::string sealed;
  // The channel seals the bytes, and the sealed output is then written raw.
  if (Status s = channel_->Seal({bytes}, &sealed); !s.ok()) return s;
  return SendRaw(sealed);
}

Status RawPeer::SendRaw(std::string_view bytes) {
  return WriteAll(fd_.get(), bytes, after(std::chrono::seconds(5)));
}

Status RawPeer::SendFrame(std::string_view body) {
  // Prefix and body are joined first so that they are sealed together in a single SendBytes call.
  return SendBytes(FramePrefix(body.size()) + std::string(body));
}

Result<std::string> RawPeer::ReadFrame(std::chrono::milliseconds timeout) {
  std::string frame;
  // The relative timeout becomes an absolute deadline for Next.
  if (Status s = reader_->Next(&frame, after(timeout)); !s.ok()) return s;
  return frame;
}

bool RawPeer::ClosedWithin(std::chrono::milliseconds timeout) {
  // One deadline covers the whole loop, so skipping frames never stretches the wait past timeout.
  const SteadyTime deadline = after(timeout);
  std::string frame;
  for (;;) {
    Status s = reader_->Next(&frame, deadline);
    if (s.ok()) continue;
    // Any error other than a timeout, such as end of stream, counts as closed.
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

Result<UniqueFd> RawListener::AcceptRaw(std::chrono::milliseconds timeout) {
  pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
  // Waits for a pending connection so that AcceptTcp below does not block; any poll result but one
  // ready descriptor is reported as a timeout.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
    return Status::Error("accept: i/o timeout");
  }
  bool transient = false;
  Result<Accepted> accepted = AcceptTcp(fd_.get(), &transient);
  if (!accepted.ok()) return accepted.status();
  return std::move(accepted->fd);
}

Result<RawPeer> RawListener::Accept(std::chrono::milliseconds timeout, std::string_view secret,
                                    std::string_view identity) {
  Result<UniqueFd> fd = AcceptRaw(timeout);
  if (!fd.ok()) return fd.status();
  return secure(std::move(*fd), TlsRole::kListener, secret, identity);
}

int FreePort() {
  // Port 0 lets the kernel choose, and the bound port is read back; the result is 0 when either
  // step fails.
  Result<UniqueFd> fd = ListenTcp(loopback(0));
  if (!fd.ok()) return 0;
  Result<int> port = LocalPort(fd->get());
  return port.ok() ? *port : 0;
}

Result<std::unique_ptr<RecordProxy>> RecordProxy::Start(int target_port, Tamper tamper,
                                                        int listen_port) {
  Result<UniqueFd> fd = ListenTcp(loopback(listen_port));
  if (!fd.ok()) return fd.status();
  Result<int> port = LocalPort(fd->get());
  if (!port.ok()) return port.status();
  return std::unique_ptr<RecordProxy>(
      new RecordProxy(std::move(*fd), *port, target_port, std::move(tamper)));
}

// acceptor_ is the last member, so its thread starts only after every field it reads has been
// built.
RecordProxy::RecordProxy(UniqueFd listener, int port, int target_port, Tamper tamper)
    : listener_(std::move(listener)),
      port_(port),
      target_port_(target_port),
      tamper_(std::move(tamper)),
      acceptor_([this] { acceptLoop(); }) {}

RecordProxy::~RecordProxy() {
  // The order matters. stopping_ ends the loop, shutting the listener down makes the blocked
  // accept fail so that acceptLoop returns, and joining the acceptor first means no thread is
  // added to threads_ afterwards.
  stopping_ = true;
  ShutdownBoth(listener_.get());
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    for (UniqueFd& fd : sockets_) ShutdownBoth(fd.get());
    // Threads are taken out under the lock but joined outside it, because forward takes mu_ to
    // record. Shutting the sockets down ends their blocked reads.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

std::string RecordProxy::Recorded() const {
  MutexLock lock(mu_);
  return recorded_;
}

void RecordProxy::acceptLoop() {
  while (!stopping_) {
    bool transient = false;
    Result<Accepted> dialer = AcceptTcp(listener_.get(), &transient);
    // Any accept failure, including the one the destructor causes, ends the loop.
    if (!dialer.ok()) return;
    Result<UniqueFd> target = DialTcp(loopback(target_port_), after(std::chrono::seconds(5)));
    // A dialer whose target cannot be reached is dropped, and accepting goes on.
    if (!target.ok()) continue;
    MutexLock lock(mu_);
    // The threads get plain descriptors, while the owning UniqueFds stay in sockets_ until the
    // proxy is destroyed.
    const int from = dialer->fd.get();
    const int to = target->get();
    sockets_.push_back(std::move(dialer->fd));
    sockets_.push_back(std::move(*target));
    threads_.emplace_back([this, from, to] { forward(from, to); });
    // The return direction copies the target's bytes to the dialer unchanged, then shuts both
    // sockets so that the forward thread's blocked read also ends.
    threads_.emplace_back([from, to] {
      char buf[16384];
      for (;;) {
        Result<size_t> n = ReadSome(to, buf, sizeof buf, std::nullopt);
        if (!n.ok() || *n == 0 || !WriteAll(from, {buf, *n}, std::nullopt).ok()) break;
      }
      ShutdownBoth(from);
      ShutdownBoth(to);
    });
  }
}

void RecordProxy::forward(int from_dialer, int to_target) {
  std::string pending;
  char buf[16384];
  // Type-23 records are counted per connection, so each connection's first sealed record is 0.
  int sealed = 0;
  for (;;) {
    Result<size_t> n = ReadSome(from_dialer, buf, sizeof buf, std::nullopt);
    if (!n.ok() || *n == 0) break;
    pending.append(buf, *n);
    {
      MutexLock lock(mu_);
      // Bytes are recorded before any parsing, so Recorded() holds the raw bytes, including a
      // partial record that is still waiting.
      recorded_.append(buf, *n);
    }
    // A record: type, version (2 bytes), length (2 bytes), body.
    while (pending.size() >= 5) {
      // The length is big-endian in bytes 3 and 4. For example, 0x01 0x00 gives 256, so the record
      // needs 261 bytes, and the loop waits for more while fewer are pending.
      const size_t len = (static_cast<uint8_t>(pending[3]) << 8) | static_cast<uint8_t>(pending[4]);
      if (pending.size() < 5 + len) break;
      const std::string record = pending.substr(0, 5 + len);
      pending.erase(0, 5 + len);
      const int index = record[0] == 23 ? sealed++ : -1;
      // Whatever tamper returns, even an empty string, is written in the record's place.
      if (!WriteAll(to_target, tamper_(index, record), std::nullopt).ok()) break;
    }
  }
  // Shutting both sockets down also ends the return thread's read from the target.
  ShutdownBoth(from_dialer);
  ShutdownBoth(to_target);
}

}  // namespace halyard::rpc::testing
