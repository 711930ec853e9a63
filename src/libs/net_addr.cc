#include "libs/net_addr.h"

#include <charconv>

namespace halyard {

Result<HostPort> SplitHostPort(std::string_view addr) {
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
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return Status::Error("address " + std::string(addr) + ": invalid port");
  }
  return HostPort{std::string(host), port};
}

}  // namespace halyard
