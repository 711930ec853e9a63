// Attacks on the RPC of a real console and real nodes, as someone on the network would try them:
// taking a node's port to relay, inject, change or replay what the console sends; speaking the
// old protocol; announcing huge frames; stalling the console with silent addresses; and using the
// console as a relay to addresses that are not nodes.
#include <dirent.h>
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console_fixture.h"
#include "libs/rpc/envelope.h"
#include "libs/rpc/rpc.h"
#include "libs/rpc/test_peer.h"
#include "model/records.h"
#include "proto/call.h"
#include "proto/wire.h"

namespace halyard::e2e {
namespace {

using rpc::testing::RawListener;
using rpc::testing::RawPeer;
using rpc::testing::RecordProxy;
using ::testing::HasSubstr;

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int threadCount(pid_t pid) {
  int n = 0;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

// A task that would run `id` as the node's user, as a forged frame carries it.
std::string plaintextUpdate(const std::string& name) {
  model::CrontabTask task;
  task.Name = name;
  task.Command = "/usr/bin/id";
  const std::string frame = rpc::RequestHead(99, "CrontabTask.Update") + proto::Pack(task);
  return rpc::FramePrefix(frame.size()) + frame;
}

class RpcAttack : public ConsoleTest {
 protected:
  // Puts `addr` in the console's registry, as a node that registered there once would have.
  void registerAddr(const std::string& addr) {
    rpc::Pool pool({.secret = kRpcSecret, .identity = std::string(rpc::kToConsole)});
    model::Client row;
    row.State = 1;
    row.Addr = addr;
    proto::MailArgs reply;
    ASSERT_TRUE(proto::Call(pool, console().RpcAddr(), "Logic.Register", row, &reply).ok());
  }
  bool hasTask(size_t node_index, const std::string& name) {
    return FindTask(console(), node(node_index).Addr(), name) != nullptr;
  }
};

// The console dials an address where a node was; an attacker listens there now and relays to a
// real node, which shares the secret. The attacker sees only sealed records and can neither add
// nor change one, nor replay a recorded connection.
TEST_F(RpcAttack, AttackerAtANodesPortCanOnlyRelay) {
  StartAll(1);
  const int target = std::stoi(node(0).Addr().substr(node(0).Addr().rfind(':') + 1));
  const std::string forged_record = "\x17\x03\x03\x00\x40" + std::string(64, '\x42');
  struct Case {
    const char* what;
    RecordProxy::Tamper tamper;
    bool page_works;
  } cases[] = {
      {"relay only", [](int, const std::string& r) { return r; }, true},
      {"relay, then a plaintext CrontabTask.Update of its own",
       [](int sealed, const std::string& r) {
         return sealed == 0 ? r + plaintextUpdate("injected plaintext") : r;
       },
       false},
      {"relay, then a forged sealed record",
       [&](int sealed, const std::string& r) { return sealed == 0 ? r + forged_record : r; },
       false},
      {"a flipped byte in the console's request",
       [](int sealed, const std::string& r) {
         std::string changed = r;
         if (sealed >= 1) changed.back() ^= 0x20;
         return changed;
       },
       false},
  };
  std::string recorded;
  auto closings = [&] {
    const std::string log = node(0).Log();
    int n = 0;
    for (size_t at = log.find("rpc: closing connection from"); at != std::string::npos;
         at = log.find("rpc: closing connection from", at + 1)) {
      ++n;
    }
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int closed_before = closings();
    Result<std::unique_ptr<RecordProxy>> proxy = RecordProxy::Start(target, c.tamper);
    ASSERT_TRUE(proxy.ok());
    const std::string taken = "127.0.0.1:" + std::to_string((*proxy)->port());
    registerAddr(taken);
    const Page page = console().GetJson("/crontab/task/list?addr=" + FormEscape(taken));
    const bool listed = page.status == 200 && page.body.find("\"code\":0") != std::string::npos;
    EXPECT_EQ(listed, c.page_works) << page.status << " " << page.body;
    if (!c.page_works) {
      EXPECT_TRUE(WaitFor([&] { return closings() > closed_before; })) << node(0).Log();
    }
    if (recorded.empty()) recorded = (*proxy)->Recorded();
  }
  EXPECT_FALSE(hasTask(0, "injected plaintext"));

  // The first connection, recorded whole, sent again on a connection of its own.
  ASSERT_GT(recorded.size(), 200u);
  Result<RawPeer> replay = RawPeer::Connect(target, /*handshake=*/false);
  ASSERT_TRUE(replay.ok());
  const int closed_before = closings();
  ASSERT_TRUE(replay->SendRaw(recorded).ok());
  EXPECT_TRUE(replay->ClosedWithin(5s));
  EXPECT_TRUE(WaitFor([&] { return closings() > closed_before; })) << node(0).Log();
  EXPECT_EQ(console().GetJson("/crontab/task/list?addr=" + FormEscape(node(0).Addr())).status, 200);
}

TEST_F(RpcAttack, PeersOfTheOldProtocolAreRefusedWithOneClearLine) {
  StartAll(1);
  // A listener of the older protocol registered as a node: the console's dial fails.
  Result<std::unique_ptr<RawListener>> old_listener = RawListener::Start();
  ASSERT_TRUE(old_listener.ok());
  const std::string old_addr = "127.0.0.1:" + std::to_string((*old_listener)->port());
  std::thread greeter([&] {
    Result<UniqueFd> fd = (*old_listener)->AcceptRaw(10s);
    if (!fd.ok()) return;
    (void)rpc::WriteAll(fd->get(), std::string(rpc::kOldProtocolHello) + std::string(32, '\x01'),
                        std::nullopt);
    std::this_thread::sleep_for(1s);
  });
  registerAddr(old_addr);
  const Page page = console().GetJson("/crontab/task/list?addr=" + FormEscape(old_addr));
  greeter.join();
  EXPECT_THAT(page.body, Not(HasSubstr("\"code\":0")));
  EXPECT_TRUE(WaitFor([&] {
    return console().Log().find(
               old_addr + " speaks the RPC protocol of an older version (no TLS); upgrade it") !=
           std::string::npos;
  })) << console().Log();

  // A dialer of the older protocol waits for a challenge that never comes.
  const int port = std::stoi(node(0).Addr().substr(node(0).Addr().rfind(':') + 1));
  Result<RawPeer> old_dialer = RawPeer::Connect(port, /*handshake=*/false);
  ASSERT_TRUE(old_dialer.ok());
  EXPECT_TRUE(old_dialer->ClosedWithin(8s));
  EXPECT_THAT(node(0).Log(), HasSubstr("no TLS hello within 5s (a peer of an older version?)"));
}

TEST_F(RpcAttack, ConnectionsAnnouncingHugeFramesCostNothing) {
  StartAll(1);
  const int node_port = std::stoi(node(0).Addr().substr(node(0).Addr().rfind(':') + 1));
  const int console_port =
      std::stoi(console().RpcAddr().substr(console().RpcAddr().rfind(':') + 1));
  const long node_before = residentKiB(node(0).Pid());
  const long console_before = residentKiB(console().Pid());
  std::vector<RawPeer> peers;
  for (int port : {node_port, console_port}) {
    for (int i = 0; i < 40; ++i) {
      Result<RawPeer> peer = RawPeer::Connect(port, /*handshake=*/false);
      if (!peer.ok()) continue;  // refused at once over the limits: that is fine too
      (void)peer->SendRaw(rpc::FramePrefix(rpc::kMaxFrame) + "\x94");
      peers.push_back(std::move(*peer));
    }
  }
  std::this_thread::sleep_for(1s);
  EXPECT_LT(residentKiB(node(0).Pid()) - node_before, 32 * 1024);
  EXPECT_LT(residentKiB(console().Pid()) - console_before, 32 * 1024);
  EXPECT_EQ(console().GetJson("/crontab/task/list?addr=" + FormEscape(node(0).Addr())).status, 200);
}

// Registered nodes that went silent: TCP connects, but nobody answers.
TEST_F(RpcAttack, SilentNodesDoNotStallTheOthers) {
  StartAll(1);
  std::vector<UniqueFd> silent;
  std::vector<std::string> silent_addrs;
  for (int i = 0; i < 6; ++i) {
    Result<sockaddr_in> any = rpc::ResolveIPv4("127.0.0.1:0", true);
    Result<UniqueFd> fd = rpc::ListenTcp(*any);  // never accepts: the kernel completes connects
    ASSERT_TRUE(fd.ok());
    silent_addrs.push_back("127.0.0.1:" + std::to_string(*rpc::LocalPort(fd->get())));
    silent.push_back(std::move(*fd));
    registerAddr(silent_addrs.back());
  }
  std::vector<std::thread> stalled;
  for (const std::string& addr : silent_addrs) {
    stalled.emplace_back(
        [&, addr] { (void)console().GetJson("/crontab/task/list?addr=" + FormEscape(addr)); });
  }
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  const Page live = console().GetJson("/crontab/task/list?addr=" + FormEscape(node(0).Addr()));
  const auto took = std::chrono::steady_clock::now() - start;
  for (std::thread& t : stalled) t.join();
  EXPECT_EQ(live.status, 200);
  EXPECT_LT(took, 2s) << "the live node's page waited on the silent ones";
}

// The console dials only its registered nodes: a page or a relay naming any other address is
// refused before a dial, however the address is written.
TEST_F(RpcAttack, TheConsoleIsNoRelayToAddressesThatAreNotNodes) {
  StartAll(1);
  Result<std::unique_ptr<RawListener>> bystander = RawListener::Start();
  ASSERT_TRUE(bystander.ok());
  const std::string port = std::to_string((*bystander)->port());
  const int threads_before = threadCount(console().Pid());
  for (int i = 0; i < 300; ++i) {
    const std::string host[] = {"127.0.0.1", "127.1", "0x7f.1", "127.0.0." + std::to_string(i)};
    const std::string addr = host[i % 4] + ":" + (i % 2 ? port : std::to_string(20000 + i));
    const Page page = console().Get("/runtime/info?addr=" + FormEscape(addr));
    ASSERT_THAT(page.body, HasSubstr("node " + addr + " is not registered"));
  }
  EXPECT_LT(threadCount(console().Pid()) - threads_before, 8);

  rpc::Pool pool({.secret = kRpcSecret, .identity = std::string(rpc::kToConsole)});
  model::DependsTask step;
  step.Name = "step";
  step.Dest = "127.0.0.1:" + port;
  step.Command = "/bin/true";
  bool reply = false;
  Status depends =
      proto::Call(pool, console().RpcAddr(), "Logic.Depends", model::DependsTasks{step}, &reply);
  EXPECT_THAT(depends.message(), HasSubstr("is not registered"));
  Status done = proto::Call(pool, console().RpcAddr(), "Logic.DependDone", step, &reply);
  EXPECT_THAT(done.message(), HasSubstr("is not registered"));
  EXPECT_FALSE((*bystander)->AcceptRaw(500ms).ok())
      << "the console dialled an unregistered address";
}

}  // namespace
}  // namespace halyard::e2e
