/*
 * Table test of CheckTaskArgs over a scheduled task. Each case starts from the same base task,
 * applies one change, and compares the message returned with the expected one; an empty message
 * means the task was accepted. A resident task is then checked in both splitting modes.
 */
#include "model/task_args.h"

#include <gtest/gtest.h>

#include <functional>

namespace halyard::model {
namespace {

// Every argument text of a task is checked in the task's mode, and the error names its field.
TEST(CheckTaskArgsTest, Table) {
  struct Case {
    const char* what;
    std::function<void(CrontabTask&)> change;
    std::string want;  // empty: accepted
  } cases[] = {
      {"blank splitting accepts any text",
       [](CrontabTask& t) {
         t.Args = "'a";
         t.PipeCommands = {{"cat", "\"b"}};
         t.Depends = {{.Args = "c\\"}};
       },
       ""},
      {"quoted texts that split", [](CrontabTask& t) { t.QuotedArgs = true; }, ""},
      {"the task's own arguments",
       [](CrontabTask& t) {
         t.QuotedArgs = true;
         // Byte positions count from 1: the quote in "-c 'x" is the fourth byte.
         t.Args = "-c 'x";
       },
       "args: unterminated single quote (opened at byte 4)"},
      {"a pipe stage",
       [](CrontabTask& t) {
         t.QuotedArgs = true;
         t.PipeCommands.push_back({"tr", "\"a b"});
       },
       "args of pipe stage 2: unterminated double quote (opened at byte 1)"},
      {"a dependency step",
       [](CrontabTask& t) {
         t.QuotedArgs = true;
         t.Depends.push_back({.Args = "x\\"});
       },
       "depends[args] of step 2: a backslash ends the arguments: it escapes nothing"},
  };
  for (const Case& c : cases) {
    CrontabTask task;
    // Every base text splits when quoted, so each failing case fails only on the text it changes.
    // A stage or step pushed after the one already here is number 2.
    task.Args = "-c 'echo a && echo b'";
    task.PipeCommands = {{"grep", "\"a b\""}};
    task.Depends = {{.Command = "sh", .Args = "-c 'true'"}};
    c.change(task);
    EXPECT_EQ(CheckTaskArgs(task).message(), c.want) << c.what;
  }

  DaemonTask daemon{.Args = "'x"};
  EXPECT_TRUE(CheckTaskArgs(daemon).ok()) << "blank splitting";
  daemon.QuotedArgs = true;
  EXPECT_EQ(CheckTaskArgs(daemon).message(), "args: unterminated single quote (opened at byte 1)");
}

}  // namespace
}  // namespace halyard::model
