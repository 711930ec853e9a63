// The node list and the pages of a node's scheduled tasks.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "cron/cron_match.h"
#include "cron/next_runs.h"
#include "libs/log.h"
#include "libs/rpc/rpc.h"
#include "libs/thread_annotations.h"
#include "model/json_text.h"
#include "model/schema.h"
#include "model/table.h"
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

// An "addr" holding a control character would reach a Location header and a node call as is:
// it is refused like a missing one.
bool badAddr(const std::string& addr) { return web::HasControlChar(addr); }

std::string taskListUrl(const std::string& addr) { return "/crontab/task/list?addr=" + addr; }

// The form shows this many firing times, searched over a whole cycle of the calendar, after
// which weekdays and dates repeat: what is not found in it never fires.
constexpr size_t kNextRunsShown = 5;
constexpr std::chrono::minutes kNextRunsHorizon = std::chrono::days(146097);  // 400 years

std::function<std::chrono::sys_seconds()>& scheduleClock() {
  static std::function<std::chrono::sys_seconds()> clock = [] {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  };
  return clock;
}

std::string localMinuteText(std::chrono::sys_seconds t) {
  const std::time_t seconds = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M", &local);
  return buffer;
}

// What was made from the CrontabTask.All reply of the nodes shown last, one entry per node: a
// list of a thousand tasks takes milliseconds to decode and tens of them to build and render, and
// what is made of it changes only when the node's reply or the template do.
template <class Made>
class KeptPerNode {
 public:
  static constexpr size_t kNodes = 16;

  // What was made from reply `reply` of node `addr` with template version `version` (null for
  // none); nullopt when not kept.
  std::optional<Made> Find(const std::string& addr, const std::string& reply,
                           const std::shared_ptr<const void>& version) EXCLUDES(mu_) {
    std::shared_ptr<const Entry> entry;
    {
      MutexLock lock(mu_);
      for (const auto& e : entries_) {
        if (e->addr == addr) entry = e;
      }
    }
    // Compared outside the lock: entries are never changed, only replaced.
    if (entry == nullptr || entry->version != version || entry->reply != reply) return std::nullopt;
    return entry->made;
  }

  void Keep(std::string addr, std::string reply, std::shared_ptr<const void> version, Made made)
      EXCLUDES(mu_) {
    auto entry = std::make_shared<const Entry>(
        Entry{std::move(addr), std::move(reply), std::move(version), std::move(made)});
    MutexLock lock(mu_);
    std::erase_if(entries_, [&](const auto& e) { return e->addr == entry->addr; });
    if (entries_.size() >= kNodes) entries_.erase(entries_.begin());  // the oldest
    entries_.push_back(std::move(entry));
  }

 private:
  struct Entry {
    std::string addr;
    std::string reply;                    // the node's MessagePack bytes
    std::shared_ptr<const void> version;  // kept: a later version is never mistaken for it
    Made made;
  };
  Mutex mu_;
  std::vector<std::shared_ptr<const Entry>> entries_ GUARDED_BY(mu_);  // oldest first
};

// The rows of a task list page.
struct TaskRows {
  std::shared_ptr<const std::string> html;
  bool any = false;  // whether there is a row at all
};

constexpr const char* kRowsTemplate = "crontab/list_rows.html";

// The rendered rows of the tasks in the All reply `reply` (crontab/list_rows.html): kept ones
// when nothing changed. `*undecodable` tells a reply that is no list of tasks, a failed call,
// from a template that cannot be rendered.
Result<TaskRows> taskRows(web::Context& c, const std::string& addr, std::string reply,
                          bool* undecodable) {
  *undecodable = false;
  static auto* const kept = new KeptPerNode<TaskRows>();  // used until the process ends
  Result<std::shared_ptr<const void>> version = c.TemplateVersion(kRowsTemplate);
  if (!version.ok()) return version.status();
  // The rows hold the page's texts: each language keeps its own.
  const std::string kept_key = addr + " " + std::string(web::LanguageCode(c.Lang()));
  if (std::optional<TaskRows> rows = kept->Find(kept_key, reply, *version)) return *rows;
  std::vector<model::CrontabTask> tasks;
  if (Status s = proto::Unpack(reply, &tasks); !s.ok()) {
    *undecodable = true;
    return s;
  }
  Result<std::string> html = c.RenderFragment(kRowsTemplate, TaskRowsView(tasks, addr));
  if (!html.ok()) return html.status();
  TaskRows made{std::make_shared<const std::string>(std::move(*html)), !tasks.empty()};
  kept->Keep(kept_key, std::move(reply), *version, made);
  return made;
}

