#include "client/node/heartbeat.h"

#include "client/node/globals.h"
#include "client/node/rpc_call.h"
#include "libs/log.h"
#include "libs/sync/select.h"
#include "proto/messages.h"

namespace halyard::client {

model::Client RegistrationRecord(const NodeConfig& c, int64_t daemon_tasks, int64_t crontab_tasks) {
  model::Client record;
  record.State = 1;
  record.DaemonTaskNum = daemon_tasks;
  record.CrontabTaskNum = crontab_tasks;
  record.Addr = c.addr;
  record.Mail = c.mailTo;
  return record;
}

void RegisterOnce(const NodeCounts& counts) {
  model::Client record =
      RegistrationRecord(globalConfig, counts.daemonTasks(), counts.crontabTasks());
  proto::MailArgs reply;
  Status s = rpcCall("Logic.Register", record, &reply);
  if (!s.ok()) {
    LOGLN("Logic.Register error:", s.message(), "server addr:", globalConfig.rpcSrvAddr);
  }
}

sync::Chore HeartbeatChore(NodeCounts counts, sync::Duration period) {
  return {.period = period,
          .first_delay = sync::Duration::zero(),
          .pace = sync::Pace::kAfterEnd,
          .run_on = sync::RunOn::kOwnThread,
          .run = [counts = std::move(counts)](const sync::Context&) { RegisterOnce(counts); }};
}

void RunHeartbeat(const sync::Context& ctx, const NodeCounts& counts, HeartbeatOptions options) {
  sync::PeriodicLoop loop(*options.clock, {HeartbeatChore(counts, options.period)});
  loop.Start();
  sync::Select({sync::DoneCase(ctx)});
  loop.Stop();
}

}  // namespace halyard::client
