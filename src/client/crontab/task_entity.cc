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
#include "model/task_args.h"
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
  ArgsMode args_mode = ArgsMode::kBlanks;
  {
    MutexLock lock(task->mu);
    e->pid = task->task.ID;
    e->name = task->task.Name;
    e->command = task->task.Command;
    e->sync = task->task.Sync;
    depends = task->task.Depends;
    args_mode = model::ArgsModeOf(task->task.QuotedArgs);
  }
  e->id = fmt::format("{}_{}", e->pid, static_cast<int64_t>(std::time(nullptr)));
  e->logPath =
      (std::filesystem::path(globalConfig.logPath) / "crontab_task").lexically_normal().string();
  e->depends.setSteps(newDependScripts(e->id, e->pid, depends, args_mode));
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

// The state of one run, shared by the steps of exec.
struct TaskEntity::Run {
  explicit Run(uint64_t task_id) : logName(fmt::format("{}.log", task_id)) {}

  const std::chrono::system_clock::time_point startWall = std::chrono::system_clock::now();
  const std::chrono::steady_clock::time_point startSteady = std::chrono::steady_clock::now();
  const std::string logName;
  bool counted = false;  // NumberProcess was incremented for this run
  std::shared_ptr<Settings> settings;
  hsync::Context cancel;  // cancels the wait for the steps and the command
  // The run's own outcome, for its history row: the record's figures may come from another run
  // of the task that overlaps this one.
  uint64_t historyRow = 0;
  std::string status = kStatusSuccess;
  std::string error;
  Status commandErr;  // ok when the command succeeded or did not run
  bool timeoutMarked = false;
  RunFacts facts;
  int64_t cost = 0;
  // Destroyed after the watcher has been joined, in reverse order of declaration.
  std::optional<hsync::Timer> timer;
  const hsync::Context ended = hsync::WithCancel(hsync::Context());
  std::thread watcher;
};

void TaskEntity::exec(std::string* out) {
  Run run(pid);
  try {
    begin(run);
    if (waitForDependencies(run)) {
      runCommand(run);
      classifyAndNotify(run);
    }
    recordCost(run, out);
  } catch (const std::exception& e) {
    recordPanic(run, e.what());
  } catch (...) {
    recordPanic(run, "unknown failure");
  }
  finish(run);
}

void TaskEntity::begin(Run& run) {
  // Cancellable before the run is counted: a kill that finds the run counted in the row must
  // not find it without its cancel operation, or the kill would be lost and the run go on.
  run.cancel = hsync::WithCancel(hsync::Context());
  {
    MutexLock lock(mu_);
    cancel_ = run.cancel;
    running_ = true;
    timeoutMark_ = false;
  }
  run.settings = std::make_shared<Settings>();
  Settings& s = *run.settings;
  s.startUnix =
      std::chrono::duration_cast<std::chrono::seconds>(run.startWall.time_since_epoch()).count();
  taskArgs->UpdateRow([&](model::CrontabTask& t) -> model::Assignments {
    t.NumberProcess++;
    run.counted = true;
    t.LastExecTime = s.startUnix;
    t.LastExitStatus = kStatusSuccess;
    s.task = t;
    return {{"last_exec_time", t.LastExecTime}, {"number_process", t.NumberProcess}};
  });
  if (globalConfig.historyKeepRuns > 0) {
    run.historyRow = BeginRunRow(
        {.RunId = id, .TaskId = pid, .Trigger = trigger, .StartTime = UnixMillis(run.startWall)});
  }
}

bool TaskEntity::waitForDependencies(Run& run) {
  const StepOrder order = sync ? StepOrder::kOneAfterAnother : StepOrder::kAllAtOnce;
  if (depends.waitDone(name, order, run.cancel, logContent)) return true;
  recordDependencyFailure(run);
  return false;
}

void TaskEntity::recordDependencyFailure(Run& run) {
  const Settings& s = *run.settings;
  run.cancel.Cancel();
  const std::string failure = fmt::format("[{} {} {}] Execution of dependency script failed\n",
                                          Date(std::time(nullptr)), globalConfig.addr, name);
  logContent += failure;
  run.facts.log = writeLog(logPath, run.logName, logContent);
  run.status = kStatusDependError;
  run.error = "Execution of dependency script failed";
  {
    MutexLock lock(mu_);
    timeoutMark_ = true;
  }
  {
    MutexLock lock(taskArgs->mu);
    taskArgs->task.LastExitStatus = kStatusDependError;
  }
  if (s.task.UnexpectedExitMail && !s.task.MailTo.empty()) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - run.startSteady).count();
    sendFailureMail(s, Failure::kDependencyFailed, failure, seconds);
  }
}

