// Dependency steps end to end: runs on this node (A) dispatch their steps here and, through a
// stand-in for the console's relay, to three more nodes (B, C, D) served in the same process,
// each with its own dependency queue and RPC server. Small real commands, a temporary SQLite
// file, and FakeClocks for the wait limit (A) and the steps' time-outs (D).
#include "client/depend/queue.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/crontab/scheduler.h"
#include "client/crontab/task_entity.h"
#include "client/depend/service.h"
#include "client/node/globals.h"
#include "libs/log.h"
#include "libs/rpc/rpc.h"
#include "libs/sync/clock.h"
#include "model/db.h"
#include "model/schema.h"
#include "proto/call.h"

namespace halyard::client {
namespace {

using namespace std::chrono_literals;

// A destination the relay accepts steps for without handing them on: a node that never answers.
constexpr const char* kSilentNode = "127.0.0.1:9";

rpc::Service pingService() {
  rpc::Service logic("Logic");
  proto::Method<proto::EmptyArgs, proto::EmptyReply>(
      logic, "Ping", [](const proto::EmptyArgs&, proto::EmptyReply*) { return Status::OK(); });
  return logic;
}

void serveForever(rpc::Server& server) {
  if (!server.Listen("127.0.0.1:0").ok()) std::abort();
  std::thread([&server] { server.Serve(); }).detach();
}

// The console's Logic.Depends and Logic.DependDone: hands each step to its Dest node's
// CrontabTask.ExecDepend, and each result to its Dest node's CrontabTask.ResolvedDepends.
// Lives for the whole program: the process-wide RPC pool keeps its connections.
class Relay {
 public:
  static Relay& Get() {
    static Relay* instance = new Relay();
    return *instance;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

  // The Dest of every step handed over so far, one entry per Depends call.
  std::vector<std::vector<std::string>> Batches() {
    MutexLock lock(mu_);
    return batches_;
  }
  void Clear() {
    MutexLock lock(mu_);
    batches_.clear();
  }

 private:
  Relay() {
    rpc::Service logic = pingService();
    proto::Method<model::DependsTasks, bool>(
        logic, "Depends", [this](const model::DependsTasks& steps, bool* reply) {
          std::vector<std::string> dests;
          for (const model::DependsTask& t : steps) dests.push_back(t.Dest);
          {
            MutexLock lock(mu_);
            batches_.push_back(dests);
          }
          *reply = true;
          for (const model::DependsTask& t : steps) {
            if (t.Dest == kSilentNode) continue;
            if (Status s = proto::Call(t.Dest, "CrontabTask.ExecDepend", t, reply); !s.ok()) {
              *reply = false;
              return s;
            }
          }
          return Status::OK();
        });
    proto::Method<model::DependsTask, bool>(
        logic, "DependDone", [](const model::DependsTask& t, bool* reply) {
          *reply = true;
          if (Status s = proto::Call(t.Dest, "CrontabTask.ResolvedDepends", t, reply); !s.ok()) {
            *reply = false;
            return s;
          }
          return Status::OK();
        });
    server_ = std::make_unique<rpc::Server>(std::vector<rpc::Service>{logic});
    serveForever(*server_);
  }

  std::unique_ptr<rpc::Server> server_;
  Mutex mu_;
  std::vector<std::vector<std::string>> batches_ GUARDED_BY(mu_);
};

// This node's RPC server, serving the dependency methods of globalDepend.
class NodeA {
 public:
  static NodeA& Get() {
    static NodeA* instance = new NodeA();
    return *instance;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  sync::FakeClock clock;  // the runs' wait limit and this node's steps' time-outs

 private:
  NodeA() {
    globalDepend = new DependQueue(DependQueue::kCapacity, DependOptions{.clock = &clock});
    SetDependDispatcher(globalDepend);
    globalDepend->run();
    rpc::Service crontab_task("CrontabTask");
    AddDependMethods(crontab_task);
    server_ = std::make_unique<rpc::Server>(std::vector<rpc::Service>{crontab_task, pingService()});
    serveForever(*server_);
  }
  std::unique_ptr<rpc::Server> server_;
};

// Another node: its own queue, scheduler (without tasks) and RPC server.
class PeerNode {
 public:
  explicit PeerNode(const sync::Clock& clock) {
    rpc::Service crontab_task("CrontabTask");
    AddDependMethods(crontab_task, [this]() -> DependQueue& { return *queue_; });
    server_ = std::make_unique<rpc::Server>(std::vector<rpc::Service>{crontab_task, pingService()});
    if (!server_->Listen("127.0.0.1:0").ok()) std::abort();
    addr_ = "127.0.0.1:" + std::to_string(server_->Port());
    queue_ = std::make_unique<DependQueue>(
        DependQueue::kCapacity, DependOptions{.addr = addr_, .scheduler = &cron_, .clock = &clock});
    queue_->run();
    std::thread([this] { server_->Serve(); }).detach();
  }
  const std::string& addr() const { return addr_; }

