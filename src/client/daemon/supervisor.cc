#include "client/daemon/supervisor.h"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "client/node/busy_retry.h"
#include "client/node/failure_mail.h"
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

DaemonSupervisor* globalDaemon = nullptr;

namespace {

namespace hsync = ::halyard::sync;

// Ticks every period from its creation. At most one tick is pending: ticks that pass while
// nobody waits are dropped but the first, so a wait after a long run returns at once and a wait
// after a short one returns at the next multiple of the period.
class Ticker {
 public:
  Ticker(const hsync::Clock& clock, hsync::Duration period)
      : clock_(clock),
        period_(period),
        next_(hsync::DeadlineAfter(clock, period)),
        timer_(clock, period) {}

  // Waits for the next tick (true) or until `ctx` is done (false); when both are ready,
  // cancellation wins.
  bool wait(const hsync::Context& ctx) {
    if (hsync::Select({hsync::DoneCase(ctx), hsync::TimerCase(timer_)}) == 0) return false;
    const hsync::SteadyTime now = clock_.SteadyNow();
    if (period_ <= hsync::Duration::zero()) {
      next_ = now;
    } else if (next_ <= now) {
      next_ += ((now - next_) / period_ + 1) * period_;
    }
    timer_.Reset(next_ - now);
    return true;
  }

 private:
  const hsync::Clock& clock_;
  const hsync::Duration period_;
  hsync::SteadyTime next_;  // when the pending tick comes
  hsync::Timer timer_;
};

std::vector<std::string> splitAtCommas(const std::string& text) {
  std::vector<std::string> out;
  size_t begin = 0;
  for (;;) {
    const size_t comma = text.find(',', begin);
    if (comma == std::string::npos) {
      out.push_back(text.substr(begin));
      return out;
    }
    out.push_back(text.substr(begin, comma - begin));
    begin = comma + 1;
  }
}

std::string daemonLogDir() {
  return (std::filesystem::path(globalConfig.logPath) / "daemon_task").lexically_normal().string();
}

void sendFailureMail(const model::DaemonTask& t, const Status& err, const hsync::Clock& clock) {
  const int64_t now_unix =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  FailureMail composed =
      ComposeFailureMail(Failure::kResidentExited, {.node = globalConfig.addr,
                                                    .task = t.Name,
                                                    .command = t.Command + " " + t.Args,
                                                    .started = Date(now_unix),
                                                    .detail = err.message()});
  proto::SendMail mail;
  mail.MailTo = splitAtCommas(t.MailTo);
  mail.Subject = std::move(composed.subject);
  mail.Content = std::move(composed.content);
  bool reply = false;
  if (Status s = rpcCall("Logic.SendMail", mail, &reply); !s.ok()) {
    LOGLN("Logic.SendMail error:", s.message(), "server addr:", globalConfig.rpcSrvAddr);
  }
}

void sendCallback(const model::DaemonTask& t) {
  std::string body;
  try {
    nlohmann::ordered_json data;
    data["TaskName"] = t.Name;
    data["TaskID"] = t.ID;
    data["TaskCommand"] = t.Command;
    data["TaskArgs"] = t.Args;
    data["CreatedAt"] = model::FormatRFC3339(t.CreatedAt);
    data["Type"] = "error";
    body = model::EncodeJson(data);
  } catch (const std::exception& e) {
    LOGLN("encode callback body error:", e.what());
  }
  proto::ApiPost post;
  post.Url = t.ApiTo;
  post.Data = std::move(body);
  bool reply = false;
  if (Status s = rpcCall("Logic.ApiPost", post, &reply); !s.ok()) {
    LOGLN("Logic.ApiPost error:", s.message(), "server addr:", globalConfig.rpcSrvAddr);
  }
}

// How a supervision ended.
enum class End {
  kByItself,   // the command ended and, without FailedRestart, is not run again
  kCancelled,  // a stop, a delete or the node's shutdown
};

// Runs the command until `ctx` is cancelled, or until it ends without FailedRestart.
End superviseLoop(const model::DaemonTask& t, const hsync::Context& ctx, Ticker& tick,
                  const hsync::Clock& clock) {
  const std::string logdir = daemonLogDir();
  const std::string logname = fmt::format("{}.log", t.ID);
  for (;;) {
    LOGLN("daemon exec task_name:", t.Name, "task_id", t.ID);
    std::string content;
    const Status err = wrapExecScript(ctx, {{t.Command, t.Args}}, model::ArgsModeOf(t.QuotedArgs),
                                      logdir, logname, content);
    // A run ended by a stop, a delete or the client's shutdown is not an abnormal exit: no
    // notification for it.
    const bool ended_by_itself = !ctx.Done();
    if (!err.ok() && ended_by_itself) {
      if (t.MailNotify && !t.MailTo.empty()) sendFailureMail(t, err, clock);
      if (t.ApiNotify && !t.ApiTo.empty()) sendCallback(t);
    }
    // A command that ended by itself without FailedRestart is over even when a cancellation
    // comes during the wait for the tick; one that would have been run again is not.
    const bool ticked = tick.wait(ctx);
    if (ended_by_itself && !t.FailedRestart) return End::kByItself;
    if (!ticked) return End::kCancelled;
    CountResidentRestart(t.ID);
  }
}

}  // namespace

