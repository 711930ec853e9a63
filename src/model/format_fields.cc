#include "model/format_fields.h"

#include <fmt/format.h>

#include <vector>

#include "model/timestamp.h"

namespace halyard::model {
namespace {

std::string formatStage(const std::vector<std::string>& stage) {
  return fmt::format("[{}]", fmt::join(stage, " "));
}

std::string formatStages(const model::PipeComamnds& stages) {
  std::vector<std::string> parts;
  parts.reserve(stages.size());
  for (const auto& stage : stages) parts.push_back(formatStage(stage));
  return fmt::format("[{}]", fmt::join(parts, " "));
}

std::string formatSteps(const DependsTasks& steps) {
  std::vector<std::string> parts;
  parts.reserve(steps.size());
  for (const auto& step : steps) parts.push_back(FormatFields(step));
  return fmt::format("[{}]", fmt::join(parts, " "));
}

}  // namespace

std::string FormatFields(const CrontabArgs& args) {
  return fmt::format("{{Weekday:{} Month:{} Day:{} Hour:{} Minute:{}}}", args.Weekday, args.Month,
                     args.Day, args.Hour, args.Minute);
}

std::string FormatFields(const DependsTask& step) {
  return fmt::format(
      "{{Name:{} Dest:{} From:{} TaskId:{} Id:{} TaskEntityId:{} Command:{} Args:{} Timeout:{} "
      "Err:{} LogContent:{}}}",
      step.Name, step.Dest, step.From, step.TaskId, step.Id, step.TaskEntityId, step.Command,
      step.Args, step.Timeout, step.Err, step.LogContent);
}

std::string FormatFields(const CrontabTask& t) {
  std::string out = fmt::format("{{ID:{} CreatedAt:{} UpdatedAt:{} DeletedAt:{} ", t.ID,
                                model::FormatDBTime(t.CreatedAt), model::FormatDBTime(t.UpdatedAt),
                                t.DeletedAt ? model::FormatDBTime(*t.DeletedAt) : "<nil>");
  out += fmt::format("Name:{} Command:{} Depends:{} PipeCommands:{} State:{} Args:{} Create:{} ",
                     t.Name, t.Command, formatSteps(t.Depends), formatStages(t.PipeCommands),
                     t.State, t.Args, t.Create);
  out += fmt::format(
      "LastCostTime:{} LastExecTime:{} LastExitStatus:{} Timeout:{} NumberProcess:{} "
      "TimerCounter:{} UnexpectedExitMail:{} UnexpectedExitApi:{} Sync:{} ",
      t.LastCostTime, t.LastExecTime, t.LastExitStatus, t.Timeout, t.NumberProcess, t.TimerCounter,
      t.UnexpectedExitMail, t.UnexpectedExitApi, t.Sync);
  out += fmt::format("MailTo:{} ApiTo:{} MaxConcurrent:{} OpTimeout:{} C:{}}}", t.MailTo, t.ApiTo,
                     t.MaxConcurrent, t.OpTimeout, FormatFields(t.C));
  return out;
}

}  // namespace halyard::model
