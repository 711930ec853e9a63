// The failure mails' texts: the Chinese part as the node has always written it, then English.
#include "client/node/failure_mail.h"

#include <gtest/gtest.h>

namespace halyard::client {
namespace {

// The same facts feed all four kinds, so the detail text also appears as the time-out of
// kTimedOut, and the 1.5 seconds show only in kDependencyFailed.
TEST(FailureMailTest, ChineseFirstThenEnglish) {
  const FailureFacts facts{.node = "10.0.0.7:20002",
                           .task = "备份<db>",
                           .command = "/bin/sh -c x",
                           .started = "2018-09-06 06:47:05",
                           .detail = "exit status 1",
                           .seconds = 1.5};
  // Both parts open with task, command and start time; the task name keeps its angle brackets as
  // given, with no escaping.
  const std::string head_zh =
      "任务名：备份<db>\n详情：/bin/sh -c x\n开始时间：2018-09-06 06:47:05\n";
  const std::string head_en =
      "Task: 备份<db>\nCommand: /bin/sh -c x\nStarted: 2018-09-06 06:47:05\n";
  // For kTimedOut the detail is followed by "s" in Chinese and " s" in English; for
  // kDependencyFailed 1.5 seconds prints as 1.5000 in both parts, before the error line. A blank
  // line separates the parts and the content has no final newline.
  struct Case {
    Failure failure;
    std::string subject;
    std::string content;
  } cases[] = {
      {Failure::kExited, "10.0.0.7:20002提醒脚本异常退出 / Task failed",
       head_zh + "异常：exit status 1\n\n" + head_en + "Error: exit status 1"},
      {Failure::kTimedOut, "10.0.0.7:20002提醒脚本执行超时 / Task timed out",
       head_zh + "超时：exit status 1s\n\n" + head_en + "Time-out: exit status 1 s"},
      {Failure::kDependencyFailed, "10.0.0.7:20002提醒脚本依赖异常退出 / Task dependency failed",
       head_zh + "耗时：1.5000\n异常：exit status 1\n\n" + head_en +
           "Duration: 1.5000 s\nError: exit status 1"},
      {Failure::kResidentExited,
       "10.0.0.7:20002提醒常驻脚本异常退出 / Resident task exited with an error",
       head_zh + "异常：exit status 1\n\n" + head_en + "Error: exit status 1"},
  };
  for (const Case& c : cases) {
    // Names the case's subject in any failure message from this iteration.
    SCOPED_TRACE(c.subject);
    const FailureMail mail = ComposeFailureMail(c.failure, facts);
    EXPECT_EQ(mail.subject, c.subject);
    EXPECT_EQ(mail.content, c.content);
  }
}

}  // namespace
}  // namespace halyard::client
