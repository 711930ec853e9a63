// The console's metrics: what it relays for the nodes (mail, callbacks, dependency steps), the
// nodes by state, refused logins and the page requests by route and status, served at /metrics in
// the Prometheus text format to a scraper that shows the bearer token of [app] metrics_token.
#pragma once

#include <string_view>

#include "libs/status.h"
#include "server/web/context.h"

namespace halyard::server::handle {

// Counting calls; each is thread-safe and cheap.

// One mail queued for delivery (its delivery is counted by the mail queue itself).
void CountMailQueued();
// One callback POST: posted when `result` is ok, else failed.
void CountCallback(const Status& result);
// One callback refused unposted: every slot stayed busy.
void CountCallbackRefused();
// One dependency step relayed to its node: relayed when `result` is ok, else failed.
void CountDependencyStep(const Status& result);
// Why a login was refused.
enum class LoginFailure {
  kCredentials,  // a wrong user name or password
  kThrottled,    // not tried: the address or the user name is locked out (429)
};
// One refused login.
void CountLoginFailure(LoginFailure reason);
// One answered page request (web::RequestObserver): `route` is a route of the table, "static"
// or "unmatched". A status outside 100-599 is counted as "other".
void CountRequest(std::string_view route, int status);

// GET "/metrics", outside the login chain: 404 while [app] metrics_token is empty; 401 with
// "WWW-Authenticate: Bearer" unless the request carries "Authorization: Bearer <token>" with
// that token (compared in constant time); else the exposition, the nodes' gauges read from the
// clients table at this request.
void Metrics(web::Context& c);

}  // namespace halyard::server::handle