 private:
  Scheduler cron_;
  std::string addr_;
  std::unique_ptr<DependQueue> queue_;
  std::unique_ptr<rpc::Server> server_;
};

PeerNode& nodeB() {
  static PeerNode* node = new PeerNode(sync::RealClock());
  return *node;
}
PeerNode& nodeC() {
  static PeerNode* node = new PeerNode(sync::RealClock());
  return *node;
}
sync::FakeClock& clockD() {
  static sync::FakeClock* clock = new sync::FakeClock();
  return *clock;
}
PeerNode& nodeD() {
  static PeerNode* node = new PeerNode(clockD());
  return *node;
}

class DependTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = testing::TempDir() + "/depend_XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = std::filesystem::path(templ).lexically_normal().string();
    model::CreateDB("sqlite3", {dir_ + "/client.db"});
    ASSERT_TRUE(model::CreateAndMigrate<model::CrontabTask>().ok());
    globalConfig.addr = NodeA::Get().addr();
    globalConfig.logPath = dir_ + "/logs";
    globalConfig.rpcSrvAddr = Relay::Get().addr();
    Relay::Get().Clear();
    globalCrontab = new Scheduler();
    // $1 is touched, then $2 is awaited for up to 5 s: "$3 together" when both ran at once.
    std::ofstream(dir_ + "/together.sh")
        << "touch \"$1\"\ni=0\nwhile [ ! -e \"$2\" ] && [ $i -lt 500 ]; do sleep 0.01; "
           "i=$((i+1)); done\nif [ -e \"$2\" ]; then echo \"$3 together\"; else echo \"$3 "
           "alone\"; fi\n";
    // Waits until $1 exists, then prints $2.
    std::ofstream(dir_ + "/block.sh")
        << "while [ ! -e \"$1\" ]; do sleep 0.01; done\necho \"$2\"\n";
    // Prints $1 and fails.
    std::ofstream(dir_ + "/fail.sh") << "echo \"$1\"\nexit 3\n";
  }
  void TearDown() override {
    delete globalCrontab;
    globalCrontab = nullptr;
    std::filesystem::remove_all(dir_);
  }

  std::string A() const { return NodeA::Get().addr(); }
  std::string script(const std::string& name) const { return dir_ + "/" + name; }