// The tasks of the All reply `reply` as the JSON array of the list's script answer: kept text
// when nothing changed. An error is a reply that is no list of tasks.
Result<std::shared_ptr<const std::string>> taskListJson(const std::string& addr,
                                                        std::string reply) {
  static auto* const kept = new KeptPerNode<std::shared_ptr<const std::string>>();
  if (std::optional<std::shared_ptr<const std::string>> text = kept->Find(addr, reply, nullptr)) {
    return *text;
  }
  std::vector<model::CrontabTask> tasks;
  if (Status s = proto::Unpack(reply, &tasks); !s.ok()) return s;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const model::CrontabTask& task : tasks) list.push_back(model::ToJson(task));
  auto text = std::make_shared<const std::string>(web::SafeJson(list));
  kept->Keep(addr, std::move(reply), nullptr, text);
  return text;
}

// What a node's task list shows of the node: its CrontabTask.All reply, still encoded (the
// page's rows are kept while it is unchanged), and its system figures.
struct NodeTasks {
  std::string reply;
  SystemInfoMap info;
};

// Asks the node at `addr` for its tasks and figures. Nullopt when a call failed and the answer
// has been given: {"code":-1} to a script, else the error page with what went wrong.
std::optional<NodeTasks> callNodeTasks(web::Context& c, const std::string& addr, bool script) {
  NodeTasks node;
  Status s = rpcCallRaw(addr, "CrontabTask.All", std::string(), &node.reply);
  if (s.ok()) s = rpcCall(addr, "Admin.SystemInfo", std::string(), &node.info);
  if (s.ok()) return node;
  if (script) {
    c.Json(nlohmann::ordered_json{{"code", -1}});
  } else {
    LOGLN(s.message());
    c.RenderError(NodeErrorText(c.Texts(), s));
  }
  return std::nullopt;
}

// The task list as a script asks for it:
// {"code":0,"data":{"taskList":[...],"clientList":...,"systemInfo":...,"url":...}}, with the kept
// task list written where it is kept.
void answerTaskListScript(web::Context& c, const std::string& addr,
                          const std::vector<model::Client>& clients, NodeTasks node) {
  Result<std::shared_ptr<const std::string>> task_list = taskListJson(addr, std::move(node.reply));
  if (!task_list.ok()) {  // as a failed call
    ReportCallFailed(addr);
    c.Json(nlohmann::ordered_json{{"code", -1}});
    return;
  }
  nlohmann::ordered_json client_list = nlohmann::ordered_json::array();
  for (const model::Client& row : clients) client_list.push_back(model::ToJson(row));
  const std::string rest =
      web::SafeJson(nlohmann::ordered_json{{"clientList", std::move(client_list)},
                                           {"systemInfo", SystemInfoObject(node.info)},
                                           {"url", c.Target()}});  // {"clientList":...}
  c.WriteAround(R"({"code":0,"data":{"taskList":)", *task_list, "," + rest.substr(1) + "}",
                "application/json; charset=utf-8");
}

// The task list page of the node at `addr`, one of `clients`.
void renderTaskListPage(web::Context& c, const std::string& addr,
                        const std::vector<model::Client>& clients, NodeTasks node) {
  bool undecodable = false;
  Result<TaskRows> rows = taskRows(c, addr, std::move(node.reply), &undecodable);
  if (!rows.ok() && undecodable) {  // as a failed call
    ReportCallFailed(addr);
    LOGLN(rows.status().message());
    c.Redirect("/");
    return;
  }
  if (!rows.ok()) {
    c.RenderError(rows.status().message(), 500);
    return;
  }
  model::Client client;
  for (const model::Client& row : clients) {
    if (row.Addr == addr) {
      client = row;
      break;
    }
  }
  nlohmann::json& view = c.View();
  view["hasTasks"] = rows->any;
  view["addr"] = addr;
  view["clientList"] = ClientsView(clients, false, c.Texts(), addr);
  view["client"] = ClientView(client, std::chrono::system_clock::now(), false, c.Texts());
  view["hasClient"] = client.ID != 0;
  view["systemInfo"] = SystemInfoObject(node.info);
  view["systemInfoList"] = SystemInfoList(node.info, c.Texts());
  view["url"] = c.Target();
  c.RenderAround("crontab/list.html", "tasksHtml", rows->html);
}

// The task form for `task` on the node at `addr`; "nothing to show" when no node is registered.
// Returns the form's view data for additions, or null when the failure page was shown.
nlohmann::json* fillTaskForm(web::Context& c, const std::string& addr,
                             const model::CrontabTask& task) {
  Result<std::vector<model::Client>> clients = AllClients();
  if (!clients.ok() || clients->empty()) {
    c.RenderError(c.Text("error_nothing"));
    return nullptr;
  }
  nlohmann::json& view = c.View();
  view["addr"] = addr;
  view["clientList"] = ClientsView(*clients, false, c.Texts(), addr);
  view["task"] = TaskFormView(task);
  view["isNew"] = task.ID == 0;
  view["allowCommands"] = conf::AppService()->AllowCommands;
  return &view;
}

