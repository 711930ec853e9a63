/*
 * Parses the address forms used in the settings with the standard library and the POSIX
 * text-to-address calls. SplitHostPort cuts the port off at the last colon. CanonicalIp reads an
 * address as IPv4 or IPv6 and prints it back in the single form inet_ntop gives.
 */
#include "libs/net_addr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace halyard {

Result<HostPort> SplitHostPort(std::string_view addr) {
  // Taking the last colon splits "[::1]:80" into "[::1]" and "80", and only then are the brackets
  // removed.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Status::Error("address " + std::string(addr) + ": missing port in address");
  }
  std::string_view host = addr.substr(0, colon);
  std::string_view port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = -1;
  // from_chars takes a leading '-' but not '+', so "-1" fails the range check and "+80" fails the
  // parse.
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return Status::Error("address " + std::string(addr) + ": invalid port");
  }
  return HostPort{std::string(host), port};
}

Result<std::string> CanonicalIp(std::string_view text) {
  std::string_view ip = text;
  while (!ip.empty() && (ip.front() == ' ' || ip.front() == '\t')) ip.remove_prefix(1);
  while (!ip.empty() && (ip.back() == ' ' || ip.back() == '\t')) ip.remove_suffix(1);
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  // inet_pton needs a NUL-terminated string, which a string_view does not guarantee.
  const std::string copy(ip);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, out, sizeof(out));
    return std::string(out);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
    // The IPv4 address of the mapped form is its last four bytes, which are printed as plain IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
      ::inet_ntop(AF_INET, &v4, out, sizeof(out));
    } else {
      ::inet_ntop(AF_INET6, &v6, out, sizeof(out));
    }
    return std::string(out);
  }
  return Status::Error(std::string(text) + " is not an IP address");
}

}  // namespace halyard
