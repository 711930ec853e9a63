/*
 * Builds the view data the page templates read: client rows with online state and readable times,
 * tasks in their JSON form plus derived entries, node runtime figures, and one page of a task's
 * log. ClientsView measures every row against one instant through ClientView. TaskView walks the
 * stored fields with model::VisitFields and converts each through the viewValue overloads, then
 * adds schedule and status entries. ShowLogPage reads the request, asks the node over rpcCall for
 * one page counted from the newest line, and for a node that pages only from the oldest line asks
 * again for the matching page, then fills the view and renders.
 */
#include "server/handle/view.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "libs/file/file_size.h"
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

// Negative spans, a refresh time after `now`, read as 0 seconds. Units are floored: 3599 s gives
// 59 minutes and 86399 s gives 23 hours.
std::string agoText(std::chrono::seconds ago, const web::Catalog& texts) {
  int64_t s = ago.count();
  if (s < 0) s = 0;
  if (s < 60) return texts.Fill("ago_seconds", {{"n", std::to_string(s)}});
  if (s < 3600) return texts.Fill("ago_minutes", {{"n", std::to_string(s / 60)}});
  if (s < 86400) return texts.Fill("ago_hours", {{"n", std::to_string(s / 3600)}});
  return texts.Fill("ago_days", {{"n", std::to_string(s / 86400)}});
}

std::string localText(model::Time t) {
  // A zero time shows as an empty text.
  if (model::IsZero(t)) return "";
  std::string db = model::FormatDBTime(t);  // "2018-09-06 06:47:05.123+08:00"
  // The first 19 characters are the date and the time to the second, without the fraction or the
  // offset.
  return db.substr(0, 19);
}

// Text values pass through as they are; integers go through std::to_string.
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

// The integer under `key`, whichever of int and uint it came as; nullopt when absent or text.
std::optional<int64_t> integerOf(const SystemInfoMap& info, const std::string& key) {
  auto found = info.find(key);
  if (found == info.end()) return std::nullopt;
  if (const int64_t* v = std::get_if<int64_t>(&found->second)) return *v;
  if (const uint64_t* v = std::get_if<uint64_t>(&found->second)) {
    // A uint64 above the int64 maximum is held at that maximum instead of wrapping to a negative
    // number.
    return static_cast<int64_t>(std::min<uint64_t>(*v, std::numeric_limits<int64_t>::max()));
  }
  return std::nullopt;
}

std::string uptimeText(const SystemInfoMap& info) {
  // A negative count falls through to the older text entry. 90061 s gives "1 d 1 h 1 min 1 s":
  // 90061 / 86400 = 1, 3661 / 3600 = 1, 61 / 60 = 1, 1 left.
  if (std::optional<int64_t> s = integerOf(info, kUptimeSecondsKey); s && *s >= 0) {
    return fmt::format("{} d {} h {} min {} s", *s / 86400, *s % 86400 / 3600, *s % 3600 / 60,
                       *s % 60);
  }
  // An older node sends the uptime as text only.
  auto text = info.find("服务运行时间");
  if (text != info.end()) return valueText(text->second);
  return "-";
}

// The pager of a page of log lines counted from the newest: `first_index` is the index (from 0)
// of the page's first line in the file's order, `shown` the number of its lines. "Previous"
// leads to the older lines, "next" to the newer ones.
void addLogPaging(nlohmann::json& view, int64_t page, int64_t total, int64_t page_size,
                  int64_t first_index, int64_t shown) {
  view["page"] = page;
  // Ceiling division, with at least one page: total 101 at 50 per page gives 3, total 0 gives 1.
  view["pages"] = total <= 0 ? 1 : (total + page_size - 1) / page_size;
  // Page 1 is the newest, so there are older lines before this page only when its first line is
  // not the file's first.
  view["hasPrev"] = shown > 0 && first_index > 0;
  view["prevPage"] = page + 1;
  view["hasNext"] = page > 1;
  view["nextPage"] = page - 1;
  view["firstLine"] = shown == 0 ? 0 : first_index + 1;
  view["lastLine"] = first_index + shown;
}

// A task's field as its JSON form (model::ToJson) holds it, built as the view's own type: the
// task list converts a thousand tasks per page, and going through the ordered form copies each
// one twice. Empty lists are [] (the JSON form has null).
template <class T>
nlohmann::json viewValue(const T& value) {
  // Every field type without its own overload converts through nlohmann's own conversions.
  return value;
}
nlohmann::json viewValue(model::Time t) { return model::FormatRFC3339(t); }
nlohmann::json viewValue(const std::optional<model::Time>& t) {
  return t ? nlohmann::json(model::FormatRFC3339(*t)) : nlohmann::json(nullptr);
}
nlohmann::json viewValue(const model::DependsTasks& steps) {
  // An empty list gives [] where model::ToJson would give null.
  return steps.empty() ? nlohmann::json::array() : nlohmann::json(model::ToJson(steps));
}
// The schedule becomes an object keyed by each field's name, in VisitFields order.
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
                          bool apply_offline, const web::Catalog& texts) {
  nlohmann::json view = model::ToJson(client);
  // Cast to system_clock's own duration so it can be subtracted from `now`.
  auto updated =
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(client.UpdatedAt);
  auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - updated);
  // Only strictly more than kOfflineAfter counts: a row refreshed exactly 600 s ago stays as
  // stored.
  if (apply_offline && ago > kOfflineAfter) view["State"] = 0;
  // Read after the override above, so a row forced offline also shows "online" false.
  view["online"] = view["State"].get<int64_t>() == 1;
  view["updatedText"] = localText(client.UpdatedAt);
  view["updatedAgo"] = agoText(ago, texts);
  view["addrQuery"] = web::QueryEscape(client.Addr);
  view["hasHostname"] = !client.Hostname.empty();
  return view;
}

