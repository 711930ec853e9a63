/*
 * Builds the two RPC services the node serves. Admin.SystemInfo fills the map from
 * SystemInfo(startTime), then adds the number of live commands under kRunningCommandsKey,
 * replacing any value that key had.
 */
#include "client/node/services.h"

#include "client/node/globals.h"
#include "libs/kproc/kcmd.h"
#include "libs/system_info.h"
#include "proto/call.h"
#include "proto/messages.h"

namespace halyard::client {

rpc::Service LogicService() {
  rpc::Service logic("Logic");
  proto::Method<proto::EmptyArgs, proto::EmptyReply>(
      logic, "Ping", [](const proto::EmptyArgs&, proto::EmptyReply*) { return Status::OK(); });
  return logic;
}

rpc::Service AdminService() {
  rpc::Service admin("Admin");
  proto::Method<std::string, SystemInfoMap>(
      admin, "SystemInfo", [](const std::string&, SystemInfoMap* reply) {
        *reply = SystemInfo(startTime);
        (*reply)[kRunningCommandsKey] = static_cast<int64_t>(kproc::LiveCommandCount());
        return Status::OK();
      });
  return admin;
}

}  // namespace halyard::client
