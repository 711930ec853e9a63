// The Logic service as nodes call it, and rpcCall's gate and marking of unreachable nodes.
#include "server/handle/logic.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "libs/log.h"
#include "libs/msgpack/write.h"
#include "model/db.h"
#include "model/schema.h"
#include "model/table.h"
#include "proto/call.h"
#include "server/conf/conf.h"
#include "server/handle/registry.h"
#include "server/handle/rpc_call.h"
#include "server/testing/console_fixture.h"
#include "server/testing/node_double.h"

namespace halyard::server::handle {
namespace {

using testing::NodeDouble;

class LogicTest : public ::testing::Test {
 protected:
  LogicTest() : server_({LogicService()}) {
    // Before the first call of the process's pool: a node call times out in this test's time.
    rpc::SetDefaultOptions({.callTimeout = kCallTimeout});
    testing::PublishTestSettings();
    if (!server_.Listen("127.0.0.1:0").ok()) std::abort();
    serving_ = std::thread([this] { server_.Serve(); });
    addr_ = "127.0.0.1:" + std::to_string(server_.Port());
  }
  ~LogicTest() override {
    server_.Shutdown();
    serving_.join();
  }

  template <class A, class R>
  Status call(const char* method, const A& arg, R* reply) {
    return proto::Call(pool_, addr_, method, arg, reply);
  }
  model::Client row(const std::string& addr) {
    auto found = model::FindOne<model::Client>(model::Query{.where = "addr=?", .args = {addr}});
    EXPECT_TRUE(found.ok());
    return found.ok() ? *found : model::Client{};
  }

  static constexpr std::chrono::milliseconds kCallTimeout{400};

  testing::ConsoleDir dir_;  // opens a fresh database
  rpc::Server server_;
  std::thread serving_;
  std::string addr_;
  rpc::Pool pool_;
};

// A TCP listener on 127.0.0.1 that answers nothing: it only tells how many connections reached
// it. The kernel completes them in the backlog, so nobody needs to accept while they come.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 512) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  int Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() {
    for (int conn; (conn = ::accept(fd_, nullptr, nullptr)) >= 0;) {
      ::close(conn);
      accepted_++;
    }
    return accepted_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int accepted_ = 0;
};

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    n++;
  }
  return n;
}

// Puts a soft-deleted row for `addr` (State 1) into the registry.
void insertDeletedRow(const std::string& addr) {
  model::Client row;
  row.Name = "gone";
  row.State = 1;
  row.Addr = addr;
  ASSERT_TRUE(model::Insert(&row).ok());
  ASSERT_TRUE(
      model::Exec("UPDATE clients SET deleted_at = ? WHERE addr = ?", {model::Now(), addr}).ok());
}

model::Client registration(const std::string& addr, int64_t crontabs, std::string mail) {
  model::Client c;
  c.State = 1;
  c.Addr = addr;
  c.CrontabTaskNum = crontabs;
  c.DaemonTaskNum = 2;
  c.Mail = std::move(mail);
  return c;
}

