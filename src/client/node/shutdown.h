// The signal listener and the shutdown routine that it runs on SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <functional>

#include "libs/sync/clock.h"

namespace halyard::client {

// The parts of the shutdown routine that belong to the node's workers; each may be empty.
struct ShutdownSteps {
  // Let the periodic chores start no more runs (called first) and wait for the runs under way
  // (called last, waited for at most waitChoresLimit: a heartbeat call may wait for the RPC
  // time-out).
  std::function<void()> cancelChores;
  std::function<void()> waitChores;
  std::function<void()> cancelCrontabRuns;  // cancel every running task entity, log "kill %d"
  // Cancel every supervised resident task; its row keeps its status, so that it runs again at
  // the next start.
  std::function<void()> cancelDaemonTasks;
  std::function<void()> waitDaemonTasks;  // wait until every supervision worker has ended
  // Kill every command the node still has and wait, at most the given time, until each one's
  // tree kill has finished and it is reaped; true when none is left.
  std::function<bool(sync::Duration)> endCommands;
  // The bound of endCommands; tests shorten it.
  sync::Duration endCommandsLimit = std::chrono::seconds(5);
  // The bound of waitChores, on `clock`; tests shorten it or pass a FakeClock.
  sync::Duration waitChoresLimit = std::chrono::seconds(2);
  const sync::Clock* clock = &sync::RealClock();
};

// Runs the routine: cancel the periodic chores, cancel the scheduled runs, reset number_process and
// timer_counter on every task row, cancel the resident tasks, wait for their workers, then end
// every command left and wait for the cancelled runs' commands to be killed and reaped (logs
// "commands still running after <limit>" when the bound passes first), and last wait, at most
// waitChoresLimit, for the chores' runs under way (logs "periodic work still running after
// <limit>" when the bound passes first; waitChores then goes on on a thread of its own, which
// the process's exit ends).
void RunShutdown(const ShutdownSteps& steps);

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards, so that
// only the signal listener receives them. Call first thing in main.
void BlockTerminationSignals();

// Starts the listener: on the first SIGINT or SIGTERM it logs "get signal: <name>", runs
// `shutdown`, logs "trying to exit gracefully..." and ends the process with status 1.
void StartSignalListener(std::function<void()> shutdown);

}  // namespace halyard::client
