// Client: the transport client of one remote address. It holds the pooled connection and runs
// the keep-alive worker that pings it every keep-alive period and redials it once it breaks.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "libs/rpc/conn.h"
#include "libs/rpc/options.h"
#include "libs/status.h"
#include "libs/sync/chan.h"
#include "libs/thread_annotations.h"

namespace halyard::rpc {

class Client {
 public:
  // Capacity of the quit queue.
  static constexpr size_t kQuitCapacity = 100;

  Client(std::string addr, Options options);
  // Stops the keep-alive worker (Shutdown) and waits for it.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dials once (within the dial time-out); a failure leaves the client without a connection and
  // is not reported. Call before Start.
  void DialFirst() EXCLUDES(mu_);
  // Starts the keep-alive worker, which pings with `ping_method`.
  void Start(std::string ping_method);

  // Logs "rpc call <addr> <method>" (not for kPingService and kRegisterService), then calls on
  // the current connection. Errors: kErrRpc without a connection, else those of Conn::Call.
  // Thread-safe.
  Status Call(std::string_view method, std::string arg, std::string* reply) EXCLUDES(mu_);

  // Queues a quit request; the worker takes it within about one keep-alive period, logs
  // "rpc quited <addr>" and closes the connection. Calls in progress go on until then.
  void Quit();
  // Quit, and close the connection now so that a ping in progress ends at once.
  void Shutdown() EXCLUDES(mu_);
  // Whether the keep-alive worker has ended.
  bool Finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  struct QuitRequest {};

  void keepAlive(const std::string& ping_method) EXCLUDES(mu_);
  std::shared_ptr<Conn> conn() const EXCLUDES(mu_);

  const std::string addr_;
  const Options options_;
  mutable Mutex mu_;
  std::shared_ptr<Conn> conn_ GUARDED_BY(mu_);  // null until a dial succeeds
  // The error of the last failed keep-alive call; while set, the worker redials.
  Status err_ GUARDED_BY(mu_);
  sync::Chan<QuitRequest> quit_{kQuitCapacity};
  std::atomic<bool> stopping_{false};  // set by Shutdown
  std::atomic<bool> finished_{false};
  std::thread worker_;  // started once by Start, joined by the destructor
};

}  // namespace halyard::rpc
