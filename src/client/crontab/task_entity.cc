#include "client/crontab/task_entity.h"

#include <fmt/format.h>
#include <sys/wait.h>

#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "client/crontab/run_history.h"
#include "client/node/globals.h"
#include "client/node/rpc_call.h"
#include "client/observe/node_metrics.h"
#include "client/runner/runner.h"
#include "libs/formatters.h"
#include "libs/log.h"
#include "libs/sync/select.h"
#include "libs/sync/timer.h"
#include "model/json_text.h"
#include "model/schema.h"
#include "model/timestamp.h"
#include "proto/messages.h"

namespace halyard::client {
namespace {

namespace hsync = ::halyard::sync;

constexpr const char* kStatusSuccess = "success";
constexpr const char* kStatusError = "error";
constexpr const char* kStatusTimeout = "timeout";
constexpr const char* kStatusDependError = "depend error";

// `timeout` units of `unit`, saturated instead of overflowing; negative counts fire at once.
hsync::Duration scaledTimeout(int64_t timeout, hsync::Duration unit) {
  if (timeout <= 0) return hsync::Duration::zero();
  if (unit.count() > 0 &&
      timeout > std::numeric_limits<hsync::Duration::rep>::max() / unit.count()) {
    return hsync::Duration::max();
  }
  return timeout * unit;
}

}  // namespace

// What a run reads from its task record, taken once when the run starts. The record can't
// change under a running task: the scheduler's update refuses while NumberProcess is above 0.
struct TaskEntity::Settings {
  model::CrontabTask task;
  int64_t startUnix = 0;
};

void TaskRecord::UpdateRow(const std::function<model::Assignments(model::CrontabTask&)>& fn) {
  MutexLock row_lock(rowMu_);
  uint64_t id = 0;
  model::Assignments columns;
  {
    MutexLock lock(mu);
    columns = fn(task);
    id = task.ID;
  }
  // Database write errors are ignored: the record stays authoritative and the next write of
  // the row carries its figures again.
  model::UpdateColumns<model::CrontabTask>(columns, R"("id" = ?)", {id}).status().IgnoreError();
}

std::vector<std::string> splitMailTo(const std::string& mail_to) {
  std::vector<std::string> out;
  size_t begin = 0;
  for (;;) {
    const size_t comma = mail_to.find(',', begin);
    if (comma == std::string::npos) {
      out.push_back(mail_to.substr(begin));
      return out;
    }
    out.push_back(mail_to.substr(begin, comma - begin));
    begin = comma + 1;
  }
}

std::shared_ptr<TaskEntity> newTaskEntity(std::shared_ptr<TaskRecord> task, RunOptions options) {
  auto e = std::make_shared<TaskEntity>();
  model::DependsTasks depends;
  {
    MutexLock lock(task->mu);
    e->pid = task->task.ID;
    e->name = task->task.Name;
    e->command = task->task.Command;
    e->sync = task->task.Sync;
    depends = task->task.Depends;
  }
  e->id = fmt::format("{}_{}", e->pid, static_cast<int64_t>(std::time(nullptr)));
  e->logPath =
      (std::filesystem::path(globalConfig.logPath) / "crontab_task").lexically_normal().string();
  {
    MutexLock lock(e->dependsMu);
    e->depends = newDependScripts(e->id, e->pid, depends);
  }
  e->taskArgs = std::move(task);
  e->options = options;
  return e;
}

bool TaskEntity::cancelRun() {
  MutexLock lock(mu_);
  if (!cancel_) return false;
  cancel_->Cancel();
  return true;
}

void TaskEntity::exec(std::string* out) {
  const auto start_wall = std::chrono::system_clock::now();
  const auto start_steady = std::chrono::steady_clock::now();
  const std::string log_name = fmt::format("{}.log", pid);
  bool counted = false;
  // The run's own outcome, for its history row: the record's figures may come from another run
  // of the task that overlaps this one.
  uint64_t history_row = 0;
  std::string run_status = kStatusSuccess;
  std::string run_error;
  RunFacts facts;
  int64_t cost = 0;
  // Destroyed after the watcher has been joined, in reverse order of declaration.
  std::optional<hsync::Timer> timer;
  const hsync::Context run_ended = hsync::WithCancel(hsync::Context());
  std::thread watcher;

  try {
    // Cancellable before the run is counted: a kill that finds the run counted in the row must
    // not find it without its cancel operation, or the kill would be lost and the run go on.
    const hsync::Context ctx = hsync::WithCancel(hsync::Context());
    {
      MutexLock lock(mu_);
      cancel_ = ctx;
      running_ = true;
      timeoutMark_ = false;
    }
    auto s = std::make_shared<Settings>();
    s->startUnix =
        std::chrono::duration_cast<std::chrono::seconds>(start_wall.time_since_epoch()).count();
    taskArgs->UpdateRow([&](model::CrontabTask& t) -> model::Assignments {
      t.NumberProcess++;
      counted = true;
      t.LastExecTime = s->startUnix;
      t.LastExitStatus = kStatusSuccess;
      s->task = t;
      return {{"last_exec_time", t.LastExecTime}, {"number_process", t.NumberProcess}};
    });
    if (globalConfig.historyKeepRuns > 0) {
      history_row = BeginRunRow(
          {.RunId = id, .TaskId = pid, .Trigger = trigger, .StartTime = UnixMillis(start_wall)});
    }
    Status run_err;
    if (!waitDependsDone(*this, ctx)) {
      ctx.Cancel();
      const std::string failure = fmt::format("[{} {} {}] Execution of dependency script failed\n",
                                              Date(std::time(nullptr)), globalConfig.addr, name);
      logContent += failure;
      writeLog(logPath, log_name, logContent);
      run_status = kStatusDependError;
      run_error = "Execution of dependency script failed";
      {
        MutexLock lock(mu_);
        timeoutMark_ = true;
      }
      {
        MutexLock lock(taskArgs->mu);
        taskArgs->task.LastExitStatus = kStatusDependError;
      }
      if (s->task.UnexpectedExitMail && !s->task.MailTo.empty()) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_steady).count();
        sendFailureMail(
            *s, "提醒脚本依赖异常退出",
            fmt::format("任务名：{}\n详情：{} {}\n开始时间：{}\n耗时：{:.4f}\n异常：{}", name,
                        command, s->task.Args, Date(s->startUnix), seconds, failure));
      }
    } else {
      if (s->task.Timeout != 0) {
        timer.emplace(*options.clock, scaledTimeout(s->task.Timeout, options.timeoutUnit));
        watcher = std::thread([this, s, &timer, run_ended] {
          // Waiting for the end of the run as well lets the watcher go as soon as the run is
          // over; a time-out after that would do nothing anyway.
          if (hsync::Select({hsync::DoneCase(run_ended), hsync::TimerCase(*timer)}) == 1) {
            onTimeout(*s);
          }
        });
      }
      model::PipeCommandList commands{{command, s->task.Args}};
      for (const auto& stage : s->task.PipeCommands) commands.push_back(stage);
      const Status err =
          wrapExecScript(ctx, log_name, commands, logPath, logContent, &facts, options.output);
      bool marked = false;
      {
        MutexLock lock(mu_);
        running_ = false;
        marked = timeoutMark_;
      }
      if (marked) {
        run_status = kStatusTimeout;
      } else if (!err.ok()) {
        run_status = kStatusError;
      }
      if (!err.ok()) {
        run_err = err;
        run_error = err.message();
        if (!marked) {
          MutexLock lock(taskArgs->mu);
          taskArgs->task.LastExitStatus = kStatusError;
        }
        if (s->task.UnexpectedExitMail) {
          sendFailureMail(
              *s, "提醒脚本异常退出",
              fmt::format("任务名：{}\n详情：{} {}\n开始时间：{}\n异常：{}", s->task.Name, command,
                          s->task.Args, Date(s->startUnix), err.message()));
        }
        if (s->task.UnexpectedExitApi) sendCallback(*s, kStatusError);
      }
    }

