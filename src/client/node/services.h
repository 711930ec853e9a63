// The node's small RPC services: Logic (only Ping) and Admin (SystemInfo).
#pragma once

#include "libs/rpc/rpc.h"

namespace halyard::client {

// Logic.Ping: does nothing and always succeeds; the console's keep-alive calls it.
rpc::Service LogicService();

// Admin.SystemInfo: the runtime information of this process since startTime (argument ignored).
rpc::Service AdminService();

}  // namespace halyard::client
