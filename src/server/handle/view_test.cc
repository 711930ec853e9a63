// TaskView against the task's JSON form, which it builds without going through.
#include "server/handle/view.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/json_text.h"
#include "model/records.h"
#include "server/web/render.h"

namespace halyard::server::handle {
namespace {

// A task with every kind of field filled, so each viewValue overload converts a non-empty value;
// the name keeps markup characters, which must reach the view unchanged.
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
    // The JSON form has null for an empty list where TaskView has [], so the expectation is
    // adjusted before comparing.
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
    // With the derived entries removed, the rest must equal the JSON form exactly: a stored field
    // missing, added or converted differently fails the test.
    for (const char* derived : {"isRunning", "isStopped", "statusClass", "pipeCount", "dependCount",
                                "schedule", "LastExecTimeText", "LastCostTimeText"}) {
      view.erase(derived);
    }
    EXPECT_EQ(view, want);
  }
}

// The figure rows: key -> value text.
std::map<std::string, std::string> rowsOf(const SystemInfoMap& info) {
  std::map<std::string, std::string> rows;
  for (const auto& row : SystemInfoList(info, web::Catalog())) rows[row["key"]] = row["value"];
  return rows;
}

TEST(SystemInfoListTest, ShowsTheProcessFiguresAndADashForWhatAnOlderNodeLacks) {
  // Uptime only as text, two counts under their literal keys, and entries that the list must leave
  // out.
  const SystemInfoMap older = {{"服务运行时间", std::string("1天1小时1分1秒")},
                               {"线程数量", int64_t{12}},
                               {"cpu核心数", int64_t{4}},
                               {"当前内存使用量", std::string("0 B")},
                               {"距离上次GC时间", std::string("0")},
                               {"指针查找次数", uint64_t{0}}};
  SystemInfoMap current = older;
  // 90061 s is one day, one hour, one minute and one second.
  current[kUptimeSecondsKey] = int64_t{90061};
  current[kResidentBytesKey] = uint64_t{1536};
  // Peak memory comes as int64 and resident as uint64, so both integer kinds go through integerOf.
  current[kPeakResidentBytesKey] = int64_t{1048576};  // a peer may send a uint as an int
  current[kOpenDescriptorsKey] = uint64_t{9};
  // 1'234'567'890 ns must show as "1.23 s" and 5'000'000 ns as "0.01 s".
  current[kCpuUserNanosecondsKey] = int64_t{1'234'567'890};
  current[kCpuSystemNanosecondsKey] = int64_t{5'000'000};
  current[kRunningCommandsKey] = int64_t{3};
  struct Case {
    const char* what;
    SystemInfoMap info;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"a current node",
       current,
       {{"uptime", "1 d 1 h 1 min 1 s"},
        {"resident", "1.5 KB"},
        {"peak-resident", "1.0 MB"},
        {"threads", "12"},
        {"descriptors", "9"},
        {"cpu-user", "1.23 s"},
        {"cpu-system", "0.01 s"},
        {"running", "3"},
        {"processors", "4"}}},
      {"an older node: its uptime text, its counts, a dash for the rest",
       older,
       {{"uptime", "1天1小时1分1秒"},
        {"resident", "-"},
        {"peak-resident", "-"},
        {"threads", "12"},
        {"descriptors", "-"},
        {"cpu-user", "-"},
        {"cpu-system", "-"},
        {"running", "-"},
        {"processors", "4"}}},
      {"nothing at all",
       {},
       {{"uptime", "-"},
        {"resident", "-"},
        {"peak-resident", "-"},
        {"threads", "-"},
        {"descriptors", "-"},
        {"cpu-user", "-"},
        {"cpu-system", "-"},
        {"running", "-"},
        {"processors", "-"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case must give exactly these nine keys, so any extra row from the other entries fails.
    EXPECT_EQ(rowsOf(c.info), c.want) << "the garbage-collector and allocator entries stay out";
  }
  std::vector<std::string> order;
  // Labels come from `texts` even with a default catalog, and none may be empty.
  for (const auto& row : SystemInfoList(current, web::Catalog())) {
    order.push_back(row["key"]);
    EXPECT_FALSE(row["label"].get<std::string>().empty());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"uptime", "resident", "peak-resident", "threads",
                                             "descriptors", "cpu-user", "cpu-system", "running",
                                             "processors"}));
}

}  // namespace
}  // namespace halyard::server::handle
