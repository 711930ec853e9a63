/*
 * Defines the node's config and the time its static initialisation ran.
 */
#include "client/node/globals.h"

namespace halyard::client {

NodeConfig globalConfig;
std::chrono::system_clock::time_point startTime = std::chrono::system_clock::now();

}  // namespace halyard::client
