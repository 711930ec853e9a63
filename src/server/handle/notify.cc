#include "server/handle/notify.h"

namespace halyard::server::handle {

Status QueueMail(const std::vector<std::string>&, const std::string&, const std::string&) {
  return Status::Error("update mail config must restart service");
}

Status PostCallback(const std::string&, const std::string&) {
  return Status::Error("callbacks are not available yet");
}

}  // namespace halyard::server::handle
