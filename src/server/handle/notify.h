// What the console sends on the nodes' behalf: mail through the delivery queue and HTTP
// callbacks.
#pragma once

#include <string>
#include <vector>

#include "libs/status.h"

namespace halyard::server::handle {

// Queues one mail (waits while the queue is full). "update mail config must restart service"
// when mail delivery was not started at start-up.
Status QueueMail(const std::vector<std::string>& to, const std::string& subject,
                 const std::string& content);

// POSTs `data` as JSON to `url`; any HTTP status is a success. Failures are logged.
Status PostCallback(const std::string& url, const std::string& data);

}  // namespace halyard::server::handle
