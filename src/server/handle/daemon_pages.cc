// The pages of a node's resident tasks.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "model/json_text.h"
#include "model/task_args.h"
#include "model/task_limits.h"
#include "proto/messages.h"
#include "server/conf/conf.h"
#include "server/handle/flash.h"
#include "server/handle/node_errors.h"
#include "server/handle/pages.h"
#include "server/handle/rpc_call.h"
#include "server/handle/task_form.h"
#include "server/handle/view.h"

namespace halyard::server::handle {
namespace {

// The task list's address for `addr`, the target after a save or an action; `addr` goes in as
// given, so callers refuse control characters first.
std::string daemonListUrl(const std::string& addr) { return "/daemon/task/list?addr=" + addr; }

// Shows the edit form with `task` and, when `error` is not null, its message; the edit GET and
// every failed POST end here.
void renderForm(web::Context& c, const model::DaemonTask& task, const std::string* error) {
  nlohmann::json& view = c.View();
  view["daemonTask"] = model::ToJson(task);
  if (error != nullptr) view["errorMsg"] = *error;
  c.Render("daemon/edit.html");
}

// The task posted in `c` with ID `task_id`. Nullopt when the form has been shown again with its
// error instead: a required field is missing or the ID is no whole number in range.
std::optional<model::DaemonTask> daemonTaskFromForm(web::Context& c, const std::string& addr,
                                                    const std::string& task_id) {
  // The name is trimmed, so a name of only spaces counts as missing; the command is kept as
  // posted.
  std::string name(web::TrimSpace(c.BodyParam("name")));
  std::string command = c.BodyParam("command");
  // failedRestart must parse as a form boolean; a missing or unreadable value leaves nullopt and
  // fails the check below.
  std::optional<bool> failed_restart = web::ParseFormBool(c.BodyParam("failedRestart"));
  if (addr.empty() || web::HasControlChar(addr) || name.empty() || command.empty() ||
      !failed_restart) {
    const std::string& message = c.Text("error_incorrect_params");
    // The form is shown empty, but it keeps the task it edits so that the next save does not
    // create a new one.
    model::DaemonTask empty;
    // An unreadable ID becomes 0 here.
    empty.ID = static_cast<uint64_t>(web::ParseDecimal(task_id).value_or(0));
    renderForm(c, empty, &message);
    return std::nullopt;
  }
  // An empty taskId means a new task and becomes 0. Otherwise it must parse: "12" gives 12, while
  // "abc" gives nullopt and the error below quotes at most 40 characters of it.
  const std::optional<int64_t> id =
      task_id.empty() ? std::optional<int64_t>(0) : web::ParseDecimal(task_id);
  if (Status s =
          id ? model::CheckRange("taskId", *id, 0, model::kMaxTaskId)
             : Status::Error("taskId: \"" + task_id.substr(0, 40) + "\" is not a whole number");
      !s.ok()) {
    // Unlike the missing-field case, this shows an empty task with the range or parse message.
    renderForm(c, model::DaemonTask{}, &s.message());
    return std::nullopt;
  }
  model::DaemonTask task;
  task.ID = static_cast<uint64_t>(*id);
  task.Name = std::move(name);
  // A checkbox counts as set only when its posted value is exactly "true".
  task.MailNotify = c.BodyParam("mailNotify") == "true";
  task.ApiNotify = c.BodyParam("apiNotify") == "true";
  task.MailTo = web::TrimSpace(c.BodyParam("mailTo"));
  task.ApiTo = web::TrimSpace(c.BodyParam("apiTo"));
  task.FailedRestart = *failed_restart;
  task.Command = std::move(command);
  task.Args = c.BodyParam("args");
  task.QuotedArgs = c.BodyParam("quotedArgs") == "true";
  return task;
}

// The form's POST: the posted task goes to the node, then the browser to the task list.
void saveDaemonTask(web::Context& c, const std::string& addr, const std::string& task_id) {
  // The order is form parsing, then the command against AllowCommands, then the task arguments,
  // then the node call. Each failure shows the form again with the posted task, so the user keeps
  // what they typed.
  std::optional<model::DaemonTask> task = daemonTaskFromForm(c, addr, task_id);
  if (!task) return;
  if (Status s = CheckCommand(task->Command, conf::AppService()->AllowCommands); !s.ok()) {
    renderForm(c, *task, &s.message());
    return;
  }
  if (Status s = model::CheckTaskArgs(*task); !s.ok()) {
    renderForm(c, *task, &s.message());
    return;
  }
  int64_t reply = 0;
  // The node receives the whole task, including its ID, which is 0 for a new task.
  if (Status s = rpcCall(addr, "DaemonTask.UpdateDaemonTask", *task, &reply); !s.ok()) {
    // NodeErrorText gets the task's ID and name, so the message can name the task.
    const std::string message =
        NodeErrorText(c.Texts(), s, {.id = std::to_string(task->ID), .name = task->Name});
    renderForm(c, *task, &message);
    return;
  }
  // Success redirects rather than rendering, so a reload of the list does not post the form again.
  c.Redirect(daemonListUrl(addr));
}

// The form's GET: empty for a new task, else filled with the node's copy of task `task_id`.
void showDaemonTask(web::Context& c, const std::string& addr, const std::string& task_id) {
  // An address with a control character would reach the node call (a resolver reads
  // "127.0.0.1\0:port" as 127.0.0.1) and the form's links: refused like on the other pages.
  if (web::HasControlChar(addr)) {
    c.RenderError(c.Text("error_bad_params"));
    return;
  }
  // Without a taskId the form is empty, for a new task.
  if (task_id.empty()) {
    renderForm(c, model::DaemonTask{}, nullptr);
    return;
  }
  std::optional<int64_t> id = web::ParseDecimal(task_id);
  if (!id) {
    // An ID that is not a number is named in the message, and an empty form is shown without a
    // node call.
    const std::string message = c.Fill("error_bad_task_id", {{"taskId", task_id}});
    renderForm(c, model::DaemonTask{}, &message);
    return;
  }
  model::DaemonTask task;
  // Any failure of this node call is shown as task not found, whatever the status says.
  if (Status s = rpcCall(addr, "DaemonTask.GetDaemonTask", *id, &task); !s.ok()) {
    const std::string& message = c.Text("error_task_not_found");
    renderForm(c, model::DaemonTask{}, &message);
    return;
  }
  renderForm(c, task, nullptr);
}

}  // namespace

void ListDaemonTask(web::Context& c) {
  // page and pagesize default to "1" and "200" only when absent; a present but unreadable value
  // fails the POST below.
  std::string page = c.ParamIfPresent("page").value_or("1");
  std::string page_size = c.ParamIfPresent("pagesize").value_or("200");
  std::string addr = c.Param("addr");
  // The node list feeds the GET's picker; when it cannot be read, the picker is empty.
  Result<std::vector<model::Client>> clients = AllClients();
  // GET renders the page shell with the node picker; POST is the page's script asking for the task
  // rows as JSON.
  if (c.Method() != "POST") {
    if (web::HasControlChar(addr)) {
      c.RenderError(c.Text("error_bad_params"));
      return;
    }
    c.View()["addrs"] =
        ClientsView(clients.ok() ? *clients : std::vector<model::Client>{}, false, c.Texts(), addr);
    c.Render("daemon/list.html");
    return;
  }
  // For the JSON request an empty address is an error, unlike the GET, which shows the page
  // without a node.
  if (addr.empty() || web::HasControlChar(addr)) {
    c.Json(nlohmann::ordered_json{{"code", -1}, {"msg", "addr地址不能为空"}});
    return;
  }
  // Both values must be decimal numbers; for example, a pagesize of "20x" gets the paging error.
  std::optional<int64_t> page_number = web::ParseDecimal(page);
  std::optional<int64_t> page_size_number = web::ParseDecimal(page_size);
  if (!page_number || !page_size_number) {
    c.Json(nlohmann::ordered_json{{"code", -1}, {"msg", "分页参数错误"}});
    return;
  }
  std::vector<model::DaemonTask> tasks;
  proto::PageArgs paging{.Page = *page_number, .Pagesize = *page_size_number};
  if (Status s = rpcCall(addr, "DaemonTask.ListDaemonTask", paging, &tasks); !s.ok()) {
    c.Json(nlohmann::ordered_json{{"code", -1}, {"msg", NodeErrorText(c.Texts(), s)}});
    return;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const model::DaemonTask& task : tasks) list.push_back(model::ToJson(task));
  // code 0 with data marks success; every error reply above uses code -1 with msg.
  c.Json(nlohmann::ordered_json{{"code", 0}, {"data", std::move(list)}});
}

// allowCommands goes into the view before the branch, so both the first form and a form shown
// again after a failed save list the allowed commands.
void EditDaemonTask(web::Context& c) {
  const std::string addr = c.Param("addr");
  const std::string task_id = c.Param("taskId");
  c.View()["allowCommands"] = conf::AppService()->AllowCommands;
  if (c.Method() == "POST") {
    saveDaemonTask(c, addr, task_id);
  } else {
    showDaemonTask(c, addr, task_id);
  }
}

// Stops, starts or deletes tasks on the node, then leaves a flash for the list page it redirects
// to.
void ActionDaemonTask(web::Context& c) {
  std::string action = c.Param("action");
  std::string addr = c.Param("addr");
  std::string task_id = c.Param("taskId");
  int64_t code = 0;
  // The action word maps to the node's code: stop 0, start 1, delete 2. Anything else is refused
  // before the address is looked at.
  if (action == "stop") {
    code = 0;
  } else if (action == "start") {
    code = 1;
  } else if (action == "delete") {
    code = 2;
  } else {
    c.RenderErrorOnly(c.Text("error_invalid_action"));
    return;
  }
  if (web::HasControlChar(addr)) {
    c.RenderErrorOnly(c.Text("error_bad_params"));
    return;
  }
  bool reply = false;
  // taskId is passed on to the node as the raw string.
  proto::ActionDaemonTaskArgs args{.Action = code, .TaskIds = task_id};
  if (Status s = rpcCall(addr, "DaemonTask.ActionDaemonTask", args, &reply); !s.ok()) {
    c.RenderErrorOnly(NodeErrorText(c.Texts(), s, {.id = task_id}));
    return;
  }
  // The flash key follows the same code: action "start" on taskId "7" fills flash_daemon_started
  // with id 7. SetFlash does nothing without a session.
  SetFlash(c, c.Fill(code == 0   ? "flash_daemon_stopped"
                     : code == 1 ? "flash_daemon_started"
                                 : "flash_daemon_deleted",
                     {{"id", task_id}}));
  c.Redirect(daemonListUrl(addr));
}

// The shared log page, given the node method to read, the template to render and the paths its own
// links and back link use.
void RecentDaemonLog(web::Context& c) {
  ShowLogPage(c, {.method = "DaemonTask.Log",
                  .tmpl = "daemon/log.html",
                  .log_path = "/daemon/task/log",
                  .list_path = "/daemon/task/list",
                  .list_label = c.Text("log_back_daemon").c_str()});
}

}  // namespace halyard::server::handle
