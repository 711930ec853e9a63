// The log search behind the Log methods of the task services: one page of the lines of a task's
// log file for one day that match a pattern, and how many lines matched.
#pragma once

#include <cstdint>
#include <string_view>

#include "libs/proto/messages.h"
#include "libs/status.h"
#include "libs/sync/clock.h"

namespace halyard::client {

// The most matching lines one search counts.
inline constexpr uint64_t kTaskLogMaxRows = 1000000;

// Searches the log file of task `search.TaskId` ("<id>.log") in the day directory
// `kind_dir`/`search.Date` (year/month/day, e.g. "2018/09/06"; today's local date on `clock`
// when empty) for the lines matching `search.Pattern` (RE2; empty: every line). On success
// `reply->Content` holds page `search.Page` (from 1, `search.Pagesize` lines) and
// `reply->Total` the number of matching lines counted. Errors: a Date that is an absolute path
// or has a ".." element, refused before anything on disk is touched; "<day dir> not exist"; an
// invalid pattern. Thread-safe.
Status SearchTaskLog(std::string_view kind_dir, const proto::SearchLog& search,
                     proto::SearchLogResult* reply, const sync::Clock& clock = sync::RealClock());

}  // namespace halyard::client
