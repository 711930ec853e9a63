// Run now from the console: the run starts on a background call (BackgroundCalls) and the page
// that follows its output asks how it is going; the node's run history tells when it has ended,
// with its exit status and duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "model/records.h"
#include "server/handle/background_calls.h"

namespace halyard::server::handle {

// How long the console waits for a run past the task's own time-out.
inline constexpr std::chrono::minutes kRunNowMargin{2};
// How long it waits for a run of a task without a time-out (or with a longer one).
inline constexpr std::chrono::hours kRunNowCap{24};

// The deadline of the call that runs a task whose time-out is `timeout_seconds` (0: none): the
// time-out plus kRunNowMargin, at most kRunNowCap.
std::chrono::milliseconds RunNowDeadline(int64_t timeout_seconds);

// The console's calls that run tasks, created at first use and never destroyed.
BackgroundCalls& RunNowCalls();

// The newest run in `runs` (newest first) that a run-now started after the run with ID `after`
// (the newest the node had recorded before), or null.
const model::TaskRun* FindRunNowRun(const std::vector<model::TaskRun>& runs, uint64_t after);

}  // namespace halyard::server::handle
