// The node's metrics: runs by task and final status, a run duration histogram, running
// commands, scheduled and resident tasks, resident restarts and log bytes written. Labels are
// task IDs and fixed words, never free text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/observe/http_listener.h"

namespace halyard::client {

// A run of scheduled task `task_id` ended with `status` after `nanoseconds`. Thread-safe.
void CountTaskRun(uint64_t task_id, std::string_view status, int64_t nanoseconds);
// Resident task `task_id` starts its command again after it ended. Thread-safe.
void CountResidentRestart(uint64_t task_id);
// `bytes` were written to a task log file. Thread-safe.
void CountLogBytes(size_t bytes);

// The readers of the task counts, called at each scrape (thread-safe callables).
void BindTaskGauges(std::function<int64_t()> scheduled, std::function<int64_t()> resident);

// The text exposition of every node metric. Thread-safe.
std::string RenderNodeMetrics();

// GET "/metrics": the exposition, for a scraper that sends "Authorization: Bearer <token>";
// 401 otherwise. Anything else is 404.
std::unique_ptr<HttpListener> NewMetricsListener(std::string token);

}  // namespace halyard::client
