// The heartbeat: registers the node with the console at start and then 60 seconds after each
// registration call ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "client/node/config.h"
#include "libs/sync/clock.h"
#include "libs/sync/context.h"
#include "libs/sync/periodic.h"
#include "model/records.h"

namespace halyard::client {

struct HeartbeatOptions {
  sync::Duration period = std::chrono::seconds(60);
  const sync::Clock* clock = &sync::RealClock();
};

// How many tasks the node holds; read at each registration.
struct NodeCounts {
  std::function<int64_t()> crontabTasks = [] { return int64_t{0}; };
  std::function<int64_t()> daemonTasks = [] { return int64_t{0}; };
};

// The record sent with Logic.Register: State 1, the counts, local_addr and the mail recipient.
model::Client RegistrationRecord(const NodeConfig& c, int64_t daemon_tasks, int64_t crontab_tasks);

// One Logic.Register call with the node's figures of now. A failed call logs
// "Logic.Register error: <err> server addr: <server_addr>".
void RegisterOnce(const NodeCounts& counts);

// The heartbeat as a chore of the node's periodic loop: registers at once, then again `period`
// after each call ends. It runs on a thread of its own, as a call may wait for the RPC time-out.
sync::Chore HeartbeatChore(NodeCounts counts, sync::Duration period = HeartbeatOptions{}.period);

// The heartbeat on a loop of its own, until `ctx` is done; returns once its last call has ended.
void RunHeartbeat(const sync::Context& ctx, const NodeCounts& counts, HeartbeatOptions options);

}  // namespace halyard::client
