/*
 * Holds all node metrics in one registry inside NodeMetrics, built on first use and never
 * destroyed. The Count functions add to labelled counter series and the duration histogram; gauges
 * are bound to callables read each time the registry renders. NewMetricsListener serves that
 * rendering on /metrics only to a request carrying the right bearer token.
 */
#include "client/observe/node_metrics.h"

#include <httplib.h>

#include <utility>

#include "libs/kproc/kcmd.h"
#include "libs/metrics/metrics.h"

namespace halyard::client {
namespace {

struct NodeMetrics {
  metrics::Registry registry;
  // One series per task ID and status pair, e.g. task="7",status="error".
  metrics::CounterFamily& runs = registry.AddCounter(
      "halyard_node_task_runs_total",
      "Runs of scheduled tasks that ended, by task ID and final status.", {"task", "status"});
  // Bounds in seconds, from 10 ms to 4 h; a 2.5 s run counts in le="5" and every larger bucket.
  metrics::Histogram& run_seconds = registry.AddHistogram(
      "halyard_node_task_run_duration_seconds", "How long runs of scheduled tasks took.",
      {0.01, 0.05, 0.1, 0.5, 1, 5, 10, 30, 60, 300, 900, 3600, 14400});
  metrics::GaugeFamily& running = registry.AddGauge(
      "halyard_node_running_processes",
      "Commands running now: scheduled runs and each stage of their pipelines, dependency "
      "steps and resident tasks.");
  metrics::GaugeFamily& scheduled =
      registry.AddGauge("halyard_node_scheduled_tasks", "Scheduled tasks the scheduler holds.");
  metrics::GaugeFamily& resident =
      registry.AddGauge("halyard_node_resident_tasks", "Resident tasks being kept running.");
  metrics::CounterFamily& restarts = registry.AddCounter(
      "halyard_node_resident_restarts_total",
      "Restarts of resident tasks after their command ended, by task ID.", {"task"});
  metrics::CounterFamily& log_bytes = registry.AddCounter("halyard_node_log_bytes_written_total",
                                                          "Bytes written to task log files.");
  // The unlabelled series, kept so CountLogBytes need not look it up on each call.
  metrics::Counter& log_bytes_total = log_bytes.With({});

  NodeMetrics() {
    // Read at each render, so the value is the live command count at scrape time.
    running.Bind({}, [] { return static_cast<int64_t>(kproc::LiveCommandCount()); });
    scheduled.With({});
    resident.With({});
  }
};

NodeMetrics& nodeMetrics() {
  // Never deleted, so counting from other threads stays valid while the process exits.
  static NodeMetrics* const instance = new NodeMetrics();  // used until the process ends
  return *instance;
}

}  // namespace

void CountTaskRun(uint64_t task_id, std::string_view status, int64_t nanoseconds) {
  NodeMetrics& m = nodeMetrics();
  m.runs.With({std::to_string(task_id), std::string(status)}).Add();
  // Nanoseconds to seconds: 2'500'000'000 becomes 2.5.
  m.run_seconds.Observe(static_cast<double>(nanoseconds) / 1e9);
}

void CountResidentRestart(uint64_t task_id) {
  nodeMetrics().restarts.With({std::to_string(task_id)}).Add();
}

void CountLogBytes(size_t bytes) { nodeMetrics().log_bytes_total.Add(bytes); }

void BindTaskGauges(std::function<int64_t()> scheduled, std::function<int64_t()> resident) {
  NodeMetrics& m = nodeMetrics();
  m.scheduled.Bind({}, std::move(scheduled));
  m.resident.Bind({}, std::move(resident));
}

std::string RenderNodeMetrics() { return nodeMetrics().registry.Render(); }

std::unique_ptr<HttpListener> NewMetricsListener(std::string token) {
  auto listener = std::make_unique<HttpListener>();
  listener->Server().Get(
      "/metrics", [token = std::move(token)](const httplib::Request& req, httplib::Response& res) {
        // A missing header, a wrong token or a non-Bearer scheme all end here with 401.
        if (!metrics::BearerAuthorized(req.get_header_value("Authorization"), token)) {
          res.status = 401;
          res.set_header("WWW-Authenticate", "Bearer");
          res.set_content("a bearer token is required\n", "text/plain; charset=utf-8");
          return;
        }
        res.set_content(RenderNodeMetrics(), std::string(metrics::kContentType));
      });
  return listener;
}

}  // namespace halyard::client
