// PostJSON: the console's HTTP callback. Posts a JSON body to a URL the way a browser would
// submit it, and treats any HTTP answer as delivered.
#pragma once

#include <chrono>
#include <string>

#include "libs/status.h"

namespace halyard::httpclient {

// The client's limits. The defaults are the shipped values.
struct PostOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);  // per connection
  // The whole call: connecting, sending, every redirect and the whole answer. At least 1 ms.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  int max_redirects = 10;
};

// POSTs `body` to `url` with the one header "Content-Type: application/json" (no Accept,
// Expect or User-Agent is sent). Redirects are followed as a browser does: 301, 302 and 303
// turn into a GET without a body, 307 and 308 repeat the POST; more than
// `options.max_redirects` of them is an error. Proxies come from the environment (http_proxy,
// https_proxy, no_proxy). The call is abandoned once `options.timeout` has passed. The response
// body is read to its end and dropped, and every HTTP status counts as success.
// Errors: a URL that cannot be made into a request logs "create req fail: <error>"; a request
// that cannot be sent (no or unsupported scheme, refused or timed-out connection, too many
// redirects, no whole answer within the time-out...) logs "post url <url> fail: <error>", with
// errors like `Post "<url>": <reason>`. Thread-safe.
Status PostJSON(const std::string& url, const std::string& body);
Status PostJSON(const std::string& url, const std::string& body, const PostOptions& options);

}  // namespace halyard::httpclient