    cost = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start_steady)
               .count();
    {
      MutexLock lock(taskArgs->mu);
      taskArgs->task.LastCostTime = cost;
    }
    if (out != nullptr) *out = std::move(logContent);
    // The last value is the command's error, "<nil>" when it succeeded or did not run.
    LOGF("{}:{} {} {} {:.3f}s {}", s->task.Name, command, s->task.Args, s->task.OpTimeout,
         static_cast<double>(cost) / 1e9, run_err.ok() ? "<nil>" : run_err.message());
  } catch (const std::exception& e) {
    LOGF("{} exec panic {} \n", name, e.what());
    run_status = kStatusError;
    run_error = e.what();
  } catch (...) {
    LOGF("{} exec panic {} \n", name, "unknown failure");
    run_status = kStatusError;
    run_error = "unknown failure";
  }

  run_ended.Cancel();
  if (watcher.joinable()) watcher.join();
  std::string().swap(logContent);

  taskArgs->UpdateRow([&](model::CrontabTask& t) -> model::Assignments {
    if (counted) t.NumberProcess--;
    return {{"last_cost_time", t.LastCostTime},
            {"last_exit_status", t.LastExitStatus},
            {"number_process", t.NumberProcess}};
  });

  CountTaskRun(pid, run_status, cost);
  if (history_row != 0) {
    model::TaskRun ended{.EndTime = UnixMillis(std::chrono::system_clock::now()),
                         .CostTime = cost,
                         .Status = run_status,
                         .OutputBytes = facts.outputBytes,
                         .Err = run_error};
    ended.PeakRss = facts.peakRssBytes;
    if (facts.waitStatus != -1 && WIFEXITED(facts.waitStatus)) {
      ended.ExitCode = WEXITSTATUS(facts.waitStatus);
    } else if (facts.waitStatus != -1 && WIFSIGNALED(facts.waitStatus)) {
      ended.Signal = WTERMSIG(facts.waitStatus);
    }
    EndRunRow(history_row, ended);
  }
}

