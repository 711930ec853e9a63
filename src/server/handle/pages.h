// The page handlers of the route table: nodes and scheduled tasks, resident tasks, and the
// console's housekeeping pages.
#pragma once

#include <chrono>
#include <functional>

#include "server/web/context.h"

namespace halyard::server::handle {

// Nodes and scheduled tasks.
void Index(web::Context& c);
void ListTask(web::Context& c);
void RecentLog(web::Context& c);
void EditTask(web::Context& c);
void StopTask(web::Context& c);
void StartTask(web::Context& c);
// POST "/crontab/task/quickStart": starts a run of the task on a background call (run_now.h)
// and redirects to its page, "/crontab/task/runNow"; the node's refusal (an unknown task), or
// the console's when too many runs it started are in progress, on the failure page.
void QuickStart(web::Context& c);
// GET "/crontab/task/runNow?addr=&taskId=&ticket=&after=&offset=": the page of a run started
// from the console: its output from byte `offset` of today's log on, and its outcome.
void RunNowPage(web::Context& c);
// GET "/crontab/task/runNowStatus?addr=&taskId=&ticket=&after=": how the run of `ticket` goes:
// {"code":0,"data":{"state":"starting"}}, "running" or "ended" with "run" ({"status",
// "exitCode","signal","duration","err"}: the newest run-now run after run `after` in the node's
// history), or "failed" with "msg" (the node's answer when no run came of the call); or
// {"code":-1,"msg":"..."}.
void RunNowStatus(web::Context& c);
void DeleteClient(web::Context& c);
void StopAllTask(web::Context& c);
// GET "/crontab/task/nextRuns": the next five times the schedule of the five form fields fires,
// in the console's local time: {"code":0,"data":{"runs":["2026-12-15 09:15",...],"never":false}}
// ("never" true and no runs when it never fires), or {"code":-1,"msg":"<field>: ..."} naming
// the first field the matchers cannot read.
void TaskNextRuns(web::Context& c);
// GET "/crontab/task/history?addr=&taskId=&page=": the task's run history page: a table of 100
// runs a page, newest first, a chart of the durations of the newest 200 and their success rate.
void TaskHistory(web::Context& c);
// GET "/crontab/task/tail?addr=&taskId=&date=&offset=": the bytes of the task's log of the day
// appended since `offset` (negative: that many bytes before the end, from a line's start):
// {"code":0,"data":{"text":"...","offset":N,"running":true}}, or {"code":-1,"msg":"..."}.
void TailTask(web::Context& c);
// The clock of TaskNextRuns; tests replace it.
void SetScheduleClockForTesting(std::function<std::chrono::sys_seconds()> now);

// POST "/language" with "lang" ("en" or "zh") and "back" (a path of the console): sets the
// language cookie and redirects to "back" ("/" when it is no such path). A write from another
// site is refused with 403, as by the chain's check.
void SwitchLanguage(web::Context& c);

// Resident tasks.
void ListDaemonTask(web::Context& c);
void ActionDaemonTask(web::Context& c);
void EditDaemonTask(web::Context& c);
void RecentDaemonLog(web::Context& c);

// Housekeeping.
// The help page in the page's language: readme.html, or readme_zh.html in Chinese.
void Readme(web::Context& c);
void ReloadConfig(web::Context& c);
void ViewConfig(web::Context& c);
void RuntimeInfo(web::Context& c);
void Stat(web::Context& c);
void IndexDebug(web::Context& c);
void PprofHandler(web::Context& c);
void FreeMem(web::Context& c);

}  // namespace halyard::server::handle
