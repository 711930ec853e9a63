// The tables of the records: crontab_tasks, daemon_tasks, task_runs and clients.
#pragma once

#include <vector>

#include "model/records.h"
#include "model/table.h"

namespace halyard::model {

// Names each record's table; Fields, defined in schema.cc, returns the same static list of field
// mappings on every call.
template <>
struct Schema<CrontabTask> {
  static constexpr const char* kTable = "crontab_tasks";
  static const std::vector<FieldMapping<CrontabTask>>& Fields();
};

template <>
struct Schema<DaemonTask> {
  static constexpr const char* kTable = "daemon_tasks";
  static const std::vector<FieldMapping<DaemonTask>>& Fields();
};

template <>
struct Schema<TaskRun> {
  static constexpr const char* kTable = "task_runs";
  static const std::vector<FieldMapping<TaskRun>>& Fields();
};

// The console's table of registered nodes, keyed in practice by its unique addr column.
template <>
struct Schema<Client> {
  static constexpr const char* kTable = "clients";
  static const std::vector<FieldMapping<Client>>& Fields();
};

}  // namespace halyard::model
