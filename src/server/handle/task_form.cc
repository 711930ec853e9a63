#include "server/handle/task_form.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "cron/cron_match.h"
#include "model/task_limits.h"
#include "server/handle/view.h"
#include "server/web/form.h"

namespace halyard::server::handle {
namespace {

std::string trimmedBody(const web::Context& c, std::string_view name) {
  return std::string(web::TrimSpace(c.BodyParam(name)));
}

std::string scheduleField(const web::Context& c, std::string_view name) {
  std::string value(web::TrimSpace(c.Param(name)));
  return value.empty() ? "*" : value;
}

// A whole number typed into field `name`: blank is `fallback`; anything else must be decimal
// digits with an optional sign, within 64 bits.
Result<int64_t> formNumber(std::string_view name, std::string_view text, int64_t fallback) {
  text = web::TrimSpace(text);
  if (text.empty()) return fallback;
  std::optional<int64_t> value = web::ParseDecimal(text);
  if (!value) {
    return Status::Error(fmt::format("{}: \"{}\" is not a whole number", name, text.substr(0, 40)));
  }
  return *value;
}

}  // namespace

Status CheckTaskForm(const web::Context& c, const model::CrontabTask& task) {
  // Blank fields take defaults in TaskFromForm; what was typed must be a number ...
  const std::pair<std::string_view, std::string> numbers[] = {
      {"taskId", c.Param("taskId")},
      {"timeout", c.BodyParam("timeout")},
      {"maxConcurrent", c.BodyParam("maxConcurrent")},
  };
  for (const auto& [name, text] : numbers) {
    if (Result<int64_t> n = formNumber(name, text, 0); !n.ok()) return n.status();
  }
  for (const std::string& text : c.BodyParams("depends[timeout]")) {
    if (Result<int64_t> n = formNumber("depends[timeout]", text, 0); !n.ok()) return n.status();
  }
  // ... within its range, and the schedule one that fires as written.
  if (Status s = model::CheckTaskNumbers(task); !s.ok()) return s;
  return cron::Validate(task.C);
}

Result<model::CrontabTask> TaskFromForm(const web::Context& c, uint64_t task_id,
                                        const std::string& addr, int64_t now) {
  std::vector<std::string> commands = c.BodyParams("command");
  std::vector<std::string> args = c.BodyParams("args");
  if (commands.size() > args.size()) {
    return Status::Error(
        fmt::format("task form: {} commands but {} argument fields", commands.size(), args.size()));
  }
  std::vector<std::string> dests = c.BodyParams("depends[dest]");
  std::vector<std::string> dep_commands = c.BodyParams("depends[command]");
  std::vector<std::string> dep_args = c.BodyParams("depends[args]");
  std::vector<std::string> dep_timeouts = c.BodyParams("depends[timeout]");
  if (dests.size() > dep_commands.size() || dests.size() > dep_args.size() ||
      dests.size() > dep_timeouts.size()) {
    return Status::Error("task form: a dependency step lacks one of its fields");
  }

  model::CrontabTask task;
  task.ID = task_id;
  task.Name = trimmedBody(c, "taskName");
  if (!commands.empty()) {
    task.Command = commands[0];
    task.Args = args[0];
    for (size_t i = 1; i < commands.size(); i++)
      task.PipeCommands.push_back({commands[i], args[i]});
  }
  for (size_t i = 0; i < dests.size(); i++) {
    model::DependsTask step;
    step.Dest = dests[i];
    step.From = addr;
    step.Command = dep_commands[i];
    step.Args = dep_args[i];
    step.Timeout = web::ParseDecimal(dep_timeouts[i]).value_or(0);
    task.Depends.push_back(std::move(step));
  }
  std::string op_timeout = trimmedBody(c, "optimeout");
  task.OpTimeout = "ignore";
  for (const char* action : kTimeoutActions) {
    if (op_timeout == action) task.OpTimeout = op_timeout;
  }
  task.Timeout = web::ParseDecimal(trimmedBody(c, "timeout")).value_or(0);
  task.MaxConcurrent = web::ParseDecimal(trimmedBody(c, "maxConcurrent")).value_or(10);
  task.MailTo = trimmedBody(c, "mailTo");
  task.ApiTo = trimmedBody(c, "apiTo");
  task.UnexpectedExitMail = c.Param("unexpectedExitMail") == "1";
  task.UnexpectedExitApi = c.Param("unexpectedExitApi") == "1";
  task.Sync = c.Param("sync") == "1";
  task.C = ScheduleFromForm(c);
  task.Create = now;
  return task;
}

Status CheckCommand(std::string_view command, const std::vector<std::string>& allowed) {
  if (command.empty()) return Status::OK();  // runs nothing; the node reports it
  for (const std::string& entry : allowed) {
    if (entry == command) return Status::OK();
  }
  return Status::Error(fmt::format(
      "command \"{}\" is not allowed: [app] allow_commands lists the commands tasks may run",
      command.substr(0, 200)));
}

Status CheckCommands(const model::CrontabTask& task, const std::vector<std::string>& allowed) {
  if (Status s = CheckCommand(task.Command, allowed); !s.ok()) return s;
  for (const auto& stage : task.PipeCommands) {
    if (Status s = CheckCommand(stage.empty() ? "" : stage[0], allowed); !s.ok()) return s;
  }
  for (const model::DependsTask& step : task.Depends) {
    if (Status s = CheckCommand(step.Command, allowed); !s.ok()) return s;
  }
  return Status::OK();
}

model::CrontabArgs ScheduleFromForm(const web::Context& c) {
  return model::CrontabArgs{.Weekday = scheduleField(c, "weekday"),
                            .Month = scheduleField(c, "month"),
                            .Day = scheduleField(c, "day"),
                            .Hour = scheduleField(c, "hour"),
                            .Minute = scheduleField(c, "minute")};
}

nlohmann::json TaskFormView(const model::CrontabTask& task) {
  nlohmann::json view = TaskView(task);
  nlohmann::json pipes = nlohmann::json::array();
  for (const auto& stage : task.PipeCommands) {
    pipes.push_back(
        {{"command", stage.empty() ? "" : stage[0]}, {"args", stage.size() < 2 ? "" : stage[1]}});
  }
  view["pipeList"] = std::move(pipes);
  nlohmann::json is = nlohmann::json::object();
  std::string current = task.OpTimeout.empty() ? "ignore" : task.OpTimeout;
  for (const char* action : kTimeoutActions) is[action] = current == action;
  view["opTimeoutIs"] = std::move(is);
  return view;
}

}  // namespace halyard::server::handle