void TaskEntity::onTimeout(const Settings& s) {
  const std::string& action = s.task.OpTimeout;
  const bool mail = action == "email" || action == "email_and_kill";
  const bool kill = action == "kill" || action == "email_and_kill";
  const bool api = action == "api";
  {
    MutexLock lock(mu_);
    if (!running_) return;
    // "ignore" and every action outside the four above leave no time-out mark, so a command
    // that fails afterwards is recorded as "error". A mark without a status would let such a
    // failure stand as "success".
    if (!mail && !kill && !api) return;
    timeoutMark_ = true;
    {
      MutexLock record_lock(taskArgs->mu);
      taskArgs->task.LastExitStatus = kStatusTimeout;
    }
    if (kill && cancel_) cancel_->Cancel();
  }
  if (mail) {
    sendFailureMail(s, "提醒脚本执行超时",
                    fmt::format("任务名：{}\n详情：{} {}\n开始时间：{}\n超时：{}s", s.task.Name,
                                command, s.task.Args, Date(s.startUnix), s.task.Timeout));
  }
  if (api) sendCallback(s, kStatusTimeout);
}

void TaskEntity::sendFailureMail(const Settings& s, const std::string& subject,
                                 const std::string& content) {
  proto::SendMail mail;
  mail.MailTo = splitMailTo(s.task.MailTo);
  mail.Subject = globalConfig.addr + subject;
  mail.Content = content;
  bool reply = false;
  const Status status = rpcCall("Logic.SendMail", mail, &reply);
  if (!status.ok()) {
    LOGLN("Logic.SendMail error:", status.message(), "server addr:", globalConfig.rpcSrvAddr);
  }
}

void TaskEntity::sendCallback(const Settings& s, const std::string& type) {
  std::string body;
  try {
    nlohmann::ordered_json data;
    data["TaskName"] = s.task.Name;
    data["TaskID"] = id;
    data["TaskCommand"] = command;
    data["TaskArgs"] = s.task.Args;
    data["CreatedAt"] = model::FormatRFC3339(s.task.CreatedAt);
    data["TimeOut"] = s.task.Timeout;
    data["Type"] = type;
    body = model::EncodeJson(data);
  } catch (const std::exception& e) {
    LOGLN(e.what());
  }
  proto::ApiPost post;
  post.Url = s.task.ApiTo;
  post.Data = body;
  bool reply = false;
  const Status status = rpcCall("Logic.ApiPost", post, &reply);
  if (!status.ok()) {
    LOGLN("Logic.ApiPost error:", status.message(), "server addr:", globalConfig.rpcSrvAddr);
  }
}

}  // namespace halyard::client
