// Run now: the action that starts a run in the background, the page that follows it and the
// status its script asks for.
#include "server/handle/run_now.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "libs/rpc/rpc.h"
#include "proto/call.h"
#include "proto/messages.h"
#include "server/handle/history_view.h"
#include "server/handle/node_errors.h"
#include "server/handle/pages.h"
#include "server/handle/registry.h"
#include "server/handle/rpc_call.h"
#include "server/web/form.h"

namespace halyard::server::handle {
namespace {

// What is kept of a run's reply: enough for the node's answer when it ran nothing ("failed to
// start"); the output itself is in the task's log, which the page follows.
constexpr size_t kReplyKept = 1024;
// The runs the status looks through, newest first, for the one a run-now started.
constexpr int64_t kRunsLooked = 20;
// Where the page's output starts when the log's end was not known: this many bytes before it.
constexpr int64_t kTailBefore = 16384;

// A failure of the connection, not of the call: a reply time-out only means the run is long,
// and a node's error is its answer.
bool isTransportFailure(const Status& s) {
  return s.kind() != ErrorKind::kRemote && s.message() != rpc::kErrRpcTimeout;
}

// Runs task `task_id` on the node at `addr`, waiting up to `deadline` for the run to end.
Result<std::string> runTask(const std::string& addr, const std::string& task_id,
                            std::chrono::milliseconds deadline) {
  if (Status s = CheckRegistered(addr); !s.ok()) return s;
  std::string bytes;
  if (Status s = rpc::DefaultPool().CallRawWithin(addr, "CrontabTask.QuickStart",
                                                  proto::Pack(task_id), &bytes, deadline);
      !s.ok()) {
    if (isTransportFailure(s)) ReportCallFailed(addr);
    return s;
  }
  proto::Bytes output;
  if (Status s = proto::Unpack(bytes, &output); !s.ok()) return s;
  output.data.resize(std::min(output.data.size(), kReplyKept));
  return std::move(output.data);
}

std::string runNowUrl(const std::string& addr, int64_t task_id, uint64_t ticket, uint64_t after,
                      int64_t offset) {
  return fmt::format("/crontab/task/runNow?addr={}&taskId={}&ticket={}&after={}&offset={}",
                     web::QueryEscape(addr), task_id, ticket, after, offset);
}

nlohmann::ordered_json runView(const model::TaskRun& run) {
  return {{"status", run.Status},
          {"exitCode", run.ExitCode},
          {"signal", run.Signal},
          {"duration", DurationText(run.EndTime != 0 ? run.CostTime : -1)},
          {"err", run.Err}};
}

}  // namespace

std::chrono::milliseconds RunNowDeadline(int64_t timeout_seconds) {
  const int64_t cap = std::chrono::duration_cast<std::chrono::seconds>(kRunNowCap).count();
  const int64_t margin = std::chrono::duration_cast<std::chrono::seconds>(kRunNowMargin).count();
  if (timeout_seconds <= 0 || timeout_seconds >= cap - margin) return kRunNowCap;
  return std::chrono::seconds(timeout_seconds + margin);
}

BackgroundCalls& RunNowCalls() {
  static BackgroundCalls* const calls = new BackgroundCalls(BackgroundCalls::Options{});
  return *calls;
}

const model::TaskRun* FindRunNowRun(const std::vector<model::TaskRun>& runs, uint64_t after) {
  for (const model::TaskRun& run : runs) {
    if (run.ID > after && run.Trigger == "run-now") return &run;
  }
  return nullptr;
}

void QuickStart(web::Context& c) {
  const std::string task_id(web::TrimSpace(c.Param("taskId")));
  const std::string addr(web::TrimSpace(c.Param("addr")));
  const std::optional<int64_t> id = web::ParseDecimal(task_id);
  if (!id || *id < 0 || addr.empty() || web::HasControlChar(c.Param("addr"))) {
    c.RenderError(c.Text("error_bad_params"));
    return;
  }
  model::CrontabTask task;
  if (Status s = rpcCall(addr, "CrontabTask.Get", static_cast<uint64_t>(*id), &task); !s.ok()) {
    c.RenderError(NodeErrorText(c.Texts(), s, {.id = std::to_string(*id)}));
    return;
  }
  // Where the node stands before the run: its newest run, and the end of today's log, from
  // which the page shows the output.
  model::TaskRuns newest;
  uint64_t after = 0;
  if (rpcCall(addr, "CrontabTask.Runs", proto::RunsArgs{.TaskId = *id, .Page = 1, .Pagesize = 1},
              &newest)
          .ok() &&
      !newest.Runs.empty()) {
    after = newest.Runs.front().ID;
  }
  proto::TailResult log_end;
  int64_t offset = -kTailBefore;
  if (rpcCall(addr, "CrontabTask.Tail",
              proto::TailArgs{.TaskId = *id, .Offset = std::numeric_limits<int64_t>::max()},
              &log_end)
          .ok()) {
    offset = log_end.Offset;
  }
  const std::chrono::milliseconds deadline = RunNowDeadline(task.Timeout);
  Result<uint64_t> ticket =
      RunNowCalls().Start([addr, task_id, deadline] { return runTask(addr, task_id, deadline); });
  if (!ticket.ok()) {
    // The only refusal: as many runs as the console starts at once are going on.
    c.RenderError(c.Text("error_run_now_busy"));
    return;
  }
  c.Redirect(runNowUrl(addr, *id, *ticket, after, offset));
}

void RunNowPage(web::Context& c) {
  const std::string addr = c.Param("addr");
  const std::optional<int64_t> task_id = web::ParseDecimal(c.Param("taskId"));
  if (!task_id || addr.empty() || web::HasControlChar(addr)) {
    c.RenderError(c.Text("error_bad_params"));
    return;
  }
  nlohmann::json& view = c.View();
  view["taskId"] = *task_id;
  view["isQuickStart"] = true;
  view["ticket"] = web::ParseDecimal(c.Param("ticket")).value_or(0);
  view["after"] = web::ParseDecimal(c.Param("after")).value_or(0);
  view["offset"] = web::ParseDecimal(c.Param("offset")).value_or(-kTailBefore);
  c.Render("crontab/log.html");
}

void RunNowStatus(web::Context& c) {
  const std::string addr = c.Param("addr");
  const std::optional<int64_t> task_id = web::ParseDecimal(c.Param("taskId"));
  const std::optional<int64_t> ticket = web::ParseDecimal(c.Param("ticket"));
  const std::optional<int64_t> after = web::ParseDecimal(c.Param("after"));
  if (!task_id || !ticket || !after || *ticket < 0 || *after < 0 || web::HasControlChar(addr)) {
    c.Json(nlohmann::ordered_json{{"code", -1}, {"msg", "参数错误"}});
    return;
  }
  // Unknown after a restart of the console: the node's history alone then tells.
  const std::optional<BackgroundCalls::Outcome> call =
      RunNowCalls().Find(static_cast<uint64_t>(*ticket));
  model::TaskRuns runs;
  if (Status s =
          rpcCall(addr, "CrontabTask.Runs",
                  proto::RunsArgs{.TaskId = *task_id, .Page = 1, .Pagesize = kRunsLooked}, &runs);
      !s.ok()) {
    c.Json(nlohmann::ordered_json{{"code", -1}, {"msg", s.message()}});
    return;
  }
  nlohmann::ordered_json data;
  if (const model::TaskRun* run = FindRunNowRun(runs.Runs, static_cast<uint64_t>(*after))) {
    data["state"] = run->EndTime != 0 ? "ended" : "running";
    data["run"] = runView(*run);
  } else if (call && call->ended) {
    // The node answered without a run: its error, or its reply ("failed to start").
    data["state"] = "failed";
    data["msg"] = call->status.ok() ? call->reply : call->status.message();
  } else {
    data["state"] = "starting";
  }
  c.Json(nlohmann::ordered_json{{"code", 0}, {"data", std::move(data)}});
}

}  // namespace halyard::server::handle
