// The run history page of a task with 1,000 kept runs, split into its steps (target: the page in
// under 50 ms):
//  1. on the node: CrontabTask.Runs' query for the chart's 200 newest runs and the total, on a
//     database holding 1,000 runs of the task among 20,000 runs of 20 tasks;
//  2. on the console: the view (table, chart and success rate) and its render with the real
//     template/crontab/history.html in the layout.
// Medians of repeated runs, printed with the load average.
//
//   build/release/bin/history_bench [template dir, default the source tree's]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/crontab/run_history.h"
#include "model/db.h"
#include "model/table.h"
#include "server/handle/history_view.h"
#include "server/web/context.h"
#include "server/web/render.h"

namespace {

using namespace halyard;  // NOLINT(google-build-using-namespace)
using Clock = std::chrono::steady_clock;

// Runs `fn` at least 9 times and for at least one second of elapsed time, then returns the median
// elapsed ms. nth_element only puts the middle element in its sorted place; with 9 runs that is
// index 4, the fifth fastest.
double medianMs(const std::function<void()>& fn) {
  std::vector<double> ms;
  const auto start = Clock::now();
  while (ms.size() < 9 || std::chrono::duration<double>(Clock::now() - start).count() < 1.0) {
    const auto begin = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  std::nth_element(ms.begin(), ms.begin() + static_cast<long>(ms.size() / 2), ms.end());
  return ms[ms.size() / 2];
}

// Reads just the first field of /proc/loadavg, the one-minute average. If the file cannot be read,
// the result is an empty string.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "history_bench: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string templates = argc > 1 ? argv[1] : HALYARD_TEMPLATE_DIR;
  char pattern[] = "/tmp/history_bench_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) fail("mkdtemp failed");
  const std::filesystem::path dir = pattern;

  // The database sits in the fresh temporary directory, so every run starts from an empty table.
  model::CreateDB("sqlite3", {(dir / "client.db").string()});
  const auto now = std::chrono::system_clock::now();
  if (!client::OpenRunHistory(now).ok()) fail("cannot open the run history");
  constexpr int kTasks = 20;
  constexpr int kRunsPerTask = 1000;
  (void)model::Exec("BEGIN", {});
  for (int i = 0; i < kTasks * kRunsPerTask; i++) {
    // Start times are one minute apart and end a minute before `now`: i=0 starts 20,000 minutes
    // back, i=19,999 one minute back. Tasks rotate 1..20 with i, so each task gets 1,000 runs.
    const int64_t start = client::UnixMillis(now) - int64_t{kTasks * kRunsPerTask - i} * 60000;
    const uint64_t task = static_cast<uint64_t>(i % kTasks) + 1;
    // RunId is the task id and the start in seconds, for example "7_" followed by start/1000.
    const uint64_t row =
        client::BeginRunRow({.RunId = std::to_string(task) + "_" + std::to_string(start / 1000),
                             .TaskId = task,
                             .Trigger = client::kTriggerSchedule,
                             .StartTime = start});
    const bool failed = i % 7 == 0;
    // CostTime in nanoseconds matches EndTime minus StartTime in ms. For i=5 that is 1,505 ms and
    // 1,505,000,000 ns.
    client::EndRunRow(row, {.EndTime = start + 1500 + i % 900,
                            .CostTime = (1500 + int64_t{i % 900}) * 1000000,
                            .Status = failed ? "error" : "success",
                            .ExitCode = failed ? 1 : 0,
                            .PeakRss = 4 << 20,
                            .OutputBytes = 120,
                            .Err = failed ? "exit status 1" : ""});
  }
  (void)model::Exec("COMMIT", {});

  // The two writes of one run, each its own transaction as in a run.
  constexpr int kTimedRuns = 2000;
  // This loop runs outside any explicit transaction, so each BeginRunRow and EndRunRow stands
  // alone. The total divided by 2,000 gives the microseconds for one run's pair of writes.
  const auto writes_start = Clock::now();
  for (int i = 0; i < kTimedRuns; i++) {
    const uint64_t row = client::BeginRunRow({.RunId = "99_1",
                                              .TaskId = 99,
                                              .Trigger = client::kTriggerSchedule,
                                              .StartTime = client::UnixMillis(now)});
    client::EndRunRow(row, {.EndTime = client::UnixMillis(now) + 2,
                            .CostTime = 2000000,
                            .Status = "success",
                            .ExitCode = 0,
                            .PeakRss = 1 << 20});
  }
  const double writes_us =
      std::chrono::duration<double, std::micro>(Clock::now() - writes_start).count() / kTimedRuns;

  model::TaskRuns recent;
  const double query_ms = medianMs([&] {
    // Page 1 of 200 runs for task 7. The check after the loop requires the total to be exactly
    // kRunsPerTask, so task 7's count must come out as 1,000.
    Result<model::TaskRuns> page = client::PageRuns(7, 1, 200);
    if (!page.ok()) fail(page.status().message());
    recent = std::move(*page);
  });
  if (recent.Total != kRunsPerTask || recent.Runs.size() != 200) fail("unexpected page");
  // The table shows only the newest 100 of the 200 fetched runs, while the chart uses all 200.
  model::TaskRuns table{{recent.Runs.begin(), recent.Runs.begin() + 100}, recent.Total};
  const model::CrontabTask task{.ID = 7, .Name = "nightly report"};

  const server::web::Renderer renderer(templates);
  nlohmann::json view;
  // The view is rebuilt from BaseViewData on every run, so FillHistoryView never sees its own
  // earlier output. The last view built is the one rendered below.
  const double view_ms = medianMs([&] {
    view = server::web::BaseViewData("/static");
    view["addr"] = "127.0.0.1:20001";
    view["addrQuery"] = "127.0.0.1%3A20001";
    server::handle::FillHistoryView(view, task, recent, table, 1);
  });
  std::string page;
  const double render_ms = medianMs([&] {
    // Rendered without a catalog argument, unlike a call that passes texts.
    Result<std::string> rendered = renderer.Render("crontab/history.html", view);
    if (!rendered.ok()) fail(rendered.status().message());
    page = std::move(*rendered);
  });
  // Guards against timing a page that rendered no rows.
  if (page.find("data-run-id=") == std::string::npos) fail("the page shows no run");

  std::printf("history_bench: task with %d runs (of %d in the table), page %zu bytes, load %s\n",
              kRunsPerTask, kTasks * kRunsPerTask, page.size(), loadAverage().c_str());
  std::printf("  node: a run's insert and update, one transaction each  %8.1f us\n", writes_us);
  std::printf("  node: the newest 200 runs and the total      %8.3f ms\n", query_ms);
  std::printf("  console: view (table, chart, success rate)  %8.3f ms\n", view_ms);
  std::printf("  console: render in the layout                %8.3f ms\n", render_ms);
  // The page total is the sum of three separate medians, not one measured request. The per-run
  // write time is not part of it.
  const double total = query_ms + view_ms + render_ms;
  std::printf("  the page, all steps                          %8.3f ms (target: under 50 ms)%s\n",
              total, total < 50 ? "" : "   MISSED");
  std::filesystem::remove_all(dir);
  return 0;
}
