// Network addresses as the settings write them: "host:port", ":port" (every interface), and
// IP addresses in one canonical text form.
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

// The canonical text of an IPv4 or IPv6 address ("10.0.0.1", "2001:db8::1"); an IPv4-mapped
// IPv6 address gives its IPv4 form, so "::ffff:10.0.0.1" and "10.0.0.1" read the same.
// Surrounding blanks and brackets ("[::1]") are allowed; a port or a name is not. Error:
// "<text> is not an IP address". Thread-safe.
Result<std::string> CanonicalIp(std::string_view text);

}  // namespace halyard
