#include "client/crontab/service.h"

#include <algorithm>
#include <array>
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
#include "cron/cron_match.h"
#include "libs/parse_int.h"
#include "libs/thread_annotations.h"
#include "model/records.h"
#include "model/schema.h"
#include "model/table.h"
#include "model/task_limits.h"
#include "proto/call.h"
#include "proto/messages.h"
#include "proto/wire.h"

namespace halyard::client {
namespace {

using model::CrontabTask;

// The columns an edit writes. The scheduling figures (state, create, last_*, number_process,
// timer_counter) belong to the scheduler and the runs.
// clang-format off
constexpr std::array<std::string_view, 14> kEditableColumns = {
    "name", "command", "args", "mail_to", "api_to", "depends", "unexpected_exit_mail",
    "unexpected_exit_api", "pipe_commands", "sync", "timeout", "max_concurrent", "op_timeout",
    "c"};
// clang-format on

Result<CrontabTask> findTask(int64_t id) { return model::FindOne<CrontabTask>({"id=?", {id}}); }

// The pieces of `ids` between commas; "" is one empty piece.
std::vector<std::string_view> splitIds(std::string_view ids) {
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

// Writes the editable columns of `task` to its row unless the row shows a running process.
// Returns the number of rows written.
Result<int64_t> writeEdit(const CrontabTask& task) {
  model::Assignments columns;
  for (const auto& f : model::Schema<CrontabTask>::Fields()) {
    if (std::find(kEditableColumns.begin(), kEditableColumns.end(), f.column.name) !=
        kEditableColumns.end()) {
      columns.emplace_back(f.column.name, f.get(task));
    }
  }
  return model::UpdateColumns<CrontabTask>(columns, "id=? and number_process=0", {task.ID});
}

void copyEditableFields(const CrontabTask& from, CrontabTask* to) {
  to->Name = from.Name;
  to->Command = from.Command;
  to->Args = from.Args;
  to->MailTo = from.MailTo;
  to->ApiTo = from.ApiTo;
  to->Depends = from.Depends;
  to->UnexpectedExitMail = from.UnexpectedExitMail;
  to->UnexpectedExitApi = from.UnexpectedExitApi;
  to->PipeCommands = from.PipeCommands;
  to->Sync = from.Sync;
  to->Timeout = from.Timeout;
  to->MaxConcurrent = from.MaxConcurrent;
  to->OpTimeout = from.OpTimeout;
  to->C = from.C;
}

// (page - 1) * pagesize rows to skip; a negative skip means none, and an overflow saturates.
int64_t pageOffset(int64_t page, int64_t pagesize) {
  int64_t before = 0;
  int64_t offset = 0;
  if (__builtin_sub_overflow(page, 1, &before)) return -1;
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

Result<std::string> allTasks(std::string_view arg) {
  static AllReply* const kept = new AllReply();  // used until the process ends
  std::string ignored;
  if (Status s = proto::Unpack(arg, &ignored); !s.ok()) return s;
  const uint64_t before = model::WriteVersion();
  {
    MutexLock lock(kept->mu);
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
  *reply = true;
  CrontabTask task = sent;
  if (task.MailTo.empty()) task.MailTo = globalConfig.mailTo;
  // A limit of 0 would run each instance untracked, out of reach of a kill and of the shutdown.
  if (task.MaxConcurrent == 0) task.MaxConcurrent = 1;
  // Numbers and schedules from a peer are checked as the console's form checks them.
  if (Status s = model::CheckTaskNumbers(task); !s.ok()) {
    *reply = false;
    return s;
  }
  // An empty field never fires: a task kept only to be run now has one. What is written must
  // read as the matchers read it.
  model::CrontabArgs as_read = task.C;
  for (std::string* field :
       {&as_read.Minute, &as_read.Hour, &as_read.Day, &as_read.Month, &as_read.Weekday}) {
    if (field->empty()) *field = "*";
  }
  if (Status s = cron::Validate(as_read); !s.ok()) {
    *reply = false;
    return s;
  }
  if (task.ID == 0) {
    if (Status s = model::Insert(&task); !s.ok()) {
      *reply = false;
      return s;
    }
    globalCrontab->add(task);
    return Status::OK();
  }

  bool held = false;
  Status s = globalCrontab->update(task.ID, [&](CrontabTask* record) -> Status {
    held = true;
    if (record->NumberProcess > 0) return Status::Error("can not update when task is running");
    // The row goes first, under the scheduler's lock, so that no run starts between the
    // two writes and the record changes only when the row did.
    Result<int64_t> written = writeEdit(task);
    // Unlike a plain edit that ignores the row's outcome, a failed row write (a name taken by
    // another task, ...) is reported and the scheduler's record keeps its values.
    if (!written.ok()) return written.status();
    if (*written > 0) copyEditableFields(task, record);
    return Status::OK();
  });
  if (!s.ok()) {
    *reply = false;
    return s;
  }
  if (!held) {
    // No scheduler record to keep in step with: only the row changes. Its failure is reported
    // here too.
    if (Result<int64_t> written = writeEdit(task); !written.ok()) {
      *reply = false;
      return written.status();
    }
  }
  return Status::OK();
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
  return SearchTaskLog(kind_dir, search, reply);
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
