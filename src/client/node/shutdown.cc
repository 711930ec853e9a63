#include "client/node/shutdown.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "libs/log.h"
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
    LOGLN("commands still running after",
          fmt::format("{}s", std::chrono::duration<double>(steps.endCommandsLimit).count()));
  }
  if (steps.waitChores) steps.waitChores();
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
