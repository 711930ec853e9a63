/*
 * Builds the client's two RPC services. "Logic" answers Ping with an empty reply. "Admin" answers
 * SystemInfo with the system information map computed from startTime.
 */
#include "client/services.h"

#include "client/globals.h"
#include "libs/proto/messages.h"
#include "libs/system_info.h"

namespace halyard::client {

rpc::Service LogicService() {
  rpc::Service logic("Logic");
  logic.Method<proto::EmptyArgs, proto::EmptyReply>(
      "Ping", [](const proto::EmptyArgs&, proto::EmptyReply*) { return Status::OK(); });
  return logic;
}

rpc::Service AdminService() {
  rpc::Service admin("Admin");
  admin.Method<std::string, SystemInfoMap>("SystemInfo",
                                           [](const std::string&, SystemInfoMap* reply) {
                                             *reply = SystemInfo(startTime);
                                             return Status::OK();
                                           });
  return admin;
}

}  // namespace halyard::client
