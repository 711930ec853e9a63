/*
 * Maps the Status of a failed node call to the text a page shows, taken from a language catalog.
 * NodeErrorText branches on the error's kind. A remote error goes to fromNode, which compares the
 * node's text byte for byte with the constants above. An unauthenticated error gets one fixed
 * text. A local error is compared with the RPC layer's own error texts. Any text with no match is
 * returned unchanged.
 */
#include "server/handle/node_errors.h"

#include "libs/rpc/options.h"

namespace halyard::server::handle {
namespace {

// The node's own texts, exactly as its record layer and services send them.
constexpr std::string_view kNotFound = "record not found";
constexpr std::string_view kNameTakenCrontab = "UNIQUE constraint failed: crontab_tasks.name";
constexpr std::string_view kNameTakenDaemon = "UNIQUE constraint failed: daemon_tasks.name";
constexpr std::string_view kRunning = "can not update when task is running";

// Matches are exact, so a node text that differs by one byte falls through and is shown as sent.
// Both unique-constraint texts share one message, filled with the task's name.
std::string fromNode(const web::Catalog& texts, const std::string& text, const TaskRef& task) {
  if (text == kNotFound) {
    // A TaskRef with no id cannot name the task, so a generic text is used instead of the one
    // filled with "id".
    if (task.id.empty()) return texts.Text("node_error_no_such_task");
    return texts.Fill("node_error_no_task", {{"id", std::string(task.id)}});
  }
  if (text == kNameTakenCrontab || text == kNameTakenDaemon) {
    return texts.Fill("node_error_name_taken", {{"name", std::string(task.name)}});
  }
  if (text == kRunning) return texts.Text("node_error_running");
  return text;
}

}  // namespace

std::string NodeErrorText(const web::Catalog& texts, const Status& error, const TaskRef& task) {
  const std::string& text = error.message();
  // A text such as "record not found" is rewritten only when its kind is kRemote. The same text
  // from local code falls through to the checks below and is shown raw.
  switch (error.kind()) {
    case ErrorKind::kRemote:
      return fromNode(texts, text, task);
    case ErrorKind::kUnauthenticated:
      return texts.Text("node_error_refused_key");
    case ErrorKind::kLocal:
      break;
  }
  if (text == rpc::kErrRpcTimeout) return texts.Text("node_error_timeout");
  if (text == rpc::kErrRpc) return texts.Text("node_error_unreachable");
  // This is a prefix match because the closed-connection text carries a suffix, as in "rpc
  // connection closed: EOF".
  if (text.starts_with(rpc::kErrConnClosed)) return texts.Text("node_error_lost");
  return text;
}

}  // namespace halyard::server::handle
