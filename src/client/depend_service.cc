/*
 * Adds the same two dependency methods through the service's own Method template, each forwarding
 * to the `depend` that the lookup returns. The one-argument form dereferences globalDepend when a
 * call arrives.
 */
#include "client/depend_service.h"

#include <utility>

namespace halyard::client {

void AddDependMethods(rpc::Service& crontab_task_service) {
  AddDependMethods(crontab_task_service, []() -> depend& { return *globalDepend; });
}

void AddDependMethods(rpc::Service& crontab_task_service, std::function<depend&()> queue) {
  crontab_task_service.Method<model::DependsTask, bool>(
      "ExecDepend",
      [queue](const model::DependsTask& t, bool* reply) { return queue().ExecDepend(t, reply); });
  crontab_task_service.Method<model::DependsTask, bool>(
      "ResolvedDepends", [queue = std::move(queue)](const model::DependsTask& t, bool* reply) {
        return queue().ResolvedDepends(t, reply);
      });
}

}  // namespace halyard::client
