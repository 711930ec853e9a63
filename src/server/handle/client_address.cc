/*
 * Finds the browser's address for a request: the connection's peer in canonical form, or, when
 * that peer is one of TrustedProxies (matched by exact string), the first untrusted address found
 * by walking X-Forwarded-For hops from the right.
 */
#include "server/handle/client_address.h"

#include <httplib.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "libs/net_addr.h"

namespace halyard::server::handle {
namespace {

bool trusted(const conf::App& app, const std::string& address) {
  return std::find(app.TrustedProxies.begin(), app.TrustedProxies.end(), address) !=
         app.TrustedProxies.end();
}

}  // namespace

std::string ClientAddress(const web::Context& c, const conf::App& app) {
  Result<std::string> peer = CanonicalIp(c.ClientIP());
  std::string address = peer.ok() ? *peer : c.ClientIP();
  if (app.TrustedProxies.empty() || !trusted(app, address)) return address;
  const httplib::Request& req = c.Request();
  std::vector<std::string_view> hops;
  const size_t headers = req.get_header_value_count("X-Forwarded-For");
  std::vector<std::string> values;
  values.reserve(headers);
  for (size_t i = 0; i < headers; i++) values.push_back(req.get_header_value("X-Forwarded-For", i));
  for (const std::string& value : values) {
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      hops.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Example: trusted peer, header "a,b,p" with only p trusted: p is read, then b, which is
  // untrusted, so b is returned.
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    Result<std::string> ip = CanonicalIp(*hop);
    // A hop that is not an IP address stops the walk, and the last address read stands.
    if (!ip.ok()) break;
    address = std::move(*ip);
    if (!trusted(app, address)) break;
  }
  return address;
}

}  // namespace halyard::server::handle
