#include "server/handle/view.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "libs/log_day.h"
#include "model/fields.h"
#include "model/json_text.h"
#include "model/schema.h"
#include "model/table.h"
#include "proto/messages.h"
#include "server/handle/node_errors.h"
#include "server/handle/rpc_call.h"
#include "server/web/form.h"
#include "server/web/render.h"

namespace halyard::server::handle {
namespace {

std::string agoText(std::chrono::seconds ago) {
  int64_t s = ago.count();
  if (s < 0) s = 0;
  if (s < 60) return fmt::format("{} s ago", s);
  if (s < 3600) return fmt::format("{} min ago", s / 60);
  if (s < 86400) return fmt::format("{} h ago", s / 3600);
  return fmt::format("{} d ago", s / 86400);
}

std::string localText(model::Time t) {
  if (model::IsZero(t)) return "";
  std::string db = model::FormatDBTime(t);  // "2018-09-06 06:47:05.123+08:00"
  return db.substr(0, 19);
}

std::string valueText(const SystemInfoValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
          return v;
        } else {
          return std::to_string(v);
        }
      },
      value);
}

void addLogPaging(nlohmann::json& view, int64_t task_id, int64_t page, int64_t total,
                  int64_t page_size, const std::string& date, const std::string& pattern) {
  int64_t pages = total <= 0 ? 1 : (total + page_size - 1) / page_size;
  view["taskId"] = task_id;
  view["page"] = page;
  view["pages"] = pages;
  view["date"] = date;
  view["pattern"] = pattern;
  view["hasPrev"] = page > 1;
  view["hasNext"] = page < pages;
  view["prevPage"] = page > 1 ? page - 1 : 1;
  view["nextPage"] = page + 1;
  view["firstLine"] = total == 0 ? 0 : (page - 1) * page_size + 1;
  view["lastLine"] = std::min(total, page * page_size);
  view["dateQuery"] = web::QueryEscape(date);
  view["patternQuery"] = web::QueryEscape(pattern);
}

// A task's field as its JSON form (model::ToJson) holds it, built as the view's own type: the
// task list converts a thousand tasks per page, and going through the ordered form copies each
// one twice. Empty lists are [] (the JSON form has null).
template <class T>
nlohmann::json viewValue(const T& value) {
  return value;
}
nlohmann::json viewValue(model::Time t) { return model::FormatRFC3339(t); }
nlohmann::json viewValue(const std::optional<model::Time>& t) {
  return t ? nlohmann::json(model::FormatRFC3339(*t)) : nlohmann::json(nullptr);
}
nlohmann::json viewValue(const model::DependsTasks& steps) {
  return steps.empty() ? nlohmann::json::array() : nlohmann::json(model::ToJson(steps));
}
nlohmann::json viewValue(const model::CrontabArgs& args) {
  nlohmann::json out = nlohmann::json::object();
  model::VisitFields(args, [&out](const char* name, const std::string& field, model::FieldKind) {
    out[name] = field;
  });
  return out;
}

}  // namespace

Result<std::vector<model::Client>> AllClients() {
  return model::FindList<model::Client>(model::Query{.order = "\"id\" asc"});
}

nlohmann::json ClientView(const model::Client& client, std::chrono::system_clock::time_point now,
                          bool apply_offline) {
  nlohmann::json view = model::ToJson(client);
  auto updated =
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(client.UpdatedAt);
  auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - updated);
  if (apply_offline && ago > kOfflineAfter) view["State"] = 0;
  view["online"] = view["State"].get<int64_t>() == 1;
  view["updatedText"] = localText(client.UpdatedAt);
  view["updatedAgo"] = agoText(ago);
  view["addrQuery"] = web::QueryEscape(client.Addr);
  view["hasHostname"] = !client.Hostname.empty();
  return view;
}

