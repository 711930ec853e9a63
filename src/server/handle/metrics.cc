/*
 * Keeps one process-wide set of console metrics and the handler that serves them. The counting
 * functions add to series made once at construction, or, for requests, made on first use of each
 * route and status; the sent, failed and dropped mail series are bound to the mailer's own totals
 * and read at each render. A scrape is answered only when a token is set and the bearer matches
 * it; only then are the node gauges recomputed from the clients table and the registry rendered.
 */
#include "server/handle/metrics.h"

#include <chrono>
#include <string>

#include "libs/log.h"
#include "libs/mailer/mailer.h"
#include "libs/metrics/metrics.h"
#include "server/conf/conf.h"
#include "server/handle/token.h"
#include "server/handle/view.h"
#include "server/web/form.h"

namespace halyard::server::handle {
namespace {

// Members are built in declaration order, so each family must stay above the series that take
// their With from it.
struct ConsoleMetrics {
  metrics::Registry registry;
  metrics::GaugeFamily& nodes = registry.AddGauge(
      "halyard_console_nodes",
      "Registered nodes by state: offline when marked unreachable or silent for 600 s.", {"state"});
  metrics::CounterFamily& mail = registry.AddCounter(
      "halyard_console_mail_total",
      "Mails queued for delivery, sent and failed, and dropped while the queue stayed full.",
      {"result"});
  metrics::CounterFamily& callbacks = registry.AddCounter(
      "halyard_console_callbacks_total",
      "HTTP callbacks posted for the nodes, failed, and refused while every slot was busy.",
      {"result"});
  metrics::CounterFamily& dependency_steps = registry.AddCounter(
      "halyard_console_dependency_steps_total",
      "Dependency steps relayed from one node to another, and failed.", {"result"});
  metrics::CounterFamily& login_failures = registry.AddCounter(
      "halyard_console_login_failures_total",
      "Refused logins: a wrong user name or password, or not tried while locked out.", {"reason"});
  metrics::CounterFamily& requests =
      registry.AddCounter("halyard_console_http_requests_total",
                          "Console requests by route and status.", {"route", "status"});

  // The fixed series, shown at zero before their first event.
  metrics::Gauge& online = nodes.With({"online"});
  metrics::Gauge& offline = nodes.With({"offline"});
  metrics::Counter& mail_queued = mail.With({"queued"});
  metrics::Counter& callbacks_posted = callbacks.With({"posted"});
  metrics::Counter& callbacks_failed = callbacks.With({"failed"});
  metrics::Counter& callbacks_refused = callbacks.With({"refused"});
  metrics::Counter& steps_relayed = dependency_steps.With({"relayed"});
  metrics::Counter& steps_failed = dependency_steps.With({"failed"});
  metrics::Counter& login_credentials = login_failures.With({"credentials"});
  metrics::Counter& login_throttled = login_failures.With({"throttled"});

  // The bound series are never added to here: each render reads the mailer's delivery totals.
  ConsoleMetrics() {
    mail.Bind({"sent"}, [] { return mailer::Deliveries().sent; });
    mail.Bind({"failed"}, [] { return mailer::Deliveries().failed; });
    mail.Bind({"dropped"}, [] { return mailer::Deliveries().dropped; });
  }
};

ConsoleMetrics& consoleMetrics() {
  // Built on first use, which C++ makes thread-safe, and never destroyed, so counting during exit
  // never meets a destroyed registry.
  static ConsoleMetrics* const instance = new ConsoleMetrics();
  return *instance;
}

void refreshNodes(ConsoleMetrics& m) {
  Result<std::vector<model::Client>> clients = AllClients();
  // On a failed read the gauges keep their previous values, and the scrape is still answered.
  if (!clients.ok()) {
    LOGF("metrics: nodes: {}", clients.status().message());
    return;
  }
  const auto now = std::chrono::system_clock::now();
  int64_t online = 0;
  for (const model::Client& client : *clients) {
    // Converted to the clock's own duration so that it can be subtracted from now.
    const auto updated =
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(client.UpdatedAt);
    // Online means state 1 and an update within kOfflineAfter; a node exactly at the limit is
    // still online.
    if (client.State == 1 && now - updated <= kOfflineAfter) ++online;
  }
  m.online.Set(online);
  // Offline is the remainder, any other state or too old: rows aged 10 s and 599 s, one aged 601 s
  // and one in state 0 give 2 and 2.
  m.offline.Set(static_cast<int64_t>(clients->size()) - online);
}

}  // namespace

void CountMailQueued() { consoleMetrics().mail_queued.Add(); }

void CountCallback(const Status& result) {
  ConsoleMetrics& m = consoleMetrics();
  (result.ok() ? m.callbacks_posted : m.callbacks_failed).Add();
}

void CountCallbackRefused() { consoleMetrics().callbacks_refused.Add(); }

void CountDependencyStep(const Status& result) {
  ConsoleMetrics& m = consoleMetrics();
  (result.ok() ? m.steps_relayed : m.steps_failed).Add();
}

void CountLoginFailure(LoginFailure reason) {
  ConsoleMetrics& m = consoleMetrics();
  (reason == LoginFailure::kCredentials ? m.login_credentials : m.login_throttled).Add();
}

void CountRequest(std::string_view route, int status) {
  // Keeps the status label bounded: 404 gives "404", while 0 or 1000 give "other".
  const std::string code = status >= 100 && status <= 599 ? std::to_string(status) : "other";
  // The series is made on the first request of its route and status; the route is a table name,
  // never the URL.
  consoleMetrics().requests.With({std::string(route), code}).Add();
}

void Metrics(web::Context& c) {
  const std::shared_ptr<const conf::App> app = conf::AppService();
  // With no token the endpoint answers with the console's not-found page, as for any unknown path.
  if (app->MetricsToken.empty()) {
    c.RenderNotFound();
    return;
  }
  // Checked before refreshNodes, so a refused scrape never reads the clients table.
  if (!metrics::BearerAuthorized(c.Header("Authorization"), app->MetricsToken)) {
    c.AddHeader("WWW-Authenticate", "Bearer");
    c.Write(401, "a bearer token is required\n", "text/plain; charset=utf-8");
    return;
  }
  ConsoleMetrics& m = consoleMetrics();
  refreshNodes(m);
  c.Write(200, m.registry.Render(), metrics::kContentType);
}

}  // namespace halyard::server::handle
