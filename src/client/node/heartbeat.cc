/*
 * Keeps the console's record of this node current. RegisterOnce sends a Logic.Register record
 * built by RegistrationRecord. RunHeartbeat calls it once at start, then wakes every settle step,
 * reads both counts through NodeCounts, and registers again when the period has passed or changed
 * counts have held still for a step. HeartbeatChore wraps that loop as one long run of the
 * periodic loop.
 */
#include "client/node/heartbeat.h"

#include <algorithm>
#include <utility>

#include "client/node/globals.h"
#include "client/node/rpc_call.h"
#include "libs/hostname.h"
#include "libs/log.h"
#include "libs/sync/select.h"
#include "libs/sync/timer.h"
#include "proto/messages.h"

namespace halyard::client {
namespace {

// The two counts compared between steps; the defaulted == tells whether they settled or still
// match what was registered.
struct Figures {
  int64_t daemon_tasks = 0;
  int64_t crontab_tasks = 0;
  friend bool operator==(const Figures&, const Figures&) = default;
};

Figures readFigures(const NodeCounts& counts) {
  return {.daemon_tasks = counts.daemonTasks(), .crontab_tasks = counts.crontabTasks()};
}

}  // namespace

model::Client RegistrationRecord(const NodeConfig& c, int64_t daemon_tasks, int64_t crontab_tasks,
                                 std::string hostname) {
  model::Client record;
  record.State = 1;
  record.DaemonTaskNum = daemon_tasks;
  record.CrontabTaskNum = crontab_tasks;
  record.Addr = c.addr;
  record.Mail = c.mailTo;
  record.Hostname = std::move(hostname);
  return record;
}

void RegisterOnce(int64_t daemon_tasks, int64_t crontab_tasks) {
  // A host name that can't be read is left out; the console keeps the one it has.
  model::Client record = RegistrationRecord(globalConfig, daemon_tasks, crontab_tasks,
                                            MachineHostname().valueOr(std::string()));
  proto::MailArgs reply;
  // The reply's content is not used; only the status matters.
  Status s = rpcCall("Logic.Register", record, &reply);
  if (!s.ok()) {
    LOGLN("Logic.Register error:", s.message(), "server addr:", globalConfig.rpcSrvAddr);
  }
}

sync::Chore HeartbeatChore(NodeCounts counts, HeartbeatOptions options) {
  return {.period = options.period,
          .first_delay = sync::Duration::zero(),
          .pace = sync::Pace::kAfterEnd,
          .run_on = sync::RunOn::kOwnThread,
          .run = [counts = std::move(counts), options](const sync::Context& ctx) {
            RunHeartbeat(ctx, counts, options);
          }};
}

void RunHeartbeat(const sync::Context& ctx, const NodeCounts& counts, HeartbeatOptions options) {
  const sync::Clock& clock = *options.clock;
  Figures registered = readFigures(counts);
  RegisterOnce(registered.daemon_tasks, registered.crontab_tasks);
  sync::SteadyTime next_beat = sync::DeadlineAfter(clock, options.period);
  Figures seen = registered;
  // The first wait is the shorter of settle and period, so a period below settle still beats on
  // time.
  sync::Timer step(clock, std::min(options.settle, options.period));
  for (;;) {
    if (sync::Select({sync::DoneCase(ctx), sync::TimerCase(step)}) == 0) return;
    const Figures now = readFigures(counts);
    // Counts that moved since the last step may move on (a burst of edits, stops still
    // finishing): they are sent once a step has found them unchanged.
    const bool settled = now == seen;
    seen = now;
    // With settle 1 s: counts go 0 to 1 between steps; the next step sees 1 against seen 0 and
    // waits, the one after sees 1 again and registers. A failed call still updates registered and
    // next_beat, so it is repeated only at the next period or change.
    if (clock.SteadyNow() >= next_beat || (settled && now != registered)) {
      RegisterOnce(now.daemon_tasks, now.crontab_tasks);
      registered = now;
      next_beat = sync::DeadlineAfter(clock, options.period);
    }
    // Steps never exceed settle and end at the beat: 0.4 s before it the step is 0.4 s; past it,
    // zero.
    step.Reset(std::clamp(next_beat - clock.SteadyNow(), sync::Duration::zero(), options.settle));
  }
}

}  // namespace halyard::client