DaemonSupervisor::DaemonSupervisor(size_t queue_capacity, DaemonOptions options)
    : options_(options), taskChannel_(queue_capacity, [this](std::shared_ptr<SupervisedTask> d) {
        handleRequest(d);
      }) {}

DaemonSupervisor::~DaemonSupervisor() {
  taskChannel_.Close();
  taskChannel_.Wait();
  cancelAll();
  waitDone();
}

void DaemonSupervisor::run() {
  if (Result<int64_t> reset = model::Exec(
          R"(UPDATE "daemon_tasks" SET "process_num" = 0 WHERE "process_num" != 0)", {});
      !reset.ok()) {
    LOGLN("reset daemon task process_num error:", reset.status().message());
  }
  std::vector<model::DaemonTask> tasks;
  Result<std::vector<model::DaemonTask>> rows = model::FindList<model::DaemonTask>({});
  if (rows.ok()) {
    tasks = std::move(*rows);
  } else {
    LOGLN("init daemon task error:", rows.status().message());
  }
  // Started before the stored tasks are queued, so that more of them than the queue holds
  // can't block the start-up.
  taskChannel_.Start();
  for (const model::DaemonTask& t : tasks) {
    LOGLN("init daemon task_name:", t.Name, "task_id:", t.ID, "status:", t.Status);
    add(t, t.Status);
  }
}

void DaemonSupervisor::add(std::shared_ptr<SupervisedTask> request) {
  if (!request) return;
  LOGF("daemon.add({})\n", request->task.Name);
  request->daemon = this;
  taskChannel_.Send(std::move(request));
}

void DaemonSupervisor::add(const model::DaemonTask& task, int64_t action) {
  auto request = std::make_shared<SupervisedTask>();
  request->task = task;
  request->action = action;
  add(std::move(request));
}

int64_t DaemonSupervisor::count() {
  MutexLock lock(lock_);
  return static_cast<int64_t>(taskMap_.size());
}

void DaemonSupervisor::cancelAll() {
  MutexLock lock(lock_);
  closing_ = true;
  for (const auto& [id, d] : taskMap_) d->cancel.Cancel();
}

void DaemonSupervisor::waitDone() { wait_.Wait(); }

void DaemonSupervisor::handleRequest(const std::shared_ptr<SupervisedTask>& d) {
  switch (d->action.load()) {
    case kDaemonStart:
      start(d);
      break;
    case kDaemonStop:
      stop(d);
      break;
    case kDaemonDelete:
      remove(d);
      break;
    default:
      break;
  }
}

void DaemonSupervisor::start(const std::shared_ptr<SupervisedTask>& d) {
  const uint64_t id = d->task.ID;
  const hsync::Context ctx = hsync::WithCancel(hsync::Context());
  {
    MutexLock lock(lock_);
    if (closing_) {
      LOGLN("daemon is shutting down, not starting", d->task.Name);
      return;
    }
    if (taskMap_.contains(id)) return;
    d->cancel = ctx;
    taskMap_[id] = d;
    // Counted before the worker exists, so that waitDone can't miss a worker being started.
    wait_.Add(1);
  }
  try {
    std::thread([this, d, ctx] { supervise(d, ctx); }).detach();
  } catch (const std::system_error& e) {
    LOGLN("start", d->task.Name, "error:", e.what());
    {
      MutexLock lock(lock_);
      taskMap_.erase(id);
    }
    wait_.Done();
    return;
  }
  LOGLN("start", d->task.Name);
}

