// Server: the serving end of the transport. It listens on a TCP (IPv4) address, authenticates
// each connection and runs each request's method without holding up the others.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/rpc/options.h"
#include "libs/rpc/service.h"
#include "libs/status.h"
#include "libs/thread_annotations.h"
#include "libs/unique_fd.h"

namespace halyard::rpc {

struct Accepted;
class TlsConfig;
class WorkerPool;

class Server {
 public:
  // Serves `services` with the key of options.secret and options.identity, options.dialTimeout
  // as the handshake's time-out, and the connection limits of `options`.
  Server(std::vector<Service> services, Options options = {});
  // Shutdown(), then waits for running methods. REQUIRES: Serve is not running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers the services' methods and listens on `addr`: ":20001" is every IPv4 interface,
  // "host:port" is resolved as IPv4, port 0 picks a free port. Errors: a service or method
  // registered twice, an unusable address, "listen tcp4 <addr>: bind: ...". Without a secret
  // it logs that only loopback peers will be served. Call once, before Serve.
  Status Listen(const std::string& addr) EXCLUDES(mu_);

  // The port bound by Listen; 0 before.
  int Port() const { return port_.load(std::memory_order_acquire); }

  // Accepts and serves connections until Shutdown() or until accepting fails; then logs
  // "listen rpc <addr> close", closes the listener (logging "listen.Close() error(...)" if that
  // fails), closes the open connections, logs "rpc server listen: <addr>" and returns.
  void Serve() EXCLUDES(mu_);

  // Makes Serve return. Thread-safe; idempotent.
  void Shutdown() EXCLUDES(mu_);

  // Replaces the loopback test of peers (used when there is no secret, and for the per-peer
  // handshake limit). Call before Serve.
  void SetPeerIsLoopbackForTesting(std::function<bool(const sockaddr&)> is_loopback);

 private:
  class Session;

  static constexpr std::chrono::seconds kRefusalLogPeriod{10};

  bool shuttingDown() EXCLUDES(mu_);
  // Starts a session for `accepted`, or closes it (logging why) when it is over a limit. False,
  // the connection closed, once the server is shutting down.
  bool serveConnection(Accepted accepted) EXCLUDES(mu_);
  // Starts the reader thread of `session`, a new entry of sessions_; when no thread can be
  // started, closes the session and counts its handshake and the session as ended.
  void startSession(Session& session) EXCLUDES(mu_);
  // Logs "listen rpc <addr> close" and closes the listener, logging a failure.
  void closeListener() EXCLUDES(mu_);
  // Counts a new connection's handshake, or returns why the connection is over a limit. The
  // per-peer limit leaves loopback peers out.
  std::string admitLocked(const std::string& peer_host, bool loopback) REQUIRES(mu_);
  void handshakeEnded(const std::string& peer_host) EXCLUDES(mu_);
  void logRefusal(const std::string& peer, const std::string& reason) EXCLUDES(mu_);
  // The handler of `name`, or null with `*error` set to the error response's text.
  const RawHandler* findMethod(std::string_view name, std::string* error) const;
  void sessionEnded(uint64_t id) EXCLUDES(mu_);
  // Joins and drops the sessions whose connection has ended.
  void reapEnded() EXCLUDES(mu_);
  void closeAllSessions() EXCLUDES(mu_);

  const std::vector<Service> services_;
  const Options options_;
  std::function<bool(const sockaddr&)> peer_is_loopback_;
  // Built by Listen, read-only while serving.
  std::string addr_;
  std::map<std::string, RawHandler, std::less<>> methods_;
  std::set<std::string, std::less<>> service_names_;
  std::atomic<int> port_{0};
  std::shared_ptr<const TlsConfig> tls_;

  Mutex mu_;
  UniqueFd listener_ GUARDED_BY(mu_);
  bool listening_ GUARDED_BY(mu_) = false;
  bool shutting_down_ GUARDED_BY(mu_) = false;
  uint64_t next_session_ GUARDED_BY(mu_) = 0;
  std::unordered_map<uint64_t, std::shared_ptr<Session>> sessions_ GUARDED_BY(mu_);
  std::vector<uint64_t> ended_ GUARDED_BY(mu_);  // sessions whose reader has finished
  size_t handshakes_ GUARDED_BY(mu_) = 0;        // sessions still in their handshake
  std::unordered_map<std::string, size_t> handshakes_by_peer_ GUARDED_BY(mu_);
  uint64_t refused_since_log_ GUARDED_BY(mu_) = 0;
  std::optional<std::chrono::steady_clock::time_point> last_refusal_log_ GUARDED_BY(mu_);

  // Declared last so that it is destroyed first: no method runs once the tables above are gone.
  std::unique_ptr<WorkerPool> workers_;
};

// Builds a Server for `services`, listens on `addr` (ending the process with the error when
// that fails) and serves until the listener fails; then returns.
void ListenAndServe(const std::string& addr, std::vector<Service> services, Options options = {});

}  // namespace halyard::rpc
