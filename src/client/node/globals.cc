#include "client/node/globals.h"

namespace halyard::client {

config globalConfig;
std::chrono::system_clock::time_point startTime = std::chrono::system_clock::now();

}  // namespace halyard::client
