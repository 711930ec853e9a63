/*
 * Registers ExecDepend and ResolvedDepends on a CrontabTask RPC service, each passing its
 * DependsTask argument and bool reply to a DependQueue. The one-argument form looks up
 * globalDepend; the other runs the given lookup on every call.
 */
#include "client/depend/service.h"

#include <utility>

#include "proto/call.h"

namespace halyard::client {

void AddDependMethods(rpc::Service& crontab_task_service) {
  AddDependMethods(crontab_task_service, []() -> DependQueue& { return *globalDepend; });
}

void AddDependMethods(rpc::Service& crontab_task_service, std::function<DependQueue&()> queue) {
  proto::Method<model::DependsTask, bool>(
      crontab_task_service, "ExecDepend",
      [queue](const model::DependsTask& t, bool* reply) { return queue().ExecDepend(t, reply); });
  proto::Method<model::DependsTask, bool>(
      crontab_task_service, "ResolvedDepends",
      [queue = std::move(queue)](const model::DependsTask& t, bool* reply) {
        return queue().ResolvedDepends(t, reply);
      });
}

}  // namespace halyard::client
