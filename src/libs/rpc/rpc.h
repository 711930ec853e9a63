// The RPC transport: Service and Server on the serving side, Pool (and the default pool behind
// rpc::Call and rpc::Del) on the calling side, and their Options.
#pragma once

#include "libs/rpc/options.h"
#include "libs/rpc/pool.h"
#include "libs/rpc/server.h"
#include "libs/rpc/service.h"
