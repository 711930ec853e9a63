/*
 * Turns a posted task form into a model::CrontabTask and checks it. TaskFromForm reads the
 * repeated body lists once into a PostedTask and checks that their lengths fit. It then runs each
 * reader in kFormFields, whose order a static_assert ties to model::kCrontabTaskEditableFields.
 * CheckTaskForm validates the typed numbers and then the built task's ranges and argument texts.
 * CheckCommands holds every command against the allow list, and TaskFormView turns a stored task
 * back into the form's view.
 */
#include "server/handle/task_form.h"

#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "model/fields.h"
#include "model/task_args.h"
#include "model/task_limits.h"
#include "server/handle/view.h"
#include "server/web/form.h"

namespace halyard::server::handle {
namespace {

// Reads through BodyParam, while scheduleField reads through Param; both trim surrounding spaces.
std::string trimmedBody(const web::Context& c, std::string_view name) {
  return std::string(web::TrimSpace(c.BodyParam(name)));
}

std::string scheduleField(const web::Context& c, std::string_view name) {
  return std::string(web::TrimSpace(c.Param(name)));
}

// A whole number typed into field `name`: blank is `fallback`; anything else must be decimal
// digits with an optional sign, within 64 bits.
Result<int64_t> formNumber(std::string_view name, std::string_view text, int64_t fallback) {
  // Example: " -12 " is trimmed and gives -12, "  " is blank and gives the fallback, and "1e3"
  // fails with an error naming the field.
  text = web::TrimSpace(text);
  if (text.empty()) return fallback;
  std::optional<int64_t> value = web::ParseDecimal(text);
  if (!value) {
    // The echoed text is cut to 40 characters, so a long post cannot make a long message.
    return Status::Error(fmt::format("{}: \"{}\" is not a whole number", name, text.substr(0, 40)));
  }
  return *value;
}

// The posted form, with the lists that several fields read taken once. TaskFromForm has checked
// that every "command" has its "args" and every "depends[dest]" its three companions.
struct PostedTask {
  // Reference members: a PostedTask must not outlive the context and address it was built from,
  // and TaskFromForm keeps it on its own stack.
  const web::Context& c;
  const std::string& addr;  // the node the dependency steps come from
  // The first pair is the task's command, the others its pipe stages.
  std::vector<std::string> commands;
  // May be longer than commands; the extra entries are never read.
  std::vector<std::string> args;
  // Its size is the number of dependency steps; the three dep_ lists may be longer, and their
  // extra entries are ignored.
  std::vector<std::string> dests;
  std::vector<std::string> dep_commands;
  std::vector<std::string> dep_args;
  std::vector<std::string> dep_timeouts;
};

void readDepends(const PostedTask& p, model::CrontabTask& task) {
  // Indexes the dep_ lists by the size of dests, which TaskFromForm has checked is no larger than
  // any of them.
  for (size_t i = 0; i < p.dests.size(); i++) {
    // A blank or unparsable step timeout becomes 0 here; CheckTaskForm is the step that rejects
    // non-numeric text.
    task.Depends.push_back(
        {.Dest = p.dests[i],
         .From = p.addr,
         .Command = p.dep_commands[i],
         .Args = p.dep_args[i],
         .Timeout = web::ParseDecimal(web::TrimSpace(p.dep_timeouts[i])).value_or(0)});
  }
}

void readPipeCommands(const PostedTask& p, model::CrontabTask& task) {
  // Starts at 1 because entry 0 is the task's own command, read by the Command and Args readers;
  // so two posted commands give one pipe stage.
  for (size_t i = 1; i < p.commands.size(); i++) {
    task.PipeCommands.push_back({p.commands[i], p.args[i]});
  }
}

// A known action is kept; anything else is the default.
void readTimeoutAction(const PostedTask& p, model::CrontabTask& task) {
  const std::string op_timeout = trimmedBody(p.c, "optimeout");
  task.OpTimeout = model::kDefaultTimeoutAction;
  for (const char* action : kTimeoutActions) {
    if (op_timeout == action) task.OpTimeout = op_timeout;
  }
}

// How the form gives one editable field of the task.
struct FormField {
  // Must equal the entry at the same position in model::kCrontabTaskEditableFields;
  // givesEditableFields checks this.
  std::string_view name;
  // A plain function pointer keeps the table constexpr; captureless lambdas convert to it.
  void (*read)(const PostedTask& posted, model::CrontabTask& task);
};

using T = model::CrontabTask;
using P = PostedTask;
// Order and names are checked against the editable-field list at compile time, so an editable
// field without a reader here stops the build.
constexpr FormField kFormFields[] = {
    {"Name", [](const P& p, T& t) { t.Name = trimmedBody(p.c, "taskName"); }},
    {"Command",
     [](const P& p, T& t) {
       // With no command posted, Command and Args keep their defaults instead of reading entry 0.
       if (!p.commands.empty()) t.Command = p.commands[0];
     }},
    {"Depends", readDepends},
    {"PipeCommands", readPipeCommands},
    {"Args",
     [](const P& p, T& t) {
       if (!p.commands.empty()) t.Args = p.args[0];
     }},
    {"Timeout",
     [](const P& p, T& t) {
       // A blank or non-numeric timeout becomes 0 here; the non-numeric case is rejected only by
       // CheckTaskForm.
       t.Timeout = web::ParseDecimal(trimmedBody(p.c, "timeout")).value_or(0);
     }},
    {"UnexpectedExitMail",
     [](const P& p, T& t) { t.UnexpectedExitMail = p.c.Param("unexpectedExitMail") == "1"; }},
    {"UnexpectedExitApi",
     [](const P& p, T& t) { t.UnexpectedExitApi = p.c.Param("unexpectedExitApi") == "1"; }},
    {"Sync", [](const P& p, T& t) { t.Sync = p.c.Param("sync") == "1"; }},
    {"MailTo", [](const P& p, T& t) { t.MailTo = trimmedBody(p.c, "mailTo"); }},
    {"ApiTo", [](const P& p, T& t) { t.ApiTo = trimmedBody(p.c, "apiTo"); }},
    {"MaxConcurrent",
     [](const P& p, T& t) {
       // A blank or unparsable entry falls back to kFormDefaultMaxConcurrent, not 0.
       t.MaxConcurrent = web::ParseDecimal(trimmedBody(p.c, "maxConcurrent"))
                             .value_or(model::kFormDefaultMaxConcurrent);
     }},
    {"OpTimeout", readTimeoutAction},
    {"C", [](const P& p, T& t) { t.C = ScheduleFromForm(p.c); }},
    {"QuotedArgs", [](const P& p, T& t) { t.QuotedArgs = p.c.Param("quotedArgs") == "1"; }},
};

// The form gives exactly the fields an edit changes, in the record's order.
constexpr bool givesEditableFields() {
  // Evaluated at compile time: first the sizes, then the names position by position.
  if (std::size(kFormFields) != std::size(model::kCrontabTaskEditableFields)) return false;
  for (size_t i = 0; i < std::size(kFormFields); i++) {
    if (kFormFields[i].name != model::kCrontabTaskEditableFields[i]) return false;
  }
  return true;
}
static_assert(givesEditableFields(), "the form must give each editable field of the task");

}  // namespace

Status CheckTaskForm(const web::Context& c, const model::CrontabTask& task) {
  // Blank fields take defaults in TaskFromForm; what was typed must be a number ...
  const std::pair<std::string_view, std::string> numbers[] = {
      {"taskId", c.Param("taskId")},
      {"timeout", c.BodyParam("timeout")},
      {"maxConcurrent", c.BodyParam("maxConcurrent")},
  };
  // Only the error matters here; the parsed value is discarded. Example: a timeout of "5m" fails
  // as not a whole number.
  for (const auto& [name, text] : numbers) {
    if (Result<int64_t> n = formNumber(name, text, 0); !n.ok()) return n.status();
  }
  // Every posted dependency timeout is checked, including entries beyond the number of dests.
  for (const std::string& text : c.BodyParams("depends[timeout]")) {
    if (Result<int64_t> n = formNumber("depends[timeout]", text, 0); !n.ok()) return n.status();
  }
  // ... within its range, and argument texts that split as the task asks.
  if (Status s = model::CheckTaskNumbers(task); !s.ok()) return s;
  return model::CheckTaskArgs(task);
}

uint64_t TaskIdFromForm(const web::Context& c) {
  // A missing, blank or unparsable taskId gives 0.
  return static_cast<uint64_t>(web::ParseDecimal(web::TrimSpace(c.Param("taskId"))).value_or(0));
}

Result<model::CrontabTask> TaskFromForm(const web::Context& c, uint64_t task_id,
                                        const std::string& addr, int64_t now) {
  PostedTask posted{.c = c,
                    .addr = addr,
                    .commands = c.BodyParams("command"),
                    .args = c.BodyParams("args"),
                    .dests = c.BodyParams("depends[dest]"),
                    .dep_commands = c.BodyParams("depends[command]"),
                    .dep_args = c.BodyParams("depends[args]"),
                    .dep_timeouts = c.BodyParams("depends[timeout]")};
  // More args than commands is allowed; fewer would put args[i] out of range in the Command, Args
  // and pipe readers.
  if (posted.commands.size() > posted.args.size()) {
    return Status::Error(fmt::format("task form: {} commands but {} argument fields",
                                     posted.commands.size(), posted.args.size()));
  }
  // Example: 2 dests with 2 commands, 2 args and 1 timeout are refused; 2 dests with 3 timeouts
  // are accepted, and the third timeout is ignored.
  const size_t steps = posted.dests.size();
  if (steps > posted.dep_commands.size() || steps > posted.dep_args.size() ||
      steps > posted.dep_timeouts.size()) {
    return Status::Error("task form: a dependency step lacks one of its fields");
  }
  model::CrontabTask task;
  task.ID = task_id;
  // Readers run in table order and each sets only its own field; C reads the schedule through
  // ScheduleFromForm.
  for (const FormField& field : kFormFields) field.read(posted, task);
  // Create is set to `now` on every call, for an edit as well as a new task.
  task.Create = now;
  return task;
}

Status CheckCommand(std::string_view command, const std::vector<std::string>& allowed) {
  // An empty command passes whatever the list holds, even an empty list.
  if (command.empty()) return Status::OK();  // runs nothing; the node reports it
  for (const std::string& entry : allowed) {
    // Exact, case-sensitive match of the whole text: "/bin/ls" does not match an entry "ls".
    if (entry == command) return Status::OK();
  }
  return Status::Error(fmt::format(
      "command \"{}\" is not allowed: [app] allow_commands lists the commands tasks may run",
      command.substr(0, 200)));
}

Status CheckCommands(const model::CrontabTask& task, const std::vector<std::string>& allowed) {
  if (Status s = CheckCommand(task.Command, allowed); !s.ok()) return s;
  for (const auto& stage : task.PipeCommands) {
    // A stage with no entries is checked as an empty command, so it passes.
    if (Status s = CheckCommand(stage.empty() ? "" : stage[0], allowed); !s.ok()) return s;
  }
  for (const model::DependsTask& step : task.Depends) {
    if (Status s = CheckCommand(step.Command, allowed); !s.ok()) return s;
  }
  return Status::OK();
}

model::CrontabArgs ScheduleFromForm(const web::Context& c) {
  // Each schedule part is trimmed from Param before ScheduleAsRead is applied to the whole.
  return model::ScheduleAsRead(model::CrontabArgs{.Weekday = scheduleField(c, "weekday"),
                                                  .Month = scheduleField(c, "month"),
                                                  .Day = scheduleField(c, "day"),
                                                  .Hour = scheduleField(c, "hour"),
                                                  .Minute = scheduleField(c, "minute")});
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
  // A blank stored action is shown as the default, the same value readTimeoutAction stores for a
  // blank post.
  std::string current = task.OpTimeout.empty() ? model::kDefaultTimeoutAction : task.OpTimeout;
  // Each action in kTimeoutActions gets a key, true only for the current one.
  for (const char* action : kTimeoutActions) is[action] = current == action;
  view["opTimeoutIs"] = std::move(is);
  return view;
}

}  // namespace halyard::server::handle