  // A step of a task on this node, run on `dest`.
  model::DependsTask step(const std::string& name, const std::string& dest,
                          const std::string& command, const std::string& args,
                          int64_t timeout = 0) const {
    return {.Name = name,
            .Dest = dest,
            .From = A(),
            .Command = command,
            .Args = args,
            .Timeout = timeout};
  }
  // Inserts a task that prints "main" after `depends`.
  model::CrontabTask insertTask(const std::string& name, model::DependsTasks depends,
                                bool sync = false) {
    model::CrontabTask t;
    t.Name = name;
    t.Command = "/bin/echo";
    t.Args = "main";
    t.Depends = std::move(depends);
    t.Sync = sync;
    EXPECT_TRUE(model::Insert(&t).ok());
    return t;
  }
  // Runs `t` at once in a thread of its own; the future holds the run's content buffer.
  static std::future<std::string> start(const model::CrontabTask& t) {
    return std::async(std::launch::async, [t] {
      std::string content;
      globalCrontab->quickStart(t, &content);
      return content;
    });
  }
  static std::string finish(std::future<std::string>& run) {
    if (run.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      std::abort();  // a run left behind would outlive the fixture
    }
    return run.get();
  }
  // The run of `t` in this node's scheduler (the only one).
  static std::shared_ptr<TaskEntity> runOf(const model::CrontabTask& t) {
    auto pool = globalCrontab->findTaskPool(t.ID);
    return pool && !pool->empty() ? pool->back() : nullptr;
  }
  model::CrontabTask row(uint64_t id) {
    Result<model::CrontabTask> found = model::FindOne<model::CrontabTask>({R"("id" = ?)", {id}});
    return found.ok() ? *found : model::CrontabTask{};
  }
  // The text of the first file named `name` below the log directory's `sub` folder.
  std::string logFile(const std::string& sub, const std::string& name) {
    const std::filesystem::path root = std::filesystem::path(globalConfig.logPath) / sub;
    if (!std::filesystem::exists(root)) return "";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.path().filename() != name) continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    }
    return "";
  }
  // Polls for up to 10 s until `text` was logged `count` times.
  bool waitForLog(const std::string& text, int count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (capture_.Count(text) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Index of the first message containing `text`; -1 when none.
  int indexOf(const std::string& text) {
    const std::vector<std::string> messages = capture_.Messages();
    for (size_t k = 0; k < messages.size(); k++) {
      if (messages[k].find(text) != std::string::npos) return static_cast<int>(k);
    }
    return -1;
  }
  void release() { std::ofstream(script("go")) << "go"; }

  log::Capture capture_;
  std::string dir_;
};

TEST_F(DependTest, WithoutStepsTheCommandRunsAtOnce) {
  model::CrontabTask t = insertTask("plain", {});
  std::future<std::string> run = start(t);
  EXPECT_EQ(finish(run), "main\n");
  EXPECT_TRUE(capture_.Contains("plain depend length 0"));
  EXPECT_TRUE(Relay::Get().Batches().empty());
  EXPECT_EQ(row(t.ID).LastExitStatus, "success");
}

// Two steps here run at the same time (each waits for the other to have started); the step on
// B travels through the relay and runs "/bin/echo remote" with the arguments "two" and
// "blanks". The outputs head the log in step order, then the command's.
TEST_F(DependTest, StepsHereAndOnAnotherNodeComeBeforeTheCommand) {
  model::CrontabTask t = insertTask(
      "fan-out",
      {step("first", A(), "/bin/sh",
            script("together.sh") + " " + script("f0") + " " + script("f1") + " first"),
       step("remote", nodeB().addr(), "/bin/echo remote", "two  blanks"),
       step("second", A(), "/bin/sh",
            script("together.sh") + " " + script("f1") + " " + script("f0") + " second")});
  std::future<std::string> run = start(t);
  const std::string expected = "first together\nremote two blanks\nsecond together\nmain\n";
  EXPECT_EQ(finish(run), expected);
  EXPECT_EQ(logFile("crontab_task", std::to_string(t.ID) + ".log"), expected);
  EXPECT_EQ(row(t.ID).LastExitStatus, "success");
  EXPECT_TRUE(capture_.Contains("fan-out exec all depends done"));
  // One batch for the console, holding only the remote step.
  EXPECT_EQ(Relay::Get().Batches(), std::vector<std::vector<std::string>>{{nodeB().addr()}});
  EXPECT_TRUE(
      capture_.Contains("task 1-remote /bin/echo remote two  blanks add to execution queue "));
  // Each step's output is in its own file below depend_task, "<task ID>-<step id>.log".
  EXPECT_EQ(logFile("depend_task", fmt::format("{}-{}.log", t.ID, md5Hex("1-remote"))),
            "remote two blanks\n");
}

// A task with quoted arguments has its steps split the same way, here and on another node, and
// the command too.
TEST_F(DependTest, StepsOfATaskWithQuotedArgumentsSplitAsItDoes) {
  model::CrontabTask t;
  t.Name = "quoted";
  t.Command = "/bin/echo";
  t.Args = "'main  quoted'";
  t.QuotedArgs = true;
  t.Depends = {step("here", A(), "/bin/sh", "-c 'echo a && echo b'"),
               step("there", nodeB().addr(), "/bin/echo", R"("two  blanks" \$HOME)")};
  t.Sync = true;
  ASSERT_TRUE(model::Insert(&t).ok());
  std::future<std::string> run = start(t);
  EXPECT_EQ(finish(run), "a\nb\ntwo  blanks $HOME\nmain  quoted\n");
  EXPECT_EQ(row(t.ID).LastExitStatus, "success");
}

TEST_F(DependTest, SyncStepsRunOneAfterTheOtherAcrossNodes) {
  model::CrontabTask t = insertTask(
      "chain",
      {step("b", nodeB().addr(), "/bin/echo", "on-b"),
       step("c", nodeC().addr(), "/bin/echo", "on-c"), step("a", A(), "/bin/echo", "on-a")},
      /*sync=*/true);
  std::future<std::string> run = start(t);
  EXPECT_EQ(finish(run), "on-b\non-c\non-a\nmain\n");
  EXPECT_EQ(row(t.ID).LastExitStatus, "success");
  EXPECT_EQ(capture_.Count("sync push "), 3);
  EXPECT_EQ(Relay::Get().Batches(),
            (std::vector<std::vector<std::string>>{{nodeB().addr()}, {nodeC().addr()}}));

  // Each push comes after the previous step ran; the run wakes after the third.
  const std::vector<std::string> dests = {nodeB().addr(), nodeC().addr(), A()};
  const std::vector<std::string> names = {"0-b /bin/echo on-b", "1-c /bin/echo on-c",
                                          "2-a /bin/echo on-a"};
  const std::vector<std::string> args = {"on-b", "on-c", "on-a"};
  for (size_t k = 0; k < 3; k++) {
    const int pushed = indexOf(fmt::format("sync push {} </bin/echo {}>", dests[k], args[k]));
    const int ran = indexOf("exec " + names[k] + " cost");
    ASSERT_GE(pushed, 0) << k;
    EXPECT_LT(pushed, ran) << k;
    if (k > 0) {
      EXPECT_LT(indexOf("exec " + names[k - 1] + " cost"), pushed) << k;
    }
  }
  EXPECT_LT(indexOf("exec 2-a /bin/echo on-a cost"), indexOf("chain exec all depends done"));
}

// A failed step (here on B, so its error travels back) wakes the run at once, while the other
// step still runs; the run ends as "depend error" without running its command. The other
// step's later result is dropped and changes nothing.
TEST_F(DependTest, FailedStepStopsTheRunWhileAnotherStillRuns) {
  model::CrontabTask t = insertTask(
      "fails",
      {step("broken", nodeB().addr(), "/bin/sh", script("fail.sh") + " broken-output"),
       step("late", A(), "/bin/sh", script("block.sh") + " " + script("go") + " late-output")});
  std::future<std::string> run = start(t);
  const std::string content = finish(run);
  EXPECT_TRUE(content.starts_with("broken-output\n")) << content;
  EXPECT_NE(content.find("exit status 3"), std::string::npos) << content;
  EXPECT_TRUE(
      content.ends_with(fmt::format(" {} fails] Execution of dependency script failed\n", A())))
      << content;
  EXPECT_EQ(content.find("main"), std::string::npos) << content;
  EXPECT_EQ(row(t.ID).LastExitStatus, "depend error");
  EXPECT_EQ(logFile("crontab_task", std::to_string(t.ID) + ".log"), content);
  EXPECT_TRUE(capture_.Contains(
      fmt::format("depend 0-broken /bin/sh {} broken-output exec failed exit status 3 try to "
                  "stop master task",
                  script("fail.sh"))));

  release();
  ASSERT_TRUE(waitForLog("fails no longer waits for its depends, result of 1-late dropped"));
  EXPECT_EQ(logFile("crontab_task", std::to_string(t.ID) + ".log"), content);
}

TEST_F(DependTest, SyncChainStopsAtAFailedStep) {
  model::CrontabTask t =
      insertTask("stops",
                 {step("first", A(), "/bin/sh", script("fail.sh") + " first-output"),
                  step("second", A(), "/bin/echo", "second-output")},
                 /*sync=*/true);
  std::future<std::string> run = start(t);
  const std::string content = finish(run);
  EXPECT_TRUE(content.starts_with("first-output\n")) << content;
  EXPECT_EQ(content.find("second-output"), std::string::npos) << content;
  EXPECT_EQ(content.find("main"), std::string::npos) << content;
  EXPECT_EQ(row(t.ID).LastExitStatus, "depend error");
  EXPECT_EQ(capture_.Count("sync push "), 1);
  EXPECT_FALSE(capture_.Contains("exec 1-second"));
}

// A step on D is stopped there when its own time-out passes on D's clock: 600 s when the task
// gives none, its Timeout otherwise.
TEST_F(DependTest, StepIsStoppedAtItsOwnTimeout) {
  struct Case {
    int64_t timeout;
    sync::Duration limit;
  } cases[] = {{0, 600s}, {5, 5s}};
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    ++k;
    model::CrontabTask t =
        insertTask("slow-" + std::to_string(c.timeout),
                   {step("slow", nodeD().addr(), "/bin/sleep", "30", c.timeout)});
    std::future<std::string> run = start(t);
    ASSERT_TRUE(waitForLog("task 0-slow /bin/sleep 30 add to execution queue ", k));
    // The run waits on A's clock, the step's watcher on D's.
    sync::FakeClock::AwaitParked(2);
    clockD().Advance(c.limit - 1s);
    EXPECT_EQ(run.wait_for(200ms), std::future_status::timeout) << "stopped too early";
    clockD().Advance(1s);
    const std::string content = finish(run);
    EXPECT_NE(content.find("signal: killed"), std::string::npos) << content;
    EXPECT_EQ(row(t.ID).LastExitStatus, "depend error");
    EXPECT_EQ(capture_.Count("exec 0-slow /bin/sleep 30 cost "), k);
  }
}

// The lowest time-out a peer can send is saturated, not overflowed: the step is stopped at once.
TEST_F(DependTest, TheLowestStepTimeoutStopsTheStepAtOnce) {
  model::CrontabTask t = insertTask("lowest", {step("slow", nodeD().addr(), "/bin/sleep", "30",
                                                    std::numeric_limits<int64_t>::min())});
  std::future<std::string> run = start(t);
  const std::string content = finish(run);
  EXPECT_NE(content.find("context deadline exceeded"), std::string::npos) << content;
  EXPECT_EQ(row(t.ID).LastExitStatus, "depend error");
}

// The relay can't be reached: the run gets the push error line and doesn't run its command. A
// step already queued here still runs.
TEST_F(DependTest, DispatchFailsWhenTheServerIsUnreachable) {
  struct Case {
    const char* what;
    bool with_local_step;
  } cases[] = {{"remote step only", false}, {"a local step is queued first", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    globalConfig.rpcSrvAddr = "127.0.0.1:1";
    model::DependsTasks depends;
    if (c.with_local_step) depends.push_back(step("here", A(), "/bin/echo", "local-output"));
    depends.push_back(step("there", nodeB().addr(), "/bin/echo", "remote-output"));
    model::CrontabTask t = insertTask(fmt::format("unreachable-{}", c.with_local_step), depends);
    std::future<std::string> run = start(t);
    const std::string content = finish(run);
    EXPECT_NE(content.find(fmt::format(" {}] failed to exec depends push depends error!\n", A())),
              std::string::npos)
        << content;
    EXPECT_TRUE(content.ends_with("Execution of dependency script failed\n")) << content;
    EXPECT_EQ(content.find("main"), std::string::npos) << content;
    EXPECT_EQ(content.find("output"), std::string::npos) << content;
    EXPECT_EQ(row(t.ID).LastExitStatus, "depend error");
    EXPECT_TRUE(capture_.Contains("Logic.Depends error: "));
    EXPECT_TRUE(capture_.Contains("server addr: 127.0.0.1:1"));
    // The queued step still runs; with the other step never dispatched the run is not woken.
    if (c.with_local_step) {
      ASSERT_TRUE(waitForLog("exec 0-here /bin/echo local-output cost"));
    }
  }
}

// A run whose steps never come back gives up after one hour, or at once when it is killed; a
// result that arrives afterwards is answered but dropped.
TEST_F(DependTest, RunStopsWaitingAfterItsHourOrWhenKilled) {
  enum class Stop { kHour, kKill };
  for (Stop how : {Stop::kHour, Stop::kKill}) {
    SCOPED_TRACE(how == Stop::kHour ? "hour" : "kill");
    model::CrontabTask t = insertTask(how == Stop::kHour ? "waits" : "killed",
                                      {step("silent", kSilentNode, "/bin/echo", "never")});
    std::future<std::string> run = start(t);
    sync::FakeClock::AwaitParked(1);
    std::shared_ptr<TaskEntity> e = runOf(t);
    ASSERT_NE(e, nullptr);
    if (how == Stop::kHour) {
      NodeA::Get().clock.Advance(1h - 1s);
      EXPECT_EQ(run.wait_for(200ms), std::future_status::timeout) << "gave up too early";
      NodeA::Get().clock.Advance(1s);
    } else {
      EXPECT_TRUE(e->cancelRun());
    }
    const std::string content = finish(run);
    EXPECT_EQ(row(t.ID).LastExitStatus, "depend error");
    EXPECT_EQ(capture_.Contains(t.Name + " failed to exec depends wait timeout!"),
              how == Stop::kHour);

    // The result comes late, through the relay as from the node that ran it.
    model::DependsTask late{.Name = "0-silent",
                            .Dest = A(),
                            .From = kSilentNode,
                            .TaskId = t.ID,
                            .Id = md5Hex("0-silent"),
                            .TaskEntityId = e->id,
                            .LogContent = "late-output\n"};
    bool reply = false;
    ASSERT_TRUE(proto::Call(Relay::Get().addr(), "Logic.DependDone", late, &reply).ok());
    EXPECT_TRUE(reply);
    EXPECT_TRUE(
        capture_.Contains(t.Name + " no longer waits for its depends, result of 0-silent dropped"));
    EXPECT_EQ(content.find("late-output"), std::string::npos);
    EXPECT_EQ(logFile("crontab_task", std::to_string(t.ID) + ".log"), content);
  }
}

TEST_F(DependTest, ResultForARunThatIsGoneIsRefused) {
  model::CrontabTask t = insertTask("gone", {});
  std::future<std::string> run = start(t);
  finish(run);
  std::shared_ptr<TaskEntity> e = runOf(t);
  ASSERT_NE(e, nullptr);

  struct Case {
    const char* what;
    uint64_t taskId;
    std::string entityId;
  } cases[] = {
      {"unknown task", t.ID + 100, e->id},
      {"unknown run", t.ID, "1_1"},
      {"unknown step", t.ID, e->id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model::DependsTask result{.Name = "0-x",
                              .Dest = A(),
                              .From = nodeB().addr(),
                              .TaskId = c.taskId,
                              .Id = md5Hex("0-x"),
                              .TaskEntityId = c.entityId};
    bool reply = true;
    ASSERT_TRUE(proto::Call(Relay::Get().addr(), "Logic.DependDone", result, &reply).ok());
    EXPECT_FALSE(reply);
    EXPECT_TRUE(capture_.Contains(fmt::format("resolvedDepends not exists taskId:{}", c.taskId)));
  }
}

}  // namespace
}  // namespace halyard::client
