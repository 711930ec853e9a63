/*
 * Checks FormatFields on a default task and on a filled one against complete expected strings.
 * Both cases cover every field of the record, including a nested step and two pipe stages.
 */
#include "model/format_fields.h"

#include <gtest/gtest.h>

#include "model/timestamp.h"

namespace halyard::model {
namespace {

TEST(FormatFieldsTest, NamesEveryFieldBeforeItsValue) {
  CrontabTask full;
  full.ID = 12;
  // The fractional half second goes through FormatDBTime both here and in the expected string, so
  // the test does not rest on how that form rounds or which zone it uses.
  full.CreatedAt = model::ParseTime("2018-09-06T06:47:05.5Z").value();
  full.UpdatedAt = full.CreatedAt;
  full.DeletedAt = full.CreatedAt;
  full.Name = "backup";
  full.Command = "tar";
  // Only four of the step's fields are set; the rest, its runtime fields among them, still appear
  // with empty values.
  full.Depends = {{.Name = "d", .Dest = "10.0.0.1:20001", .TaskId = 3, .Timeout = 5}};
  // The blank inside "a b" survives unescaped, giving "[grep a b]".
  full.PipeCommands = {{"grep", "a b"}, {"wc", "-l"}};
  full.State = 1;
  full.Args = "-c x";
  full.Create = 1536216425;
  full.LastCostTime = 1500;
  full.LastExitStatus = "success";
  full.NumberProcess = 2;
  full.UnexpectedExitMail = true;
  full.MailTo = "ops@example.com";
  full.MaxConcurrent = 1;
  full.OpTimeout = "kill";
  full.C = {"*", "*", "*", "2", "30"};
  full.QuotedArgs = true;
  const std::string t = model::FormatDBTime(full.CreatedAt);
  // The default Time is written through the same function for the empty case's CreatedAt and
  // UpdatedAt.
  const std::string zero = model::FormatDBTime(model::Time{});

  // In the empty case Depends and PipeCommands print "[]" because nothing is joined, DeletedAt
  // prints <nil>, and the nested C prints its five names with empty values.
  struct Case {
    const char* name;
    CrontabTask task;
    std::string want;
  } cases[] = {
      {"empty", CrontabTask{},
       "{ID:0 CreatedAt:" + zero + " UpdatedAt:" + zero +
           " DeletedAt:<nil> Name: Command: Depends:[] PipeCommands:[] State:0 Args: Create:0 "
           "LastCostTime:0 LastExecTime:0 LastExitStatus: Timeout:0 NumberProcess:0 "
           "TimerCounter:0 UnexpectedExitMail:false UnexpectedExitApi:false Sync:false MailTo: "
           "ApiTo: MaxConcurrent:0 OpTimeout: C:{Weekday: Month: Day: Hour: Minute:} "
           "QuotedArgs:false}"},
      {"full", full,
       "{ID:12 CreatedAt:" + t + " UpdatedAt:" + t + " DeletedAt:" + t +
           " Name:backup Command:tar Depends:[{Name:d Dest:10.0.0.1:20001 From: TaskId:3 Id: "
           "TaskEntityId: Command: Args: Timeout:5 Err: LogContent: QuotedArgs:false}] "
           "PipeCommands:[[grep a b] [wc -l]] State:1 Args:-c x Create:1536216425 "
           "LastCostTime:1500 LastExecTime:0 LastExitStatus:success Timeout:0 NumberProcess:2 "
           "TimerCounter:0 UnexpectedExitMail:true UnexpectedExitApi:false Sync:false "
           "MailTo:ops@example.com ApiTo: MaxConcurrent:1 OpTimeout:kill "
           "C:{Weekday:* Month:* Day:* Hour:2 Minute:30} QuotedArgs:true}"},
  };
  // SCOPED_TRACE names the case in any failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatFields(c.task), c.want);
  }
}

}  // namespace
}  // namespace halyard::model
