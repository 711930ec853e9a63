// The node side of the console benchmark: fills a node with scheduled tasks over RPC, and
// measures CrontabTask.All called directly by concurrent callers, the reference for the
// console's task list pages.
//
//   console_rpc_bench create <node addr> <secret> <tasks>
//       Creates tasks with CrontabTask.Update (ID 0) until the node holds <tasks> of them; their
//       schedule (minute 0, hour 0, day 31, month 2) never fires.
//   console_rpc_bench all <node addr> <secret> [callers 50] [seconds 10] [pools 1]
//       <callers> threads call CrontabTask.All back to back, spread over <pools> rpc::Pool
//       objects (each one connection, as the console has one to each node).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/rpc/rpc.h"
#include "load_loop.h"
#include "model/records.h"
#include "proto/call.h"

using halyard::bench::Clock;
using halyard::bench::Nanos;
using halyard::bench::percentile;

namespace {

using namespace halyard;  // NOLINT(google-build-using-namespace)

double millis(Nanos d) { return static_cast<double>(d.count()) / 1e6; }

int createTasks(rpc::Pool& pool, const std::string& addr, long wanted) {
  std::vector<model::CrontabTask> existing;
  if (Status s = halyard::proto::Call(pool, addr, "CrontabTask.All", std::string(), &existing);
      !s.ok()) {
    std::fprintf(stderr, "CrontabTask.All: %s\n", s.message().c_str());
    return 1;
  }
  long have = static_cast<long>(existing.size());
  for (long i = have + 1; i <= wanted; ++i) {
    model::CrontabTask t;
    char name[32];
    std::snprintf(name, sizeof name, "bench-task-%04ld", i);
    t.Name = name;
    t.Command = "/bin/echo";
    t.Args = "halyard bench task " + std::to_string(i);
    t.State = 1;
    t.Timeout = 60;
    t.MailTo = "ops@example.org";
    t.MaxConcurrent = 1;
    t.C = {.Weekday = "", .Month = "2", .Day = "31", .Hour = "0", .Minute = "0"};
    bool reply = false;
    if (Status s = halyard::proto::Call(pool, addr, "CrontabTask.Update", t, &reply);
        !s.ok() || !reply) {
      std::fprintf(stderr, "CrontabTask.Update %s: %s\n", name, s.message().c_str());
      return 1;
    }
  }
  std::printf("node %s holds %ld tasks (%ld created)\n", addr.c_str(), std::max(have, wanted),
              std::max(0L, wanted - have));
  return 0;
}

int callAll(const rpc::Options& options, const std::string& addr, int callers, double seconds,
            int pools) {
  std::vector<std::unique_ptr<rpc::Pool>> pool_list;
  for (int i = 0; i < pools; ++i) pool_list.push_back(std::make_unique<rpc::Pool>(options));
  size_t tasks = 0;
  for (auto& pool : pool_list) {  // connects every pool and checks the node answers
    std::vector<model::CrontabTask> reply;
    if (Status s = halyard::proto::Call(*pool, addr, "CrontabTask.All", std::string(), &reply);
        !s.ok()) {
      std::fprintf(stderr, "CrontabTask.All: %s\n", s.message().c_str());
      return 1;
    }
    tasks = reply.size();
  }
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<Nanos>> samples(static_cast<size_t>(callers));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      rpc::Pool& pool = *pool_list[static_cast<size_t>(t % pools)];
      while (!stop.load(std::memory_order_relaxed)) {
        const auto begin = Clock::now();
        std::vector<model::CrontabTask> reply;
        if (!halyard::proto::Call(pool, addr, "CrontabTask.All", std::string(), &reply).ok() ||
            reply.size() != tasks) {
          ++failures;
        }
        samples[static_cast<size_t>(t)].push_back(Clock::now() - begin);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<Nanos> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  const Nanos p50 = percentile(all, 0.50);
  const Nanos p99 = percentile(all, 0.99);
  // One line for the driver: calls/s p50-ms p99-ms failures tasks.
  std::printf("%.1f %.2f %.2f %ld %zu\n", static_cast<double>(all.size()) / elapsed, millis(p50),
              millis(p99), failures.load(), tasks);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 4 || (mode != "create" && mode != "all")) {
    std::fprintf(stderr,
                 "usage: %s create <node addr> <secret> <tasks>\n"
                 "       %s all <node addr> <secret> [callers] [seconds] [pools]\n",
                 argv[0], argv[0]);
    return 2;
  }
  const std::string addr = argv[2];
  const rpc::Options options{.secret = argv[3]};
  if (mode == "create") {
    rpc::Pool pool(options);
    return createTasks(pool, addr, argc > 4 ? std::atol(argv[4]) : 1000);
  }
  const int callers = argc > 4 ? std::max(1, std::atoi(argv[4])) : 50;
  const double seconds = argc > 5 ? std::atof(argv[5]) : 10.0;
  const int pools = argc > 6 ? std::max(1, std::atoi(argv[6])) : 1;
  return callAll(options, addr, callers, seconds, pools);
}
