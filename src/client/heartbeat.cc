/*
 * Registers this node with the console in a loop until its context ends. Each pass rebuilds the
 * record from globalConfig and the current task counts, calls Logic.Register, logs any failure and
 * sleeps for one period on the injected clock. The first registration is sent at once, before any
 * sleep.
 */
#include "client/heartbeat.h"

#include "client/globals.h"
#include "client/rpc_call.h"
#include "libs/log.h"
#include "libs/proto/messages.h"
#include "libs/sync/timer.h"

namespace halyard::client {

model::Client RegistrationRecord(const config& c, int64_t daemon_tasks, int64_t crontab_tasks) {
  model::Client record;
  // ID and Name stay at their defaults (0 and empty); the test checks this.
  record.State = 1;
  record.DaemonTaskNum = daemon_tasks;
  record.CrontabTaskNum = crontab_tasks;
  record.Addr = c.addr;
  record.Mail = c.mailTo;
  return record;
}

void RunHeartbeat(const sync::Context& ctx, const NodeCounts& counts, HeartbeatOptions options) {
  while (!ctx.Done()) {
    model::Client record =
        RegistrationRecord(globalConfig, counts.daemonTasks(), counts.crontabTasks());
    proto::MailArgs reply;
    // A failed call is only logged; the loop goes on and tries again after the next period.
    Status s = rpcCall("Logic.Register", record, &reply);
    if (!s.ok()) {
      LOGLN("Logic.Register error:", s.message(), "server addr:", globalConfig.rpcSrvAddr);
    }
    // SleepFor returns false once the context is cancelled, so cancellation stops the loop within
    // one period or less.
    if (!sync::SleepFor(*options.clock, options.period, ctx)) return;
  }
}

}  // namespace halyard::client