void renderTaskForm(web::Context& c, const std::string& addr, const model::CrontabTask& task) {
  if (fillTaskForm(c, addr, task) != nullptr) c.Render("crontab/edit.html");
}

// The posted form again, as typed, with `fault` next to its schedule field; nothing reached the
// node.
void renderRefusedSchedule(web::Context& c, const std::string& addr, const model::CrontabTask& task,
                           const cron::ScheduleFault& fault) {
  nlohmann::json* view = fillTaskForm(c, addr, task);
  if (view == nullptr) return;
  nlohmann::json& schedule = (*view)["task"]["C"];
  const std::pair<const char*, const char*> typed[] = {{"minute", "Minute"},
                                                       {"hour", "Hour"},
                                                       {"day", "Day"},
                                                       {"month", "Month"},
                                                       {"weekday", "Weekday"}};
  for (const auto& [param, field] : typed) schedule[field] = c.Param(param);
  (*view)["fieldErrors"] = {{std::string(fault.field), fault.message}};
  (*view)["formError"] = fault.message;
  c.Render("crontab/edit.html");
}

}  // namespace

void Index(web::Context& c) {
  std::shared_ptr<const conf::App> app = conf::AppService();
  Result<std::vector<model::Client>> clients = AllClients();
  nlohmann::json& view = c.View();
  view["clientList"] =
      ClientsView(clients.ok() ? *clients : std::vector<model::Client>{}, true, c.Texts());
  view["systemInfoList"] = SystemInfoList(SystemInfo(app->ServerStartTime), c.Texts());
  c.Render("index.html");
}

void ListTask(web::Context& c) {
  std::string addr = c.Param("addr");
  if (web::TrimSpace(addr).empty() || badAddr(addr)) {
    c.RenderError(c.Text("error_bad_params"));
    return;
  }
  const bool script = c.IsScriptRequest();
  Result<std::vector<model::Client>> clients = AllClients();
  if (!clients.ok() || clients->empty()) {
    if (script) {
      c.Json(nlohmann::ordered_json{{"code", -1}});
    } else {
      c.RenderError(c.Text("error_nothing"));
    }
    return;
  }
  std::optional<NodeTasks> node = callNodeTasks(c, addr, script);
  if (!node) return;
  if (script) {
    answerTaskListScript(c, addr, *clients, std::move(*node));
  } else {
    renderTaskListPage(c, addr, *clients, std::move(*node));
  }
}

void EditTask(web::Context& c) {
  std::string addr = c.Param("addr");
  const uint64_t task_id = TaskIdFromForm(c);
  if (addr.empty() || badAddr(addr)) {
    c.RenderError(c.Text("error_params"));
    return;
  }
  if (c.Method() == "POST") {
    Result<model::CrontabTask> task = TaskFromForm(c, task_id, addr, std::time(nullptr));
    if (!task.ok()) {
      LOGLN(task.status().message());
      c.RenderError(c.Text("error_unavailable"), 500);
      return;
    }
    if (Status s = CheckTaskForm(c, *task); !s.ok()) {
      c.RenderError(s.message());
      return;
    }
    if (std::optional<cron::ScheduleFault> fault = cron::FindScheduleFault(task->C)) {
      renderRefusedSchedule(c, addr, *task, *fault);
      return;
    }
    if (Status s = CheckCommands(*task, conf::AppService()->AllowCommands); !s.ok()) {
      c.RenderError(s.message());
      return;
    }
    bool reply = false;
    if (Status s = rpcCall(addr, "CrontabTask.Update", *task, &reply); !s.ok()) {
      c.RenderError(
          NodeErrorText(c.Texts(), s, {.id = std::to_string(task_id), .name = task->Name}));
      return;
    }
    c.Redirect(taskListUrl(addr));
    return;
  }
  model::CrontabTask task;
  if (task_id != 0) {
    if (Status s = rpcCall(addr, "CrontabTask.Get", task_id, &task); !s.ok()) {
      c.RenderError(NodeErrorText(c.Texts(), s, {.id = std::to_string(task_id)}));
      return;
    }
  } else {
    Result<model::Client> row =
        model::FindOne<model::Client>(model::Query{.where = "addr=?", .args = {addr}});
    if (row.ok()) task.MailTo = row->Mail;
  }
  model::ApplyLimitDefaults(&task);
  renderTaskForm(c, addr, task);
}

