// The DaemonTask RPC service: the console creates, edits, lists, starts, stops and deletes the
// node's resident tasks and reads their logs through it.
#pragma once

#include "client/daemon/supervisor.h"
#include "libs/rpc/rpc.h"

namespace halyard::client {

// The service "DaemonTask" with its methods:
// - UpdateDaemonTask(DaemonTask) -> int64 rows written: a new task (ID 0) is inserted; an
//   existing one gets its editable columns and status written, refused with "can not update
//   when task is running" while its row shows a process. Neither starts or stops anything.
// - ListDaemonTask(PageArgs) -> list of DaemonTask, the most recently updated first.
// - ActionDaemonTask(ActionDaemonTaskArgs) -> true: queues the action for every listed ID that
//   has a row; unknown IDs are skipped.
// - GetDaemonTask(int64 ID) -> DaemonTask; "record not found" for an unknown ID.
// - Log(SearchLog) -> SearchLogResult: a page of the task's log below <log dir>/daemon_task.
// `supervisor` receives the actions and must outlive the service. The methods are thread-safe.
rpc::Service DaemonTaskService(DaemonSupervisor& supervisor);

}  // namespace halyard::client
