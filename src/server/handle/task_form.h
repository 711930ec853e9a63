// The scheduled-task form: the record built from a posted form, and the view of a record that
// fills the form.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "libs/status.h"
#include "model/records.h"
#include "server/web/context.h"

namespace halyard::server::handle {

// The five accepted time-out actions; anything else is stored as "ignore".
inline constexpr const char* kTimeoutActions[] = {"email", "api", "kill", "email_and_kill",
                                                  "ignore"};

// The ID of the task the form of `c` edits: "taskId" (form body, else query), trimmed as
// CheckTaskForm reads it; 0 for a new task, and when it is no whole number (CheckTaskForm refuses
// that form).
uint64_t TaskIdFromForm(const web::Context& c);

// Builds the task posted in `c`: its editable fields (model::kCrontabTaskEditableFields, blank
// ones with the defaults of model/task_limits.h), ID `task_id`, dependency steps coming from
// `addr`, Create = `now`. Fails when the "command" values outnumber the "args" values, or the
// "depends[dest]" values outnumber any of the other three dependency fields.
Result<model::CrontabTask> TaskFromForm(const web::Context& c, uint64_t task_id,
                                        const std::string& addr, int64_t now);

// OK when the numbers typed into the form of `c` are whole numbers, and those of `task` (built
// from it) are within their ranges (model/task_limits.h) and its argument texts split in its mode
// (model::CheckTaskArgs); otherwise the first fault, naming its field. The schedule is checked
// apart (cron::FindScheduleFault): its fault is shown next to its field.
Status CheckTaskForm(const web::Context& c, const model::CrontabTask& task);

// OK when every command of `task` (its own, its pipe stages' and its dependency steps') is one of
// `allowed`, written exactly so, or empty; otherwise names the first that is not. A form only
// offers the list, so a posted command is checked again here.
Status CheckCommands(const model::CrontabTask& task, const std::vector<std::string>& allowed);
// The same for one command.
Status CheckCommand(std::string_view command, const std::vector<std::string>& allowed);

// The five schedule fields "minute", "hour", "day", "month" and "weekday" of `c` (form body or
// query), trimmed; a blank or absent one is "*".
model::CrontabArgs ScheduleFromForm(const web::Context& c);

// The task with what the form needs: "pipeList" ({command, args} per pipe stage), the flags
// "opTimeoutIs.<action>", and the fields of TaskView.
nlohmann::json TaskFormView(const model::CrontabTask& task);

}  // namespace halyard::server::handle
