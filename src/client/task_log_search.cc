/*
 * Searches one task's log for one day. It first refuses a date that would leave the kind
 * directory, then picks the day directory: today's from the clock when no date is given, else
 * kind_dir/date. It passes the pattern and paging to a finder capped at kTaskLogMaxRows and
 * filtered to the task, and copies the page and match count into the reply.
 */
#include "client/task_log_search.h"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "client/task_log.h"
#include "libs/finder/finder.h"

namespace halyard::client {
namespace {

// A date taken from a request must name a directory below the kind directory: no absolute
// path, no way up.
bool leavesKindDirectory(std::string_view date) {
  // Each '/'-separated element is checked: "2018/09/06" passes all three, while "2018/../x" fails
  // on its second.
  if (!date.empty() && date.front() == '/') return true;
  size_t begin = 0;
  for (;;) {
    const size_t slash = date.find('/', begin);
    const std::string_view element = date.substr(
        begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin);
    if (element == "..") return true;
    if (slash == std::string_view::npos) return false;
    begin = slash + 1;
  }
}

std::string dayDirectory(std::string_view kind_dir, std::string_view date,
                         const sync::Clock& clock) {
  if (date.empty()) {
    // The same day directory the runner writes today's log files into.
    std::string dir = dailyLogPath(kind_dir, "", clock.Now());
    // Drops a trailing '/' so today's directory has the same shape as kind_dir/date below; a lone
    // "/" is kept.
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  }
  std::string dir(kind_dir);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += date;
  return dir;
}

}  // namespace

Status SearchTaskLog(std::string_view kind_dir, const proto::SearchLog& search,
                     proto::SearchLogResult* reply, const sync::Clock& clock) {
  if (leavesKindDirectory(search.Date)) {
    return Status::Error(fmt::format(
        "invalid log date \"{}\": want a relative year/month/day path such as 2018/09/06",
        search.Date));
  }
  const std::string root = dayDirectory(kind_dir, search.Date, clock);
  std::unique_ptr<finder::Finder> f =
      finder::NewFinder(kTaskLogMaxRows, finder::TaskLogFilter(search.TaskId));
  std::string data;
  // Finder errors, such as a missing day directory or a bad pattern, return unchanged and leave
  // `reply` untouched.
  if (Status s = f->Search(root, search.Pattern, &data, search.Page, search.Pagesize); !s.ok()) {
    return s;
  }
  reply->Content.data = std::move(data);
  // Total is what the finder counted under the row cap given to NewFinder; Content holds only the
  // requested page.
  reply->Total = static_cast<int64_t>(f->Count());
  return Status::OK();
}

}  // namespace halyard::client
