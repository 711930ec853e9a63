// View data shared by the page handlers: records in their JSON form with the derived entries
// the templates show (online state, readable times, status classes), and the registry rows.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "libs/status.h"
#include "libs/system_info.h"
#include "model/records.h"
#include "server/web/context.h"

namespace halyard::server::handle {

// How long a node may stay silent before the node list shows it offline.
inline constexpr std::chrono::seconds kOfflineAfter{600};

// Every live clients row, in ID order.
Result<std::vector<model::Client>> AllClients();

// One row with "online", "updatedText", "updatedAgo" (in the language of `texts`), "addrQuery"
// and "hasHostname" added. When `apply_offline` is set, State reads 0 for a row last refreshed
// more than kOfflineAfter before `now` (the stored row is not changed).
nlohmann::json ClientView(const model::Client& client, std::chrono::system_clock::time_point now,
                          bool apply_offline, const web::Catalog& texts);
// Each row also has "isCurrent": its address is `current_addr`.
nlohmann::json ClientsView(const std::vector<model::Client>& clients, bool apply_offline,
                           const web::Catalog& texts, std::string_view current_addr = "");

// A task with "isRunning", "isStopped", "statusClass", "pipeCount", "dependCount", "schedule",
// "LastExecTimeText" (LastExecTime as the "date" function shows it) and "LastCostTimeText" (the
// seconds of LastCostTime as "formatMs" shows them with "%.3f") added.
nlohmann::json TaskView(const model::CrontabTask& task);
// The data of crontab/list_rows.html: "tasklist" (TaskView of each task) and "addrQuery" (the
// node's address for the rows' links).
nlohmann::json TaskRowsView(const std::vector<model::CrontabTask>& tasks, std::string_view addr);

// The runtime figures the pages show, in order, as {"key","label","value"} rows: "key" names
// the figure for tests and styles, "label" is its label in `texts` and "value" its text, "-" when
// `info` lacks it (an older node). Uptime, resident and peak memory, threads, open
// descriptors, CPU time (user, system), running commands and processors; the allocator's and
// the garbage collector's entries, which glibc leaves at 0, are not shown.
nlohmann::json SystemInfoList(const SystemInfoMap& info, const web::Catalog& texts);
// The runtime figures as one object, each value keeping its kind.
nlohmann::json SystemInfoObject(const SystemInfoMap& info);

// Where a log viewer sends its searches and its "back" link.
struct LogPage {
  const char* method;      // "CrontabTask.Log" or "DaemonTask.Log"
  const char* tmpl;        // the page's template
  const char* log_path;    // the viewer's own route
  const char* list_path;   // the task list it belongs to
  const char* list_label;  // the text of the link back to it
  bool per_run = false;    // reads "run": the lines of one run of the task's history
};

// The log viewer of one task: reads "addr", "taskId", "page", "date" and "pattern" (and "run"
// when `page.per_run`), asks the node for one page of 50 lines, page 1 the newest, and renders
// `page.tmpl` with the lines in file order, the total and the paging entries ("prev" leads to
// older lines). A node that pages only from the oldest line is asked for the page counted from
// the other end. "参数错误" for an unreadable task ID or run or a control character in "addr";
// the node's error text when the call fails.
void ShowLogPage(web::Context& c, const LogPage& page);

// Splits `text` at every "\n" (the pieces keep everything else).
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace halyard::server::handle
