// The scheduled-task form: the input is the url-encoded body of a POST to the task edit page,
// parsed as the console parses it, and the task is built and checked as that page does
// (TaskIdFromForm, TaskFromForm, CheckTaskForm, CheckCommands). Properties, for every input:
//   - TaskFromForm fails exactly when a "command" lacks its "args" or a "depends[dest]" one of
//     its three companions;
//   - a built task has the page's ID, node and time, one step per "depends[dest]", one pipe stage
//     per further command, a known time-out action and five trimmed, non-blank schedule fields;
//   - a task that passes CheckTaskForm has every number within model/task_limits.h's ranges and
//     equal to what was typed into its field (trimmed), or to the field's default when blank,
//     and every argument text (its own, its stages', its steps') splits in the task's mode, the
//     mode being quoted exactly when "quotedArgs" is 1;
//   - a task that passes CheckCommands runs only allowed commands.
#include <httplib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cron/cron_match.h"
#include "fuzz/check.h"
#include "libs/args.h"
#include "model/task_args.h"
#include "model/task_limits.h"
#include "server/handle/task_form.h"
#include "server/web/context.h"
#include "server/web/form.h"
#include "server/web/render.h"

namespace {

namespace handle = halyard::server::handle;
namespace model = halyard::model;
namespace web = halyard::server::web;

constexpr int64_t kNow = 1'700'000'000;
constexpr char kAddr[] = "10.0.0.1:20001";
const std::vector<std::string> kAllowed = {"php", "sh", "/bin/echo", "A", "B"};

const web::Renderer& renderer() {
  static const web::Renderer instance("/nonexistent-fuzz-templates");
  return instance;
}

// No texts: each shows as its key.
const web::Catalogs& catalogs() {
  static const web::Catalogs instance;
  return instance;
}

// What a blank-or-number field of the form should give: `fallback` when blank, else the number
// typed. Only asked once CheckTaskForm has accepted the field.
int64_t typed(std::string_view text, int64_t fallback) {
  text = web::TrimSpace(text);
  if (text.empty()) return fallback;
  std::optional<int64_t> value = web::ParseDecimal(text);
  FUZZ_CHECK(value.has_value(), "an accepted number is a whole number");
  return *value;
}

bool trimmedAndSet(const std::string& field) {
  return !field.empty() && web::TrimSpace(field) == field;
}

bool allowed(const std::string& command) {
  return command.empty() || std::find(kAllowed.begin(), kAllowed.end(), command) != kAllowed.end();
}

void checkBuilt(const web::Context& c, const model::CrontabTask& task, uint64_t task_id) {
  FUZZ_CHECK(task.ID == task_id && task.Create == kNow, "the page's ID and time");
  const std::vector<std::string> commands = c.BodyParams("command");
  FUZZ_CHECK(task.PipeCommands.size() == (commands.empty() ? 0 : commands.size() - 1),
             "a pipe stage per further command");
  for (const auto& stage : task.PipeCommands) FUZZ_CHECK(stage.size() == 2, "stage and args");
  FUZZ_CHECK(task.Depends.size() == c.BodyParams("depends[dest]").size(), "a step per dest");
  for (const model::DependsTask& step : task.Depends) {
    FUZZ_CHECK(step.From == kAddr && step.TaskId == 0, "steps come from the page's node");
  }
  FUZZ_CHECK(std::any_of(std::begin(handle::kTimeoutActions), std::end(handle::kTimeoutActions),
                         [&](const char* action) { return task.OpTimeout == action; }),
             "a known time-out action");
  for (const std::string* field :
       {&task.C.Minute, &task.C.Hour, &task.C.Day, &task.C.Month, &task.C.Weekday}) {
    FUZZ_CHECK(trimmedAndSet(*field), "schedule fields trimmed, blank ones *");
  }
}

void checkAccepted(const web::Context& c, const model::CrontabTask& task) {
  FUZZ_CHECK(task.ID <= static_cast<uint64_t>(model::kMaxTaskId), "taskId in range");
  FUZZ_CHECK(task.Timeout >= 0 && task.Timeout <= model::kMaxTimeoutSeconds, "timeout in range");
  FUZZ_CHECK(
      task.MaxConcurrent >= model::kMinConcurrent && task.MaxConcurrent <= model::kMaxConcurrent,
      "maxConcurrent in range");
  FUZZ_CHECK(task.ID == static_cast<uint64_t>(typed(c.Param("taskId"), 0)), "taskId as typed");
  FUZZ_CHECK(task.Timeout == typed(c.BodyParam("timeout"), 0), "timeout as typed");
  FUZZ_CHECK(
      task.MaxConcurrent == typed(c.BodyParam("maxConcurrent"), model::kFormDefaultMaxConcurrent),
      "maxConcurrent as typed");
  const std::vector<std::string> step_timeouts = c.BodyParams("depends[timeout]");
  for (size_t i = 0; i < task.Depends.size(); i++) {
    const int64_t timeout = task.Depends[i].Timeout;
    FUZZ_CHECK(timeout >= 0 && timeout <= model::kMaxTimeoutSeconds, "step timeout in range");
    FUZZ_CHECK(timeout == typed(step_timeouts[i], 0), "step timeout as typed");
  }
  FUZZ_CHECK(task.QuotedArgs == (c.Param("quotedArgs") == "1"), "quoted exactly when checked");
  const halyard::ArgsMode mode = model::ArgsModeOf(task.QuotedArgs);
  FUZZ_CHECK(halyard::SplitArgs(task.Args, mode).ok(), "the arguments split");
  for (const auto& stage : task.PipeCommands) {
    FUZZ_CHECK(halyard::SplitArgs(stage[1], mode).ok(), "a stage's arguments split");
  }
  for (const model::DependsTask& step : task.Depends) {
    FUZZ_CHECK(halyard::SplitArgs(step.Args, mode).ok(), "a step's arguments split");
  }
  (void)halyard::cron::MatchAll(task.C);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  httplib::Request req;
  req.method = "POST";
  req.path = "/crontab/task/edit";
  req.target = "/crontab/task/edit?addr=10.0.0.1%3A20001";
  req.remote_addr = "127.0.0.1";
  httplib::Response res;
  web::Context c(req, res,
                 web::ParseUrlEncoded(std::string_view(reinterpret_cast<const char*>(data), size)),
                 renderer(), catalogs());

  const uint64_t task_id = handle::TaskIdFromForm(c);
  halyard::Result<model::CrontabTask> task = handle::TaskFromForm(c, task_id, kAddr, kNow);
  const size_t steps = c.BodyParams("depends[dest]").size();
  const bool complete = c.BodyParams("command").size() <= c.BodyParams("args").size() &&
                        steps <= c.BodyParams("depends[command]").size() &&
                        steps <= c.BodyParams("depends[args]").size() &&
                        steps <= c.BodyParams("depends[timeout]").size();
  FUZZ_CHECK(task.ok() == complete, "a form fails only for a missing companion field");
  if (!task.ok()) return 0;
  checkBuilt(c, *task, task_id);
  if (!handle::CheckTaskForm(c, *task).ok()) return 0;
  checkAccepted(c, *task);
  if (!handle::CheckCommands(*task, kAllowed).ok()) return 0;
  FUZZ_CHECK(allowed(task->Command), "the command is allowed");
  for (const auto& stage : task->PipeCommands) FUZZ_CHECK(allowed(stage[0]), "stages allowed");
  for (const auto& step : task->Depends) FUZZ_CHECK(allowed(step.Command), "steps allowed");
  return 0;
}
