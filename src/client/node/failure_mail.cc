/*
 * Builds the bilingual failure notice for a task. It returns a subject of the node name, the
 * Chinese subject, " / " and the English subject, and a body of a Chinese block, a blank line and
 * an English block. Both blocks share the task, command and start time, then add lines that depend
 * on the failure kind.
 */
#include "client/node/failure_mail.h"

#include <fmt/format.h>

namespace halyard::client {
namespace {

struct Wording {
  const char* chinese_subject;
  const char* english_subject;
};

Wording wordingOf(Failure failure) {
  switch (failure) {
    case Failure::kExited:
      return {"提醒脚本异常退出", "Task failed"};
    case Failure::kTimedOut:
      return {"提醒脚本执行超时", "Task timed out"};
    case Failure::kDependencyFailed:
      return {"提醒脚本依赖异常退出", "Task dependency failed"};
    case Failure::kResidentExited:
      return {"提醒常驻脚本异常退出", "Resident task exited with an error"};
  }
  // Reached only for a value outside the four enumerators; the subject then shows just the node
  // name and " / ".
  return {"", ""};
}

}  // namespace

FailureMail ComposeFailureMail(Failure failure, const FailureFacts& f) {
  const Wording wording = wordingOf(failure);
  std::string chinese =
      fmt::format("任务名：{}\n详情：{}\n开始时间：{}\n", f.task, f.command, f.started);
  std::string english =
      fmt::format("Task: {}\nCommand: {}\nStarted: {}\n", f.task, f.command, f.started);
  switch (failure) {
    case Failure::kTimedOut:
      // For a time-out, `detail` carries the limit, so "30" reads "Time-out: 30 s".
      chinese += fmt::format("超时：{}s", f.detail);
      english += fmt::format("Time-out: {} s", f.detail);
      break;
    case Failure::kDependencyFailed:
      // Seconds print with four decimals: 1.5 becomes "Duration: 1.5000 s".
      chinese += fmt::format("耗时：{:.4f}\n异常：{}", f.seconds, f.detail);
      english += fmt::format("Duration: {:.4f} s\nError: {}", f.seconds, f.detail);
      break;
    case Failure::kExited:
    case Failure::kResidentExited:
      chinese += fmt::format("异常：{}", f.detail);
      english += fmt::format("Error: {}", f.detail);
      break;
  }
  // The node name runs straight into the Chinese subject with no separator, so for node "n1" and
  // kExited the subject ends in "/ Task failed".
  return {fmt::format("{}{} / {}", f.node, wording.chinese_subject, wording.english_subject),
          chinese + "\n\n" + english};
}

}  // namespace halyard::client
