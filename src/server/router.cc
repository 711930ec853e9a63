#include "server/router.h"

#include <fmt/format.h>

#include "server/handle/auth.h"
#include "server/handle/csrf.h"
#include "server/handle/flash.h"
#include "server/handle/metrics.h"
#include "server/handle/pages.h"

namespace halyard::server {
namespace {

using handle::Confirmation;

// "task 7 on node 10.0.0.7:8071", from the request's fields.
std::string taskOnNode(const web::Context& c, std::string_view what) {
  return fmt::format("{} {} on node {}", what, c.Param("taskId"), c.Param("addr"));
}

Confirmation confirmStopTask(const web::Context& c) {
  const std::string action = c.Param("action");
  if (action == "kill") {
    return {"Kill every running instance of " + taskOnNode(c, "task") + " now?", "Kill", true};
  }
  if (action == "delete") {
    return {"Delete " + taskOnNode(c, "task") + "? This cannot be undone.", "Delete", true};
  }
  return {"Stop " + taskOnNode(c, "task") + "? It stays on the node and can be started again.",
          "Stop"};
}

Confirmation confirmStartTask(const web::Context& c) {
  return {"Start " + taskOnNode(c, "task") + "?", "Start"};
}

Confirmation confirmQuickStart(const web::Context& c) {
  return {"Run " + taskOnNode(c, "task") + " now?", "Run now"};
}

Confirmation confirmStopAll(const web::Context& c) {
  return {fmt::format("Stop tasks {} on node {}? They stay on the node and can "
                      "be started again.",
                      c.Param("taskIds"), c.Param("addr")),
          "Stop"};
}

Confirmation confirmDaemonAction(const web::Context& c) {
  const std::string action = c.Param("action");
  if (action == "delete") {
    return {"Delete " + taskOnNode(c, "resident task") + "? A running command is killed first.",
            "Delete", true};
  }
  if (action == "start") return {"Start " + taskOnNode(c, "resident task") + "?", "Start"};
  return {"Stop " + taskOnNode(c, "resident task") + "?", "Stop"};
}

Confirmation confirmLogout(const web::Context&) { return {"Log out of the console?", "Log out"}; }

Confirmation confirmReloadConfig(const web::Context&) {
  return {
      "Read server.ini again and apply it now? A changed signing key signs "
      "everybody out.",
      "Reload configuration"};
}

Confirmation confirmDeleteClient(const web::Context& c) {
  return {"Remove node " + c.Param("addr") +
              " from the list? A node that is still running registers again "
              "within a minute.",
          "Remove", true};
}

Confirmation confirmFreeMem(const web::Context&) {
  return {"Return the console's free heap memory to the system now?", "Free memory"};
}

// The steps in front of every route registered after them, in this order.
void useChain(web::App& app) {
  app.Use(handle::CommonPageData);
  app.Use(handle::TokenCheck);
  app.Use(handle::CsrfCheck);
  app.Use(handle::UserStep);
  app.Use(handle::FlashStep);
}

// Pages that show something and forms that post to themselves.
void addPages(web::App& app) {
  using namespace web;  // NOLINT(google-build-using-namespace): the method bits
  app.Handle(kGet, "/", handle::Index);
  app.Handle(kAny, "/login", handle::Login);
  app.Handle(kAny, "/crontab/task/list", handle::ListTask);
  app.Handle(kGet, "/crontab/task/log", handle::RecentLog);
  app.Handle(kAny, "/crontab/task/edit", handle::EditTask);
  app.Handle(kGet, "/crontab/task/history", handle::TaskHistory);
  app.Handle(kGet, "/crontab/task/runNow", handle::RunNowPage);
  app.Handle(kAny, "/daemon/task/list", handle::ListDaemonTask);
  app.Handle(kAny, "/daemon/task/edit", handle::EditDaemonTask);
  app.Handle(kGet, "/daemon/task/log", handle::RecentDaemonLog);
  app.Handle(kGet, "/readme", handle::Readme);
  app.Handle(kAny, "/viewConfig", handle::ViewConfig);
  app.Handle(kGet, "/runtime/info", handle::RuntimeInfo);
}

// What the pages' scripts fetch: JSON answers.
void addJsonRoutes(web::App& app) {
  using namespace web;  // NOLINT(google-build-using-namespace): the method bits
  app.Handle(kGet, "/crontab/task/nextRuns", handle::TaskNextRuns);
  app.Handle(kGet, "/crontab/task/tail", handle::TailTask);
  app.Handle(kGet, "/crontab/task/runNowStatus", handle::RunNowStatus);
}

// Routes that change something, each behind its confirmation page.
void addActions(web::App& app) {
  using namespace web;  // NOLINT(google-build-using-namespace): the method bits
  using handle::Confirmed;
  app.Handle(kGet | kPost, "/crontab/task/stop", Confirmed(confirmStopTask, handle::StopTask));
  app.Handle(kGet | kPost, "/crontab/task/start", Confirmed(confirmStartTask, handle::StartTask));
  app.Handle(kGet | kPost, "/crontab/task/quickStart",
             Confirmed(confirmQuickStart, handle::QuickStart));
  app.Handle(kGet | kPost, "/crontab/task/stopAll", Confirmed(confirmStopAll, handle::StopAllTask));
  app.Handle(kGet | kPost, "/daemon/task/action",
             Confirmed(confirmDaemonAction, handle::ActionDaemonTask));
  app.Handle(kGet | kPost, "/deleteClient", Confirmed(confirmDeleteClient, handle::DeleteClient));
  app.Handle(kGet | kPost, "/reloadConfig", Confirmed(confirmReloadConfig, handle::ReloadConfig));
  app.Handle(kGet | kPost, "/logout", Confirmed(confirmLogout, handle::Logout));
}

// The "/debug" group.
void addDebugRoutes(web::App& app) {
  using namespace web;  // NOLINT(google-build-using-namespace): the method bits
  app.Handle(kGet, "/debug/stat", handle::Stat);
  app.Handle(kGet, "/debug/pprof/", handle::IndexDebug);
  app.HandleElement(kGet, "/debug/pprof/", "key", handle::PprofHandler);
  app.Handle(kGet | kPost, "/debug/freemem", handle::Confirmed(confirmFreeMem, handle::FreeMem));
}

}  // namespace

void router(web::App& app) {
  app.OnRequest(handle::CountRequest);
  // A scraper shows a bearer token, not the login cookie: registered before the chain, which
  // applies only to the routes registered after it.
  app.Handle(web::kGet, "/metrics", handle::Metrics);
  useChain(app);
  addPages(app);
  addJsonRoutes(app);
  addActions(app);
  addDebugRoutes(app);
}

}  // namespace halyard::server
