#include "model/json_text.h"

#include <nlohmann/json.hpp>

namespace halyard::model {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json timeJson(Time t) { return FormatRFC3339(t); }

ordered_json optionalTimeJson(const std::optional<Time>& t) {
  return t ? ordered_json(FormatRFC3339(*t)) : ordered_json(nullptr);
}

ordered_json stepJson(const DependsTask& step) {
  return ordered_json{{"Name", step.Name},      {"Dest", step.Dest},       {"From", step.From},
                      {"TaskId", step.TaskId},  {"Command", step.Command}, {"Args", step.Args},
                      {"Timeout", step.Timeout}};
}

// Reads member `name` into `out` when present and not null; throws nlohmann's type_error on a
// member of the wrong kind.
template <class T>
void read(const json& object, const char* name, T& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return;
  it->get_to(out);
}

void readTime(const json& object, const char* name, Time& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return;
  Result<Time> parsed = ParseTime(it->get<std::string>());
  if (!parsed.ok()) throw std::runtime_error(parsed.status().message());
  out = *parsed;
}

void readOptionalTime(const json& object, const char* name, std::optional<Time>& out) {
  auto it = object.find(name);
  if (it == object.end()) return;
  if (it->is_null()) {
    out.reset();
    return;
  }
  Time t{};
  readTime(object, name, t);
  out = t;
}

void readSteps(const json& value, DependsTasks& steps) {
  steps.clear();
  if (value.is_null()) return;
  if (!value.is_array())
    throw std::runtime_error("json: cannot unmarshal " + std::string(value.type_name()) +
                             " into a list of steps");
  for (const json& item : value) {
    DependsTask step;
    if (!item.is_null()) {
      read(item, "Name", step.Name);
      read(item, "Dest", step.Dest);
      read(item, "From", step.From);
      read(item, "TaskId", step.TaskId);
      read(item, "Command", step.Command);
      read(item, "Args", step.Args);
      read(item, "Timeout", step.Timeout);
    }
    steps.push_back(std::move(step));
  }
}

void readStages(const json& value, PipeComamnds& stages) {
  stages.clear();
  if (value.is_null()) return;
  if (!value.is_array())
    throw std::runtime_error("json: cannot unmarshal " + std::string(value.type_name()) +
                             " into a list of stages");
  for (const json& item : value) {
    std::vector<std::string> stage;
    if (!item.is_null()) item.get_to(stage);
    stages.push_back(std::move(stage));
  }
}

void readArgs(const json& value, CrontabArgs& args) {
  if (value.is_null()) return;
  read(value, "Weekday", args.Weekday);
  read(value, "Month", args.Month);
  read(value, "Day", args.Day);
  read(value, "Hour", args.Hour);
  read(value, "Minute", args.Minute);
}

// Runs a decoder, turning nlohmann's exceptions into an error value.
template <class Fn>
Status decode(const json& value, Fn&& fn) {
  try {
    if (!value.is_object() && !value.is_null()) {
      throw std::runtime_error("json: cannot unmarshal " + std::string(value.type_name()) +
                               " into an object");
    }
    if (value.is_object()) fn(value);
    return Status::OK();
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

template <class T, class Reader>
Status scanColumn(const SqlValue& column, T* out, Reader reader) {
  const auto& v = column.variant();
  const std::string* text = nullptr;
  if (const auto* s = std::get_if<std::string>(&v)) text = s;
  if (const auto* b = std::get_if<SqlBlob>(&v)) text = &b->bytes;
  if (text == nullptr) {
    if (column.isNull()) {
      *out = T{};
      return Status::OK();
    }
    return Status::Error("not support");
  }
  try {
    json parsed = json::parse(*text);
    reader(parsed, *out);
    return Status::OK();
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

}  // namespace

std::string EncodeJson(const ordered_json& value, int indent) {
  std::string text = value.dump(indent, ' ', false, json::error_handler_t::replace);
  // <, > and & can only stand inside strings in JSON text, so a plain pass is exact.
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

ordered_json ToJson(const DependsTasks& steps) {
  if (steps.empty()) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& step : steps) out.push_back(stepJson(step));
  return out;
}

ordered_json ToJson(const PipeComamnds& stages) {
  if (stages.empty()) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& stage : stages) out.push_back(ordered_json(stage));
  return out;
}

ordered_json ToJson(const CrontabArgs& args) {
  return ordered_json{{"Weekday", args.Weekday},
                      {"Month", args.Month},
                      {"Day", args.Day},
                      {"Hour", args.Hour},
                      {"Minute", args.Minute}};
}

ordered_json ToJson(const CrontabTask& t) {
  return ordered_json{{"ID", t.ID},
                      {"CreatedAt", timeJson(t.CreatedAt)},
                      {"UpdatedAt", timeJson(t.UpdatedAt)},
                      {"DeletedAt", optionalTimeJson(t.DeletedAt)},
                      {"Name", t.Name},
                      {"Command", t.Command},
                      {"Depends", ToJson(t.Depends)},
                      {"PipeCommands", ToJson(t.PipeCommands)},
                      {"State", t.State},
                      {"Args", t.Args},
                      {"Create", t.Create},
                      {"LastCostTime", t.LastCostTime},
                      {"LastExecTime", t.LastExecTime},
                      {"LastExitStatus", t.LastExitStatus},
                      {"Timeout", t.Timeout},
                      {"NumberProcess", t.NumberProcess},
                      {"TimerCounter", t.TimerCounter},
                      {"UnexpectedExitMail", t.UnexpectedExitMail},
                      {"UnexpectedExitApi", t.UnexpectedExitApi},
                      {"Sync", t.Sync},
                      {"MailTo", t.MailTo},
                      {"ApiTo", t.ApiTo},
                      {"MaxConcurrent", t.MaxConcurrent},
                      {"OpTimeout", t.OpTimeout},
                      {"C", ToJson(t.C)}};
}

ordered_json ToJson(const DaemonTask& t) {
  return ordered_json{{"ID", t.ID},
                      {"CreatedAt", timeJson(t.CreatedAt)},
                      {"UpdatedAt", timeJson(t.UpdatedAt)},
                      {"DeletedAt", optionalTimeJson(t.DeletedAt)},
                      {"Name", t.Name},
                      {"MailNotify", t.MailNotify},
                      {"ApiNotify", t.ApiNotify},
                      {"Status", t.Status},
                      {"MailTo", t.MailTo},
                      {"ApiTo", t.ApiTo},
                      {"FailedRestart", t.FailedRestart},
                      {"ProcessNum", t.ProcessNum},
                      {"StartAt", timeJson(t.StartAt)},
                      {"Command", t.Command},
                      {"Args", t.Args}};
}

ordered_json ToJson(const Client& c) {
  return ordered_json{{"ID", c.ID},
                      {"CreatedAt", timeJson(c.CreatedAt)},
                      {"UpdatedAt", timeJson(c.UpdatedAt)},
                      {"DeletedAt", optionalTimeJson(c.DeletedAt)},
                      {"Name", c.Name},
                      {"State", c.State},
                      {"DaemonTaskNum", c.DaemonTaskNum},
                      {"CrontabTaskNum", c.CrontabTaskNum},
                      {"Addr", c.Addr},
                      {"Mail", c.Mail}};
}

Status FromJson(const json& value, CrontabTask* t) {
  return decode(value, [&](const json& o) {
    read(o, "ID", t->ID);
    readTime(o, "CreatedAt", t->CreatedAt);
    readTime(o, "UpdatedAt", t->UpdatedAt);
    readOptionalTime(o, "DeletedAt", t->DeletedAt);
    read(o, "Name", t->Name);
    read(o, "Command", t->Command);
    if (o.contains("Depends")) readSteps(o["Depends"], t->Depends);
    if (o.contains("PipeCommands")) readStages(o["PipeCommands"], t->PipeCommands);
    read(o, "State", t->State);
    read(o, "Args", t->Args);
    read(o, "Create", t->Create);
    read(o, "LastCostTime", t->LastCostTime);
    read(o, "LastExecTime", t->LastExecTime);
    read(o, "LastExitStatus", t->LastExitStatus);
    read(o, "Timeout", t->Timeout);
    read(o, "NumberProcess", t->NumberProcess);
    read(o, "TimerCounter", t->TimerCounter);
    read(o, "UnexpectedExitMail", t->UnexpectedExitMail);
    read(o, "UnexpectedExitApi", t->UnexpectedExitApi);
    read(o, "Sync", t->Sync);
    read(o, "MailTo", t->MailTo);
    read(o, "ApiTo", t->ApiTo);
    read(o, "MaxConcurrent", t->MaxConcurrent);
    read(o, "OpTimeout", t->OpTimeout);
    if (o.contains("C")) readArgs(o["C"], t->C);
  });
}

Status FromJson(const json& value, DaemonTask* t) {
  return decode(value, [&](const json& o) {
    read(o, "ID", t->ID);
    readTime(o, "CreatedAt", t->CreatedAt);
    readTime(o, "UpdatedAt", t->UpdatedAt);
    readOptionalTime(o, "DeletedAt", t->DeletedAt);
    read(o, "Name", t->Name);
    read(o, "MailNotify", t->MailNotify);
    read(o, "ApiNotify", t->ApiNotify);
    read(o, "Status", t->Status);
    read(o, "MailTo", t->MailTo);
    read(o, "ApiTo", t->ApiTo);
    read(o, "FailedRestart", t->FailedRestart);
    read(o, "ProcessNum", t->ProcessNum);
    readTime(o, "StartAt", t->StartAt);
    read(o, "Command", t->Command);
    read(o, "Args", t->Args);
  });
}

Status FromJson(const json& value, Client* c) {
  return decode(value, [&](const json& o) {
    read(o, "ID", c->ID);
    readTime(o, "CreatedAt", c->CreatedAt);
    readTime(o, "UpdatedAt", c->UpdatedAt);
    readOptionalTime(o, "DeletedAt", c->DeletedAt);
    read(o, "Name", c->Name);
    read(o, "State", c->State);
    read(o, "DaemonTaskNum", c->DaemonTaskNum);
    read(o, "CrontabTaskNum", c->CrontabTaskNum);
    read(o, "Addr", c->Addr);
    read(o, "Mail", c->Mail);
  });
}

Status FromJson(const json& value, DependsTasks* steps) {
  try {
    readSteps(value, *steps);
    return Status::OK();
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

Status FromJson(const json& value, PipeComamnds* stages) {
  try {
    readStages(value, *stages);
    return Status::OK();
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

Status FromJson(const json& value, CrontabArgs* args) {
  return decode(value, [&](const json& o) { readArgs(o, *args); });
}

std::string Value(const DependsTasks& steps) { return EncodeJson(ToJson(steps)); }
std::string Value(const PipeComamnds& stages) { return EncodeJson(ToJson(stages)); }
std::string Value(const CrontabArgs& args) { return EncodeJson(ToJson(args)); }

Status Scan(const SqlValue& column, DependsTasks* steps) {
  return scanColumn(column, steps, readSteps);
}
Status Scan(const SqlValue& column, PipeComamnds* stages) {
  return scanColumn(column, stages, readStages);
}
Status Scan(const SqlValue& column, CrontabArgs* args) {
  return scanColumn(column, args, [](const json& j, CrontabArgs& a) {
    a = CrontabArgs{};
    if (!j.is_null() && !j.is_object())
      throw std::runtime_error("json: cannot unmarshal into CrontabArgs");
    readArgs(j, a);
  });
}

void to_json(json& out, const CrontabTask& task) { out = json(ToJson(task)); }
void to_json(json& out, const DaemonTask& task) { out = json(ToJson(task)); }
void to_json(json& out, const Client& client) { out = json(ToJson(client)); }

}  // namespace halyard::model
