// Typed RPC: methods and calls whose argument and reply are values in their wire form. The
// transport (libs/rpc) carries MessagePack bytes only; these templates pack and unpack around it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/rpc/pool.h"
#include "libs/rpc/service.h"
#include "libs/status.h"
#include "proto/wire.h"

namespace halyard::proto {

// Registers "<service>.<method>" on `service`: the argument is unpacked into a fresh A (an
// undecodable one is an error response), `fn` runs, and on success the R it filled is packed as
// the reply; on error its text is the response's error. Handlers may run concurrently with each
// other and with themselves. Duplicates are reported by rpc::Server::Listen.
template <class A, class R>
void Method(rpc::Service& service, std::string method, std::function<Status(const A&, R*)> fn) {
  service.RawMethod(std::move(method),
                    [fn = std::move(fn)](std::string_view bytes) -> Result<std::string> {
                      A arg{};
                      if (Status s = Unpack(bytes, &arg); !s.ok()) return s;
                      R reply{};
                      if (Status s = fn(arg, &reply); !s.ok()) return s;
                      return Pack(reply);
                    });
}

// Calls `method` ("Service.Method") at `addr` through `pool` with `arg` and fills `*reply` from
// the response. Errors are those of rpc::Pool::CallRaw, or an error decoding the reply. `*reply`
// is untouched on error. Thread-safe.
template <class A, class R>
Status Call(rpc::Pool& pool, std::string_view addr, std::string_view method, const A& arg,
            R* reply) {
  std::string bytes;
  if (Status s = pool.CallRaw(addr, method, Pack(arg), &bytes); !s.ok()) return s;
  R fresh{};
  if (Status s = Unpack(bytes, &fresh); !s.ok()) return s;
  *reply = std::move(fresh);
  return Status::OK();
}

// Call that waits up to `timeout` for the response (rpc::Pool::CallRawWithin).
template <class A, class R>
Status CallWithin(rpc::Pool& pool, std::string_view addr, std::string_view method, const A& arg,
                  R* reply, std::chrono::milliseconds timeout) {
  std::string bytes;
  if (Status s = pool.CallRawWithin(addr, method, Pack(arg), &bytes, timeout); !s.ok()) return s;
  R fresh{};
  if (Status s = Unpack(bytes, &fresh); !s.ok()) return s;
  *reply = std::move(fresh);
  return Status::OK();
}

// Call through the process-wide pool (rpc::DefaultPool()).
template <class A, class R>
Status Call(std::string_view addr, std::string_view method, const A& arg, R* reply) {
  return Call(rpc::DefaultPool(), addr, method, arg, reply);
}

}  // namespace halyard::proto
