// Run-now end to end: CrontabTask.QuickStart of a task whose command prints a 1 MB log-shaped
// file, called over the RPC transport (TLS with a shared secret, as the console calls a node)
// on a node service in this process, until the reply holds the output and the task's log file
// has it. The reference, in the same run, is `cat file > /dev/null` started bare. Rounds
// alternate; the best of each is kept. Where the time goes is shown by two parts measured the
// same way: the run alone (wrapExecScript: command, log file and content buffer) and the
// transport alone (a method that answers the same megabyte).
//
//   build/release/bin/run_now_bench [rounds, default 40] [kilobytes, default 1000]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/crontab/run_history.h"
#include "client/crontab/scheduler.h"
#include "client/crontab/service.h"
#include "client/node/globals.h"
#include "client/runner/runner.h"
#include "client/runner/task_log.h"
#include "libs/rpc/rpc.h"
#include "libs/sync/context.h"
#include "log_lines.h"
#include "model/db.h"
#include "model/schema.h"
#include "proto/call.h"
#include "proto/messages.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

using namespace halyard;  // NOLINT(google-build-using-namespace)
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// `cat file > /dev/null` with nothing around it.
double catSeconds(const std::string& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char program[] = "/bin/cat";
  std::string arg = file;
  char* argv[] = {program, arg.data(), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took = seconds(Clock::now() - start);
  posix_spawn_file_actions_destroy(&actions);
  return took;
}

constexpr char kSecret[] = "run-now-bench-secret";

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  const size_t bytes = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000) * 1000;
  char dir_template[] = "/tmp/run_now_bench.XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  const std::string file = dir + "/output.txt";
  bench::WriteLogLines(file, bytes);

  // The node's side: its database, run history, scheduler and CrontabTask service.
  model::CreateDB("sqlite3", {dir + "/client.db"});
  if (!model::CreateAndMigrate<model::CrontabTask>().ok() ||
      !client::OpenRunHistory(std::chrono::system_clock::now()).ok()) {
    std::fprintf(stderr, "database set-up failed\n");
    return 1;
  }
  client::globalConfig.historyKeepRuns = 1000;
  client::globalConfig.addr = "127.0.0.1:0";
  client::globalConfig.logPath = dir + "/logs";
  client::globalConfig.rpcSrvAddr = "127.0.0.1:1";  // nothing here notifies
  auto scheduler = std::make_unique<client::Scheduler>(client::CrontabOptions{});
  scheduler->run();
  client::globalCrontab = scheduler.get();
  model::CrontabTask task;
  task.Name = "print";
  task.Command = "/bin/cat";
  task.Args = file;
  task.MaxConcurrent = 1;
  task.C = {.Weekday = "", .Month = "2", .Day = "31", .Hour = "0", .Minute = "0"};
  if (!model::Insert(&task).ok()) return 1;
  const std::string task_id = std::to_string(task.ID);
  const std::string log_path = client::dailyLogPath(dir + "/logs/crontab_task", task_id + ".log",
                                                    std::chrono::system_clock::now());

  rpc::Options options;
  options.secret = kSecret;
  rpc::Service logic("Logic");
  halyard::proto::Method<proto::EmptyArgs, proto::EmptyReply>(
      logic, "Ping", [](const proto::EmptyArgs&, proto::EmptyReply*) { return Status::OK(); });
  // The transport's share: a reply of the same size, read from the same file.
  rpc::Service echo("Echo");
  halyard::proto::Method<std::string, proto::Bytes>(
      echo, "File", [](const std::string& path, proto::Bytes* out) {
        std::ifstream in(path, std::ios::binary);
        out->data.resize(std::filesystem::file_size(path));
        in.read(out->data.data(), static_cast<std::streamsize>(out->data.size()));
        return Status::OK();
      });
  rpc::Server server(
      std::vector<rpc::Service>{client::CrontabTaskService(), std::move(logic), std::move(echo)},
      options);
  if (!server.Listen("127.0.0.1:0").ok()) return 1;
  std::thread serving([&server] { server.Serve(); });
  const std::string addr = "127.0.0.1:" + std::to_string(server.Port());
  rpc::Pool pool(options);

  auto run_now = [&]() {
    std::filesystem::remove(log_path);  // a task's first run of the day
    proto::Bytes reply;
    const auto start = Clock::now();
    const Status status =
        halyard::proto::Call(pool, addr, "CrontabTask.QuickStart", task_id, &reply);
    const double took = seconds(Clock::now() - start);
    std::error_code ec;
    if (!status.ok() || reply.data.size() != bytes ||
        std::filesystem::file_size(log_path, ec) != bytes) {
      std::fprintf(stderr, "run-now: %s, reply %zu bytes\n", status.message().c_str(),
                   reply.data.size());
      std::exit(1);
    }
    return took;
  };
  auto run_alone = [&]() {
    const std::string logdir = dir + "/logs/alone";
    std::filesystem::remove_all(logdir);
    std::string content;
    const auto start = Clock::now();
    const Status status = client::wrapExecScript(sync::Context::Background(), {{"/bin/cat", file}},
                                                 ArgsMode::kBlanks, logdir, "1.log", content);
    const double took = seconds(Clock::now() - start);
    if (!status.ok() || content.size() != bytes) std::exit(1);
    return took;
  };
  auto transport_alone = [&]() {
    proto::Bytes reply;
    const auto start = Clock::now();
    const Status status = halyard::proto::Call(pool, addr, "Echo.File", file, &reply);
    const double took = seconds(Clock::now() - start);
    if (!status.ok() || reply.data.size() != bytes) std::exit(1);
    return took;
  };
  run_now();  // dials and warms up

  double cat_best = 1e9;
  double run_now_best = 1e9;
  double run_best = 1e9;
  double transport_best = 1e9;
  for (int round = 0; round < rounds; ++round) {
    cat_best = std::min(cat_best, catSeconds(file));
    run_now_best = std::min(run_now_best, run_now());
    run_best = std::min(run_best, run_alone());
    transport_best = std::min(transport_best, transport_alone());
  }
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf(
      "run-now of a task printing %.1f MB, best of %d alternating rounds; load %.2f %.2f %.2f\n",
      mb, rounds, load[0], load[1], load[2]);
  std::printf("  CrontabTask.QuickStart over TLS: reply + log file  %7.3f ms\n",
              run_now_best * 1e3);
  std::printf("  cat file > /dev/null (reference)                   %7.3f ms\n", cat_best * 1e3);
  std::printf("  parts: the run alone (wrapExecScript)              %7.3f ms\n", run_best * 1e3);
  std::printf("         the transport alone (1 MB reply over TLS)   %7.3f ms\n",
              transport_best * 1e3);
  std::printf("         the rest (task row, history, service)       %7.3f ms\n",
              (run_now_best - run_best - transport_best) * 1e3);
  const double ratio = cat_best / run_now_best;
  std::printf("  ratio %.2fx of cat (target >= 0.50x): %s\n", ratio,
              ratio >= 0.5 ? "target met" : "TARGET MISSED");

  server.Shutdown();
  serving.join();
  client::globalCrontab = nullptr;
  scheduler.reset();
  std::filesystem::remove_all(dir);
  return ratio >= 0.5 ? 0 : 1;
}
