#include "client/node/shutdown.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

#include "libs/log.h"
#include "libs/sync/context.h"
#include "libs/sync/select.h"
#include "libs/sync/timer.h"
#include "model/schema.h"

namespace halyard::client {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

const char* signalName(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

std::string seconds(sync::Duration d) {
  return fmt::format("{}s", std::chrono::duration<double>(d).count());
}

// Runs `wait` and waits at most `limit` on `clock` for it to return; true when it did. Past the
// bound `wait` goes on on a detached thread: it owns copies of what it uses, and the process
// ends soon after a shutdown.
bool waitWithin(const std::function<void()>& wait, const sync::Clock& clock, sync::Duration limit) {
  const sync::Context returned = sync::WithCancel(sync::Context());
  try {
    std::thread([wait, returned] {
      wait();
      returned.Cancel();
    }).detach();
  } catch (const std::system_error&) {
    wait();  // without a thread, unbounded as before
    return true;
  }
  sync::Timer bound(clock, limit);
  return sync::Select({sync::DoneCase(returned), sync::TimerCase(bound)}) == 0;
}

}  // namespace

void RunShutdown(const ShutdownSteps& steps) {
  // A clock signal during the shutdown would start runs that nobody cancels.
  if (steps.cancelChores) steps.cancelChores();
  if (steps.cancelCrontabRuns) steps.cancelCrontabRuns();
  Result<int64_t> reset = model::UpdateColumns<model::CrontabTask>(
      {{"number_process", 0}, {"timer_counter", 0}}, "", {});
  if (!reset.ok()) LOGLN("reset task counters:", reset.status().message());
  if (steps.cancelDaemonTasks) steps.cancelDaemonTasks();
  if (steps.waitDaemonTasks) steps.waitDaemonTasks();
  // The cancelled runs kill their trees on other threads; leaving before those kills finish
  // would leave what they had not reached yet running, or stopped for good.
  if (steps.endCommands && !steps.endCommands(steps.endCommandsLimit)) {
    LOGLN("commands still running after", seconds(steps.endCommandsLimit));
  }
  if (steps.waitChores && !waitWithin(steps.waitChores, *steps.clock, steps.waitChoresLimit)) {
    LOGLN("periodic work still running after", seconds(steps.waitChoresLimit));
  }
}

void BlockTerminationSignals() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalListener(std::function<void()> shutdown) {
  std::thread([shutdown = std::move(shutdown)] {
    sigset_t set = terminationSignals();
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    LOGLN("get signal:", signalName(signal_number));
    shutdown();
    LOGLN("trying to exit gracefully...");
    // Workers are still running: leave without running static destructors under their feet.
    ::_exit(1);
  }).detach();
}

}  // namespace halyard::client
