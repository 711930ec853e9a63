// A scheduled task's run history (table, duration chart, success rate) and the live output that
// the log viewer follows.
#include <fmt/format.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "libs/log_day.h"
#include "model/records.h"
#include "proto/messages.h"
#include "server/handle/history_view.h"
#include "server/handle/node_errors.h"
#include "server/handle/pages.h"
#include "server/handle/rpc_call.h"
#include "server/web/form.h"

namespace halyard::server::handle {

// Renders a task's history page from at most three node calls: the task, the newest kChartRuns
// runs for the chart and the rate, and, past page 1, that page of the table.
void TaskHistory(web::Context& c) {
  const std::string addr = c.Param("addr");
  const std::optional<int64_t> task_id = web::ParseDecimal(c.Param("taskId"));
  if (!task_id || web::HasControlChar(addr)) {
    c.RenderError(c.Text("error_bad_params"));
    return;
  }
  // A missing, unreadable or non-positive page becomes 1; for example, "0" or "-3" gives page 1.
  const int64_t page = std::max<int64_t>(web::ParseDecimal(c.Param("page")).value_or(1), 1);

  model::CrontabTask task;
  const std::string id_text = std::to_string(*task_id);
  // The task is fetched first, and a failure shows the node's error naming the ID.
  if (Status s = rpcCall(addr, "CrontabTask.Get", static_cast<uint64_t>(*task_id), &task);
      !s.ok()) {
    c.RenderError(NodeErrorText(c.Texts(), s, {.id = id_text}));
    return;
  }
  // The chart's runs; the first page of the table is the newest of them.
  model::TaskRuns recent;
  if (Status s =
          rpcCall(addr, "CrontabTask.Runs",
                  proto::RunsArgs{.TaskId = *task_id, .Page = 1, .Pagesize = kChartRuns}, &recent);
      !s.ok()) {
    c.RenderError(NodeErrorText(c.Texts(), s, {.id = id_text}));
    return;
  }
  model::TaskRuns table;
  // Page 1 of the table reuses the chart's newest runs and their total instead of a second call.
  // The min keeps the slice in range when the node returned fewer runs than a page.
  if (page == 1) {
    table.Total = recent.Total;
    table.Runs.assign(recent.Runs.begin(),
                      recent.Runs.begin() +
                          std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(recent.Runs.size()),
                                                   kHistoryPageSize));
  } else if (Status s = rpcCall(
                 addr, "CrontabTask.Runs",
                 proto::RunsArgs{.TaskId = *task_id, .Page = page, .Pagesize = kHistoryPageSize},
                 &table);
             !s.ok()) {
    c.RenderError(NodeErrorText(c.Texts(), s, {.id = id_text}));
    return;
  }
  FillHistoryView(c.View(), task, recent, table, page);
  c.Render("crontab/history.html");
}

// Answers the log viewer's poll with the text after `offset`, the offset to ask from next time and
// whether the run still goes on. Every error is a code -1 JSON reply, never a page.
void TailTask(web::Context& c) {
  const std::string addr = c.Param("addr");
  const std::optional<int64_t> task_id = web::ParseDecimal(c.Param("taskId"));
  const std::optional<int64_t> offset = web::ParseDecimal(c.Param("offset"));
  // taskId and offset must both parse, and addr must hold no control character, before anything
  // reaches the node.
  if (!task_id || !offset || web::HasControlChar(addr)) {
    c.Json(nlohmann::ordered_json{{"code", -1}, {"msg", "参数错误"}});
    return;
  }
  const proto::TailArgs args{.TaskId = *task_id, .Date = c.Param("date"), .Offset = *offset};
  // The date is checked here, before it is sent to the node.
  if (Status s = CheckLogDate(args.Date); !s.ok()) {
    c.Json(nlohmann::ordered_json{{"code", -1}, {"msg", s.message()}});
    return;
  }
  proto::TailResult tail;
  if (Status s = rpcCall(addr, "CrontabTask.Tail", args, &tail); !s.ok()) {
    c.Json(nlohmann::ordered_json{{"code", -1}, {"msg", NodeErrorText(c.Texts(), s)}});
    return;
  }
  // Log bytes need not be UTF-8: invalid sequences become U+FFFD instead of failing the reply.
  nlohmann::ordered_json reply{
      {"code", 0},
      {"data",
       {{"text", std::move(tail.Data.data)}, {"offset", tail.Offset}, {"running", tail.Running}}}};
  c.Json(reply);
}

}  // namespace halyard::server::handle
