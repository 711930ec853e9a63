// The console's registry as nodes load it: Logic.Register calls per second with 1 and 16 callers
// (each call an UPDATE of one of 1,000 node rows in the console's SQLite file), next to
// Logic.Ping through the same transport as the reference; and the round trip of a Logic.Depends
// step relayed by the console to a stub node on 127.0.0.1 that answers CrontabTask.ExecDepend at
// once, next to the same call made to the stub directly, with the registry lookup that admits
// each relayed step (rpcCall's gate) on its own.
//
// The Logic service is served in-process (the console's own handlers over a temporary database
// opened and migrated as the console does it), through the real transport on loopback.
//
//   build/release/bin/registry_bench [seconds per figure, default 3] [only figures whose label
//                                    holds this text, e.g. "Register, 16" to profile one]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/rpc/rpc.h"
#include "load_loop.h"
#include "model/db.h"
#include "model/records.h"
#include "model/schema.h"
#include "model/table.h"
#include "proto/call.h"
#include "proto/messages.h"
#include "server/conf/conf.h"
#include "server/handle/logic.h"
#include "server/handle/rpc_call.h"

using halyard::bench::Clock;
using halyard::bench::closedLoop;
using halyard::bench::Figures;
using halyard::bench::micros;
using halyard::bench::Nanos;
using halyard::bench::percentile;

namespace {

using namespace halyard;  // NOLINT(google-build-using-namespace)

constexpr int kNodes = 1000;
constexpr const char* kSecret = "registry-bench-secret";

// One caller, `count` calls one after the other; the first tenth warms up and is not counted.
template <class Call>
Figures sequential(long count, Call call) {
  std::vector<Nanos> samples;
  samples.reserve(static_cast<size_t>(count));
  long failures = 0;
  const long warm_up = count / 10;
  const auto start = Clock::now();
  for (long i = 0; i < count + warm_up; ++i) {
    const auto begin = Clock::now();
    if (!call()) ++failures;
    if (i >= warm_up) samples.push_back(Clock::now() - begin);
  }
  Figures f;
  f.calls_per_second = static_cast<double>(count + warm_up) /
                       std::chrono::duration<double>(Clock::now() - start).count();
  f.p50 = percentile(samples, 0.50);
  f.p99 = percentile(samples, 0.99);
  f.failures = failures;
  return f;
}

const char* g_only = "";

bool wanted(const char* what) { return std::strstr(what, g_only) != nullptr; }

void print(const char* what, const Figures& f) {
  std::printf("%-52s %9.0f calls/s   p50 %8.1f us   p99 %8.1f us%s\n", what, f.calls_per_second,
              micros(f.p50), micros(f.p99), f.failures ? "   FAILURES" : "");
}

std::string nodeAddr(long i) {
  return "10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":20001";
}

model::Client registration(long i, long n) {
  model::Client c;
  c.State = 1;
  c.Addr = nodeAddr(i % kNodes);
  c.CrontabTaskNum = 1 + n % 50;  // a changing count, so that every update writes a new value
  c.DaemonTaskNum = 2;
  c.Mail = "ops@example.org";
  return c;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "registry_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (argc > 2) g_only = argv[2];

  char pattern[] = "/tmp/registry_bench_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) fail("mkdtemp failed");
  const std::filesystem::path dir = pattern;
  std::ofstream(dir / "server.ini") << "[app]\napp_passwd = bench\nrpc_secret = " << kSecret
                                    << "\n[jwt]\nsigning_key = bench-key\n";
  server::conf::SetConfigPath((dir / "server.ini").string());
  if (Status s = server::conf::Reload(); !s.ok()) fail(s.message());
  model::CreateDB("sqlite3", {(dir / "data/halyard_server.db").string()});
  if (Status s = model::CreateAndMigrate<model::Client>(); !s.ok()) fail(s.message());

  const rpc::Options options{.secret = kSecret};
  rpc::SetDefaultOptions(options);  // the console's relay calls go through the default pool

  rpc::Server console({server::handle::LogicService()}, options);
  if (Status s = console.Listen("127.0.0.1:0"); !s.ok()) fail(s.message());
  std::thread console_serving([&] { console.Serve(); });
  const std::string console_addr = "127.0.0.1:" + std::to_string(console.Port());

  rpc::Service stub_service("CrontabTask");
  halyard::proto::Method<model::DependsTask, bool>(stub_service, "ExecDepend",
                                                   [](const model::DependsTask&, bool* reply) {
                                                     *reply = true;
                                                     return Status::OK();
                                                   });
  // Every connection of a pool is kept alive with Logic.Ping, which nodes serve too.
  rpc::Service stub_logic("Logic");
  halyard::proto::Method<proto::EmptyArgs, proto::EmptyReply>(
      stub_logic, "Ping", [](const proto::EmptyArgs&, proto::EmptyReply*) { return Status::OK(); });
  rpc::Server stub({stub_service, stub_logic}, options);
  if (Status s = stub.Listen("127.0.0.1:0"); !s.ok()) fail(s.message());
  std::thread stub_serving([&] { stub.Serve(); });
  const std::string stub_addr = "127.0.0.1:" + std::to_string(stub.Port());

  rpc::Pool pool(options);
  auto register_call = [&](int caller, long n) {
    proto::MailArgs reply;
    // Callers walk the 1,000 rows from different starting points.
    const long row = caller * (kNodes / 16) + n;
    return halyard::proto::Call(pool, console_addr, "Logic.Register", registration(row, n), &reply)
        .ok();
  };
  auto ping_call = [&](int, long) {
    proto::EmptyReply reply;
    return halyard::proto::Call(pool, console_addr, "Logic.Ping", proto::EmptyArgs{}, &reply).ok();
  };
  // The first pass inserts the 1,000 rows; every later call updates one of them.
  for (long i = 0; i < kNodes; ++i) {
    proto::MailArgs reply;
    if (Status s =
            halyard::proto::Call(pool, console_addr, "Logic.Register", registration(i, 0), &reply);
        !s.ok()) {
      fail("register " + nodeAddr(i) + ": " + s.message());
    }
  }
  // The console relays only to registered nodes.
  {
    proto::MailArgs reply;
    model::Client stub_row{.State = 1, .Addr = stub_addr};
    if (Status s = halyard::proto::Call(pool, console_addr, "Logic.Register", stub_row, &reply);
        !s.ok()) {
      fail("register the stub: " + s.message());
    }
  }
  (void)closedLoop(4, 0.3, ping_call);  // warm-up: worker threads

  model::DependsTask step;
  step.Name = "step";
  step.Dest = stub_addr;
  step.From = "127.0.0.1:1";
  step.TaskId = 7;
  step.Id = "step-1";
  step.TaskEntityId = "run-1";
  step.Command = "true";
  auto relayed = [&] {
    bool reply = false;
    return halyard::proto::Call(pool, console_addr, "Logic.Depends", model::DependsTasks{step},
                                &reply)
               .ok() &&
           reply;
  };
  auto direct = [&] {
    bool reply = false;
    return halyard::proto::Call(pool, stub_addr, "CrontabTask.ExecDepend", step, &reply).ok() &&
           reply;
  };
  // Checks both paths once and warms up the console's connection to the stub.
  for (const auto& [target, method] :
       {std::pair{stub_addr, "CrontabTask.ExecDepend"}, std::pair{console_addr, "Logic.Depends"}}) {
    bool reply = false;
    Status s = target == stub_addr
                   ? halyard::proto::Call(pool, target, method, step, &reply)
                   : halyard::proto::Call(pool, target, method, model::DependsTasks{step}, &reply);
    if (!s.ok() || !reply) {
      fail(std::string(method) + ": " + (s.ok() ? "answered false" : s.message()));
    }
  }

  // Relayed calls log a line each; the figures include writing it, to /dev/null.
  const int saved_stderr = ::dup(STDERR_FILENO);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDERR_FILENO);
  (void)sequential(200, relayed);

