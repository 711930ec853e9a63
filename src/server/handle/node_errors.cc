#include "server/handle/node_errors.h"

#include <fmt/format.h>

#include "libs/rpc/options.h"

namespace halyard::server::handle {
namespace {

// The node's own texts, exactly as its record layer and services send them.
constexpr std::string_view kNotFound = "record not found";
constexpr std::string_view kNameTakenCrontab = "UNIQUE constraint failed: crontab_tasks.name";
constexpr std::string_view kNameTakenDaemon = "UNIQUE constraint failed: daemon_tasks.name";
constexpr std::string_view kRunning = "can not update when task is running";

std::string fromNode(const std::string& text, const TaskRef& task) {
  if (text == kNotFound) {
    if (task.id.empty()) return "The task doesn't exist on this node";
    return fmt::format("Task {} doesn't exist on this node", task.id);
  }
  if (text == kNameTakenCrontab || text == kNameTakenDaemon) {
    return fmt::format("A task named {} already exists on this node", task.name);
  }
  if (text == kRunning) return "The task is running: edit it once it is no longer running";
  return text;
}

}  // namespace

std::string NodeErrorText(const Status& error, const TaskRef& task) {
  const std::string& text = error.message();
  switch (error.kind()) {
    case ErrorKind::kRemote:
      return fromNode(text, task);
    case ErrorKind::kUnauthenticated:
      return "The node refused the console: check the RPC secret";
    case ErrorKind::kLocal:
      break;
  }
  if (text == rpc::kErrRpcTimeout) return "The node did not answer in time";
  if (text == rpc::kErrRpc) return "The node can't be reached";
  if (text.starts_with(rpc::kErrConnClosed)) return "The connection to the node was lost";
  return text;
}

}  // namespace halyard::server::handle
