/*
 * Builds a run's dependency steps with stable MD5-based names and ids, and decides whether a run
 * may go ahead. md5Hex feeds newDependScripts. waitDependsDone passes a run with no steps and
 * fails any run that has them, writing a stamped line to its log buffer.
 */
#include "client/depend_wait.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <ctime>

#include "client/globals.h"
#include "client/task_entity.h"
#include "libs/formatters.h"
#include "libs/log.h"

namespace halyard::client {

std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // If EVP_Digest fails, the result is an empty string, not a partial digest.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    return std::string();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  // Each byte becomes two hex characters, high nibble first: 0xa7 gives "a7". MD5's 16 bytes give
  // 32 characters.
  for (unsigned int i = 0; i < length; i++) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

std::vector<dependScript> newDependScripts(const std::string& entity_id, uint64_t task_id,
                                           const model::DependsTasks& depends) {
  std::vector<dependScript> steps;
  steps.reserve(depends.size());
  for (size_t k = 0; k < depends.size(); k++) {
    const model::DependsTask& v = depends[k];
    const std::string base =
        v.Name.empty() ? md5Hex(fmt::format("{}-{}-{}", v.Command, v.Args, k)) : v.Name;
    dependScript step;
    step.taskId = task_id;
    step.taskEntityId = entity_id;
    // The position prefix keeps names and ids unique even when entries repeat a Name. Entry 0
    // named "build" becomes "0-build", and its id is md5Hex("0-build").
    step.name = fmt::format("{}-{}", k, base);
    step.id = md5Hex(step.name);
    step.from = v.From;
    step.dest = v.Dest;
    step.command = v.Command;
    step.args = v.Args;
    step.timeout = v.Timeout;
    steps.push_back(std::move(step));
  }
  return steps;
}

bool waitDependsDone(taskEntity& e, const sync::Context& ctx) {
  (void)ctx;
  if (e.depends.empty()) {
    LOGF("{} depend length {}", e.name, 0);
    return true;
  }
  // No dispatcher is linked in yet: the steps can't be handed to any node, which is the
  // dispatch failure of a run with steps.
  e.logContent += fmt::format("[{} {}] ", Date(std::time(nullptr)), globalConfig.addr);
  e.logContent += "failed to exec depends push depends error!\n";
  return false;
}

}  // namespace halyard::client
