// The address of the browser behind a request, as the login and the token check bind to it.
#pragma once

#include <string>

#include "server/conf/conf.h"
#include "server/web/context.h"

namespace halyard::server::handle {

// The peer address of the connection in canonical form, unless the peer is one of
// `app.TrustedProxies`: then X-Forwarded-For (every such header, in order) is read from its
// right end, past the trusted proxies, and the first other address is the browser's. When
// every address named is a trusted proxy, the leftmost is; an entry that is not an IP address
// ends the walk at the last address read before it. Thread-safe.
std::string ClientAddress(const web::Context& c, const conf::App& app);

}  // namespace halyard::server::handle
