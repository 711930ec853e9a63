#include "server/router.h"

#include "server/handle/auth.h"
#include "server/handle/metrics.h"
#include "server/handle/pages.h"

namespace halyard::server {

void router(web::App& app) {
  using namespace web;  // NOLINT(google-build-using-namespace): the method bits
  app.OnRequest(handle::CountRequest);
  // A scraper shows a bearer token, not the login cookie: registered before the chain, which
  // applies only to the routes registered after it.
  app.Handle(kGet, "/metrics", handle::Metrics);

  app.Use(handle::CommonPageData);
  app.Use(handle::TokenCheck);
  app.Use(handle::UserStep);

  app.Handle(kGet, "/", handle::Index);
  app.Handle(kAny, "/crontab/task/list", handle::ListTask);
  app.Handle(kGet, "/crontab/task/log", handle::RecentLog);
  app.Handle(kAny, "/crontab/task/edit", handle::EditTask);
  app.Handle(kGet, "/crontab/task/stop", handle::StopTask);
  app.Handle(kGet, "/crontab/task/start", handle::StartTask);
  app.Handle(kAny, "/login", handle::Login);
  app.Handle(kGet, "/logout", handle::Logout);
  app.Handle(kGet, "/readme", handle::Readme);
  app.Handle(kGet, "/crontab/task/quickStart", handle::QuickStart);
  app.Handle(kGet, "/reloadConfig", handle::ReloadConfig);
  app.Handle(kGet, "/deleteClient", handle::DeleteClient);
  app.Handle(kAny, "/viewConfig", handle::ViewConfig);
  app.Handle(kGet, "/crontab/task/stopAll", handle::StopAllTask);
  app.Handle(kGet, "/crontab/task/nextRuns", handle::TaskNextRuns);
  app.Handle(kGet, "/crontab/task/history", handle::TaskHistory);
  app.Handle(kGet, "/crontab/task/tail", handle::TailTask);
  app.Handle(kAny, "/daemon/task/list", handle::ListDaemonTask);
  app.Handle(kGet, "/daemon/task/action", handle::ActionDaemonTask);
  app.Handle(kAny, "/daemon/task/edit", handle::EditDaemonTask);
  app.Handle(kGet, "/daemon/task/log", handle::RecentDaemonLog);
  app.Handle(kGet, "/runtime/info", handle::RuntimeInfo);
  // The "/debug" group.
  app.Handle(kGet, "/debug/stat", handle::Stat);
  app.Handle(kGet, "/debug/pprof/", handle::IndexDebug);
  app.HandleElement(kGet, "/debug/pprof/", "key", handle::PprofHandler);
  app.Handle(kGet, "/debug/freemem", handle::FreeMem);
}

}  // namespace halyard::server
