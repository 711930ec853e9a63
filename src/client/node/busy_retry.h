// Retrying a database write that finds the database busy: SQLite gives up with "database is
// locked" once another connection has held the write lock past the busy time-out.
#pragma once

#include <chrono>
#include <functional>

#include "libs/status.h"
#include "libs/sync/clock.h"

namespace halyard::client {

// How a busy write is retried. The defaults are the node's; tests shorten the pause or pass a
// FakeClock.
struct BusyRetry {
  int attempts = 3;  // writes in all, the first one included
  sync::Duration firstPause = std::chrono::milliseconds(250);  // doubled after each busy attempt
  const sync::Clock* clock = &sync::RealClock();
};

// Whether `status` is SQLite's busy error.
bool IsBusy(const Status& status);

// Runs `write` again while it fails with the busy error, pausing between attempts, at most
// `retry.attempts` times. Returns the last status; when every attempt was busy, the error reads
// "<error> (3 attempts)". Thread-safe when `write` is.
Status RetryWhileBusy(const std::function<Status()>& write, const BusyRetry& retry = {});

}  // namespace halyard::client
