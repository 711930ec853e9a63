// TaskView against the task's JSON form, which it builds without going through.
#include "server/handle/view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "model/json_text.h"
#include "model/records.h"
#include "server/web/render.h"

namespace halyard::server::handle {
namespace {

model::CrontabTask fullTask() {
  model::CrontabTask t;
  t.ID = 7;
  t.CreatedAt = model::Now();
  t.UpdatedAt = t.CreatedAt;
  t.DeletedAt = t.CreatedAt;
  t.Name = "n<&>";
  t.Command = "/bin/echo";
  t.Depends = {{.Name = "d", .Dest = "127.0.0.1:1", .TaskId = 3, .Id = "run-only", .Err = "e"}};
  t.PipeCommands = {{"grep", "x"}, {"wc", "-l"}};
  t.State = 1;
  t.LastCostTime = 1'234'567'890;
  t.LastExecTime = 1'700'000'000;
  t.LastExitStatus = "timeout";
  t.NumberProcess = 2;
  t.Sync = true;
  t.C = {.Weekday = "1", .Month = "2", .Day = "3", .Hour = "4", .Minute = "5"};
  return t;
}

TEST(TaskViewTest, HoldsTheJsonFormPlusTheDerivedEntries) {
  struct Case {
    const char* what;
    model::CrontabTask task;
    const char* status_class;
    const char* schedule;
  } cases[] = {
      {"every kind of field set", fullTask(), "timeout", "5 4 3 2 1"},
      {"a zero task: empty lists are [], absent DeletedAt null", model::CrontabTask{}, "none",
       "* * * * *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json want = model::ToJson(c.task);
    for (const char* list : {"Depends", "PipeCommands"}) {
      if (want[list].is_null()) want[list] = nlohmann::json::array();
    }
    nlohmann::json view = TaskView(c.task);
    EXPECT_EQ(view["statusClass"], c.status_class);
    EXPECT_EQ(view["schedule"], c.schedule);
    EXPECT_EQ(view["isRunning"], c.task.State == 1);
    EXPECT_EQ(view["pipeCount"], c.task.PipeCommands.size());
    EXPECT_EQ(view["LastExecTimeText"], web::FormatUnixDate(c.task.LastExecTime));
    EXPECT_EQ(view["LastCostTimeText"],
              web::FormatQuotient("%.3f", c.task.LastCostTime, 1'000'000'000));
    for (const char* derived : {"isRunning", "isStopped", "statusClass", "pipeCount", "dependCount",
                                "schedule", "LastExecTimeText", "LastCostTimeText"}) {
      view.erase(derived);
    }
    EXPECT_EQ(view, want);
  }
}

}  // namespace
}  // namespace halyard::server::handle
