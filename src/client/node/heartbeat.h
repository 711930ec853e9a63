// The heartbeat: registers the node with the console at start, then 60 seconds after each
// registration call ends, and soon after its task counts change, so the console's node list
// shows them within seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "client/node/config.h"
#include "libs/sync/clock.h"
#include "libs/sync/context.h"
#include "libs/sync/periodic.h"
#include "model/records.h"

namespace halyard::client {

struct HeartbeatOptions {
  sync::Duration period = std::chrono::seconds(60);
  // How often the task counts are read between registrations, and how long changed counts must
  // stay the same before they are registered: a change reaches the console one to two of these
  // after the last of a burst of changes.
  sync::Duration settle = std::chrono::seconds(1);
  const sync::Clock* clock = &sync::RealClock();
};

// How many tasks the node holds; read at each registration and each settle step.
struct NodeCounts {
  std::function<int64_t()> crontabTasks = [] { return int64_t{0}; };
  std::function<int64_t()> daemonTasks = [] { return int64_t{0}; };
};

// The record sent with Logic.Register: State 1, the counts, local_addr, the mail recipient and
// the machine's host name.
model::Client RegistrationRecord(const NodeConfig& c, int64_t daemon_tasks, int64_t crontab_tasks,
                                 std::string hostname);

// One Logic.Register call with these counts and the host name of now. A failed call logs
// "Logic.Register error: <err> server addr: <server_addr>".
void RegisterOnce(int64_t daemon_tasks, int64_t crontab_tasks);

// The heartbeat as a chore of the node's periodic loop: one run, on a thread of its own, that
// lasts until the loop stops (RunHeartbeat).
sync::Chore HeartbeatChore(NodeCounts counts, HeartbeatOptions options = {});

// Registers at once, then `period` after each registration ends, and also once the counts have
// changed and then stayed the same for a settle step. Returns when `ctx` is done (after the
// registration in progress, if any).
void RunHeartbeat(const sync::Context& ctx, const NodeCounts& counts, HeartbeatOptions options);

}  // namespace halyard::client
