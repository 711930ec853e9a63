// Pool: one pooled transport Client (connection) per remote address, the keep-alive passes (on
// a thread of their own, or stepped by the owner's periodic loop) that ping, redial and forget
// them, and the process-wide default pool behind proto::Call and
// rpc::Del.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "libs/rpc/options.h"
#include "libs/rpc/socket.h"
#include "libs/status.h"
#include "libs/sync/periodic.h"
#include "libs/thread_annotations.h"

namespace halyard::rpc {

class Client;
class KeepAliveInbox;
class WorkerPool;

class Pool {
 public:
  // The most redials that run at once; more wait their turn.
  static constexpr size_t kMaxDialWorkers = 8;

  // Starts the keep-alive thread, unless options.keepAliveDriver is kStepped.
  explicit Pool(Options options = {});
  // Stops the keep-alive thread and closes every connection; calls in progress fail with the
  // connection error. Waits for redials in progress (at most the dial time-out). A stepped
  // pool's steps must have ended (stop the loop that runs its chore first).
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Calls `method` ("Service.Method") at `addr` with the MessagePack bytes `arg` and fills
  // `*reply` with the response's bytes (proto::Call packs and unpacks typed values around it).
  // The first call to an address dials it on the caller's thread (concurrent first callers of
  // that address share the dial; calls to other addresses never wait for it). A broken or
  // never-connected address is redialled by the keep-alive thread with back-off; one that is not
  // called for forgetAfter is closed and forgotten, and a later call starts afresh.
  // Errors: "rpc is not available" (never connected), "rpc call timeout", the remote method's
  // error text unchanged (the one error of kind ErrorKind::kRemote), "rpc connection closed: ..."
  // (broken connection, until the redial), or the dial's error of kind
  // ErrorKind::kUnauthenticated while the peer refuses the key. `*reply` is untouched on error.
  // Thread-safe.
  Status CallRaw(std::string_view addr, std::string_view method, std::string arg,
                 std::string* reply) EXCLUDES(mu_);
  // CallRaw that waits up to `timeout` for the response instead of options.callTimeout: for a
  // method known to take long, such as a run of a task. Only this call's wait changes; the
  // connection, its pings and other calls on it keep the pool's time-outs. Thread-safe.
  Status CallRawWithin(std::string_view addr, std::string_view method, std::string arg,
                       std::string* reply, std::chrono::milliseconds timeout) EXCLUDES(mu_);

  // Removes the address, closes its connection (calls in progress on it fail) and logs
  // "rpc quited <addr>". Nothing happens for an unknown address. A later Call starts afresh.
  void Del(std::string_view addr) EXCLUDES(mu_);

  // One keep-alive pass at `now`: takes the ping outcomes that arrived since the last pass,
  // forgets idle addresses (logging "rpc: <addr> not called for <n> ms: closed"), lets every other
  // one ping or ask for a redial, and returns when the next pass is wanted. Never blocks on the
  // network. For a pool whose options.keepAliveDriver is kStepped; passes never overlap.
  SteadyTime KeepAliveStep(SteadyTime now) EXCLUDES(mu_, step_mu_);
  // A chore that runs KeepAliveStep on the timer thread of a periodic loop, three times per
  // keep-alive period, so pings, their outcomes and redials are late by a third of a period at
  // most. The pool must outlive the loop.
  sync::Chore KeepAliveChore();

 private:
  struct Entry {
    std::shared_ptr<Client> client;
    std::chrono::steady_clock::time_point last_call;  // pings don't count
  };

  // The address's client, created (not dialled) when new; notes the call for forgetting.
  std::shared_ptr<Client> lookup(std::string_view addr) EXCLUDES(mu_);
  // The keep-alive thread: a pass, then sleeps until the next one is wanted, a ping's outcome,
  // a finished dial or Stop.
  void keepAlive() EXCLUDES(mu_, step_mu_);
  // The pass of KeepAliveStep.
  SteadyTime pass(SteadyTime now) REQUIRES(step_mu_) EXCLUDES(mu_);

  const Options options_;
  const std::shared_ptr<KeepAliveInbox> inbox_;
  Mutex mu_;
  std::map<std::string, Entry, std::less<>> clients_ GUARDED_BY(mu_);
  // Serialises the keep-alive passes, which alone use the clients' keep-alive steps.
  // Taken before mu_.
  Mutex step_mu_;
  // Runs the redials (at most kMaxDialWorkers threads, which leave when idle). Used by the
  // passes only; the destructor resets it after the last pass.
  std::unique_ptr<WorkerPool> dialers_;
  std::thread keep_alive_;  // kOwnThread: started by the constructor, joined by the destructor
};

// Sets the options of the default pool. Call once at start-up, before the first Call; later
// calls have no effect.
void SetDefaultOptions(Options options);
// The process-wide pool, created at first use and never destroyed.
Pool& DefaultPool();

// DefaultPool().Del(addr).
void Del(std::string_view addr);

}  // namespace halyard::rpc
