/*
 * Checks that each argument text of a task splits under the task's argument mode, returning the
 * first SplitArgs error wrapped with a label naming its place. For crontab tasks that covers the
 * main args, the second element of each pipe stage and each dependency's args, all split with the
 * task's one mode; daemon tasks have a single text.
 */
#include "model/task_args.h"

#include <fmt/format.h>

namespace halyard::model {
namespace {

Status checkText(std::string_view text, ArgsMode mode, std::string_view field) {
  return SplitArgs(text, mode).status().Wrap(field);
}

}  // namespace

Status CheckTaskArgs(const CrontabTask& task) {
  const ArgsMode mode = ArgsModeOf(task.QuotedArgs);
  // Crontab tasks skip all checks in the blank-splitting mode, while the daemon overload still
  // calls SplitArgs in that mode.
  if (mode == ArgsMode::kBlanks) return Status::OK();
  if (Status s = checkText(task.Args, mode, "args"); !s.ok()) return s;
  for (size_t i = 0; i < task.PipeCommands.size(); ++i) {
    const std::vector<std::string>& stage = task.PipeCommands[i];
    if (stage.size() < 2) continue;  // the runner refuses such a stage by itself
    // Labels count stages and steps from 1.
    if (Status s = checkText(stage[1], mode, fmt::format("args of pipe stage {}", i + 1));
        !s.ok()) {
      return s;
    }
  }
  for (size_t i = 0; i < task.Depends.size(); ++i) {
    if (Status s =
            checkText(task.Depends[i].Args, mode, fmt::format("depends[args] of step {}", i + 1));
        !s.ok()) {
      return s;
    }
  }
  return Status::OK();
}

Status CheckTaskArgs(const DaemonTask& task) {
  return checkText(task.Args, ArgsModeOf(task.QuotedArgs), "args");
}

}  // namespace halyard::model
