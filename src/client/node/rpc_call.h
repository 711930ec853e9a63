// rpcCall: the one way the node calls the console's Logic service.
#pragma once

#include <string_view>

#include "client/node/globals.h"
#include "libs/rpc/rpc.h"
#include "proto/call.h"

namespace halyard::client {

// A pooled call to the configured server_addr; returns the call's error unchanged.
template <class A, class R>
Status rpcCall(std::string_view method, const A& arg, R* reply) {
  return proto::Call(globalConfig.rpcSrvAddr, method, arg, reply);
}

}  // namespace halyard::client
