// What the console sends on the nodes' behalf: mail through the delivery queue and HTTP
// callbacks. Neither holds its caller without a bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "libs/status.h"

namespace halyard::server::handle {

// Queues one mail, waiting at most about 1 s for room in the queue (the mailer's QueueOptions).
// Errors: "mail queue full for <n> ms: mail dropped" (the mail is dropped, logged and counted),
// "update mail config must restart service" when mail delivery was not started at start-up.
Status QueueMail(const std::vector<std::string>& to, const std::string& subject,
                 const std::string& content);

// The bounds of the HTTP callbacks. The defaults are the shipped values.
struct CallbackLimits {
  size_t max_running = 8;  // callbacks posted at once; at least 1
  // How long a callback waits for one of those slots before it is refused.
  std::chrono::milliseconds slot_wait = std::chrono::seconds(1);
  // The whole callback from its call to its end: the wait for a slot, connecting, sending,
  // redirects and the whole answer.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// POSTs `data` as JSON to `url`; any HTTP status is a success. At most max_running callbacks are
// posted at once; one that finds no free slot within slot_wait fails with "callback refused: <n>
// callbacks are running, none ended within <ms> ms", logged as "post url <url> refused: ..." and
// counted. One that is not done by its time-out fails with the client's error. Every failure is
// logged. Thread-safe.
Status PostCallback(const std::string& url, const std::string& data);

// Replaces the limits for the callbacks that start afterwards. For tests.
void SetCallbackLimitsForTesting(const CallbackLimits& limits);

}  // namespace halyard::server::handle
