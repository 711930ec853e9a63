/*
 * Implements the DaemonTask RPC methods over the daemon_tasks table and registers them on one
 * rpc::Service. Edits, lists and lookups go straight to the model layer. An action is resolved to
 * stored rows by ID and handed to the supervisor, which does the starting, stopping and deleting.
 * Log reads go to SearchTaskLog under the daemon_task directory of the configured log path. Only
 * ActionDaemonTask touches the supervisor, which its lambda captures by reference, so the
 * supervisor must outlive the service.
 */
#include "client/daemon/service.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "client/node/globals.h"
#include "client/runner/task_log_search.h"
#include "model/records.h"
#include "model/schema.h"
#include "model/task_args.h"
#include "proto/call.h"
#include "proto/messages.h"

namespace halyard::client {
namespace {

// ID 0 means insert and any other ID means edit. The argument check comes first, so an
// unterminated quote refuses both paths before any row is read.
Status updateDaemonTask(const model::DaemonTask& t, int64_t* reply) {
  if (Status s = model::CheckTaskArgs(t); !s.ok()) return s;
  if (t.ID != 0) {
    // An ID without a row reads nothing and then writes nothing: 0 rows, no error.
    Result<model::DaemonTask> row = model::FindOne<model::DaemonTask>({"id=?", {t.ID}});
    // A failed lookup is not returned here. Only a row that exists and shows a process refuses the
    // edit. Because status is among the written columns, an edit can change the stored status
    // without starting or stopping anything.
    if (row.ok() && row->ProcessNum != 0) {
      return Status::Error("can not update when task is running");
    }
    // ID, process_num, start_at and created_at are left out of the update, so an edit never
    // rewrites them.
    Result<int64_t> written =
        model::UpdateColumns<model::DaemonTask>({{"name", t.Name},
                                                 {"mail_to", t.MailTo},
                                                 {"api_to", t.ApiTo},
                                                 {"mail_notify", t.MailNotify},
                                                 {"api_notify", t.ApiNotify},
                                                 {"failed_restart", t.FailedRestart},
                                                 {"command", t.Command},
                                                 {"args", t.Args},
                                                 {"quoted_args", t.QuotedArgs},
                                                 {"status", t.Status}},
                                                "id=?", {t.ID});
    *reply = written.valueOr(0);
    // When the update fails, valueOr makes the reply 0 and the error is passed on.
    return written.status();
  }
  // Insert is given a copy because the argument is const. The reply is 1 only when the insert
  // succeeds, and errors from the table, such as a duplicate name, are returned unchanged.
  model::DaemonTask inserted = t;
  Status s = model::Insert(&inserted);
  *reply = s.ok() ? 1 : 0;
  return s;
}

// (page - 1) * pagesize rows to skip, saturated instead of overflowing. A first or lower page
// skips nothing, like the negative offsets it would give.
int64_t pageOffset(int64_t page, int64_t pagesize) {
  if (page <= 1 || pagesize <= 0) return 0;
  int64_t offset = 0;
  // For example, page 3 with pagesize 2 skips (3 - 1) * 2 = 4 rows.
  if (__builtin_mul_overflow(page - 1, pagesize, &offset)) {
    return std::numeric_limits<int64_t>::max();
  }
  return offset;
}

Status listDaemonTask(const proto::PageArgs& args, std::vector<model::DaemonTask>* reply) {
  model::Query query;
  query.order = R"("updated_at" desc)";
  // With 5 rows, page 4 and pagesize 2 give offset 6, which yields an empty list rather than an
  // error.
  query.offset = pageOffset(args.Page, args.Pagesize);
  query.limit = args.Pagesize;
  Result<std::vector<model::DaemonTask>> rows = model::FindList<model::DaemonTask>(query);
  if (!rows.ok()) return rows.status();
  *reply = std::move(*rows);
  return Status::OK();
}

Status actionDaemonTask(DaemonSupervisor& supervisor, const proto::ActionDaemonTaskArgs& args,
                        bool* reply) {
  *reply = true;
  model::Args ids;
  std::string marks;
  size_t begin = 0;
  // Splits TaskIds at each comma into one string argument and one placeholder per piece. For
  // example, "3,7" gives ids {"3","7"} and marks "?,?". An empty string still gives one empty
  // argument and "?", which matches no row.
  for (;;) {
    const size_t comma = args.TaskIds.find(',', begin);
    ids.emplace_back(
        args.TaskIds.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
    marks += marks.empty() ? "?" : ",?";
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  Result<std::vector<model::DaemonTask>> rows =
      model::FindList<model::DaemonTask>({"id in(" + marks + ")", ids});
  if (!rows.ok()) return rows.status();
  // Only IDs that have a row are queued, each with its stored fields. Unknown IDs drop out here
  // without an error.
  for (const model::DaemonTask& t : *rows) supervisor.add(t, args.Action);
  return Status::OK();
}

Status getDaemonTask(int64_t id, model::DaemonTask* reply) {
  // An unknown ID returns the lookup's error, which the tests see as "record not found".
  Result<model::DaemonTask> row = model::FindOne<model::DaemonTask>({"id=?", {id}});
  if (!row.ok()) return row.status();
  *reply = std::move(*row);
  return Status::OK();
}

Status searchLog(const proto::SearchLog& search, proto::SearchLogResult* reply) {
  // This is the same directory the supervisor's runs write their logs into.
  const std::string kind_dir =
      (std::filesystem::path(globalConfig.logPath) / "daemon_task").lexically_normal().string();
  return SearchTaskLog(kind_dir, search, reply);
}

}  // namespace

// Each method is reached as "DaemonTask.<name>".
rpc::Service DaemonTaskService(DaemonSupervisor& supervisor) {
  rpc::Service s("DaemonTask");
  proto::Method<model::DaemonTask, int64_t>(s, "UpdateDaemonTask", updateDaemonTask);
  proto::Method<proto::PageArgs, std::vector<model::DaemonTask>>(s, "ListDaemonTask",
                                                                 listDaemonTask);
  proto::Method<proto::ActionDaemonTaskArgs, bool>(
      s, "ActionDaemonTask", [&supervisor](const proto::ActionDaemonTaskArgs& args, bool* reply) {
        return actionDaemonTask(supervisor, args, reply);
      });
  proto::Method<int64_t, model::DaemonTask>(s, "GetDaemonTask", getDaemonTask);
  proto::Method<proto::SearchLog, proto::SearchLogResult>(s, "Log", searchLog);
  return s;
}

}  // namespace halyard::client
