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

// The question `key` about the task and the node the request names, and the button `button`.
Confirmation askAboutTask(const web::Context& c, const std::string& key, const std::string& button,
                          bool danger = false) {
  return {c.Fill(key, {{"taskId", c.Param("taskId")}, {"addr", c.Param("addr")}}), c.Text(button),
          danger};
}

Confirmation confirmStopTask(const web::Context& c) {
  const std::string action = c.Param("action");
  if (action == "kill") return askAboutTask(c, "confirm_kill_task", "action_kill", true);
  if (action == "delete") return askAboutTask(c, "confirm_delete_task", "action_delete", true);
  return askAboutTask(c, "confirm_stop_task", "action_stop");
}

Confirmation confirmStartTask(const web::Context& c) {
  return askAboutTask(c, "confirm_start_task", "action_start");
}

Confirmation confirmQuickStart(const web::Context& c) {
  return askAboutTask(c, "confirm_run_task", "action_run_now");
}

Confirmation confirmStopAll(const web::Context& c) {
  return {
      c.Fill("confirm_stop_tasks", {{"taskIds", c.Param("taskIds")}, {"addr", c.Param("addr")}}),
      c.Text("action_stop")};
}

Confirmation confirmDaemonAction(const web::Context& c) {
  const std::string action = c.Param("action");
  if (action == "delete") return askAboutTask(c, "confirm_delete_daemon", "action_delete", true);
  if (action == "start") return askAboutTask(c, "confirm_start_daemon", "action_start");
  return askAboutTask(c, "confirm_stop_daemon", "action_stop");
}

Confirmation confirmLogout(const web::Context& c) {
  return {c.Text("confirm_logout"), c.Text("layout_logout")};
}

Confirmation confirmReloadConfig(const web::Context& c) {
  return {c.Text("confirm_reload_config"), c.Text("config_reload")};
}

Confirmation confirmDeleteClient(const web::Context& c) {
  return {c.Fill("confirm_remove_node", {{"addr", c.Param("addr")}}), c.Text("action_remove"),
          true};
}

Confirmation confirmFreeMem(const web::Context& c) {
  return {c.Text("confirm_free_memory"), c.Text("action_free_memory")};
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
  // The footer's language switch works on the login page as well.
  app.Handle(web::kPost, "/language", handle::SwitchLanguage);
  useChain(app);
  addPages(app);
  addJsonRoutes(app);
  addActions(app);
  addDebugRoutes(app);
}

}  // namespace halyard::server
