// The node agent: creates and connects its parts, step by step, then serves RPC until the end.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/crontab/run_history.h"
#include "client/crontab/scheduler.h"
#include "client/crontab/service.h"
#include "client/daemon/service.h"
#include "client/daemon/supervisor.h"
#include "client/depend/queue.h"
#include "client/depend/service.h"
#include "client/node/config.h"
#include "client/node/globals.h"
#include "client/node/heartbeat.h"
#include "client/node/services.h"
#include "client/node/shutdown.h"
#include "client/observe/node_metrics.h"
#include "client/observe/pprof.h"
#include "client/store/store.h"
#include "libs/finder/cleanup.h"
#include "libs/kproc/cgroup.h"
#include "libs/kproc/kcmd.h"
#include "libs/log.h"
#include "libs/rpc/rpc.h"
#include "libs/sync/periodic.h"
#include "model/db.h"
#include "model/schema.h"

using namespace halyard;          // NOLINT(google-build-using-namespace)
using namespace halyard::client;  // NOLINT(google-build-using-namespace)

namespace {

void openDatabase() {
  model::CreateDB("sqlite3", {"data/halyard_client.db"});  // ends the process on failure
  model::CreateAndMigrate<model::DaemonTask>().IgnoreError();
  model::CreateAndMigrate<model::CrontabTask>().IgnoreError();
}

// Fills globalConfig from `path`; ends the process when the file can't be read.
void loadNodeConfig(const std::string& path) {
  Result<NodeConfig> loaded = loadConfig(path);
  if (!loaded.ok()) LOGF_FATAL("{}", loaded.status().message());
  globalConfig = std::move(*loaded);
  LOGF("config:{}", FormatConfig(globalConfig));
}

// Opens the run history, closing the rows of runs that the last stop interrupted.
void openTaskRuns() {
  if (Result<int64_t> interrupted = OpenRunHistory(std::chrono::system_clock::now());
      !interrupted.ok()) {
    LOGLN("task_runs:", interrupted.status().message());
  } else if (*interrupted > 0) {
    LOGF("task_runs: {} runs interrupted by the last stop", *interrupted);
  }
}

// The node dials only the console and is dialled by it: each direction has a key of its own.
// The pool's keep-alive is one of the periodic chores.
void setConsoleCallOptions() {
  rpc::SetDefaultOptions({.secret = globalConfig.rpcSecret,
                          .identity = std::string(rpc::kToConsole),
                          .keepAliveDriver = rpc::KeepAliveDriver::kStepped});
}

// Before any command can start; also removes the cgroups of an earlier node killed outright.
void useCgroups() {
  for (const std::string& line : kproc::UseCgroupsWherePossible()) LOGLN(line);
}

// Loads the node's data file and exports its tasks to the database. The store lives as long as
// the node.
std::unique_ptr<store::Store> loadStore() {
  std::unique_ptr<store::Store> data_store = store::NewStore(globalConfig.dataFile);
  data_store->Load();
  data_store->Sync();
  data_store->Export2DB();
  return data_store;
}

void startScheduler() {
  globalCrontab = new Scheduler({.clock_driver = ClockDriver::kPeriodicLoop});
  globalCrontab->run();
}

void startDependQueue() {
  globalDepend = new DependQueue(DependQueue::kCapacity);
  SetDependDispatcher(globalDepend);
  globalDepend->run();
}

void startDaemonSupervisor() {
  globalDaemon = new client::DaemonSupervisor(client::DaemonSupervisor::kQueueCapacity);
  globalDaemon->run();
}

// The node's periodic work, on one timer thread: the scheduler's clock, the console
// connection's keep-alive, the heartbeat and the clean-up (which also prunes the run history, so
// it runs whenever either is wanted).
std::vector<sync::Chore> periodicChores() {
  std::vector<sync::Chore> chores{globalCrontab->ClockChore(), rpc::DefaultPool().KeepAliveChore()};
  chores.push_back(HeartbeatChore({.crontabTasks = [] { return globalCrontab->count(); },
                                   .daemonTasks = [] { return globalDaemon->count(); }}));
  if (globalConfig.cleanTaskLog || globalConfig.historyKeepRuns > 0) {
    finder::CleanupOptions cleanup{.walk_logs = globalConfig.cleanTaskLog, .each_period = [] {
                                     const Status pruned = PruneRuns(
                                         globalConfig.historyKeepRuns,
                                         std::chrono::hours(24) * globalConfig.historyKeepDays,
                                         std::chrono::system_clock::now());
                                     if (!pruned.ok()) LOGLN("task_runs prune:", pruned.message());
                                   }};
    chores.push_back(finder::CleanupChore(globalConfig.logPath, std::chrono::hours(720), 1073741824,
                                          std::move(cleanup)));
  }
  return chores;
}

// Stops the node in order on SIGINT or SIGTERM. `periodic` must live as long as the process.
void listenForShutdown(sync::PeriodicLoop& periodic) {
  sync::PeriodicLoop* const periodic_work = &periodic;
  ShutdownSteps shutdown_steps{
      .cancelChores = [periodic_work] { periodic_work->Cancel(); },
      .waitChores = [periodic_work] { periodic_work->Stop(); },
      .cancelCrontabRuns = [] { globalCrontab->cancelAllForShutdown(); },
      .cancelDaemonTasks = [] { globalDaemon->cancelAll(); },
      .waitDaemonTasks = [] { globalDaemon->waitDone(); },
      .endCommands =
          [](sync::Duration limit) {
            const bool ended = kproc::KillAllCommands(limit);
            if (ended) {
              if (Status released = kproc::ReleaseCgroups(); !released.ok()) {
                LOGLN(released.message());
              }
            }
            return ended;
          },
  };
  StartSignalListener([shutdown_steps] { RunShutdown(shutdown_steps); });
}

void serveMetrics() {
  BindTaskGauges([] { return globalCrontab->count(); }, [] { return globalDaemon->count(); });
  if (globalConfig.metricsListen.empty()) return;
  if (globalConfig.metricsToken.empty()) {
    LOGLN("metrics: [metrics] token is empty, so /metrics is not served");
    return;
  }
  ServeForever(NewMetricsListener(globalConfig.metricsToken), "metrics",
               globalConfig.metricsListen);
}

// Serves the node's RPC services to the console; returns only when the listener fails.
void serveRpc() {
  rpc::Service crontab_task_service = CrontabTaskService();
  AddDependMethods(crontab_task_service);
  rpc::ListenAndServe(globalConfig.rpcListenAddr,
                      {LogicService(), DaemonTaskService(*globalDaemon), AdminService(),
                       std::move(crontab_task_service)},
                      {.secret = globalConfig.rpcSecret, .identity = std::string(rpc::kToNode)});
}

}  // namespace

int main() {
  BlockTerminationSignals();  // only the signal listener takes SIGINT and SIGTERM
  log::SetPrefix();
  openDatabase();
  loadNodeConfig("client.ini");
  openTaskRuns();
  setConsoleCallOptions();
  useCgroups();
  if (globalConfig.debug) StartProfilingListener(globalConfig.pprofAddr);
  const std::unique_ptr<store::Store> data_store = loadStore();

  startScheduler();
  startDependQueue();
  startDaemonSupervisor();
  sync::PeriodicLoop periodic(sync::RealClock(), periodicChores());
  periodic.Start();
  listenForShutdown(periodic);

  serveMetrics();
  serveRpc();
  return 0;
}