  std::printf(
      "registry_bench: Logic service in-process over loopback, %u cores, %.1f s per figure\n",
      std::thread::hardware_concurrency(), seconds);
  std::printf("load average at start: %s\n", loadAverage().c_str());
  std::printf("reference:\n");
  if (wanted("Ping, 1 ")) print("  Logic.Ping, 1 caller", closedLoop(1, seconds, ping_call));
  if (wanted("Ping, 16")) print("  Logic.Ping, 16 callers", closedLoop(16, seconds, ping_call));
  std::printf("registry (UPDATE of one of %d rows per call):\n", kNodes);
  if (wanted("Register, 1 ")) {
    print("  Logic.Register, 1 caller", closedLoop(1, seconds, register_call));
  }
  if (wanted("Register, 16")) {
    print("  Logic.Register, 16 callers", closedLoop(16, seconds, register_call));
  }
  std::printf("dependency relay (one step, 1 caller, one call after the other):\n");
  if (wanted("ExecDepend")) {
    print("  reference: CrontabTask.ExecDepend to the stub directly",
          sequential(static_cast<long>(2000 * seconds), direct));
  }
  if (wanted("Depends")) {
    print("  Logic.Depends relayed by the console to the stub",
          sequential(static_cast<long>(2000 * seconds), relayed));
  }
  if (wanted("gate")) {
    auto admitted = [&] { return server::handle::CheckRegistered(stub_addr).ok(); };
    auto refused = [] { return !server::handle::CheckRegistered("127.1:1").ok(); };
    std::printf("registry lookup of rpcCall's gate (in-process, %d + 1 rows):\n", kNodes);
    print("  gate: a registered node", sequential(static_cast<long>(200000 * seconds), admitted));
    print("  gate: an address that is not registered",
          sequential(static_cast<long>(200000 * seconds), refused));
  }
  std::printf("load average at end: %s\n", loadAverage().c_str());

  Result<int64_t> rows = model::Count<model::Client>({});
  std::fflush(stdout);
  ::dup2(saved_stderr, STDERR_FILENO);
  if (!rows.ok() || *rows != kNodes + 1) {
    std::fprintf(stderr, "registry_bench: expected %d rows, found %lld\n", kNodes + 1,
                 rows.ok() ? static_cast<long long>(*rows) : -1LL);
  }
  console.Shutdown();
  stub.Shutdown();
  console_serving.join();
  stub_serving.join();
  std::filesystem::remove_all(dir);
  return 0;
}
