// The fields of every record, by name and in declaration order, for the code that writes and
// reads their text forms (JSON, the wire, the diagnostic log): one list instead of one per form.
#pragma once

#include <algorithm>
#include <concepts>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/records.h"

namespace halyard::model {

// What a field is besides its name and type.
enum class FieldKind {
  kStored,        // part of every form
  kRuntime,       // travels on the wire but is never stored (DependsTask's run fields)
  kRuntimeBytes,  // the same, and raw bytes on the wire
};

template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// The four fields every table's record begins with.
template <class R, class V>
void visitBaseFields(R& r, V& visit) {
  constexpr FieldKind k = FieldKind::kStored;
  visit("ID", r.ID, k);
  visit("CreatedAt", r.CreatedAt, k);
  visit("UpdatedAt", r.UpdatedAt, k);
  visit("DeletedAt", r.DeletedAt, k);
}

// Calls visit(name, field, kind) for each field of `r` in declaration order; `r` may be const.
template <class R, class V>
requires RecordOf<R, CrontabArgs>
void VisitFields(R& r, V&& visit) {
  visit("Weekday", r.Weekday, FieldKind::kStored);
  visit("Month", r.Month, FieldKind::kStored);
  visit("Day", r.Day, FieldKind::kStored);
  visit("Hour", r.Hour, FieldKind::kStored);
  visit("Minute", r.Minute, FieldKind::kStored);
}

template <class R, class V>
requires RecordOf<R, DependsTask>
void VisitFields(R& r, V&& visit) {
  visit("Name", r.Name, FieldKind::kStored);
  visit("Dest", r.Dest, FieldKind::kStored);
  visit("From", r.From, FieldKind::kStored);
  visit("TaskId", r.TaskId, FieldKind::kStored);
  visit("Id", r.Id, FieldKind::kRuntime);
  visit("TaskEntityId", r.TaskEntityId, FieldKind::kRuntime);
  visit("Command", r.Command, FieldKind::kStored);
  visit("Args", r.Args, FieldKind::kStored);
  visit("Timeout", r.Timeout, FieldKind::kStored);
  visit("Err", r.Err, FieldKind::kRuntime);
  visit("LogContent", r.LogContent, FieldKind::kRuntimeBytes);
  visit("QuotedArgs", r.QuotedArgs, FieldKind::kRuntime);
}

template <class R, class V>
requires RecordOf<R, CrontabTask>
void VisitFields(R& r, V&& visit) {
  constexpr FieldKind k = FieldKind::kStored;
  visitBaseFields(r, visit);
  visit("Name", r.Name, k);
  visit("Command", r.Command, k);
  visit("Depends", r.Depends, k);
  visit("PipeCommands", r.PipeCommands, k);
  visit("State", r.State, k);
  visit("Args", r.Args, k);
  visit("Create", r.Create, k);
  visit("LastCostTime", r.LastCostTime, k);
  visit("LastExecTime", r.LastExecTime, k);
  visit("LastExitStatus", r.LastExitStatus, k);
  visit("Timeout", r.Timeout, k);
  visit("NumberProcess", r.NumberProcess, k);
  visit("TimerCounter", r.TimerCounter, k);
  visit("UnexpectedExitMail", r.UnexpectedExitMail, k);
  visit("UnexpectedExitApi", r.UnexpectedExitApi, k);
  visit("Sync", r.Sync, k);
  visit("MailTo", r.MailTo, k);
  visit("ApiTo", r.ApiTo, k);
  visit("MaxConcurrent", r.MaxConcurrent, k);
  visit("OpTimeout", r.OpTimeout, k);
  visit("C", r.C, k);
  visit("QuotedArgs", r.QuotedArgs, k);
}

// The fields of a scheduled task that an edit changes, by name, in declaration order. The
// others (the base fields, State, Create, the last-run figures, NumberProcess, TimerCounter)
// belong to the scheduler and the runs.
// clang-format off
inline constexpr std::string_view kCrontabTaskEditableFields[] = {
    "Name", "Command", "Depends", "PipeCommands", "Args", "Timeout", "UnexpectedExitMail",
    "UnexpectedExitApi", "Sync", "MailTo", "ApiTo", "MaxConcurrent", "OpTimeout", "C",
    "QuotedArgs"};
// clang-format on

// Whether `name` is one of kCrontabTaskEditableFields.
constexpr bool IsEditableField(std::string_view name) {
  return std::ranges::find(kCrontabTaskEditableFields, name) !=
         std::end(kCrontabTaskEditableFields);
}

// Calls visit(name, field) for each editable field of `r` in declaration order; `r` may be
// const.
template <class R, class V>
requires RecordOf<R, CrontabTask>
void VisitEditableFields(R& r, V&& visit) {
  VisitFields(r, [&visit](std::string_view name, auto& field, FieldKind) {
    if (IsEditableField(name)) visit(name, field);
  });
}

// Sets the editable fields of `*to` to those of `from`; the others keep their values.
inline void CopyEditableFields(const CrontabTask& from, CrontabTask* to) {
  std::vector<const void*> values;
  VisitEditableFields(from,
                      [&values](std::string_view, const auto& field) { values.push_back(&field); });
  size_t next = 0;
  // Both walks visit the same fields in the same order, so the k-th pointer has this type.
  VisitEditableFields(*to, [&values, &next](std::string_view, auto& field) {
    field = *static_cast<const std::remove_reference_t<decltype(field)>*>(values[next++]);
  });
}

template <class R, class V>
requires RecordOf<R, DaemonTask>
void VisitFields(R& r, V&& visit) {
  constexpr FieldKind k = FieldKind::kStored;
  visitBaseFields(r, visit);
  visit("Name", r.Name, k);
  visit("MailNotify", r.MailNotify, k);
  visit("ApiNotify", r.ApiNotify, k);
  visit("Status", r.Status, k);
  visit("MailTo", r.MailTo, k);
  visit("ApiTo", r.ApiTo, k);
  visit("FailedRestart", r.FailedRestart, k);
  visit("ProcessNum", r.ProcessNum, k);
  visit("StartAt", r.StartAt, k);
  visit("Command", r.Command, k);
  visit("Args", r.Args, k);
  visit("QuotedArgs", r.QuotedArgs, k);
}

template <class R, class V>
requires RecordOf<R, TaskRun>
void VisitFields(R& r, V&& visit) {
  constexpr FieldKind k = FieldKind::kStored;
  visitBaseFields(r, visit);
  visit("RunId", r.RunId, k);
  visit("TaskId", r.TaskId, k);
  visit("Trigger", r.Trigger, k);
  visit("StartTime", r.StartTime, k);
  visit("EndTime", r.EndTime, k);
  visit("CostTime", r.CostTime, k);
  visit("Status", r.Status, k);
  visit("ExitCode", r.ExitCode, k);
  visit("Signal", r.Signal, k);
  visit("PeakRss", r.PeakRss, k);
  visit("OutputBytes", r.OutputBytes, k);
  visit("Err", r.Err, k);
  visit("LogDate", r.LogDate, k);
  visit("LogStart", r.LogStart, k);
  visit("LogEnd", r.LogEnd, k);
}

template <class R, class V>
requires RecordOf<R, Client>
void VisitFields(R& r, V&& visit) {
  constexpr FieldKind k = FieldKind::kStored;
  visitBaseFields(r, visit);
  visit("Name", r.Name, k);
  visit("State", r.State, k);
  visit("DaemonTaskNum", r.DaemonTaskNum, k);
  visit("CrontabTaskNum", r.CrontabTaskNum, k);
  visit("Addr", r.Addr, k);
  visit("Mail", r.Mail, k);
  visit("Hostname", r.Hostname, k);
}

}  // namespace halyard::model
