// The node's process-wide singletons. Each is written once during start-up, before any worker
// that reads it is started, and never replaced; readers take no lock.
#pragma once

#include <chrono>

#include "client/node/config.h"

namespace halyard::client {

extern NodeConfig globalConfig;
// When the process initialised, before the start-up sequence ran.
extern std::chrono::system_clock::time_point startTime;

}  // namespace halyard::client
