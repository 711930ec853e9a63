// Client: the transport client of one remote address inside a Pool: its connection, the first
// dial that callers share, and the keep-alive state (pings, redials with back-off) that the
// pool's one keep-alive thread drives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/rpc/conn.h"
#include "libs/rpc/options.h"
#include "libs/rpc/socket.h"
#include "libs/status.h"
#include "libs/thread_annotations.h"

namespace halyard::rpc {

class Client;

// The keep-alive thread's wake-up: ping outcomes and state changes are posted here. Shared with
// the callbacks of pings in flight, which may run after the pool is gone. Thread-safe.
class KeepAliveInbox {
 public:
  struct PingResult {
    std::weak_ptr<Client> client;
    uint64_t ping_id;
    Status status;
  };

  // Queues the outcome of a ping and wakes the keep-alive thread.
  void PostPing(std::weak_ptr<Client> client, uint64_t ping_id, Status status) EXCLUDES(mu_);
  // Wakes the keep-alive thread for a new pass.
  void Wake() EXCLUDES(mu_);
  // Makes Wait return false from now on.
  void Stop() EXCLUDES(mu_);
  // Waits until `deadline` (SteadyTime::max(): no deadline), a post or a Wake. False once
  // stopped.
  bool Wait(SteadyTime deadline) EXCLUDES(mu_);
  // Moves the queued ping outcomes to the end of `*results`; never waits.
  void Take(std::vector<PingResult>* results) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::condition_variable cv_;
  std::vector<PingResult> results_ GUARDED_BY(mu_);
  bool woken_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // How much longer than the dial time-out a caller waits for a dial another caller runs.
  static constexpr std::chrono::milliseconds kDialWaitMargin{1000};

  // Nothing is dialled until the first Call. Create with std::make_shared.
  Client(std::string addr, Options options, std::shared_ptr<KeepAliveInbox> inbox);
  // Closes the connection.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& addr() const { return addr_; }

  // Logs "rpc call <addr> <method>" (not for kPingService and kRegisterService), then calls on
  // the connection, waiting up to `timeout` for the response (options.callTimeout when absent).
  // The first call dials on the caller's thread; concurrent first callers wait for that dial (at
  // most the dial time-out plus kDialWaitMargin). Errors: the dial's error (of kind
  // ErrorKind::kUnauthenticated) while the last dial failed because the peer's key differs, else
  // kErrRpc when no dial has succeeded yet, "rpc connection closed: ..." after a break (until a
  // redial) or once closed, else those of Conn::Call. Thread-safe.
  Status Call(std::string_view method, std::string arg, std::string* reply,
              std::optional<std::chrono::milliseconds> timeout = std::nullopt) EXCLUDES(mu_);

  // Closes the connection for good: pings and redials stop, calls fail with the connection
  // error, a dial in progress closes what it gets. Idempotent. Thread-safe.
  void Close() EXCLUDES(mu_);

  // What the keep-alive thread has to do next for this address.
  struct Due {
    bool redial = false;                  // run Redial() on a dial worker
    SteadyTime next = SteadyTime::max();  // when KeepAlive wants to run again
  };
  // One keep-alive step at `now`: takes the outcome of the ping in flight, or gives up on it
  // after the call time-out (logging the failure and closing the connection); sends the next
  // ping when due; asks for a redial when due. Never blocks on the network. Called by the
  // keep-alive thread only.
  Due KeepAlive(SteadyTime now) EXCLUDES(mu_);
  // Records the outcome of ping `ping_id`; stale outcomes are dropped. Keep-alive thread only.
  void PingDone(uint64_t ping_id, Status status) EXCLUDES(mu_);
  // Dials again (blocking up to the dial time-out) and records the outcome: the new connection,
  // or the next back-off. Called on a dial worker, once per redial that KeepAlive asked for.
  void Redial() EXCLUDES(mu_);

 private:
  enum class FirstDial { kNotStarted, kRunning, kDone };

  // The first dial, on the first caller's thread; null when it failed.
  std::shared_ptr<Conn> dialFirst() EXCLUDES(mu_);
  // Marks the connection broken at `now` and schedules the first redial. REQUIRES: mu_ held.
  void breakLocked(SteadyTime now) REQUIRES(mu_);
  Status closedError() const;
  // Keeps the outcome of a dial for Call: remembered when it failed on the key, forgotten on any
  // other outcome. REQUIRES: mu_ held.
  void noteDialLocked(const Status& dialed) REQUIRES(mu_);
  // A dial that failed on the key says so in the log, once per dial.
  void logRefusal(const Status& dialed) const;

  const std::string addr_;
  const Options options_;
  const std::shared_ptr<KeepAliveInbox> inbox_;

  mutable Mutex mu_;
  std::condition_variable first_dial_cv_;  // the first dial ended, or closed
  FirstDial first_dial_ GUARDED_BY(mu_) = FirstDial::kNotStarted;
  // The last connection dialled; stays after it breaks, so calls get its error. Null until a
  // dial succeeds.
  std::shared_ptr<Conn> conn_ GUARDED_BY(mu_);
  bool up_ GUARDED_BY(mu_) = false;       // conn_ is set and no ping has failed on it
  bool dialing_ GUARDED_BY(mu_) = false;  // a dial (first or redial) is in progress or queued
  bool closed_ GUARDED_BY(mu_) = false;
  // The last dial's error when the peer refused the key (or this side refused the peer's); ok
  // otherwise.
  Status refused_ GUARDED_BY(mu_);
  // Redials while not up_: the next one at next_redial_, and after it fails, twice backoff_.
  SteadyTime next_redial_ GUARDED_BY(mu_);
  std::chrono::milliseconds backoff_ GUARDED_BY(mu_){0};
  // Pings while up_: one in flight at a time, identified by ping_id_.
  SteadyTime next_ping_ GUARDED_BY(mu_);
  bool ping_in_flight_ GUARDED_BY(mu_) = false;
  uint64_t ping_id_ GUARDED_BY(mu_) = 0;
  SteadyTime ping_deadline_ GUARDED_BY(mu_);
  std::optional<Status> ping_result_ GUARDED_BY(mu_);  // the in-flight ping's outcome, once known
};

}  // namespace halyard::rpc
