// Front: the console's listener. One thread accepts connections, counts them per client address,
// and reads each request head (and a small body sent with it) under a deadline and size caps.
// Only a request that has fully arrived reaches a worker, so slow, idle or oversized clients never
// hold one; a kept-alive connection comes back to the front between requests. With TLS the front
// also runs each handshake, under the same deadline, without ever blocking.
#pragma once

#include <httplib.h>
#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/status.h"
#include "libs/sync/chan.h"
#include "libs/thread_annotations.h"
#include "libs/unique_fd.h"
#include "server/web/tls.h"

namespace halyard::server::web {

struct FrontOptions {
  // Workers that serve requests whose head has arrived. Page handlers may wait up to a minute on
  // a node, so there must be many.
  size_t workers = 128;
  int listen_backlog = 1024;
  // From accept, or from the first byte of a later request on a kept-alive connection, until the
  // end of the request head (and of a small body, below). Past it: 408 and the connection closed.
  std::chrono::milliseconds head_timeout{10'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{5'000};
  // Once a worker serves the request: each wait to read its body or write its answer, and the
  // whole of a body that was not read early.
  std::chrono::milliseconds io_timeout{5'000};
  std::chrono::milliseconds body_timeout{30'000};
  // The request head: request line, header lines and the blank line. Over either cap: 431.
  size_t max_head_bytes = 64 << 10;
  size_t max_header_lines = 100;
  // A body of at most this many bytes (by Content-Length) is read with the head, under its
  // deadline, before a worker sees the request; a larger one is read by the worker.
  size_t max_early_body = 64 << 10;
  // Open connections from one client address, and in all. A new one past either cap closes the
  // connection that has waited longest, and at least `slow_after`, without a request being
  // served (idle, or its head still arriving); when there is none, the new one gets 503 and is
  // closed.
  size_t max_per_address = 64;
  size_t max_connections = 512;
  std::chrono::milliseconds slow_after{1'000};
  size_t max_requests_per_connection = 1000;
  // Extra header lines ("Name: value") of the answers the front writes itself.
  std::vector<std::pair<std::string, std::string>> headers;
  // Set: every connection speaks TLS (HTTPS). Plain HTTP to the port gets 400 and is closed.
  std::shared_ptr<const TlsContext> tls;
};

// One client connection as a worker serves it: the bytes the front has read first, then the
// socket (through TLS when it is on), with FrontOptions::io_timeout on every wait. Used by one
// thread at a time.
class Connection final : public httplib::Stream {
 public:
  // Takes `fd` and `ssl` (null: plain HTTP), a server session over `fd`.
  Connection(int fd, SSL* ssl, std::string peer_addr, int peer_port, std::string local_addr,
             int local_port, std::chrono::milliseconds io_timeout);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_.get(); }

  // The client's address, without the port.
  const std::string& PeerAddr() const { return peer_addr_; }

 private:
  friend class Front;

  enum class Handshake { kDone, kWaiting, kFailed, kPlainHttp };

  // Waits up to the I/O time-out (and for POLLIN, the body's deadline) for `events` on the
  // socket.
  bool waitFor(short events) const;
  // Reads into `ptr`, waiting as waitFor does; -1 on a failure or time-out.
  ssize_t receive(char* ptr, size_t size);
  // One read or write that does not wait: the byte count, 0 at the end of the stream, or -1 with
  // errno (EAGAIN: try again once the socket is readable, or writable when want_write_ is set).
  ssize_t readNow(char* ptr, size_t size);
  ssize_t writeNow(const char* ptr, size_t size);
  // After a TLS call that returned `rc` (not 1): true, with errno EAGAIN, when TLS waits for the
  // socket (want_write_ says which way); false once the stream has ended, marked done.
  bool tlsMustWait(int rc);
  // Takes the TLS handshake as far as the socket allows.
  Handshake continueHandshake();
  // Whether TLS holds bytes already taken from the socket.
  bool tlsPending() const;
  // Sends TLS's close_notify, without waiting; once, and never after a TLS failure.
  void shutdownTls();
  // Drops what the answered request consumed; the rest starts the next request.
  void startNextRequest();

  UniqueFd fd_;
  SSL* const ssl_;
  const std::string peer_addr_;
  const int peer_port_;
  const std::string local_addr_;
  const int local_port_;
  const std::chrono::milliseconds io_timeout_;

  // Received and not yet consumed: buffer_[consumed_, size()). Owned by the front's thread while
  // the connection waits for a request, by one worker while it serves one; the hand-over between
  // them orders every access.
  std::string buffer_;
  size_t consumed_ = 0;
  size_t head_size_ = 0;   // non-zero once the head has ended
  bool bodyless_ = false;  // the request ends with its head
  std::chrono::steady_clock::time_point read_deadline_;
  // The TLS session's state, with the same owner as the buffer.
  bool tls_up_ = false;      // the handshake has completed
  bool tls_done_ = false;    // failed, or close_notify sent: no further TLS call but SSL_free
  bool want_write_ = false;  // TLS waits for room in the socket before it can go on

  // The front's own bookkeeping, touched by its thread only (served_ and the scan state also
  // by the worker that holds the connection).
  enum class Phase { kFirstHead, kIdle, kHead, kBusy, kLinger, kClosed };
  Phase phase_ = Phase::kFirstHead;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point waiting_since_;  // since accept or the last answer
  bool timed_ = false;                                   // deadline_ is in Front::deadlines_
  size_t scanned_ = 0;      // the head's end is searched for from here on
  size_t body_wanted_ = 0;  // body bytes to read together with the head
  size_t served_ = 0;       // requests answered on this connection
  size_t drained_ = 0;      // bytes read and dropped while lingering
};

// Serves the one request whose head is in `conn`; `last` means the answer must close the
// connection. Returns whether the connection may carry another request. Runs on a worker.
using ServeRequest = std::function<bool(Connection& conn, bool last)>;
// Told of every answer the front writes itself (408, 431, 503), with its status. Thread-safe.
using FrontAnswered = std::function<void(int status)>;

class Front {
 public:
  Front(FrontOptions options, ServeRequest serve, FrontAnswered answered);
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Binds and listens on host:port (empty host: every IPv4 interface; port 0 picks a free one).
  // Errors name the address.
  Status Listen(const std::string& host, int port);
  int Port() const { return port_; }
  // Serves until Stop(). Blocks; the workers run while it does. Requests already handed to a
  // worker are answered before it returns.
  void Serve();
  // Ends Serve(), at once or as soon as it starts. Thread-safe.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  enum class Scan { kMore, kReady, kTooLarge };

  // Accepts the connections waiting on the listening socket, a batch at most.
  void acceptAll();
  // After accept failed with `error` (out of descriptors or memory): logs it and stops
  // watching the listening socket for a moment.
  void pauseAccepting(int error);
  // Answers 503 on the new connection `fd` (plain HTTP only) and closes it.
  void refuse(int fd);
  // The connection of the accepted `fd` from addr:port; null, with `fd` closed, when its TLS
  // session cannot be made.
  std::unique_ptr<Connection> newConnection(int fd, const std::string& addr, int port);
  // Watches `conn` for its first request head, under the head deadline.
  void watch(std::unique_ptr<Connection> conn);
  // Whether a new connection from `addr` fits under the caps, once the connection that has
  // waited longest for a request (from that address when its own cap is reached) is closed.
  bool makeRoom(const std::string& addr);
  void onEvent(Connection* conn);
  void takeReturned();
  void expire();
  void worker();
  // After an answer on a kept-alive connection: whether the next request has fully arrived,
  // waiting very briefly for its first bytes. Runs on the worker that holds `conn`.
  bool nextRequestArrived(Connection* conn) const;

  // Reads what the socket has; false when the connection is gone.
  bool receive(Connection* conn);
  Scan scan(Connection* conn) const;
  // Scans `conn` and hands it to a worker, answers 431, or waits for more.
  void advance(Connection* conn);
  void dispatch(Connection* conn);
  // Writes a short answer with `status`, then lets the client read it before closing.
  void answer(Connection* conn, int status);
  void arm(Connection* conn);
  void setDeadline(Connection* conn, Clock::time_point deadline);
  void close(Connection* conn);
  std::string answerText(int status) const;
  // Runs the handshake of `conn`; false when the connection was closed or answered.
  bool handshake(Connection* conn);

  const FrontOptions options_;
  const ServeRequest serve_;
  const FrontAnswered answered_;
  UniqueFd listen_fd_;
  UniqueFd epoll_fd_;
  UniqueFd wake_fd_;  // an eventfd: a connection came back, or Stop()
  int port_ = 0;
  std::atomic<bool> stopping_{false};

  // Touched by the front's thread only.
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<Connection>> closed_;  // until the current batch of events is done
  std::unordered_map<std::string, size_t> per_address_;
  std::set<std::pair<Clock::time_point, Connection*>> deadlines_;
  bool accept_paused_ = false;
  Clock::time_point accept_paused_until_;
  Clock::time_point refusal_logged_;

  sync::Chan<Connection*> jobs_;
  std::atomic<size_t> queued_{0};  // requests in jobs_ that no worker has taken yet
  Mutex returned_mu_;
  // Connections a worker is done with, and whether each may carry another request.
  std::vector<std::pair<Connection*, bool>> returned_ GUARDED_BY(returned_mu_);
};

}  // namespace halyard::server::web