nlohmann::json ClientsView(const std::vector<model::Client>& clients, bool apply_offline,
                           const web::Catalog& texts, std::string_view current_addr) {
  nlohmann::json list = nlohmann::json::array();
  // One instant for the whole list, so every row's age is measured against the same `now`.
  auto now = std::chrono::system_clock::now();
  for (const model::Client& client : clients) {
    nlohmann::json view = ClientView(client, now, apply_offline, texts);
    // An empty `current_addr` marks no row.
    view["isCurrent"] = !current_addr.empty() && client.Addr == current_addr;
    list.push_back(std::move(view));
  }
  return list;
}

nlohmann::json TaskView(const model::CrontabTask& task) {
  nlohmann::json view = nlohmann::json::object();
  model::VisitFields(task, [&view](const char* name, const auto& field, model::FieldKind kind) {
    // Only stored fields go in, each converted by the viewValue overload for its type.
    if (kind == model::FieldKind::kStored) view[name] = viewValue(field);
  });
  view["isRunning"] = task.State == 1;
  view["isStopped"] = task.State != 1;
  const std::string& status = task.LastExitStatus;
  // Empty status gives "none", "success" gives "ok", "timeout" gives "timeout", any other text
  // gives "failed".
  view["statusClass"] = status.empty()        ? "none"
                        : status == "success" ? "ok"
                        : status == "timeout" ? "timeout"
                                              : "failed";
  view["pipeCount"] = task.PipeCommands.size();
  view["dependCount"] = task.Depends.size();
  // A blank schedule field shows as "*", so a zero task reads "* * * * *".
  auto field = [](const std::string& f) { return f.empty() ? std::string("*") : f; };
  view["schedule"] = fmt::format("{} {} {} {} {}", field(task.C.Minute), field(task.C.Hour),
                                 field(task.C.Day), field(task.C.Month), field(task.C.Weekday));
  // The row texts of the "date" and "formatMs" functions, made here once instead of by a
  // template section per row.
  view["LastExecTimeText"] = web::FormatUnixDate(task.LastExecTime);
  // LastCostTime divided by 1'000'000'000, the seconds shown with three decimals.
  view["LastCostTimeText"] = web::FormatQuotient("%.3f", task.LastCostTime, 1'000'000'000);
  return view;
}

nlohmann::json TaskRowsView(const std::vector<model::CrontabTask>& tasks, std::string_view addr) {
  nlohmann::json data = nlohmann::json::object();
  // The list is made an array first so that no tasks still gives [] and not null.
  nlohmann::json& rows = data["tasklist"] = nlohmann::json::array();
  for (const model::CrontabTask& task : tasks) rows.push_back(TaskView(task));
  data["addr"] = addr;
  data["addrQuery"] = web::QueryEscape(addr);
  return data;
}

nlohmann::json SystemInfoList(const SystemInfoMap& info, const web::Catalog& texts) {
  using Format = std::string (*)(int64_t);
  // Captureless lambdas convert to the plain function pointer Format, so every Figure stores its
  // formatter the same way.
  const Format count = [](int64_t n) { return std::to_string(n); };
  const Format bytes = [](int64_t n) { return file::FileSize(n); };
  // Nanoseconds shown as seconds with two decimals: 1'234'567'890 gives "1.23 s".
  const Format seconds = [](int64_t ns) { return fmt::format("{:.2f} s", ns / 1e9); };
  struct Figure {
    const char* key;
    const char* label;   // its key in the catalog
    const char* source;  // the key in `info`
    Format format;
  } figures[] = {
      {"resident", "runtime_resident", kResidentBytesKey, bytes},
      {"peak-resident", "runtime_peak_resident", kPeakResidentBytesKey, bytes},
      {"threads", "runtime_threads", "线程数量", count},
      {"descriptors", "runtime_descriptors", kOpenDescriptorsKey, count},
      {"cpu-user", "runtime_cpu_user", kCpuUserNanosecondsKey, seconds},
      {"cpu-system", "runtime_cpu_system", kCpuSystemNanosecondsKey, seconds},
      {"running", "runtime_running", kRunningCommandsKey, count},
      {"processors", "runtime_processors", "cpu核心数", count},
  };
  nlohmann::json list = nlohmann::json::array();
  // Uptime comes first and has its own formatting with a text fallback; the figures follow in the
  // order of `figures`.
  list.push_back(
      {{"key", "uptime"}, {"label", texts.Text("runtime_uptime")}, {"value", uptimeText(info)}});
  for (const Figure& figure : figures) {
    std::optional<int64_t> value = integerOf(info, figure.source);
    list.push_back({{"key", figure.key},
                    {"label", texts.Text(figure.label)},
                    {"value", value ? figure.format(*value) : "-"}});
  }
  return list;
}

nlohmann::json SystemInfoObject(const SystemInfoMap& info) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : info) {
    // The key is bound to `name` in the capture list so the lambda can use it; each value enters
    // the object as its own kind, text or signed or unsigned integer.
    std::visit([&object, &name = key](const auto& v) { object[name] = v; }, value);
  }
  return object;
}