void TaskEntity::runCommand(Run& run) {
  const std::shared_ptr<Settings>& s = run.settings;
  if (s->task.Timeout != 0) {
    run.timer.emplace(*options.clock, scaledTimeout(s->task.Timeout, options.timeoutUnit));
    run.watcher = std::thread([this, s, &timer = run.timer, ended = run.ended] {
      // Waiting for the end of the run as well lets the watcher go as soon as the run is
      // over; a time-out after that would do nothing anyway.
      if (hsync::Select({hsync::DoneCase(ended), hsync::TimerCase(*timer)}) == 1) {
        onTimeout(*s);
      }
    });
  }
  model::PipeCommandList commands{{command, s->task.Args}};
  for (const auto& stage : s->task.PipeCommands) commands.push_back(stage);
  run.commandErr = wrapExecScript(run.cancel, commands, model::ArgsModeOf(s->task.QuotedArgs),
                                  logPath, run.logName, logContent, &run.facts, options.output);
  MutexLock lock(mu_);
  running_ = false;
  run.timeoutMarked = timeoutMark_;
}

void TaskEntity::classifyAndNotify(Run& run) {
  const Settings& s = *run.settings;
  if (run.timeoutMarked) {
    run.status = kStatusTimeout;
  } else if (!run.commandErr.ok()) {
    run.status = kStatusError;
  }
  if (run.commandErr.ok()) return;
  run.error = run.commandErr.message();
  if (!run.timeoutMarked) {
    MutexLock lock(taskArgs->mu);
    taskArgs->task.LastExitStatus = kStatusError;
  }
  if (s.task.UnexpectedExitMail) {
    sendFailureMail(s, Failure::kExited, run.commandErr.message());
  }
  if (s.task.UnexpectedExitApi) sendCallback(s, kStatusError);
}

void TaskEntity::recordCost(Run& run, std::string* out) {
  const Settings& s = *run.settings;
  run.cost = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                  run.startSteady)
                 .count();
  {
    MutexLock lock(taskArgs->mu);
    taskArgs->task.LastCostTime = run.cost;
  }
  if (out != nullptr) *out = std::move(logContent);
  // The last value is the command's error, "<nil>" when it succeeded or did not run.
  LOGF("{}:{} {} {} {:.3f}s {}", s.task.Name, command, s.task.Args, s.task.OpTimeout,
       static_cast<double>(run.cost) / 1e9,
       run.commandErr.ok() ? "<nil>" : run.commandErr.message());
}

void TaskEntity::recordPanic(Run& run, const std::string& what) {
  LOGF("{} exec panic {} \n", name, what);
  run.status = kStatusError;
  run.error = what;
}

void TaskEntity::finish(Run& run) {
  run.ended.Cancel();
  if (run.watcher.joinable()) run.watcher.join();
  std::string().swap(logContent);

  taskArgs->UpdateRow([&](model::CrontabTask& t) -> model::Assignments {
    if (run.counted) t.NumberProcess--;
    return {{"last_cost_time", t.LastCostTime},
            {"last_exit_status", t.LastExitStatus},
            {"number_process", t.NumberProcess}};
  });

  CountTaskRun(pid, run.status, run.cost);
  if (run.historyRow == 0) return;
  model::TaskRun ended{.EndTime = UnixMillis(std::chrono::system_clock::now()),
                       .CostTime = run.cost,
                       .Status = run.status,
                       .OutputBytes = run.facts.outputBytes,
                       .Err = run.error,
                       .LogDate = run.facts.log.day,
                       .LogStart = run.facts.log.start,
                       .LogEnd = run.facts.log.end};
  ended.PeakRss = run.facts.peakRssBytes;
  const int wait_status = run.facts.waitStatus;
  if (wait_status != -1 && WIFEXITED(wait_status)) {
    ended.ExitCode = WEXITSTATUS(wait_status);
  } else if (wait_status != -1 && WIFSIGNALED(wait_status)) {
    ended.Signal = WTERMSIG(wait_status);
  }
  EndRunRow(run.historyRow, ended);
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
    sendFailureMail(s, Failure::kTimedOut, std::to_string(s.task.Timeout));
  }
  if (api) sendCallback(s, kStatusTimeout);
}

void TaskEntity::sendFailureMail(const Settings& s, Failure failure, std::string detail,
                                 double seconds) {
  FailureMail composed = ComposeFailureMail(failure, {.node = globalConfig.addr,
                                                      .task = s.task.Name,
                                                      .command = command + " " + s.task.Args,
                                                      .started = Date(s.startUnix),
                                                      .detail = std::move(detail),
                                                      .seconds = seconds});
  proto::SendMail mail;
  mail.MailTo = splitMailTo(s.task.MailTo);
  mail.Subject = std::move(composed.subject);
  mail.Content = std::move(composed.content);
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
