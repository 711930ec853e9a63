// The console's Logic service, which nodes call: registration, the relay of dependency steps
// between nodes, notification mail and HTTP callbacks, and the keep-alive Ping.
#pragma once

#include "libs/rpc/service.h"

namespace halyard::server::handle {

// The service with its six methods: Register, Depends, DependDone, SendMail, ApiPost, Ping.
rpc::Service LogicService();

}  // namespace halyard::server::handle
