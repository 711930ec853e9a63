// Raw wire peers for tests: a dialer that writes frames by hand, and a listener that accepts one
// connection at a time and answers however a test wants. Both speak TLS after their handshake,
// and can still put raw bytes on the socket, as an attacker would.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/rpc/link.h"
#include "libs/rpc/options.h"
#include "libs/rpc/tls_channel.h"
#include "libs/status.h"
#include "libs/thread_annotations.h"
#include "libs/unique_fd.h"

namespace halyard::rpc::testing {

// One end of a connection, read and written frame by frame. Not thread-safe.
class RawPeer {
 public:
  explicit RawPeer(UniqueFd fd, std::unique_ptr<TlsChannel> channel = nullptr)
      : fd_(std::move(fd)),
        channel_(std::move(channel)),
        reader_(std::make_unique<FrameReader>(fd_.get(), channel_.get())) {}

  // Connects to 127.0.0.1:`port`; with `handshake`, also runs the TLS handshake with the key of
  // `secret` and `identity`.
  static Result<RawPeer> Connect(int port, bool handshake = true, std::string_view secret = "",
                                 std::string_view identity = kToNode);

  int fd() const { return fd_.get(); }
  FrameReader& reader() { return *reader_; }

  // Sends `bytes` through the TLS channel (raw before a handshake).
  Status SendBytes(std::string_view bytes);
  // Puts `bytes` on the socket as they are, bypassing TLS.
  Status SendRaw(std::string_view bytes);
  // Sends `body` as one frame.
  Status SendFrame(std::string_view body);
  // The next frame, or an error ("EOF", "read: i/o timeout", ...).
  Result<std::string> ReadFrame(std::chrono::milliseconds timeout);
  // Whether the other end closes the connection within `timeout` (frames before that are skipped).
  bool ClosedWithin(std::chrono::milliseconds timeout);

 private:
  UniqueFd fd_;
  std::unique_ptr<TlsChannel> channel_;
  std::unique_ptr<FrameReader> reader_;
};

// Listens on 127.0.0.1 at a free port.
class RawListener {
 public:
  static Result<std::unique_ptr<RawListener>> Start();
  int port() const { return port_; }
  // Accepts the next connection and runs the listener's TLS handshake with the key of `secret`
  // and `identity`.
  Result<RawPeer> Accept(std::chrono::milliseconds timeout, std::string_view secret = "",
                         std::string_view identity = kToNode);
  // Accepts the next connection without any handshake.
  Result<UniqueFd> AcceptRaw(std::chrono::milliseconds timeout);

 private:
  RawListener(UniqueFd fd, int port) : fd_(std::move(fd)), port_(port) {}
  UniqueFd fd_;
  int port_;
};

// Polls `pred` every 5 ms until it holds or `timeout` has passed; whether it held.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A port on 127.0.0.1 that nothing listens on right now.
int FreePort();

// A man in the middle on 127.0.0.1 that knows TLS record framing but no key: it accepts
// connections and forwards each to 127.0.0.1:`target_port`, record by record from the dialer
// (whose bytes it keeps) and byte for byte back. `tamper` sees every record the dialer sends and
// returns what goes on instead: the record, a changed one, extra bytes, nothing.
class RecordProxy {
 public:
  // `sealed` counts the dialer's encrypted records (outer type 23) from 0, -1 for the others:
  // in TLS 1.3 the first is the dialer's Finished, the next ones carry its frames.
  using Tamper = std::function<std::string(int sealed, const std::string& record)>;

  // Listens on 127.0.0.1:`listen_port` (0: a free port).
  static Result<std::unique_ptr<RecordProxy>> Start(int target_port, Tamper tamper,
                                                    int listen_port = 0);
  // Stops accepting, closes every connection, waits for the forwarding threads.
  ~RecordProxy();
  RecordProxy(const RecordProxy&) = delete;
  RecordProxy& operator=(const RecordProxy&) = delete;

  int port() const { return port_; }
  // Everything the dialers sent so far, before tampering, in order.
  std::string Recorded() const EXCLUDES(mu_);

 private:
  RecordProxy(UniqueFd listener, int port, int target_port, Tamper tamper);
  void acceptLoop();
  void forward(int from_dialer, int to_target);

  UniqueFd listener_;
  const int port_;
  const int target_port_;
  const Tamper tamper_;
  std::atomic<bool> stopping_{false};
  mutable Mutex mu_;
  std::string recorded_ GUARDED_BY(mu_);
  std::vector<UniqueFd> sockets_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::thread acceptor_;
};

}  // namespace halyard::rpc::testing
