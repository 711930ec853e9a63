// Pool: one pooled transport Client (connection + keep-alive worker) per remote address, and
// the process-wide default pool behind rpc::Call and rpc::Del.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/proto/wire.h"
#include "libs/rpc/options.h"
#include "libs/status.h"
#include "libs/thread_annotations.h"

namespace halyard::rpc {

class Client;

class Pool {
 public:
  explicit Pool(Options options = {});
  // Stops every keep-alive worker and closes every connection; calls in progress fail.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Calls `method` ("Service.Method") at `addr` with `arg` and fills `*reply` from the response.
  // The first call to an address dials it inside the pool's lock (up to the dial time-out); a
  // failed dial leaves it unconnected and the keep-alive worker redials it every period.
  // Errors: "rpc is not available" (never connected), "rpc call timeout", the remote method's
  // error text unchanged, "rpc connection closed: ..." (broken connection, until the redial),
  // or an error decoding the reply. `*reply` is untouched on error. Thread-safe.
  template <class A, class R>
  Status Call(std::string_view addr, std::string_view method, const A& arg, R* reply) {
    std::string bytes;
    if (Status s = CallRaw(addr, method, proto::Pack(arg), &bytes); !s.ok()) return s;
    R fresh{};
    if (Status s = proto::Unpack(bytes, &fresh); !s.ok()) return s;
    *reply = std::move(fresh);
    return Status::OK();
  }

  // Call with the argument and the reply as MessagePack bytes.
  Status CallRaw(std::string_view addr, std::string_view method, std::string arg,
                 std::string* reply) EXCLUDES(mu_);

  // Removes the address's client and queues a quit request for its keep-alive worker, which
  // closes the connection within about one keep-alive period. A later Call creates a new one.
  void Del(std::string_view addr) EXCLUDES(mu_);

 private:
  std::shared_ptr<Client> lookup(std::string_view addr) EXCLUDES(mu_);
  // Takes the removed clients whose worker has ended. REQUIRES: mu_ held.
  std::vector<std::shared_ptr<Client>> takeFinishedLocked() REQUIRES(mu_);

  const Options options_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Client>, std::less<>> clients_ GUARDED_BY(mu_);
  // Clients removed by Del whose keep-alive worker has not ended yet.
  std::vector<std::shared_ptr<Client>> removed_ GUARDED_BY(mu_);
};

// Sets the options of the default pool. Call once at start-up, before the first Call; later
// calls have no effect.
void SetDefaultOptions(Options options);
// The process-wide pool, created at first use and never destroyed.
Pool& DefaultPool();

// DefaultPool().Call(...).
template <class A, class R>
Status Call(std::string_view addr, std::string_view method, const A& arg, R* reply) {
  return DefaultPool().Call(addr, method, arg, reply);
}
// DefaultPool().Del(addr).
void Del(std::string_view addr);

}  // namespace halyard::rpc