void DaemonSupervisor::stop(const std::shared_ptr<SupervisedTask>& d) {
  std::shared_ptr<SupervisedTask> supervised;
  {
    // The action is set under the lock: the worker's end reads it there as the task leaves
    // taskMap_, so a stop either reaches the worker or finds the task gone and writes the row.
    MutexLock lock(lock_);
    if (auto it = taskMap_.find(d->task.ID); it != taskMap_.end()) {
      supervised = it->second;
      supervised->action = kDaemonStop;
    }
  }
  if (supervised) {
    supervised->cancel.Cancel();
    return;
  }
  model::UpdateColumns<model::DaemonTask>({{"status", 0}}, "id = ?", {d->task.ID})
      .status()
      .IgnoreError();
}

void DaemonSupervisor::remove(const std::shared_ptr<SupervisedTask>& d) {
  std::shared_ptr<SupervisedTask> supervised;
  {
    MutexLock lock(lock_);
    if (auto it = taskMap_.find(d->task.ID); it != taskMap_.end()) {
      supervised = it->second;
      supervised->action = kDaemonDelete;
    } else {
      model::Delete<model::DaemonTask>("id=?", {d->task.ID}).status().IgnoreError();
    }
  }
  if (supervised) supervised->cancel.Cancel();
}

void DaemonSupervisor::writeRow(const model::DaemonTask& t,
                                const std::function<Status()>& write) const {
  const Status written = RetryWhileBusy(write, BusyRetry{.clock = options_.clock});
  if (!written.ok()) LOGLN("daemon_tasks write of", t.Name, "error:", written.message());
}

void DaemonSupervisor::supervise(const std::shared_ptr<SupervisedTask>& d,
                                 const hsync::Context& ctx) {
  const model::DaemonTask& t = d->task;
  d->processNum = 1;
  End end = End::kCancelled;
  try {
    Ticker tick(*options_.clock, options_.period);
    writeRow(t, [&t] {
      return model::Exec(
                 R"(UPDATE "daemon_tasks" SET "status" = ?, "start_at" = ?, "process_num" = ? )"
                 R"(WHERE id = ?)",
                 {1, model::Now(), 1, t.ID})
          .status();
    });
    end = superviseLoop(t, ctx, tick, *options_.clock);
  } catch (const std::exception& e) {
    LOGF("{} exec panic {} \n", t.Name, e.what());
    end = ctx.Done() ? End::kCancelled : End::kByItself;
  } catch (...) {
    LOGF("{} exec panic {} \n", t.Name, "unknown failure");
    end = ctx.Done() ? End::kCancelled : End::kByItself;
  }
  // The end runs after a failure too, so that the task can be started again.
  try {
    {
      MutexLock lock(lock_);
      // Written together with the removal, so that a stop handled before it reaches this
      // worker and one handled after it finds the task gone and writes the row itself, and a
      // start handled right after it finds the row written and its own worker's status 1 is the
      // last write. A busy database holds the lock for the retries of this one write.
      const int64_t action = d->action.load();
      if (action == kDaemonDelete) {
        writeRow(t, [&t] { return model::Delete<model::DaemonTask>("id=?", {t.ID}).status(); });
      } else if (closing_ && end == End::kCancelled && action == kDaemonStart) {
        // Only cancelAll cancels a task whose action is still the start that began it. The
        // task was wanted running: its status stays, so the next start of the node runs it.
        writeRow(t, [&t] {
          return model::Exec(R"(UPDATE "daemon_tasks" SET "process_num" = 0 WHERE id = ?)", {t.ID})
              .status();
        });
      } else {
        writeRow(t, [&t] {
          return model::UpdateColumns<model::DaemonTask>({{"status", 0}, {"process_num", 0}},
                                                         "id = ?", {t.ID})
              .status();
        });
      }
      taskMap_.erase(t.ID);
    }
    d->processNum = 0;
    LOGLN("daemon task end", t.Name);
  } catch (const std::exception& e) {
    LOGF("{} exec panic {} \n", t.Name, e.what());
  }
  wait_.Done();
}

}  // namespace halyard::client
