// Pool: one pooled transport Client (connection) per remote address, the one keep-alive thread
// that pings, redials and forgets them, and the process-wide default pool behind proto::Call and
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
#include "libs/status.h"
#include "libs/thread_annotations.h"

namespace halyard::rpc {

class Client;
class KeepAliveInbox;
class WorkerPool;

class Pool {
 public:
  // The most redials that run at once; more wait their turn.
  static constexpr size_t kMaxDialWorkers = 8;

  // Starts the keep-alive thread.
  explicit Pool(Options options = {});
  // Stops the keep-alive thread and closes every connection; calls in progress fail with the
  // connection error. Waits for redials in progress (at most the dial time-out).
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
  // error text unchanged or "rpc connection closed: ..." (broken connection, until the
  // redial). `*reply` is untouched on error. Thread-safe.
  Status CallRaw(std::string_view addr, std::string_view method, std::string arg,
                 std::string* reply) EXCLUDES(mu_);

  // Removes the address, closes its connection (calls in progress on it fail) and logs
  // "rpc quited <addr>". Nothing happens for an unknown address. A later Call starts afresh.
  void Del(std::string_view addr) EXCLUDES(mu_);

 private:
  struct Entry {
    std::shared_ptr<Client> client;
    std::chrono::steady_clock::time_point last_call;  // pings don't count
  };

  // The address's client, created (not dialled) when new; notes the call for forgetting.
  std::shared_ptr<Client> lookup(std::string_view addr) EXCLUDES(mu_);
  // The keep-alive thread: forgets idle addresses (logging "rpc: <addr> not called for <n> ms:
  // closed"), lets every other one ping or ask for a redial, and sleeps until the earliest of
  // their next steps, a ping's outcome, a finished dial or Stop.
  void keepAlive() EXCLUDES(mu_);

  const Options options_;
  const std::shared_ptr<KeepAliveInbox> inbox_;
  Mutex mu_;
  std::map<std::string, Entry, std::less<>> clients_ GUARDED_BY(mu_);
  // Runs the redials (at most kMaxDialWorkers threads, which leave when idle). Used by the
  // keep-alive thread only; the destructor resets it after joining that thread.
  std::unique_ptr<WorkerPool> dialers_;
  std::thread keep_alive_;  // started by the constructor, joined by the destructor
};

// Sets the options of the default pool. Call once at start-up, before the first Call; later
// calls have no effect.
void SetDefaultOptions(Options options);
// The process-wide pool, created at first use and never destroyed.
Pool& DefaultPool();

// DefaultPool().Del(addr).
void Del(std::string_view addr);

}  // namespace halyard::rpc
