/*
 * Checks NodeErrorText against the real English and Chinese catalogs loaded from the source tree's
 * i18n directory. One table of cases pairs each kind of error with the exact text the English page
 * shows, and each case runs under its own trace. Three groups are covered: the node's own remote
 * texts, the RPC layer's local failures, and texts that must pass through unchanged. Two further
 * checks cover a call with no task, which gets the generic wording, and the Chinese catalog's
 * filled name message.
 */
#include "server/handle/node_errors.h"

#include <gtest/gtest.h>

#include <memory>

#include "libs/status.h"

namespace halyard::server::handle {
namespace {

TEST(NodeErrorText, PlainWordsForWhatPeopleMeet) {
  Result<std::shared_ptr<const web::Catalogs>> catalogs =
      web::Catalogs::Load(std::string(HALYARD_SOURCE_DIR) + "/i18n");
  // Every later lookup depends on the catalogs, so a failed load stops the test and prints the
  // loader's message.
  ASSERT_TRUE(catalogs.ok()) << catalogs.status().message();
  const web::Catalog& english = (*catalogs)->For(web::Language::kEnglish);
  // The id and name give the filled messages something to show: "999" goes into the missing-task
  // text and "backup" into the taken-name text.
  const TaskRef task{.id = "999", .name = "backup"};
  struct Case {
    const char* what;
    Status error;
    std::string shown;
  } cases[] = {
      {"a duplicate scheduled task name",
       Status::Error("UNIQUE constraint failed: crontab_tasks.name", ErrorKind::kRemote),
       "A task named backup already exists on this node"},
      {"a duplicate resident task name",
       Status::Error("UNIQUE constraint failed: daemon_tasks.name", ErrorKind::kRemote),
       "A task named backup already exists on this node"},
      {"a task that doesn't exist", Status::Error("record not found", ErrorKind::kRemote),
       "Task 999 doesn't exist on this node"},
      {"an edit of a running task",
       Status::Error("can not update when task is running", ErrorKind::kRemote),
       "The task is running: edit it once it is no longer running"},
      {"another text of the node is shown as it is",
       Status::Error("minute: 61 is out of range", ErrorKind::kRemote),
       "minute: 61 is out of range"},
      {"the node's texts only when the node sent them", Status::Error("record not found"),
       "record not found"},
      {"a refused key",
       Status::Error("dial tcp4 10.0.0.1:20001: handshake: the keys differ",
                     ErrorKind::kUnauthenticated),
       "The node refused the console: check the RPC secret"},
      {"a time-out", Status::Error("rpc call timeout"), "The node did not answer in time"},
      {"no connection", Status::Error("rpc is not available"), "The node can't be reached"},
      {"a lost connection", Status::Error("rpc connection closed: EOF"),
       "The connection to the node was lost"},
      {"the console's own refusal", Status::Error("node 10.0.0.1:1 is not registered"),
       "node 10.0.0.1:1 is not registered"},
  };
  // SCOPED_TRACE attaches the case's description to any failure, so one failing row does not hide
  // which message went wrong.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NodeErrorText(english, c.error, task), c.shown);
  }
  // With the default TaskRef the id is empty, so the generic "The task doesn't exist" text is
  // chosen over "Task 999 ...".
  EXPECT_EQ(NodeErrorText(english, Status::Error("record not found", ErrorKind::kRemote)),
            "The task doesn't exist on this node");
  // The same remote error through the Chinese catalog fills the name "backup" into that catalog's
  // own template.
  EXPECT_EQ(
      NodeErrorText(
          (*catalogs)->For(web::Language::kChinese),
          Status::Error("UNIQUE constraint failed: crontab_tasks.name", ErrorKind::kRemote), task),
      "此节点上已存在名为 backup 的任务");
}

}  // namespace
}  // namespace halyard::server::handle
