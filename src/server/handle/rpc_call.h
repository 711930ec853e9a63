// rpcCall: the one way the console calls a node. Only registered nodes are called; a call that
// failed to reach the node is reported to the registry (registry.h).
#pragma once

#include <string_view>

#include "libs/rpc/rpc.h"
#include "proto/call.h"
#include "server/handle/registry.h"

namespace halyard::server::handle {

// Calls `method` on the node at `addr` over the pooled connection (60 s per call) and fills
// `*reply`. An address that CheckRegistered refuses is never dialled and gets no pooled
// connection; its error is returned and the registry hears nothing. Otherwise returns the
// call's error unchanged, after ReportCallFailed for any error but the node method's own
// (ErrorKind::kRemote): the node answered, so it is reachable. Thread-safe.
template <class A, class R>
Status rpcCall(std::string_view addr, std::string_view method, const A& args, R* reply) {
  if (Status s = CheckRegistered(addr); !s.ok()) return s;
  Status status = proto::Call(addr, method, args, reply);
  if (!status.ok() && status.kind() != ErrorKind::kRemote) ReportCallFailed(addr);
  return status;
}

// rpcCall with the reply left as MessagePack bytes in `*reply`.
template <class A>
Status rpcCallRaw(std::string_view addr, std::string_view method, const A& args,
                  std::string* reply) {
  if (Status s = CheckRegistered(addr); !s.ok()) return s;
  Status status = rpc::DefaultPool().CallRaw(addr, method, proto::Pack(args), reply);
  if (!status.ok() && status.kind() != ErrorKind::kRemote) ReportCallFailed(addr);
  return status;
}

}  // namespace halyard::server::handle
