// rpcCall: the one way the console calls a node. Only registered nodes are called; a failed call
// marks every registry row of the address unreachable (State 0).
#pragma once

#include <string_view>

#include "libs/rpc/rpc.h"
#include "proto/call.h"

namespace halyard::server::handle {

// OK when `addr` is, byte for byte, the address of a live (not deleted) clients row; else
// "node <addr> is not registered", or the registry's read error. Reads only: one lookup on the
// unique index of clients.addr. Thread-safe.
Status CheckRegistered(std::string_view addr);

// Sets State 0 on every clients row with `addr`, deleted rows included, and logs the statement
// with its values. The result of the update is ignored.
void MarkUnreachable(std::string_view addr);

// Calls `method` on the node at `addr` over the pooled connection (60 s per call) and fills
// `*reply`. An address that CheckRegistered refuses is never dialled and gets no pooled
// connection; its error is returned and no row is touched. Otherwise returns the call's error
// unchanged, after MarkUnreachable. Thread-safe.
template <class A, class R>
Status rpcCall(std::string_view addr, std::string_view method, const A& args, R* reply) {
  if (Status s = CheckRegistered(addr); !s.ok()) return s;
  Status status = proto::Call(addr, method, args, reply);
  if (!status.ok()) MarkUnreachable(addr);
  return status;
}

// rpcCall with the reply left as MessagePack bytes in `*reply`.
template <class A>
Status rpcCallRaw(std::string_view addr, std::string_view method, const A& args,
                  std::string* reply) {
  if (Status s = CheckRegistered(addr); !s.ok()) return s;
  Status status = rpc::DefaultPool().CallRaw(addr, method, proto::Pack(args), reply);
  if (!status.ok()) MarkUnreachable(addr);
  return status;
}

}  // namespace halyard::server::handle
