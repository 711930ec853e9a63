/*
 * Turns a task and its runs into the view of the history page. FillHistoryView takes two run
 * lists: `recent`, newest first, feeds the success rate and the bar geometry built by chartView,
 * while `table` feeds the rows and the page count. Row and bar texts come from DurationText,
 * BytesText, exitText and statusClass, and each row links either to its run's own log or to its
 * day's log. Numbers are formatted into strings here, so the template only places them.
 */
#include "server/handle/history_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string_view>

#include "server/web/form.h"
#include "server/web/render.h"

namespace halyard::server::handle {
namespace {

constexpr int kChartWidth = 800;
constexpr int kChartHeight = 160;
constexpr int kChartMinSlots = 40;  // fewer runs still get bars of a sensible width

// The CSS class of a run's status: the colour of its bar and of its badge.
std::string_view statusClass(std::string_view status) {
  if (status == "success") return "run-ok";
  if (status == "error") return "run-error";
  if (status == "timeout") return "run-timeout";
  if (status == "depend error") return "run-depend";
  if (status == "running") return "run-running";
  return "run-other";  // interrupted, and anything an older node may write
}

// "2026/12/15": the log viewer's day of a run, in this console's local time.
std::string logDate(int64_t unix_millis) {
  // Run times are Unix milliseconds; localtime_r gives the day in the console's own time zone.
  const std::time_t seconds = static_cast<std::time_t>(unix_millis / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return fmt::format("{:04}/{:02}/{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::string exitText(const model::TaskRun& run) {
  // A signal takes precedence over an exit code. sigabbrev_np gives the name without the SIG
  // prefix, so 9 gives "signal 9 (SIGKILL)", and an unknown number gives just "signal N".
  if (run.Signal > 0) {
    const char* name = ::sigabbrev_np(static_cast<int>(run.Signal));
    return name != nullptr ? fmt::format("signal {} (SIG{})", run.Signal, name)
                           : fmt::format("signal {}", run.Signal);
  }
  // With no signal and a negative exit code, the text is a dash.
  if (run.ExitCode >= 0) return std::to_string(run.ExitCode);
  return "—";
}

nlohmann::json chartView(const std::vector<model::TaskRun>& newest_first) {
  const auto count = static_cast<int>(newest_first.size());
  // longest starts at 1, so the division below never divides by zero when every run took 0.
  int64_t longest = 1;
  for (const model::TaskRun& r : newest_first) longest = std::max(longest, r.CostTime);
  // There are at least 40 slots: 10 runs get 800/40 = 20 px slots and 16 px bars, while 200 runs
  // get 4 px slots and 3.2 px bars. A bar is never narrower than 1 px.
  const double slot = static_cast<double>(kChartWidth) / std::max(count, kChartMinSlots);
  const double bar = std::max(1.0, slot * 0.8);
  nlohmann::json bars = nlohmann::json::array();
  // Oldest on the left.
  for (int i = 0; i < count; i++) {
    const model::TaskRun& r = newest_first[static_cast<size_t>(count - 1 - i)];
    // Heights scale to 156 px (160 less 4) with a floor of 2 px. A run half as long as the longest
    // gets 78 px, and y = 160 - 78 = 82 puts its foot on the baseline.
    const double height = std::max(
        2.0, static_cast<double>(r.CostTime) / static_cast<double>(longest) * (kChartHeight - 4));
    bars.push_back({
        {"x", fmt::format("{:.1f}", i * slot)},
        {"y", fmt::format("{:.1f}", kChartHeight - height)},
        {"w", fmt::format("{:.1f}", bar)},
        {"h", fmt::format("{:.1f}", height)},
        {"cls", statusClass(r.Status)},
        {"title", fmt::format("{} · {} · {}", web::FormatUnixDate(r.StartTime / 1000),
                              DurationText(r.EndTime != 0 ? r.CostTime : -1), r.Status)},
    });
  }
  return {{"width", kChartWidth},
          {"height", kChartHeight},
          {"bars", std::move(bars)},
          {"longest", DurationText(longest)},
          {"count", count}};
}

}  // namespace

std::string DurationText(int64_t nanoseconds) {
  // A negative value means no duration, as for an unfinished run, and is shown as a dash.
  if (nanoseconds < 0) return "—";
  const double seconds = static_cast<double>(nanoseconds) / 1e9;
  // Worked values: 1,500,000 ns gives "1 ms", 2,340,000,000 gives "2.3 s", 125 s gives "2 min 5 s"
  // and 3725 s gives "1 h 2 min". Below an hour the seconds are whole; from an hour on, only
  // minutes are shown.
  if (seconds < 1) return fmt::format("{} ms", nanoseconds / 1000000);
  if (seconds < 60) return fmt::format("{:.1f} s", seconds);
  const int64_t whole = nanoseconds / 1000000000;
  if (whole < 3600) return fmt::format("{} min {} s", whole / 60, whole % 60);
  return fmt::format("{} h {} min", whole / 3600, whole % 3600 / 60);
}

std::string BytesText(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // The value is divided on while a larger unit is left, so beyond TiB it just grows; 1536 gives
  // "1.5 KiB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    unit++;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

void FillHistoryView(nlohmann::json& view, const model::CrontabTask& task,
                     const model::TaskRuns& recent, const model::TaskRuns& table, int64_t page) {
  // addrQuery is read from what the view already holds and is put into the log links as is.
  const std::string addr_query = view.value("addrQuery", "");
  view["taskId"] = task.ID;
  view["taskName"] = task.Name;
  view["total"] = table.Total;
  view["hasRuns"] = !recent.Runs.empty();

  // The rate counts only the ended runs of `recent`; running ones are skipped.
  int64_t ended = 0;
  int64_t succeeded = 0;
  for (const model::TaskRun& r : recent.Runs) {
    if (r.Status == "running") continue;
    ended++;
    if (r.Status == "success") succeeded++;
  }
  view["endedRuns"] = ended;
  view["successRate"] = ended == 0
                            ? std::string("—")
                            : fmt::format("{:.0f} %", 100.0 * static_cast<double>(succeeded) /
                                                          static_cast<double>(ended));
  // This is the integer form of below 90 %: 8 of 9 gives 80 < 81, which is low, while 9 of 10
  // gives 90 < 90, which is not.
  view["rateLow"] = ended > 0 && succeeded * 10 < ended * 9;  // below 90 %
  view["chart"] = chartView(recent.Runs);

  nlohmann::json rows = nlohmann::json::array();
  // Rows come from `table`, the current page. A run with EndTime 0 shows a dash as its duration,
  // and a run without a peak memory size shows a dash there too.
  for (const model::TaskRun& r : table.Runs) {
    rows.push_back({
        {"id", r.ID},
        {"status", r.Status},
        {"cls", statusClass(r.Status)},
        {"trigger", r.Trigger},
        {"start", web::FormatUnixDate(r.StartTime / 1000)},
        {"duration", DurationText(r.EndTime != 0 ? r.CostTime : -1)},
        {"exit", exitText(r)},
        {"peak", r.PeakRss > 0 ? BytesText(r.PeakRss) : std::string("—")},
        {"output", BytesText(r.OutputBytes)},
        {"err", r.Err},
        // A run recorded with its range has a log of its own; older and unfinished runs lead to
        // their day's log.
        {"ownLog", !r.LogDate.empty()},
        {"logHref",
         !r.LogDate.empty()
             ? fmt::format("/crontab/task/log?addr={}&taskId={}&run={}", addr_query, task.ID, r.ID)
             : fmt::format("/crontab/task/log?addr={}&taskId={}&date={}", addr_query, task.ID,
                           web::QueryEscape(logDate(r.StartTime)))},
    });
  }
  view["runs"] = std::move(rows);

  // Ceiling division with at least one page: a Total of 0 still gives one page, and a Total one
  // more than two page sizes gives three.
  const int64_t pages =
      std::max<int64_t>(1, (table.Total + kHistoryPageSize - 1) / kHistoryPageSize);
  view["page"] = page;
  view["pages"] = pages;
  view["hasPrev"] = page > 1;
  view["prevPage"] = page - 1;
  // hasPrev and hasNext tell the template whether prevPage and nextPage are usable, since both are
  // set even when out of range.
  view["hasNext"] = page < pages;
  view["nextPage"] = page + 1;
}

}  // namespace halyard::server::handle