// There is always at least one piece: "" gives [""], and "a\nb\n" gives ["a", "b", ""].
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
  constexpr int64_t kMaxPage = 1'000'000;
  std::string addr = c.Param("addr");
  std::optional<int64_t> task_id = web::ParseDecimal(c.Param("taskId"));
  // Only per-run pages read "run"; absent or blank means 0, the whole log.
  const std::string run_param = log_page.per_run ? c.Param("run") : std::string();
  const std::optional<int64_t> run =
      run_param.empty() ? std::optional<int64_t>(0) : web::ParseDecimal(run_param);
  // A "run" that is unreadable or negative is refused like an unreadable task ID.
  if (!task_id || !run || *run < 0 || web::HasControlChar(addr)) {
    c.RenderError(c.Text("error_bad_params"));
    return;
  }
  const int64_t page =
      std::clamp<int64_t>(web::ParseDecimal(c.Param("page")).value_or(1), 1, kMaxPage);
  std::string date = c.Param("date");
  std::string pattern = c.Param("pattern");
  if (Status s = CheckLogDate(date); !s.ok()) {
    c.RenderError(s.message());
    return;
  }
  proto::SearchLog query{.TaskId = *task_id,
                         .Page = page,
                         .Pagesize = kLogPageSize,
                         .Date = date,
                         .Pattern = pattern,
                         .FromEnd = true,
                         .RunRow = static_cast<uint64_t>(*run)};
  proto::SearchLogResult result;
  // The first call always asks for the page counted from the newest line; a node that cannot do
  // that says so with FromEnd false in its reply.
  if (Status s = rpcCall(addr, log_page.method, query, &result); !s.ok()) {
    c.RenderError(NodeErrorText(c.Texts(), s, {.id = std::to_string(*task_id)}));
    return;
  }
  int64_t first_index = 0;  // of the page's first line, from the oldest
  if (result.FromEnd) {
    // Page p starts p × 50 lines before the end: total 120 on page 3 gives 120 − 150, held at 0, a
    // page holding the oldest 20 lines.
    first_index = std::max<int64_t>(0, result.Total - page * kLogPageSize);
  } else {
    // A node that counts pages from the oldest line only: the page of the same number counted
    // from the other end, its newest page holding what is left over.
    const int64_t pages = std::max<int64_t>(1, (result.Total + kLogPageSize - 1) / kLogPageSize);
    query.FromEnd = false;
    // Total 120 makes 3 pages, so page 1 asks for page 3 from the oldest (first_index 100) and
    // page 3 asks for page 1 (first_index 0).
    query.Page = pages - page + 1;
    first_index = std::max<int64_t>(0, query.Page - 1) * kLogPageSize;
    // A page beyond the last shows no lines.
    if (query.Page < 1) {
      result.Content.data.clear();
    } else if (query.Page != page) {
      if (Status s = rpcCall(addr, log_page.method, query, &result); !s.ok()) {
        c.RenderError(s.message());
        return;
      }
    }
  }
  const auto shown = static_cast<int64_t>(
      std::count(result.Content.data.begin(), result.Content.data.end(), '\n'));
  nlohmann::json& view = c.View();
  view["logList"] = SplitLines(result.Content.data);
  view["addr"] = addr;
  view["taskId"] = *task_id;
  view["total"] = result.Total;
  view["pagesize"] = kLogPageSize;
  view["isQuickStart"] = false;
  view["logPath"] = log_page.log_path;
  view["listPath"] = log_page.list_path;
  view["listLabel"] = log_page.list_label;
  view["pattern"] = pattern;
  view["date"] = date;
  view["newest"] = page == 1;
  // The run entries are only set when one run was asked for.
  if (*run != 0) {
    view["run"] = *run;
    view["runDate"] = result.Date;
    view["overlapped"] = result.Overlapped;
    view["dayQuery"] = web::QueryEscape(result.Date);
  }
  addLogPaging(view, page, result.Total, kLogPageSize, first_index, shown);
  c.Render(log_page.tmpl);
}

}  // namespace halyard::server::handle
