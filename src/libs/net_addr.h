// Network addresses as the settings write them: "host:port", ":port" (every interface).
#pragma once

#include <string>
#include <string_view>

#include "libs/status.h"

namespace halyard {

struct HostPort {
  std::string host;  // empty for ":port"; brackets of "[::1]" removed
  int port = 0;
};

// Splits `addr` at its last colon. Errors: "address <addr>: missing port in address" or
// "address <addr>: invalid port". Thread-safe.
Result<HostPort> SplitHostPort(std::string_view addr);

}  // namespace halyard