TEST_F(LogicTest, RegistrationKeepsOneRowPerAddress) {
  proto::MailArgs reply;
  ASSERT_TRUE(call("Logic.Register", registration("10.0.0.1:20001", 5, "a@x.org"), &reply).ok());
  model::Client first = row("10.0.0.1:20001");
  EXPECT_TRUE(std::regex_match(first.Name, std::regex("20[0-9]{12}"))) << first.Name;
  EXPECT_EQ(first.State, 1);
  EXPECT_EQ(first.CrontabTaskNum, 5);

  MarkUnreachable("10.0.0.1:20001");
  EXPECT_EQ(row("10.0.0.1:20001").State, 0);

  struct Case {
    const char* what;
    model::Client sent;
    std::function<void(const model::Client&)> check;
  } cases[] = {
      {"zero counts and an empty mail keep the stored ones; State back to 1",
       registration("10.0.0.1:20001", 0, ""),
       [&](const model::Client& r) {
         EXPECT_EQ(r.Name, first.Name);
         EXPECT_EQ(r.State, 1);
         EXPECT_EQ(r.CrontabTaskNum, 5);
         EXPECT_EQ(r.Mail, "a@x.org");
       }},
      {"new counts are written", registration("10.0.0.1:20001", 8, "b@x.org"),
       [](const model::Client& r) {
         EXPECT_EQ(r.CrontabTaskNum, 8);
         EXPECT_EQ(r.Mail, "b@x.org");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(call("Logic.Register", c.sent, &reply).ok());
    c.check(row("10.0.0.1:20001"));
  }
  auto count = model::Count<model::Client>(model::Query{});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 1);
}

// The host name is a later field of the registration: a table from before it gets the column, an
// older node that doesn't send it still registers, and a registration without it keeps the
// stored one.
TEST_F(LogicTest, HostNameIsStoredAndOlderNodesStillRegister) {
  ASSERT_TRUE(model::Exec("ALTER TABLE clients DROP COLUMN hostname", {}).ok());
  ASSERT_TRUE(model::CreateAndMigrate<model::Client>().ok());
  msgpack::Writer older;  // the record of a node from before the field
  older.Map(3);
  older.Str("State");
  older.Int(1);
  older.Str("Addr");
  older.Str("10.0.0.5:20001");
  older.Str("CrontabTaskNum");
  older.Int(4);
  const std::string older_record = older.Take();
  std::string raw;
  ASSERT_TRUE(pool_.CallRaw(addr_, "Logic.Register", older_record, &raw).ok());
  EXPECT_EQ(row("10.0.0.5:20001").CrontabTaskNum, 4);
  EXPECT_EQ(row("10.0.0.5:20001").Hostname, "");

  model::Client newer = registration("10.0.0.5:20001", 4, "");
  newer.Hostname = "build-01";
  proto::MailArgs reply;
  ASSERT_TRUE(call("Logic.Register", newer, &reply).ok());
  EXPECT_EQ(row("10.0.0.5:20001").Hostname, "build-01");
  ASSERT_TRUE(pool_.CallRaw(addr_, "Logic.Register", older_record, &raw).ok());
  EXPECT_EQ(row("10.0.0.5:20001").Hostname, "build-01");
}

// Only a call that failed to reach the node marks it unreachable: an error that the node's method
// answered leaves the registry as it was.
TEST_F(LogicTest, OnlyCallsThatFailToReachTheNodeMarkItUnreachable) {
  NodeDouble node;
  NodeDouble slow;
  slow.SetDelay(kCallTimeout * 3);
  NodeDouble other_secret({.secret = "another secret"});
  proto::MailArgs reply;
  struct Case {
    const char* what;
    std::string addr;
    int64_t state_after;
    ErrorKind kind;
    const char* message_part;
  } cases[] = {
      {"an error returned by the node's method, its text unchanged", node.Addr(), 1,
       ErrorKind::kRemote, "record not found"},
      {"a node that does not answer", "127.0.0.1:1", 0, ErrorKind::kLocal, "rpc is not available"},
      {"a call that times out", slow.Addr(), 0, ErrorKind::kLocal, "rpc call timeout"},
      {"a node that refuses the console's key", other_secret.Addr(), 0, ErrorKind::kUnauthenticated,
       "the two sides have different RPC secrets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(call("Logic.Register", registration(c.addr, 1, ""), &reply).ok());
    log::Capture capture;
    model::CrontabTask task;
    Status s = rpcCall(c.addr, "CrontabTask.Get", uint64_t{404}, &task);
    EXPECT_NE(s.message().find(c.message_part), std::string::npos) << s.message();
    EXPECT_EQ(s.kind(), c.kind);
    EXPECT_EQ(row(c.addr).State, c.state_after);
    EXPECT_EQ(capture.Contains("UPDATE \"clients\" SET \"state\" = 0"), c.state_after == 0);
  }
}

// The console's log names a refused key; the next calls keep saying so instead of "rpc is not
// available".
TEST_F(LogicTest, ARefusedKeyIsNamedInTheLogAndInLaterCalls) {
  NodeDouble other_secret({.secret = "another secret"});
  proto::MailArgs reply;
  ASSERT_TRUE(call("Logic.Register", registration(other_secret.Addr(), 1, ""), &reply).ok());
  log::Capture capture;
  model::CrontabTask task;
  EXPECT_EQ(rpcCall(other_secret.Addr(), "CrontabTask.Get", uint64_t{1}, &task).kind(),
            ErrorKind::kUnauthenticated);
  EXPECT_TRUE(
      capture.Contains("rpc: the handshake with " + other_secret.Addr() + " failed on the secret"));
  EXPECT_EQ(rpcCall(other_secret.Addr(), "CrontabTask.Get", uint64_t{1}, &task).kind(),
            ErrorKind::kUnauthenticated);
}

TEST_F(LogicTest, DependencyStepsAreRelayedInOrderUntilOneFails) {
  NodeDouble first;
  NodeDouble third;
  proto::MailArgs registered;
  for (const std::string& addr : {first.Addr(), std::string("127.0.0.1:1"), third.Addr()}) {
    ASSERT_TRUE(call("Logic.Register", registration(addr, 1, ""), &registered).ok());
  }
  model::DependsTasks steps(3);
  steps[0].Dest = first.Addr();
  steps[0].TaskId = 9;
  steps[0].Name = "s1";
  steps[1].Dest = "127.0.0.1:1";
  steps[2].Dest = third.Addr();
  bool reply = true;
  log::Capture capture;
  Status s = call("Logic.Depends", steps, &reply);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(capture.Contains("Callee Logic.Depend taskId 9"));
  ASSERT_EQ(first.Taken().steps.size(), 1u);
  EXPECT_EQ(first.Taken().steps[0].Name, "s1");
  EXPECT_TRUE(third.Taken().steps.empty()) << "steps after the failure are never sent";

  first.SetReply(false);
  model::DependsTask done;
  done.Dest = first.Addr();
  done.Name = "s1";
  reply = true;
  ASSERT_TRUE(call("Logic.DependDone", done, &reply).ok());
  EXPECT_FALSE(reply) << "a step nobody waits for any more answers false, without an error";
  EXPECT_TRUE(capture.Contains("Callee Logic.DependDone task s1"));
}

// A node names the address of each step; the console dials only registered nodes. Any other
// address, however it is spelt, is refused before anything is dialled or written.
TEST_F(LogicTest, StepsForAnUnregisteredDestAreRefusedUndialled) {
  NodeDouble node;
  CountingListener stranger;
  proto::MailArgs registered;
  ASSERT_TRUE(call("Logic.Register", registration(node.Addr(), 1, ""), &registered).ok());
  const std::string port = std::to_string(stranger.Port());
  insertDeletedRow("127.0.0.1:" + port);

  const std::string dests[] = {
      "127.0.0.1:" + port,  // its row is deleted
      "127.1:" + port,      // the same host, spelt otherwise
      "0x7f.1:" + port,     // and again
      "localhost:" + port,  // by name
      node.Addr() + " ",    // a registered address with more text
  };
  const uint64_t writes = model::WriteVersion();
  for (const std::string& dest : dests) {
    SCOPED_TRACE(dest);
    const std::string refusal = "node " + dest + " is not registered";
    model::DependsTasks steps(2);
    steps[0].Dest = node.Addr();
    steps[0].Name = "registered first";
    steps[1].Dest = dest;
    bool reply = true;
    EXPECT_EQ(call("Logic.Depends", steps, &reply).message(), refusal);
    reply = true;
    EXPECT_EQ(call("Logic.DependDone", steps[1], &reply).message(), refusal);
  }
  EXPECT_EQ(stranger.Accepted(), 0);
  EXPECT_TRUE(node.Taken().steps.empty()) << "a list with one refused step relays none";
  EXPECT_EQ(model::WriteVersion(), writes) << "a refusal writes nothing";

  model::DependsTask step;
  step.Dest = node.Addr();
  bool reply = false;
  ASSERT_TRUE(call("Logic.Depends", model::DependsTasks{step, step}, &reply).ok());
  EXPECT_TRUE(reply);
  ASSERT_TRUE(call("Logic.DependDone", step, &reply).ok());
  EXPECT_EQ(node.Taken().methods,
            (std::vector<std::string>{"ExecDepend", "ExecDepend", "ResolvedDepends"}));
}

// rpcCall on an address that is not a registered node fails before the pool is asked: no
// connection, no keep-alive thread, no row marked unreachable, whatever the spelling.
TEST_F(LogicTest, RpcCallReachesOnlyRegisteredNodes) {
  CountingListener stranger;
  insertDeletedRow("127.0.0.1:" + std::to_string(stranger.Port()));
  std::vector<std::string> addrs = {"127.0.0.1:" + std::to_string(stranger.Port()),
                                    "127.1:" + std::to_string(stranger.Port()), ""};
  for (int port = 40000; addrs.size() < 300; port++) {
    for (const char* host : {"127.0.0.1:", "127.1:", "0x7f.1:"}) {
      addrs.push_back(host + std::to_string(port));
    }
  }
  const size_t threads = threadCount();
  const uint64_t writes = model::WriteVersion();
  for (const std::string& addr : addrs) {
    model::CrontabTask task;
    std::string raw;
    EXPECT_EQ(rpcCall(addr, "CrontabTask.Get", uint64_t{1}, &task).message(),
              "node " + addr + " is not registered");
    EXPECT_EQ(rpcCallRaw(addr, "CrontabTask.All", std::string(), &raw).message(),
              "node " + addr + " is not registered");
  }
  EXPECT_EQ(threadCount(), threads);
  EXPECT_EQ(stranger.Accepted(), 0);
  EXPECT_EQ(model::WriteVersion(), writes) << "no row is marked unreachable, deleted ones neither";
}

TEST_F(LogicTest, MailAndCallbacks) {
  bool reply = false;
  proto::SendMail mail{.MailTo = {"a@x.org"}, .Subject = "s", .Content = "c"};
  ASSERT_TRUE(call("Logic.SendMail", mail, &reply).ok()) << "mail disabled: dropped";
  EXPECT_TRUE(reply);

  conf::Mailer enabled;
  enabled.Enabled = true;
  conf::PublishForTesting(*conf::AppService(), *conf::JwtService(), enabled);
  Status s = call("Logic.SendMail", mail, &reply);
  EXPECT_EQ(s.message(), "update mail config must restart service")
      << "enabled by a reload only: the queue was never started";

  log::Capture capture;
  s = call("Logic.ApiPost", proto::ApiPost{.Url = "http://127.0.0.1:1/hook", .Data = "{}"}, &reply);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(capture.Contains("post url http://127.0.0.1:1/hook fail: "));
}

}  // namespace
}  // namespace halyard::server::handle