void StopTask(web::Context& c) {
  std::string task_id = c.Param("taskId");
  std::string addr = c.Param("addr");
  std::string action = c.Param("action");
  if (web::TrimSpace(action).empty()) action = "stop";
  if (task_id.empty() || addr.empty() || badAddr(addr)) {
    c.RenderError(c.Text("error_bad_params"));
    return;
  }
  std::string method = action == "stop"     ? "CrontabTask.Stop"
                       : action == "delete" ? "CrontabTask.Delete"
                                            : "CrontabTask.Kill";
  bool reply = false;
  if (Status s = rpcCall(addr, method, task_id, &reply); !s.ok()) {
    c.RenderError(NodeErrorText(c.Texts(), s, {.id = task_id}));
    return;
  }
  if (!reply) {
    c.RenderError(c.Fill("error_call_failed", {{"method", method}, {"tasks", task_id}}));
    return;
  }
  SetFlash(c, c.Fill(action == "stop"     ? "flash_task_stopped"
                     : action == "delete" ? "flash_task_deleted"
                                          : "flash_task_killed",
                     {{"id", task_id}}));
  c.Redirect(taskListUrl(addr));
}

void StopAllTask(web::Context& c) {
  std::string task_ids(web::TrimSpace(c.Param("taskIds")));
  std::string addr(web::TrimSpace(c.Param("addr")));
  if (task_ids.empty() || addr.empty() || badAddr(c.Param("addr"))) {
    c.RenderError(c.Text("error_bad_params"));
    return;
  }
  std::vector<std::string> ids;
  size_t start = 0;
  while (true) {
    size_t comma = task_ids.find(',', start);
    ids.push_back(task_ids.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  bool reply = false;
  const std::string method = "CrontabTask.StopAll";
  if (Status s = rpcCall(addr, method, ids, &reply); !s.ok()) {
    c.RenderError(NodeErrorText(c.Texts(), s));
    return;
  }
  if (!reply) {
    c.RenderError(
        c.Fill("error_call_failed",
               {{"method", method}, {"tasks", fmt::format("[{}]", fmt::join(ids, " "))}}));
    return;
  }
  SetFlash(c, c.Fill("flash_tasks_stopped", {{"ids", fmt::format("{}", fmt::join(ids, ", "))}}));
  c.Redirect(taskListUrl(addr));
}

void StartTask(web::Context& c) {
  std::string task_id(web::TrimSpace(c.Param("taskId")));
  std::string addr(web::TrimSpace(c.Param("addr")));
  if (task_id.empty() || addr.empty() || badAddr(c.Param("addr"))) {
    c.RenderError(c.Text("error_bad_params"));
    return;
  }
  bool reply = false;
  if (Status s = rpcCall(addr, "CrontabTask.Start", task_id, &reply); !s.ok()) {
    c.RenderError(c.Text("error_bad_params"));
    return;
  }
  if (!reply) {
    c.RenderError(c.Fill("error_start_failed", {{"taskId", task_id}}));
    return;
  }
  SetFlash(c, c.Fill("flash_task_started", {{"id", task_id}}));
  c.Redirect(taskListUrl(addr));
}

void RecentLog(web::Context& c) {
  ShowLogPage(c, {.method = "CrontabTask.Log",
                  .tmpl = "crontab/log.html",
                  .log_path = "/crontab/task/log",
                  .list_path = "/crontab/task/list",
                  .list_label = c.Text("log_back_crontab").c_str(),
                  .per_run = true});
}

void DeleteClient(web::Context& c) {
  std::string addr = c.Param("addr");
  model::Delete<model::Client>("addr=?", {addr}).status().IgnoreError();
  rpc::Del(addr);
  SetFlash(c, c.Fill("flash_node_removed", {{"addr", addr}}));
  c.Redirect("/");
}

void SetScheduleClockForTesting(std::function<std::chrono::sys_seconds()> now) {
  scheduleClock() = std::move(now);
}

void TaskNextRuns(web::Context& c) {
  const model::CrontabArgs schedule = ScheduleFromForm(c);
  if (Status s = cron::Validate(schedule); !s.ok()) {
    c.Json(nlohmann::ordered_json{{"code", -1}, {"msg", s.message()}});
    return;
  }
  const std::vector<std::chrono::sys_seconds> runs =
      cron::NextRuns(schedule, scheduleClock()(), kNextRunsShown, kNextRunsHorizon);
  nlohmann::ordered_json texts = nlohmann::ordered_json::array();
  for (std::chrono::sys_seconds t : runs) texts.push_back(localMinuteText(t));
  c.Json(nlohmann::ordered_json{{"code", 0},
                                {"data", {{"runs", std::move(texts)}, {"never", runs.empty()}}}});
}

}  // namespace halyard::server::handle
