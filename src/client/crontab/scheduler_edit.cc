// Scheduler::Edit: an edit of a task goes to its row and to the record its schedule runs.
#include <optional>

#include "client/crontab/scheduler.h"
#include "cron/cron_match.h"
#include "cron/next_runs.h"
#include "model/fields.h"
#include "model/schema.h"
#include "model/table.h"
#include "model/task_args.h"
#include "model/task_limits.h"

namespace halyard::client {
namespace {

// Numbers, argument texts and schedules from a peer are checked as the console's form checks them.
// An empty schedule field never fires: a task kept only to be run now has one. Otherwise what is
// written must read as the matchers read it, and fire at some time.
Status checkEdit(const model::CrontabTask& task) {
  if (Status s = model::CheckTaskNumbers(task); !s.ok()) return s;
  if (Status s = model::CheckTaskArgs(task); !s.ok()) return s;
  const model::CrontabArgs& c = task.C;
  if (c.Minute.empty() || c.Hour.empty() || c.Day.empty() || c.Month.empty() || c.Weekday.empty()) {
    return cron::Validate(model::ScheduleAsRead(c));
  }
  if (std::optional<cron::ScheduleFault> fault = cron::FindScheduleFault(c)) {
    return Status::Error(fault->message);
  }
  return Status::OK();
}

// Writes the editable columns of `task` to its row unless the row shows a running process.
// Returns the number of rows written.
Result<int64_t> writeEditableColumns(const model::CrontabTask& task) {
  model::Assignments columns;
  for (const auto& f : model::Schema<model::CrontabTask>::Fields()) {
    if (model::IsEditableField(f.field)) columns.emplace_back(f.column.name, f.get(task));
  }
  return model::UpdateColumns<model::CrontabTask>(columns, "id=? and number_process=0", {task.ID});
}

}  // namespace

Status Scheduler::Edit(model::CrontabTask edit, std::string_view default_mail_to) {
  if (edit.MailTo.empty()) edit.MailTo = default_mail_to;
  model::ApplyLimitDefaults(&edit);
  if (Status s = checkEdit(edit); !s.ok()) return s;
  if (edit.ID == 0) {
    if (Status s = model::Insert(&edit); !s.ok()) return s;
    add(edit);
    return Status::OK();
  }
  {
    MutexLock lock(lock_);
    auto it = handleMap_.find(edit.ID);
    if (it != handleMap_.end()) {
      TaskRecord& record = *it->second.crontabTask;
      MutexLock record_lock(record.mu);
      if (record.task.NumberProcess > 0) {
        return Status::Error("can not update when task is running");
      }
      // The row goes first, so that the record changes only when the row did.
      Result<int64_t> written = writeEditableColumns(edit);
      if (!written.ok()) return written.status();
      if (*written > 0) model::CopyEditableFields(edit, &record.task);
      return Status::OK();
    }
  }
  // No record to keep in step with: only the row changes.
  return writeEditableColumns(edit).status();
}

}  // namespace halyard::client
