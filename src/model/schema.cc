/*
 * Maps each stored record type to its table: for every field a field name, a column name, a column
 * type and three functions that write the field as a SqlValue, read it back from one, and test it
 * for its zero value. field() builds these from a member pointer, and overload resolution on the
 * member's type picks the conversions. Each Fields list is built once in a function-local static
 * and starts with the four base columns id, created_at, updated_at and deleted_at. Reading accepts
 * more than one column kind per field type, treats SQL NULL as the zero value, and hands the JSON
 * text columns to Scan and Value.
 */
#include "model/schema.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

#include "model/json_text.h"

namespace halyard::model {
namespace {

// kKinds is indexed by the variant index, so its order must match SqlValue::Variant (SqlNull,
// int64_t, double, std::string, SqlBlob); e.g. text read into a bool gives "converting text to
// bool is unsupported".
Status unsupported(const SqlValue& v, const char* into) {
  static constexpr const char* kKinds[] = {"NULL", "integer", "real", "text", "blob"};
  return Status::Error(
      fmt::format("converting {} to {} is unsupported", kKinds[v.variant().index()], into));
}

// Column value -> field. SQL NULL reads as the zero value: a column added by migration holds
// NULL in the rows that existed before it.
template <std::integral I>
Status fromSql(const SqlValue& v, I& out) {
  // A real column value is cast to the integer type, which truncates toward zero: 2.9 reads as 2,
  // -2.9 as -2.
  const auto& var = v.variant();
  if (v.isNull()) {
    out = 0;
  } else if (const auto* i = std::get_if<int64_t>(&var)) {
    out = static_cast<I>(*i);
  } else if (const auto* d = std::get_if<double>(&var)) {
    out = static_cast<I>(*d);
  } else {
    return unsupported(v, "integer");
  }
  return Status::OK();
}

// Reuses the integer reading, so a real also counts: 0.5 truncates to 0 and reads false, 2.0 reads
// true. The inner error is replaced so the message names bool.
Status fromSql(const SqlValue& v, bool& out) {
  int64_t n = 0;
  if (Status s = fromSql(v, n); !s.ok()) return unsupported(v, "bool");
  out = n != 0;
  return Status::OK();
}

// Blob bytes are taken unchanged and an integer becomes its decimal text (42 reads "42"); a real
// value is refused.
Status fromSql(const SqlValue& v, std::string& out) {
  const auto& var = v.variant();
  if (v.isNull()) {
    out.clear();
  } else if (const auto* s = std::get_if<std::string>(&var)) {
    out = *s;
  } else if (const auto* b = std::get_if<SqlBlob>(&var)) {
    out = b->bytes;
  } else if (const auto* i = std::get_if<int64_t>(&var)) {
    out = std::to_string(*i);
  } else {
    return unsupported(v, "text");
  }
  return Status::OK();
}

// Times are accepted only as text, the form SqlValue(Time) writes; a parse failure is returned
// with ParseTime's own status.
Status fromSql(const SqlValue& v, std::optional<Time>& out) {
  if (v.isNull()) {
    out.reset();
    return Status::OK();
  }
  const auto* text = std::get_if<std::string>(&v.variant());
  if (text == nullptr) return unsupported(v, "time");
  Result<Time> parsed = ParseTime(*text);
  if (!parsed.ok()) return parsed.status();
  out = *parsed;
  return Status::OK();
}

// A NULL time column reads as the zero Time{}, the same value a new record holds.
Status fromSql(const SqlValue& v, Time& out) {
  std::optional<Time> t;
  if (Status s = fromSql(v, t); !s.ok()) return s;
  out = t.value_or(Time{});
  return Status::OK();
}

// JSON columns go through Scan, so both SQL NULL and the text "null" give an empty value and any
// other non-text kind fails.
Status fromSql(const SqlValue& v, DependsTasks& out) { return Scan(v, &out); }
Status fromSql(const SqlValue& v, PipeCommandList& out) { return Scan(v, &out); }
Status fromSql(const SqlValue& v, CrontabArgs& out) { return Scan(v, &out); }

// Field -> column value.
template <class T>
SqlValue toSql(const T& value) {
  // Relies on SqlValue's converting constructors: bool becomes 1 or 0, any other integer int64_t,
  // strings text and Time the database text form.
  return SqlValue(value);
}
// An absent DeletedAt is written as SQL NULL, which is what the "deleted_at" IS NULL filter in the
// row queries matches as a live row.
SqlValue toSql(const std::optional<Time>& t) { return t ? SqlValue(*t) : SqlValue(); }
// Lists are written as JSON text; an empty list becomes the text "null", not SQL NULL.
SqlValue toSql(const DependsTasks& v) { return Value(v); }
SqlValue toSql(const PipeCommandList& v) { return Value(v); }
SqlValue toSql(const CrontabArgs& v) { return Value(v); }

template <class T>
bool isZeroValue(const T& value) {
  // Compares with a default-constructed value, so an empty string, 0, false or an empty list all
  // count as zero.
  return value == T{};
}
bool isZeroValue(const std::optional<Time>& t) { return !t.has_value(); }

template <class R, class T>
FieldMapping<R> field(T R::*member, const char* name, const char* column, ColumnType type) {
  return FieldMapping<R>{
      name,
      ColumnInfo{column, type},
      [member](const R& r) { return toSql(r.*member); },
      [member](const SqlValue& v, R& r) { return fromSql(v, r.*member); },
      [member](const R& r) { return isZeroValue(r.*member); },
  };
}

template <class R>
std::vector<FieldMapping<R>> baseFields() {
  return {
      field(&R::ID, "ID", "id", ColumnType::kPrimaryKey),
      field(&R::CreatedAt, "CreatedAt", "created_at", ColumnType::kTime),
      field(&R::UpdatedAt, "UpdatedAt", "updated_at", ColumnType::kTime),
      field(&R::DeletedAt, "DeletedAt", "deleted_at", ColumnType::kTime),
  };
}

template <class R>
std::vector<FieldMapping<R>> withBase(std::vector<FieldMapping<R>> own) {
  std::vector<FieldMapping<R>> all = baseFields<R>();
  for (auto& f : own) all.push_back(std::move(f));
  return all;
}

}  // namespace

// Built once on the first call and the same vector returned afterwards. Depends, PipeCommands and
// C are kept as JSON text columns; name is unique and not null, so no two rows can share a task
// name.
const std::vector<FieldMapping<CrontabTask>>& Schema<CrontabTask>::Fields() {
  using T = CrontabTask;
  using C = ColumnType;
  static const std::vector<FieldMapping<T>> fields = withBase<T>({
      field(&T::Name, "Name", "name", C::kUniqueText),
      field(&T::Command, "Command", "command", C::kText),
      field(&T::Depends, "Depends", "depends", C::kJson),
      field(&T::PipeCommands, "PipeCommands", "pipe_commands", C::kJson),
      field(&T::State, "State", "state", C::kInteger),
      field(&T::Args, "Args", "args", C::kText),
      field(&T::Create, "Create", "create", C::kBigint),
      field(&T::LastCostTime, "LastCostTime", "last_cost_time", C::kBigint),
      field(&T::LastExecTime, "LastExecTime", "last_exec_time", C::kBigint),
      field(&T::LastExitStatus, "LastExitStatus", "last_exit_status", C::kText),
      field(&T::Timeout, "Timeout", "timeout", C::kBigint),
      field(&T::NumberProcess, "NumberProcess", "number_process", C::kInteger),
      field(&T::TimerCounter, "TimerCounter", "timer_counter", C::kInteger),
      field(&T::UnexpectedExitMail, "UnexpectedExitMail", "unexpected_exit_mail", C::kBool),
      field(&T::UnexpectedExitApi, "UnexpectedExitApi", "unexpected_exit_api", C::kBool),
      field(&T::Sync, "Sync", "sync", C::kBool),
      field(&T::MailTo, "MailTo", "mail_to", C::kText),
      field(&T::ApiTo, "ApiTo", "api_to", C::kText),
      field(&T::MaxConcurrent, "MaxConcurrent", "max_concurrent", C::kInteger),
      field(&T::OpTimeout, "OpTimeout", "op_timeout", C::kText),
      field(&T::C, "C", "c", C::kJson),
      field(&T::QuotedArgs, "QuotedArgs", "quoted_args", C::kBool),
  });
  return fields;
}

// start_at is a time column, so a NULL there reads as the zero Time.
const std::vector<FieldMapping<DaemonTask>>& Schema<DaemonTask>::Fields() {
  using T = DaemonTask;
  using C = ColumnType;
  static const std::vector<FieldMapping<T>> fields = withBase<T>({
      field(&T::Name, "Name", "name", C::kUniqueText),
      field(&T::MailNotify, "MailNotify", "mail_notify", C::kBool),
      field(&T::ApiNotify, "ApiNotify", "api_notify", C::kBool),
      field(&T::Status, "Status", "status", C::kInteger),
      field(&T::MailTo, "MailTo", "mail_to", C::kText),
      field(&T::ApiTo, "ApiTo", "api_to", C::kText),
      field(&T::FailedRestart, "FailedRestart", "failed_restart", C::kBool),
      field(&T::ProcessNum, "ProcessNum", "process_num", C::kInteger),
      field(&T::StartAt, "StartAt", "start_at", C::kTime),
      field(&T::Command, "Command", "command", C::kText),
      field(&T::Args, "Args", "args", C::kText),
      field(&T::QuotedArgs, "QuotedArgs", "quoted_args", C::kBool),
  });
  return fields;
}

// run_id is plain text with no unique constraint; task_id links a run to crontab_tasks only by
// value.
const std::vector<FieldMapping<TaskRun>>& Schema<TaskRun>::Fields() {
  using T = TaskRun;
  using C = ColumnType;
  static const std::vector<FieldMapping<T>> fields = withBase<T>({
      field(&T::RunId, "RunId", "run_id", C::kText),
      field(&T::TaskId, "TaskId", "task_id", C::kBigint),
      field(&T::Trigger, "Trigger", "trigger", C::kText),
      field(&T::StartTime, "StartTime", "start_time", C::kBigint),
      field(&T::EndTime, "EndTime", "end_time", C::kBigint),
      field(&T::CostTime, "CostTime", "cost_time", C::kBigint),
      field(&T::Status, "Status", "status", C::kText),
      field(&T::ExitCode, "ExitCode", "exit_code", C::kBigint),
      field(&T::Signal, "Signal", "signal", C::kBigint),
      field(&T::PeakRss, "PeakRss", "peak_rss", C::kBigint),
      field(&T::OutputBytes, "OutputBytes", "output_bytes", C::kBigint),
      field(&T::Err, "Err", "err", C::kText),
      field(&T::LogDate, "LogDate", "log_date", C::kText),
      field(&T::LogStart, "LogStart", "log_start", C::kBigint),
      field(&T::LogEnd, "LogEnd", "log_end", C::kBigint),
  });
  return fields;
}

// addr is unique while name is only not null, so several nodes may share a name but not an
// address; a NULL hostname reads as the empty string.
const std::vector<FieldMapping<Client>>& Schema<Client>::Fields() {
  using T = Client;
  using C = ColumnType;
  static const std::vector<FieldMapping<T>> fields = withBase<T>({
      field(&T::Name, "Name", "name", C::kNotNullText),
      field(&T::State, "State", "state", C::kInteger),
      field(&T::DaemonTaskNum, "DaemonTaskNum", "daemon_task_num", C::kInteger),
      field(&T::CrontabTaskNum, "CrontabTaskNum", "crontab_task_num", C::kInteger),
      field(&T::Addr, "Addr", "addr", C::kUniqueText),
      field(&T::Mail, "Mail", "mail", C::kText),
      field(&T::Hostname, "Hostname", "hostname", C::kText),
  });
  return fields;
}

}  // namespace halyard::model
