#include "server/router.h"

#include <fmt/format.h>

#include "server/handle/auth.h"
#include "server/handle/csrf.h"
#include "server/handle/metrics.h"
#include "server/handle/pages.h"

namespace halyard::server {
namespace {

using handle::Confirmation;

// "task 7 on node 10.0.0.7:8071", from the request's fields.
std::string taskOnNode(const web::Context& c, std::string_view what) {
  return fmt::format("{} {} on node {}", what, c.Param("taskId"), c.Param("addr"));
}

Confirmation stopTask(const web::Context& c) {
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

Confirmation daemonAction(const web::Context& c) {
  const std::string action = c.Param("action");
  if (action == "delete") {
    return {"Delete " + taskOnNode(c, "resident task") + "? A running command is killed first.",
            "Delete", true};
  }
  if (action == "start") return {"Start " + taskOnNode(c, "resident task") + "?", "Start"};
  return {"Stop " + taskOnNode(c, "resident task") + "?", "Stop"};
}

}  // namespace

void router(web::App& app) {
  using namespace web;  // NOLINT(google-build-using-namespace): the method bits
  app.OnRequest(handle::CountRequest);
  // A scraper shows a bearer token, not the login cookie: registered before the chain, which
  // applies only to the routes registered after it.
  app.Handle(kGet, "/metrics", handle::Metrics);

  app.Use(handle::CommonPageData);
  app.Use(handle::TokenCheck);
  app.Use(handle::CsrfCheck);
  app.Use(handle::UserStep);

  app.Handle(kGet, "/", handle::Index);
  app.Handle(kAny, "/crontab/task/list", handle::ListTask);
  app.Handle(kGet, "/crontab/task/log", handle::RecentLog);
  app.Handle(kAny, "/crontab/task/edit", handle::EditTask);
  app.Handle(kGet | kPost, "/crontab/task/stop", handle::Confirmed(stopTask, handle::StopTask));
  app.Handle(kGet | kPost, "/crontab/task/start",
             handle::Confirmed(
                 [](const web::Context& c) -> Confirmation {
                   return {"Start " + taskOnNode(c, "task") + "?", "Start"};
                 },
                 handle::StartTask));
  app.Handle(kAny, "/login", handle::Login);
  app.Handle(kGet | kPost, "/logout",
             handle::Confirmed(
                 [](const web::Context&) -> Confirmation {
                   return {"Log out of the console?", "Log out"};
                 },
                 handle::Logout));
  app.Handle(kGet, "/readme", handle::Readme);
  app.Handle(kGet | kPost, "/crontab/task/quickStart",
             handle::Confirmed(
                 [](const web::Context& c) -> Confirmation {
                   return {"Run " + taskOnNode(c, "task") + " now?", "Run now"};
                 },
                 handle::QuickStart));
  app.Handle(kGet | kPost, "/reloadConfig",
             handle::Confirmed(
                 [](const web::Context&) -> Confirmation {
                   return {
                       "Read server.ini again and apply it now? A changed signing key signs "
                       "everybody out.",
                       "Reload configuration"};
                 },
                 handle::ReloadConfig));
  app.Handle(kGet | kPost, "/deleteClient",
             handle::Confirmed(
                 [](const web::Context& c) -> Confirmation {
                   return {"Remove node " + c.Param("addr") +
                               " from the list? A node that is still running registers again "
                               "within a minute.",
                           "Remove", true};
                 },
                 handle::DeleteClient));
  app.Handle(kAny, "/viewConfig", handle::ViewConfig);
  app.Handle(kGet | kPost, "/crontab/task/stopAll",
             handle::Confirmed(
                 [](const web::Context& c) -> Confirmation {
                   return {fmt::format("Stop tasks {} on node {}? They stay on the node and can "
                                       "be started again.",
                                       c.Param("taskIds"), c.Param("addr")),
                           "Stop"};
                 },
                 handle::StopAllTask));
  app.Handle(kGet, "/crontab/task/nextRuns", handle::TaskNextRuns);
  app.Handle(kGet, "/crontab/task/history", handle::TaskHistory);
  app.Handle(kGet, "/crontab/task/tail", handle::TailTask);
  app.Handle(kAny, "/daemon/task/list", handle::ListDaemonTask);
  app.Handle(kGet | kPost, "/daemon/task/action",
             handle::Confirmed(daemonAction, handle::ActionDaemonTask));
  app.Handle(kAny, "/daemon/task/edit", handle::EditDaemonTask);
  app.Handle(kGet, "/daemon/task/log", handle::RecentDaemonLog);
  app.Handle(kGet, "/runtime/info", handle::RuntimeInfo);
  // The "/debug" group.
  app.Handle(kGet, "/debug/stat", handle::Stat);
  app.Handle(kGet, "/debug/pprof/", handle::IndexDebug);
  app.HandleElement(kGet, "/debug/pprof/", "key", handle::PprofHandler);
  app.Handle(
      kGet | kPost, "/debug/freemem",
      handle::Confirmed(
          [](const web::Context&) -> Confirmation {
            return {"Return the console's free heap memory to the system now?", "Free memory"};
          },
          handle::FreeMem));
}

}  // namespace halyard::server
