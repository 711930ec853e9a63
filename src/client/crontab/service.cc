/*
 * Registers the node's "CrontabTask" RPC methods and implements each one. Reads ("List", "All",
 * "Get", "Runs") go straight to the rows; "All" keeps its encoded reply until the record layer's
 * write version changes. Edits go through the scheduler's Edit. "Start", "Stop", "StopAll",
 * "Delete" and "Kill" look up each ID's row and queue work on globalCrontab, so they return before
 * that work is done. "QuickStart" runs the task in the calling thread. Log search and tail read
 * files under logPath/crontab_task. A missing row shows in the reply (false, or a text), while the
 * call's status stays OK.
 */
#include "client/crontab/service.h"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/crontab/run_history.h"
#include "client/crontab/scheduler.h"
#include "client/node/globals.h"
#include "client/runner/task_log_search.h"
#include "libs/parse_int.h"
#include "libs/thread_annotations.h"
#include "model/records.h"
#include "model/schema.h"
#include "model/table.h"
#include "proto/call.h"
#include "proto/messages.h"
#include "proto/wire.h"

namespace halyard::client {
namespace {

using model::CrontabTask;

Result<CrontabTask> findTask(int64_t id) { return model::FindOne<CrontabTask>({"id=?", {id}}); }

// The pieces of `ids` between commas; "" is one empty piece.
std::vector<std::string_view> splitIds(std::string_view ids) {
  // Pieces are views into `ids`, so the caller's string must outlive them. Example: "3,,5" gives
  // "3", "", "5", and a trailing comma adds an empty last piece.
  std::vector<std::string_view> out;
  size_t begin = 0;
  for (;;) {
    const size_t comma = ids.find(',', begin);
    if (comma == std::string_view::npos) {
      out.push_back(ids.substr(begin));
      return out;
    }
    out.push_back(ids.substr(begin, comma - begin));
    begin = comma + 1;
  }
}

// (page - 1) * pagesize rows to skip; a negative skip means none, and an overflow saturates.
int64_t pageOffset(int64_t page, int64_t pagesize) {
  int64_t before = 0;
  int64_t offset = 0;
  // A page of INT64_MIN can't be reduced by 1; -1 asks for no skip.
  if (__builtin_sub_overflow(page, 1, &before)) return -1;
  // Example: page 3, pagesize 20 gives 2*20 = 40. On overflow, equal signs mean the true product
  // is positive (saturate to max); otherwise it is negative (-1).
  if (__builtin_mul_overflow(before, pagesize, &offset)) {
    return (before < 0) == (pagesize < 0) ? std::numeric_limits<int64_t>::max() : -1;
  }
  return offset;
}

Status listTasks(const proto::PageArgs& args, std::vector<CrontabTask>* reply) {
  model::Query query;
  query.offset = pageOffset(args.Page, args.Pagesize);
  query.limit = args.Pagesize;
  Result<std::vector<CrontabTask>> rows = model::FindList<CrontabTask>(query);
  if (!rows.ok()) return rows.status();
  *reply = std::move(*rows);
  return Status::OK();
}

// The encoded reply of the last All, kept until the next write through the record layer: a
// console showing a node's task list asks for every row at each view, and encoding a thousand
// rows costs about as much as reading them.
struct AllReply {
  Mutex mu;
  uint64_t version GUARDED_BY(mu) = 0;
  std::shared_ptr<const std::string> bytes GUARDED_BY(mu);  // null until a read
};

// The argument is unpacked only to reject a malformed request; its content is ignored. The version
// is read before the rows, so a write that lands during the read makes the reply too new to be
// kept under it.
Result<std::string> allTasks(std::string_view arg) {
  static AllReply* const kept = new AllReply();  // used until the process ends
  std::string ignored;
  if (Status s = proto::Unpack(arg, &ignored); !s.ok()) return s;
  const uint64_t before = model::WriteVersion();
  {
    MutexLock lock(kept->mu);
    // The cached copy is served only if no write has happened since it was encoded.
    if (kept->bytes != nullptr && kept->version == before) return *kept->bytes;
  }
  Result<std::vector<CrontabTask>> rows = model::FindList<CrontabTask>({});
  if (!rows.ok()) return rows.status();
  auto bytes = std::make_shared<const std::string>(proto::Pack(*rows));
  // Kept only when no write ran during the read: the rows are those of version `before`.
  if (model::WriteVersion() == before) {
    MutexLock lock(kept->mu);
    kept->version = before;
    kept->bytes = bytes;
  }
  return *bytes;
}

Status getTask(const uint64_t& id, CrontabTask* reply) {
  Result<CrontabTask> row = model::FindOne<CrontabTask>({"id=?", {id}});
  if (!row.ok()) return row.status();
  *reply = std::move(*row);
  return Status::OK();
}

Status updateTask(const CrontabTask& sent, bool* reply) {
  // An empty MailTo takes the node's configured address. The reply mirrors the status, so a
  // refused edit gives false together with Edit's error.
  Status s = globalCrontab->Edit(sent, globalConfig.mailTo);
  *reply = s.ok();
  return s;
}

Status startTasks(const std::string& ids, bool* reply) {
  *reply = true;
  for (std::string_view piece : splitIds(ids)) {
    Result<CrontabTask> task = findTask(ParseInt(piece));
    if (!task.ok()) {
      *reply = false;
      continue;
    }
    // A row with a timer counter is already scheduled.
    if (task->TimerCounter == 0) globalCrontab->add(*task);
  }
  return Status::OK();
}

// Kills each task's running instances before stopping it: a stop completes only once they
// have ended.
template <class Ids>
bool stopTasks(const Ids& ids) {
  bool found_all = true;
  for (const auto& piece : ids) {
    Result<CrontabTask> task = findTask(ParseInt(piece));
    if (!task.ok()) {
      found_all = false;
      continue;
    }
    // Both go to queues and only wait while a queue is full, so the reply comes before the kill or
    // stop is carried out.
    globalCrontab->kill(*task);
    globalCrontab->stop(*task);
  }
  return found_all;
}

Status stopByText(const std::string& ids, bool* reply) {
  *reply = stopTasks(splitIds(ids));
  return Status::OK();
}

Status stopByList(const std::vector<std::string>& ids, bool* reply) {
  *reply = stopTasks(ids);
  return Status::OK();
}

Status deleteTasks(const std::string& ids, bool* reply) {
  *reply = true;
  for (std::string_view piece : splitIds(ids)) {
    Result<CrontabTask> task = findTask(ParseInt(piece));
    if (!task.ok()) {
      *reply = false;
      continue;
    }
    globalCrontab->deleteTask(*task);
  }
  return Status::OK();
}

Status killTask(const std::string& id, bool* reply) {
  Result<CrontabTask> task = findTask(ParseInt(id));
  // A missing row gives false with an OK status, so callers must read the reply.
  if (!task.ok()) {
    *reply = false;
    return Status::OK();
  }
  globalCrontab->kill(*task);
  *reply = true;
  return Status::OK();
}

Status quickStartTask(const std::string& id, proto::Bytes* reply) {
  Result<CrontabTask> task = findTask(ParseInt(id));
  // The failure is told only in the reply text; the status stays OK.
  if (!task.ok()) {
    reply->data = "failed to start";
    return Status::OK();
  }
  globalCrontab->quickStart(*task, &reply->data);
  return Status::OK();
}

Status searchLog(const proto::SearchLog& search, proto::SearchLogResult* reply) {
  const std::string kind_dir =
      (std::filesystem::path(globalConfig.logPath) / "crontab_task").lexically_normal().string();
  // RunRow 0 searches the task's whole log. Otherwise the run must belong to TaskId, the search is
  // limited to that run's day and log offsets, and Overlapped says whether another run shares that
  // span.
  if (search.RunRow == 0) return SearchTaskLog(kind_dir, search, reply);
  Result<model::TaskRun> run = FindRun(search.RunRow);
  if (!run.ok()) return run.status();
  if (static_cast<int64_t>(run->TaskId) != search.TaskId) {
    return Status::Error(
        fmt::format("run {} is not a run of task {}", search.RunRow, search.TaskId));
  }
  if (Status s = SearchTaskLogRange(
          kind_dir, search, {.day = run->LogDate, .start = run->LogStart, .end = run->LogEnd},
          reply);
      !s.ok()) {
    return s;
  }
  Result<bool> overlapped = OverlapsAnotherRun(*run);
  if (!overlapped.ok()) return overlapped.status();
  reply->Overlapped = *overlapped;
  return Status::OK();
}

Status pageRuns(const proto::RunsArgs& args, model::TaskRuns* reply) {
  Result<model::TaskRuns> page =
      PageRuns(static_cast<uint64_t>(args.TaskId), args.Page, args.Pagesize);
  if (!page.ok()) return page.status();
  *reply = std::move(*page);
  return Status::OK();
}

Status tailLog(const proto::TailArgs& args, proto::TailResult* reply) {
  bool running = false;
  // The process count is read under the scheduler's lock. A task without a handle leaves running
  // false, since update then never calls the lambda; the lambda can't fail, so its status is
  // dropped.
  globalCrontab
      ->update(static_cast<uint64_t>(args.TaskId),
               [&running](CrontabTask* t) {
                 running = t->NumberProcess > 0;
                 return Status::OK();
               })
      .IgnoreError();
  const std::string kind_dir =
      (std::filesystem::path(globalConfig.logPath) / "crontab_task").lexically_normal().string();
  return TailTaskLog(kind_dir, args, running, reply);
}

Status ping(const proto::EmptyArgs& /*args*/, proto::EmptyReply* /*reply*/) { return Status::OK(); }

}  // namespace

rpc::Service CrontabTaskService() {
  // Each name below is the method name callers use; Stop and StopAll differ only in the form of
  // their argument.
  rpc::Service s("CrontabTask");
  proto::Method<proto::PageArgs, std::vector<CrontabTask>>(s, "List", listTasks);
  s.RawMethod("All", allTasks);
  proto::Method<uint64_t, CrontabTask>(s, "Get", getTask);
  proto::Method<CrontabTask, bool>(s, "Update", updateTask);
  proto::Method<std::string, bool>(s, "Start", startTasks);
  proto::Method<std::string, bool>(s, "Stop", stopByText);
  proto::Method<std::vector<std::string>, bool>(s, "StopAll", stopByList);
  proto::Method<std::string, bool>(s, "Delete", deleteTasks);
  proto::Method<std::string, bool>(s, "Kill", killTask);
  proto::Method<std::string, proto::Bytes>(s, "QuickStart", quickStartTask);
  proto::Method<proto::SearchLog, proto::SearchLogResult>(s, "Log", searchLog);
  proto::Method<proto::EmptyArgs, proto::EmptyReply>(s, "Ping", ping);
  proto::Method<proto::RunsArgs, model::TaskRuns>(s, "Runs", pageRuns);
  proto::Method<proto::TailArgs, proto::TailResult>(s, "Tail", tailLog);
  return s;
}

}  // namespace halyard::client
