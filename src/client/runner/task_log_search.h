// The log search behind the Log methods of the task services: one page of the lines of a task's
// log file for one day that match a pattern, and how many lines matched.
#pragma once

#include <cstdint>
#include <string_view>

#include "client/runner/task_log.h"
#include "libs/status.h"
#include "libs/sync/clock.h"
#include "proto/messages.h"

namespace halyard::client {

// The most matching lines one search counts.
inline constexpr uint64_t kTaskLogMaxRows = 1000000;

// Searches the log file of task `search.TaskId` ("<id>.log") in the day directory
// `kind_dir`/`search.Date` (year/month/day, e.g. "2018/09/06"; today's local date on `clock`
// when empty) for the lines matching `search.Pattern` (RE2; empty: every line). On success
// `reply->Content` holds page `search.Page` (from 1, `search.Pagesize` lines, counted from the
// newest line when `search.FromEnd`, the lines in file order either way), `reply->Total` the
// number of matching lines counted, `reply->Date` the day searched and `reply->FromEnd` set as
// asked. Errors: a Date that is an absolute path or has a ".." element, refused before anything
// on disk is touched; "<day dir> not exist"; an invalid pattern. Thread-safe.
Status SearchTaskLog(std::string_view kind_dir, const proto::SearchLog& search,
                     proto::SearchLogResult* reply, const sync::Clock& clock = sync::RealClock());

// As SearchTaskLog, over the bytes [span.start, span.end) of the task's log file of the day
// `span.day` only (search.Date is not read). Errors: a day as SearchTaskLog refuses a Date; "log
// range <start>-<end> is reversed" (or starts below 0); "open <file>: ..."; "log range
// <start>-<end> lies past the end of <file> (<size> bytes)"; an invalid pattern. Nothing outside
// the range is read. Thread-safe.
Status SearchTaskLogRange(std::string_view kind_dir, const proto::SearchLog& search,
                          const LogSpan& span, proto::SearchLogResult* reply);

// The most bytes one TailTaskLog reply carries.
inline constexpr int64_t kTailMaxBytes = 64 * 1024;

// Reads the log file of task `args.TaskId` for the day `args.Date` (as for SearchTaskLog) from
// byte `args.Offset` on, at most kTailMaxBytes; a negative Offset counts back from the end of the
// file (at most to its start), and such a read skips to the next line's beginning. While `running`,
// the piece ends after its last line break (the rest comes with a later read), unless it holds none
// and is full. `reply->Offset` is where the next read starts: past the piece, or the file's size
// when `args.Offset` lies beyond its end (the file was replaced). A file that does not exist
// yet gives an empty piece at offset 0. `reply->Running` is `running`. Errors: a Date leaving
// the directory (refused before anything on disk is touched), an unreadable file. Thread-safe.
Status TailTaskLog(std::string_view kind_dir, const proto::TailArgs& args, bool running,
                   proto::TailResult* reply, const sync::Clock& clock = sync::RealClock());

}  // namespace halyard::client
