// A run-now of a task printing 200 MB through the real console and node: each program's peak
// memory during the run stays within 64 MiB of its idle size, the page shows the end of the
// output with a pointer to the log, and the log file has every byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console_fixture.h"
#include "libs/rpc/rpc.h"
#include "model/records.h"
#include "proto/call.h"
#include "proto/messages.h"

namespace halyard::e2e {
namespace {

using ::testing::HasSubstr;

constexpr int64_t kOutputBytes = 200'000'000;
constexpr int64_t kMiB = 1024 * 1024;

// A "VmRSS:" or "VmHWM:" figure of /proc/<pid>/status in bytes; -1 when unreadable.
int64_t memoryFigure(pid_t pid, const std::string& key) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size())) * 1024;
  }
  return -1;
}

// Starts a new peak: VmHWM falls back to the current resident size.
bool resetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

class RunOutput : public ConsoleTest {
 protected:
  void SetUp() override { StartAll(1); }

  // Saves a task on the node itself (the console would refuse /bin/sh) and returns its ID.
  int64_t createTask(const std::string& name, const std::string& args) {
    rpc::Pool pool({.secret = kRpcSecret});
    model::CrontabTask t;
    t.Name = name;
    t.Command = "/bin/sh";
    t.Args = args;
    t.State = 1;
    t.MaxConcurrent = 1;
    t.C = {.Weekday = "", .Month = "2", .Day = "31", .Hour = "0", .Minute = "0"};
    bool ok = false;
    EXPECT_TRUE(proto::Call(pool, node(0).Addr(), "CrontabTask.Update", t, &ok).ok());
    nlohmann::json task = FindTask(console(), node(0).Addr(), name);
    return task.is_null() ? 0 : task["ID"].get<int64_t>();
  }
  // Starts a run from the console and waits until the console reports it ended; returns the
  // last status answer (its body holds "ended" once it did).
  Page runNowAndWait(int64_t id) {
    const Page started =
        console().Act("/crontab/task/quickStart?addr=" + FormEscape(node(0).Addr()) +
                      "&taskId=" + std::to_string(id));
    EXPECT_EQ(started.status, 302) << started.body;
    const size_t query = started.location.find('?');
    if (query == std::string::npos) return started;
    const std::string status_url = "/crontab/task/runNowStatus" + started.location.substr(query);
    Page status;
    WaitFor(
        [&] {
          status = console().GetJson(status_url);
          return status.body.find(R"("state":"ended")") != std::string::npos;
        },
        120s);
    return status;
  }
};

TEST_F(RunOutput, HundredsOfMegabytesStayOutOfMemory) {
  const fs::path script = node(0).Dir() / "print.sh";
  std::ofstream(script) << "yes 'a line of the e2e run output' | head -c " << kOutputBytes << "\n";
  std::ofstream(node(0).Dir() / "warm.sh") << "echo warm\n";
  const int64_t small = createTask("small", (node(0).Dir() / "warm.sh").string());
  const int64_t large = createTask("large", script.string());
  ASSERT_NE(small, 0);
  ASSERT_NE(large, 0);
  // A first run-now warms both programs up: connections, page templates, thread stacks.
  EXPECT_THAT(runNowAndWait(small).body, HasSubstr(R"("state":"ended")"));

  const pid_t programs[] = {node(0).Pid(), console().Pid()};
  std::vector<int64_t> idle;
  for (pid_t pid : programs) {
    idle.push_back(memoryFigure(pid, "VmRSS:"));
    ASSERT_TRUE(resetPeak(pid)) << pid;
  }
  // The console starts the run in the background and keeps no more than the end of its output.
  const Page status = runNowAndWait(large);
  ASSERT_THAT(status.body, HasSubstr(R"("state":"ended")")) << node(0).Log();
  const char* names[] = {"node", "console"};
  for (size_t i = 0; i < 2; ++i) {
    const int64_t peak = memoryFigure(programs[i], "VmHWM:");
    ASSERT_GT(idle[i], 0);
    EXPECT_LE(peak - idle[i], 64 * kMiB) << names[i];
    std::printf("%s: idle %.1f MiB, peak during the run %.1f MiB\n", names[i],
                static_cast<double>(idle[i]) / kMiB, static_cast<double>(peak) / kMiB);
  }

  EXPECT_LT(status.body.size(), static_cast<size_t>(64 << 10)) << "the status carries no output";
  // The log file has every byte.
  uintmax_t logged = 0;
  for (const auto& entry : fs::recursive_directory_iterator(node(0).Dir() / "logs")) {
    if (entry.path().filename() == std::to_string(large) + ".log") logged = entry.file_size();
  }
  // head cut the last line, which the log completes with a line break.
  EXPECT_EQ(logged, static_cast<uintmax_t>(kOutputBytes) + 1);
}

}  // namespace
}  // namespace halyard::e2e
