/*
 * Builds the diagnostic-log text of a record by walking VisitFields and formatting each field
 * through an overload of fieldText. Overload resolution gives times, optional times, step lists,
 * stage lists and nested CrontabArgs their own forms; any other type takes fmt's default form.
 * Nested steps and arguments go back through FormatFields, so they appear in braces inside the
 * outer record.
 */
#include "model/format_fields.h"

#include <fmt/format.h>

#include <vector>

#include "model/fields.h"
#include "model/timestamp.h"

namespace halyard::model {
namespace {

std::string formatStage(const std::vector<std::string>& stage) {
  // For example, {"grep", "a b"} gives "[grep a b]"; blanks inside an element are not escaped, so
  // only the brackets mark where a stage begins and ends.
  return fmt::format("[{}]", fmt::join(stage, " "));
}

std::string formatStages(const model::PipeCommandList& stages) {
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

// A field's value as the diagnostic log shows it.
template <class T>
std::string fieldText(const T& value) {
  // fmt's default form: strings as they are, and bools as true or false.
  return fmt::format("{}", value);
}
std::string fieldText(Time t) { return FormatDBTime(t); }
// An absent time is written as <nil>, as the header describes for DeletedAt.
std::string fieldText(const std::optional<Time>& t) { return t ? FormatDBTime(*t) : "<nil>"; }
std::string fieldText(const DependsTasks& steps) { return formatSteps(steps); }
std::string fieldText(const PipeCommandList& stages) { return formatStages(stages); }
std::string fieldText(const CrontabArgs& args) { return FormatFields(args); }

template <class R>
std::string formatRecord(const R& record) {
  std::vector<std::string> parts;
  // The kind is ignored, so runtime fields such as DependsTask's Id and Err appear here, unlike in
  // the JSON form.
  VisitFields(record, [&](const char* name, const auto& field, FieldKind) {
    parts.push_back(fmt::format("{}:{}", name, fieldText(field)));
  });
  // Doubled braces are literal in fmt, so parts {"ID:1", "Name:x"} give "{ID:1 Name:x}".
  return fmt::format("{{{}}}", fmt::join(parts, " "));
}

}  // namespace

std::string FormatFields(const CrontabArgs& args) { return formatRecord(args); }
std::string FormatFields(const DependsTask& step) { return formatRecord(step); }
std::string FormatFields(const CrontabTask& task) { return formatRecord(task); }

}  // namespace halyard::model