nlohmann::json ClientsView(const std::vector<model::Client>& clients, bool apply_offline,
                           std::string_view current_addr) {
  nlohmann::json list = nlohmann::json::array();
  auto now = std::chrono::system_clock::now();
  for (const model::Client& client : clients) {
    nlohmann::json view = ClientView(client, now, apply_offline);
    view["isCurrent"] = !current_addr.empty() && client.Addr == current_addr;
    list.push_back(std::move(view));
  }
  return list;
}

nlohmann::json TaskView(const model::CrontabTask& task) {
  nlohmann::json view = nlohmann::json::object();
  model::VisitFields(task, [&view](const char* name, const auto& field, model::FieldKind kind) {
    if (kind == model::FieldKind::kStored) view[name] = viewValue(field);
  });
  view["isRunning"] = task.State == 1;
  view["isStopped"] = task.State != 1;
  const std::string& status = task.LastExitStatus;
  view["statusClass"] = status.empty()        ? "none"
                        : status == "success" ? "ok"
                        : status == "timeout" ? "timeout"
                                              : "failed";
  view["pipeCount"] = task.PipeCommands.size();
  view["dependCount"] = task.Depends.size();
  auto field = [](const std::string& f) { return f.empty() ? std::string("*") : f; };
  view["schedule"] = fmt::format("{} {} {} {} {}", field(task.C.Minute), field(task.C.Hour),
                                 field(task.C.Day), field(task.C.Month), field(task.C.Weekday));
  // The row texts of the "date" and "formatMs" functions, made here once instead of by a
  // template section per row.
  view["LastExecTimeText"] = web::FormatUnixDate(task.LastExecTime);
  view["LastCostTimeText"] = web::FormatQuotient("%.3f", task.LastCostTime, 1'000'000'000);
  return view;
}

nlohmann::json TaskRowsView(const std::vector<model::CrontabTask>& tasks, std::string_view addr) {
  nlohmann::json data = nlohmann::json::object();
  nlohmann::json& rows = data["tasklist"] = nlohmann::json::array();
  for (const model::CrontabTask& task : tasks) rows.push_back(TaskView(task));
  data["addr"] = addr;
  data["addrQuery"] = web::QueryEscape(addr);
  return data;
}

nlohmann::json SystemInfoList(const SystemInfoMap& info) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [key, value] : info) list.push_back({{"key", key}, {"value", valueText(value)}});
  return list;
}

nlohmann::json SystemInfoObject(const SystemInfoMap& info) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : info) {
    std::visit([&object, &name = key](const auto& v) { object[name] = v; }, value);
  }
  return object;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

void ShowLogPage(web::Context& c, const LogPage& log_page) {
  constexpr int64_t kLogPageSize = 50;
  std::string addr = c.Param("addr");
  std::optional<int64_t> task_id = web::ParseDecimal(c.Param("taskId"));
  if (!task_id || web::HasControlChar(addr)) {
    c.RenderError("参数错误");
    return;
  }
  int64_t page = web::ParseDecimal(c.Param("page")).value_or(0);
  if (page == 0) page = 1;
  std::string date = c.Param("date");
  std::string pattern = c.Param("pattern");
  if (Status s = CheckLogDate(date); !s.ok()) {
    c.RenderError(s.message());
    return;
  }
  proto::SearchLog query{
      .TaskId = *task_id, .Page = page, .Pagesize = kLogPageSize, .Date = date, .Pattern = pattern};
  proto::SearchLogResult result;
  if (Status s = rpcCall(addr, log_page.method, query, &result); !s.ok()) {
    c.RenderError(NodeErrorText(s, {.id = std::to_string(*task_id)}));
    return;
  }
  nlohmann::json& view = c.View();
  view["logList"] = SplitLines(result.Content.data);
  view["addr"] = addr;
  view["total"] = result.Total;
  view["pagesize"] = kLogPageSize;
  view["isQuickStart"] = false;
  view["logPath"] = log_page.log_path;
  view["listPath"] = log_page.list_path;
  view["listLabel"] = log_page.list_label;
  addLogPaging(view, *task_id, page, result.Total, kLogPageSize, date, pattern);
  c.Render(log_page.tmpl);
}

}  // namespace halyard::server::handle
