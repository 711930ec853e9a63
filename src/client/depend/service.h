// The dependency methods of the node's CrontabTask service: ExecDepend (run a step here) and
// ResolvedDepends (the result of a step a run here waits for).
#pragma once

#include <functional>

#include "client/depend/queue.h"
#include "libs/rpc/rpc.h"

namespace halyard::client {

// Registers CrontabTask.ExecDepend and CrontabTask.ResolvedDepends (argument DependsTask,
// reply bool) on `crontab_task_service`, served by globalDepend as it is when a call arrives.
void AddDependMethods(rpc::Service& crontab_task_service);

// The same, served by the queue `queue` returns for each call (a node of a test).
void AddDependMethods(rpc::Service& crontab_task_service, std::function<DependQueue&()> queue);

}  // namespace halyard::client
