/*
 * Retries a database write while SQLite reports the database as locked. IsBusy recognises that
 * error by its message text. RetryWhileBusy returns any other result at once, and otherwise waits
 * longer between each attempt.
 */
#include "client/node/busy_retry.h"

#include <fmt/format.h>

#include <algorithm>

#include "libs/sync/timer.h"

namespace halyard::client {

bool IsBusy(const Status& status) {
  return !status.ok() && status.message().find("database is locked") != std::string::npos;
}

Status RetryWhileBusy(const std::function<Status()>& write, const BusyRetry& retry) {
  // Zero or negative attempts count as one, so `write` always runs at least once.
  const int attempts = std::max(retry.attempts, 1);
  sync::Duration pause = retry.firstPause;
  for (int attempt = 1;; ++attempt) {
    Status written = write();
    if (!IsBusy(written)) return written;
    if (attempt == attempts) {
      return Status::Error(fmt::format("{} ({} attempts)", written.message(), attempts));
    }
    // With the defaults (3 attempts, 250 ms) the waits are 250 ms, then 500 ms, and there is no
    // wait after the last attempt.
    sync::SleepFor(*retry.clock, pause);
    pause *= 2;
  }
}

}  // namespace halyard::client
