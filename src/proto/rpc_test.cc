// Behaviour of the transport end to end on 127.0.0.1: Pool and Server, plus raw peers for what a
// well-behaved end never sends.
#include "libs/rpc/rpc.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/log.h"
#include "libs/rpc/conn.h"
#include "libs/rpc/envelope.h"
#include "libs/rpc/socket.h"
#include "libs/rpc/test_peer.h"
#include "libs/rpc/tls_channel.h"
#include "libs/sync/periodic.h"
#include "proto/call.h"

namespace halyard::rpc {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;
using testing::RawListener;
using testing::RawPeer;
using testing::WaitFor;

// Times short enough that dials, time-outs, keep-alive pings and redials all happen within a
// test's waits. Tests that need other values copy these and change one field.
Options fastOptions() {
  Options options;
  options.dialTimeout = 2s;
  options.callTimeout = 3s;
  options.keepAlivePeriod = 50ms;
  options.maxRedialBackoff = 200ms;
  return options;
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool startsWith(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

// What the stub methods saw.
struct StubState {
  // Atomic because handlers run on server threads while the test thread reads the counts.
  std::atomic<int> pings{0};
  std::atomic<int> slow_started{0};
  std::atomic<int> slow_finished{0};
};

// Logic.Ping, Logic.Register and a Test service: Echo, Fail, Slow (sleeps the given ms).
std::vector<Service> stubServices(StubState* state) {
  Service logic("Logic");
  proto::Method<proto::EmptyArgs, proto::EmptyReply>(
      logic, "Ping", [state](const proto::EmptyArgs&, proto::EmptyReply*) {
        ++state->pings;
        return Status::OK();
      });
  proto::Method<model::Client, proto::MailArgs>(
      logic, "Register", [](const model::Client& node, proto::MailArgs* reply) {
        // The reply is built from the argument, so a test sees that the record arrived decoded.
        reply->Host = "smtp.example." + node.Name;
        return Status::OK();
      });
  Service test("Test");
  proto::Method<std::string, std::string>(test, "Echo",
                                          [](const std::string& in, std::string* out) {
                                            *out = in;
                                            return Status::OK();
                                          });
  // Fills the reply before failing. Method packs no reply on error, so the caller's record must
  // stay as it was.
  proto::Method<std::string, std::string>(test, "Fail", [](const std::string&, std::string* out) {
    *out = "half-written";
    return Status::Error("can not update when task is running");
  });
  proto::Method<int64_t, std::string>(test, "Slow", [state](const int64_t& ms, std::string* out) {
    // Counted before and after the sleep, so a test can tell a running call from a finished one.
    ++state->slow_started;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    *out = "slow done";
    ++state->slow_finished;
    return Status::OK();
  });
  return {logic, test};
}

// A Server serving on its own thread until Stop() or destruction.
class ServerThread {
 public:
  explicit ServerThread(StubState* state, Options options = fastOptions(), int port = 0,
                        std::function<bool(const sockaddr&)> peer_is_loopback = nullptr)
      : server_(stubServices(state), std::move(options)) {
    if (peer_is_loopback) server_.SetPeerIsLoopbackForTesting(std::move(peer_is_loopback));
    listened_ = server_.Listen("127.0.0.1:" + std::to_string(port));
    // Serve starts only when Listen succeeded; otherwise no thread runs, and listened() carries
    // the error for the test to assert on.
    if (listened_.ok()) thread_ = std::thread([this] { server_.Serve(); });
  }
  ~ServerThread() { Stop(); }

  // Runs from the destructor too; the joinable check lets an explicit Stop come first.
  void Stop() {
    server_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  const Status& listened() const { return listened_; }
  // The bound port, which is the kernel's choice when 0 was asked for.
  int port() const { return server_.Port(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  Server server_;
  Status listened_;
  std::thread thread_;
};

// A listener that never accepts: a dial to it connects (the kernel queues the connection) and then
// hears nothing until its time-out.
class SilentListener {
 public:
  // Port 0 lets the kernel choose a free port, read back with LocalPort. Nothing ever accepts on
  // it, so a dial completes in the kernel and then hears nothing.
  SilentListener()
      : fd_(ListenTcp(ResolveIPv4("127.0.0.1:0", true).value()).value()),
        port_(LocalPort(fd_.get()).value()) {}

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Whether a connection waits in the queue within `timeout`.
  bool HasQueued(std::chrono::milliseconds timeout) const {
    pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    // poll returns 1 when the one descriptor is readable, that is, when a connection waits; 0
    // means the time-out passed.
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }
  // Accepts and drops the queued connections; returns how many there were.
  int DrainQueued() {
    int n = 0;
    // The loop below stops at the first empty poll or failed accept. Each accepted descriptor is a
    // temporary that closes at once.
    bool transient = false;
    while (HasQueued(0ms) && AcceptTcp(fd_.get(), &transient).ok()) ++n;
    return n;
  }

 private:
  UniqueFd fd_;
  int port_;
};

// Accepts every connection on its port and closes it at once, so that every dial to it fails,
// and notes when each one came.
class RefusingListener {
 public:
  // thread_ is declared last, so fd_, the mutex and stop_ exist before run starts on the new
  // thread.
  explicit RefusingListener(int port)
      : fd_(ListenTcp(ResolveIPv4("127.0.0.1:" + std::to_string(port), true).value()).value()),
        thread_([this] { run(); }) {}
  ~RefusingListener() {
    // run checks stop_ after each poll of at most 10 ms, so the join waits about that long.
    stop_ = true;
    thread_.join();
  }

  // Returns a copy taken under the lock, so the caller can read it while the listener thread keeps
  // appending.
  std::vector<std::chrono::steady_clock::time_point> Accepts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return accepts_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
      // A 10 ms poll lets the loop see stop_ soon; a poll with no connection just loops.
      if (::poll(&p, 1, 10) != 1) continue;
      bool transient = false;
      if (AcceptTcp(fd_.get(), &transient).ok()) {  // closed as it goes out of scope
        std::lock_guard<std::mutex> lock(mu_);
        accepts_.push_back(std::chrono::steady_clock::now());
      }
    }
  }

  UniqueFd fd_;
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> accepts_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each entry of /proc/self/task is one thread of this process, so the count includes the pool's
// keep-alive and dial workers while they live.
size_t threadCount() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

class RpcTest : public ::testing::Test {
 protected:
  // Shared by each test's stub services and read by its assertions.
  StubState stub_;
};

TEST_F(RpcTest, FirstCallToADownNodeFailsThenTheKeepAliveConnects) {
  log::Capture log;
  const int port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Pool pool(fastOptions());
  std::string reply = "untouched";
  // Nothing listens on the port yet. The first call fails at once with the generic kErrRpc and
  // leaves the reply untouched.
  EXPECT_EQ(proto::Call(pool, addr, "Test.Echo", std::string("x"), &reply).message(), kErrRpc);
  EXPECT_EQ(reply, "untouched");

  ServerThread server(&stub_, fastOptions(), port);
  ASSERT_TRUE(server.listened().ok()) << server.listened().message();
  // No action but waiting: the keep-alive worker redials.
  EXPECT_TRUE(WaitFor(
      [&] { return proto::Call(pool, addr, "Test.Echo", std::string("hi"), &reply).ok(); }));
  EXPECT_EQ(reply, "hi");
  // The reconnect line shows the connection came from a redial of the known address.
  EXPECT_TRUE(log.Contains("client reconnet  " + addr));
}

TEST_F(RpcTest, SlowMethodTimesOutWhileOtherCallsOnTheConnectionAreAnswered) {
  Options options = fastOptions();
  options.callTimeout = 300ms;
  ServerThread server(&stub_, options);
  ASSERT_TRUE(server.listened().ok());
  Pool pool(options);
  std::string echo;
  // The warm-up call opens the connection that the slow call, and the call made during it, then
  // share.
  ASSERT_TRUE(proto::Call(pool, server.addr(), "Test.Echo", std::string("warm"), &echo).ok());

  std::string slow_reply = "untouched";
  Status slow_status;
  std::chrono::steady_clock::duration slow_took{};
  std::thread slow([&] {
    const auto start = std::chrono::steady_clock::now();
    slow_status = proto::Call(pool, server.addr(), "Test.Slow", int64_t{900}, &slow_reply);
    slow_took = std::chrono::steady_clock::now() - start;
  });
  // Waiting for the handler to start makes the next call truly overlap it.
  ASSERT_TRUE(WaitFor([&] { return stub_.slow_started == 1; }));
  // Answered while the slow method still runs on the same connection.
  EXPECT_TRUE(proto::Call(pool, server.addr(), "Test.Echo", std::string("during"), &echo).ok());
  EXPECT_EQ(echo, "during");
  // slow_finished still at 0 proves the echo was answered while Slow slept.
  EXPECT_EQ(stub_.slow_finished, 0);
  slow.join();

  EXPECT_EQ(slow_status.message(), kErrRpcTimeout);
  // At least the 300 ms call time-out, and well under the 900 ms the method sleeps, so the caller
  // did not wait for the method.
  EXPECT_GE(slow_took, 300ms);
  EXPECT_LT(slow_took, 900ms);
  // The late response arrives and is dropped; the caller's reply stays as it was.
  ASSERT_TRUE(WaitFor([&] { return stub_.slow_finished == 1; }));
  // Gives the late response time to be read and dropped before the reply is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(slow_reply, "untouched");
  EXPECT_TRUE(proto::Call(pool, server.addr(), "Test.Echo", std::string("after"), &echo).ok());
  EXPECT_EQ(echo, "after");
}

// A call with a deadline of its own waits that long, longer or shorter than the pool's call
// time-out; the connection and the calls without one keep the pool's.
TEST_F(RpcTest, ACallWithItsOwnDeadlineWaitsThatLong) {
  Options options = fastOptions();
  options.callTimeout = 300ms;
  ServerThread server(&stub_, options);
  ASSERT_TRUE(server.listened().ok());
  Pool pool(options);
  std::string reply;
  // Times one CallWithin of Test.Slow with its own deadline; took covers the whole call.
  const auto call_within = [&](int64_t sleep_ms, std::chrono::milliseconds deadline,
                               std::chrono::steady_clock::duration* took) {
    const auto start = std::chrono::steady_clock::now();
    Status s = proto::CallWithin(pool, server.addr(), "Test.Slow", sleep_ms, &reply, deadline);
    *took = std::chrono::steady_clock::now() - start;
    return s;
  };
  std::chrono::steady_clock::duration took{};
  EXPECT_TRUE(call_within(900, 5s, &took).ok()) << "past the pool's 300 ms";
  EXPECT_EQ(reply, "slow done");
  EXPECT_GE(took, 900ms);

  // Reset so the next check can see whether the timed-out call wrote to the reply.
  reply = "untouched";
  EXPECT_EQ(call_within(900, 100ms, &took).message(), kErrRpcTimeout);
  EXPECT_LT(took, 300ms) << "before the pool's time-out";
  EXPECT_EQ(reply, "untouched");

  EXPECT_EQ(proto::Call(pool, server.addr(), "Test.Slow", int64_t{900}, &reply).message(),
            kErrRpcTimeout)
      << "a call without a deadline keeps the pool's";
  std::string echo;
  // The connection survives both time-outs.
  EXPECT_TRUE(proto::Call(pool, server.addr(), "Test.Echo", std::string("still up"), &echo).ok());
}

TEST_F(RpcTest, RemoteErrorTextArrivesUnchangedAndTheReplyKeepsItsContent) {
  ServerThread server(&stub_);
  ASSERT_TRUE(server.listened().ok());
  Pool pool(fastOptions());
  std::string reply = "earlier content";
  // The handler's error text comes back unchanged as the status message, and its half-written
  // reply is not delivered.
  EXPECT_EQ(proto::Call(pool, server.addr(), "Test.Fail", std::string("x"), &reply).message(),
            "can not update when task is running");
  EXPECT_EQ(reply, "earlier content");

  // An argument the method cannot decode is an error response too.
  Status wrong_arg = proto::Call(pool, server.addr(), "Test.Echo", int64_t{5}, &reply);
  // The call above sends an int64 where Echo expects a string. The server's Unpack fails, and the
  // failure returns as an error response.
  EXPECT_FALSE(wrong_arg.ok());
  EXPECT_EQ(reply, "earlier content");
  // A reply the caller cannot decode leaves its record untouched as well.
  int64_t number = 42;
  // The reverse case: Echo answers with a string, which the caller cannot unpack into an int64.
  EXPECT_FALSE(proto::Call(pool, server.addr(), "Test.Echo", std::string("text"), &number).ok());
  EXPECT_EQ(number, 42);
}

TEST_F(RpcTest, UnknownServiceOrMethodGetsAnErrorAndTheConnectionStaysUp) {
  Options options = fastOptions();
  options.keepAlivePeriod = 60s;  // no redial could hide a dropped connection
  ServerThread server(&stub_, options);
  ASSERT_TRUE(server.listened().ok());
  Pool pool(options);
  // A name with no point, and the empty name, are reported as an unknown service with the whole
  // text.
  struct Case {
    const char* method;
    const char* error;
  } cases[] = {
      {"Nope.Echo", "rpc: unknown service Nope.Echo"},
      {"Test.Nope", "rpc: unknown method Test.Nope"},
      {"NoPoint", "rpc: unknown service NoPoint"},
      {"", "rpc: unknown service "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::string reply = "kept";
    EXPECT_EQ(proto::Call(pool, server.addr(), c.method, std::string("x"), &reply).message(),
              c.error);
    EXPECT_EQ(reply, "kept");
    // A call right after each error must succeed over the same connection.
    EXPECT_TRUE(
        proto::Call(pool, server.addr(), "Test.Echo", std::string("still up"), &reply).ok());
  }
}

TEST_F(RpcTest, RemoteRestartFailsCallsUntilTheKeepAliveRedials) {
  log::Capture log;
  Pool pool(fastOptions());
  // Held by pointer so the first server can be stopped early and destroyed last, after a second
  // server has bound its port.
  auto first = std::make_unique<ServerThread>(&stub_);
  ASSERT_TRUE(first->listened().ok());
  const int port = first->port();
  const std::string addr = first->addr();
  std::string reply;
  ASSERT_TRUE(proto::Call(pool, addr, "Test.Echo", std::string("one"), &reply).ok());

  // A call in progress when the remote goes away fails with the connection error at once.
  Status pending;
  std::thread caller(
      [&] { pending = proto::Call(pool, addr, "Test.Slow", int64_t{1000}, &reply); });
  ASSERT_TRUE(WaitFor([&] { return stub_.slow_started == 1; }));
  // Stopped while Slow sleeps, so the pending call sees the connection close.
  first->Stop();
  caller.join();
  EXPECT_TRUE(startsWith(pending.message(), kErrConnClosed)) << pending.message();

  // Before any redial, a new call fails with the same connection error.
  Status down = proto::Call(pool, addr, "Test.Echo", std::string("two"), &reply);
  EXPECT_TRUE(startsWith(down.message(), kErrConnClosed)) << down.message();
  // The keep-alive ping's failure is logged under this text.
  EXPECT_TRUE(WaitFor([&] {
    return log.Contains("client.Call(Logic.Ping, args, reply) error (rpc connection closed");
  }));

  // A second server on the same port; the redial reaches it and calls succeed again.
  ServerThread second(&stub_, fastOptions(), port);
  ASSERT_TRUE(second.listened().ok()) << second.listened().message();
  EXPECT_TRUE(WaitFor(
      [&] { return proto::Call(pool, addr, "Test.Echo", std::string("three"), &reply).ok(); }));
  EXPECT_EQ(reply, "three");
  EXPECT_TRUE(log.Contains("client reconnet  " + addr));
  first.reset();  // waits for its slow method
}

TEST_F(RpcTest, DelStopsTheKeepAliveWorkerAndALaterCallStartsAFreshClient) {
  log::Capture log;
  ServerThread server(&stub_);
  ASSERT_TRUE(server.listened().ok());
  Pool pool(fastOptions());
  std::string reply;
  ASSERT_TRUE(proto::Call(pool, server.addr(), "Test.Echo", std::string("a"), &reply).ok());
  pool.Del("127.0.0.1:1");  // unknown address: nothing happens
  // Stops this address's keep-alive worker, which logs the quit line checked below.
  pool.Del(server.addr());
  EXPECT_TRUE(WaitFor([&] { return log.Contains("rpc quited " + server.addr()); }));
  // The pool builds a fresh client for this call. The quit count of 1 then shows that the new
  // client's worker has not quit.
  EXPECT_TRUE(proto::Call(pool, server.addr(), "Test.Echo", std::string("b"), &reply).ok());
  EXPECT_EQ(reply, "b");
  EXPECT_EQ(log.Count("rpc quited"), 1);
}

TEST_F(RpcTest, EveryCallButPingAndRegisterWritesTheCallLogLine) {
  log::Capture log;
  ServerThread server(&stub_);
  ASSERT_TRUE(server.listened().ok());
  Pool pool(fastOptions());
  proto::EmptyReply empty;
  // Logic.Ping and Logic.Register are called explicitly here, yet neither writes the call log
  // line.
  ASSERT_TRUE(proto::Call(pool, server.addr(), "Logic.Ping", proto::EmptyArgs{}, &empty).ok());
  proto::MailArgs mail;
  ASSERT_TRUE(
      proto::Call(pool, server.addr(), "Logic.Register", model::Client{.Name = "n1"}, &mail).ok());
  EXPECT_EQ(mail.Host, "smtp.example.n1");
  std::string reply;
  ASSERT_TRUE(proto::Call(pool, server.addr(), "Test.Echo", std::string("x"), &reply).ok());
  std::this_thread::sleep_for(150ms);  // a few keep-alive pings too
  // Exactly one line, for the Echo. The explicit Ping and Register and the keep-alive pings write
  // none.
  EXPECT_EQ(log.Count("rpc call"), 1);
  EXPECT_TRUE(log.Contains("rpc call " + server.addr() + " Test.Echo"));
}

TEST_F(RpcTest, HandshakeAdmitsOnlyTheSecretOrLoopbackPeers) {
  struct Case {
    const char* what;
    const char* server_secret;
    const char* pool_secret;
    bool peer_is_loopback;
    bool served;
    bool key_refused;  // the call's error names the secrets
  } cases[] = {
      {"matching secrets", "s3cret-A", "s3cret-A", true, true, false},
      {"matching secrets, remote peer", "s3cret-A", "s3cret-A", false, true, false},
      {"wrong secret", "s3cret-A", "s3cret-B", true, false, true},
      {"dialer without the secret", "s3cret-A", "", true, false, true},
      {"no secret, loopback peer", "", "", true, true, false},
      {"no secret, remote peer", "", "", false, false, false},
      // The key is derived from the secret, so both ends must have the same one or none.
      {"no listener secret, loopback peer with one", "", "s3cret-B", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture per case, so the log checks see only this case's lines.
    log::Capture log;
    Options server_options = fastOptions();
    server_options.secret = c.server_secret;
    const bool loopback = c.peer_is_loopback;
    ServerThread server(&stub_, server_options, 0,
                        [loopback](const sockaddr&) { return loopback; });
    ASSERT_TRUE(server.listened().ok());
    Options pool_options = fastOptions();
    pool_options.secret = c.pool_secret;
    Pool pool(pool_options);
    std::string reply = "untouched";
    Status s = proto::Call(pool, server.addr(), "Test.Echo", std::string("hi"), &reply);
    if (c.served) {
      EXPECT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(reply, "hi");
    } else {
      // A refused handshake is a failed dial; one refused on the key says so.
      EXPECT_EQ(s.kind(), c.key_refused ? ErrorKind::kUnauthenticated : ErrorKind::kLocal);
      // Only a key mismatch puts kKeyRefusedError in the message and logs the secret failure. A
      // remote peer with no secret on either end only sees kErrRpc.
      if (c.key_refused) {
        EXPECT_NE(s.message().find(kKeyRefusedError), std::string::npos) << s.message();
        EXPECT_TRUE(
            log.Contains("rpc: the handshake with " + server.addr() + " failed on the secret"));
      } else {
        EXPECT_EQ(s.message(), kErrRpc);
      }
      EXPECT_EQ(reply, "untouched");
      // Whatever the cause, the server logs the closing of the refused connection.
      EXPECT_TRUE(WaitFor([&] { return log.Contains("rpc: closing connection from 127.0.0.1:"); }));
    }
    // The server logs that it serves only loopback peers exactly when it has no secret.
    EXPECT_EQ(log.Contains("serving only loopback peers"), std::string(c.server_secret).empty());
    // No log line may contain a secret; every secret in the table begins with s3cret.
    for (const std::string& line : log.Messages()) {
      EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
  }
}

TEST_F(RpcTest, BadFramesCloseOnlyTheirOwnConnection) {
  ServerThread server(&stub_);
  ASSERT_TRUE(server.listened().ok());
  Pool pool(fastOptions());
  std::string reply;
  ASSERT_TRUE(proto::Call(pool, server.addr(), "Test.Echo", std::string("before"), &reply).ok());

  // One byte follows a length over kMaxFrame, so the refusal must rest on the length prefix, not
  // on reading a body.
  const std::string over_limit = FramePrefix(kMaxFrame + 1) + "\x94";
  struct Case {
    const char* what;
    bool handshake;
    std::string bytes;
  } cases[] = {
      {"length over the limit", true, over_limit},
      {"garbage body", true, FramePrefix(3) + "\xc1\xc1\xc1"},
      {"empty frame", true, FramePrefix(0)},
      {"response sent to a server", true,
       FramePrefix(5) + ResponseHead(1, Status::OK()) + std::string(kNil)},
      {"garbage instead of the TLS hello", false, FramePrefix(2) + "zz"},
      {"over-limit length instead of the TLS hello", false, over_limit},
      {"a plaintext request instead of the TLS hello", false,
       FramePrefix(RequestHead(1, "Logic.Ping").size() + 1) + RequestHead(1, "Logic.Ping") +
           "\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With handshake true the peer completes the handshake first; with false its bytes arrive
    // where the TLS hello belongs.
    Result<RawPeer> peer = RawPeer::Connect(server.port(), c.handshake);
    ASSERT_TRUE(peer.ok()) << peer.status().message();
    ASSERT_TRUE(peer->SendBytes(c.bytes).ok());
    EXPECT_TRUE(peer->ClosedWithin(3s));
    // The listener and the other connection go on.
    EXPECT_TRUE(proto::Call(pool, server.addr(), "Test.Echo", std::string(c.what), &reply).ok());
    // The pool's connection, made before the bad frames, still answers.
    EXPECT_EQ(reply, c.what);
    // A fresh raw peer sending a well-formed Ping proves new connections are still accepted and
    // served. 0x80 is an empty MessagePack map, used as both argument and reply.
    Result<RawPeer> fresh = RawPeer::Connect(server.port());
    ASSERT_TRUE(fresh.ok()) << fresh.status().message();
    ASSERT_TRUE(fresh->SendFrame(RequestHead(9, "Logic.Ping") + "\x80").ok());
    Result<std::string> answer = fresh->ReadFrame(3s);
    ASSERT_TRUE(answer.ok()) << answer.status().message();
    // The response keeps the request's seq 9, with an OK status and an empty-map body.
    EXPECT_EQ(*answer, ResponseHead(9, Status::OK()) + "\x80");
  }
}

// The calling end against a hand-driven listener: responses in another order than the requests,
// and a response for a sequence number nobody waits for.
TEST_F(RpcTest, ResponsesAreMatchedBySeqAndUnknownSeqIsDropped) {
  Result<std::unique_ptr<RawListener>> listener = RawListener::Start();
  ASSERT_TRUE(listener.ok());
  const std::string addr = "127.0.0.1:" + std::to_string((*listener)->port());
  std::thread remote([&] {
    // The remote accepts a single connection, which must carry both calls.
    Result<RawPeer> peer = (*listener)->Accept(5s);
    ASSERT_TRUE(peer.ok()) << peer.status().message();
    std::vector<std::pair<uint64_t, std::string>> calls;  // seq, argument text
    while (calls.size() < 2) {
      Result<std::string> frame = peer->ReadFrame(5s);
      ASSERT_TRUE(frame.ok()) << frame.status().message();
      Result<Envelope> env = ParseEnvelope(*frame);
      ASSERT_TRUE(env.ok());
      // Keep-alive pings are answered at once and not counted as calls.
      if (env->method == kPingService) {
        ASSERT_TRUE(peer->SendFrame(ResponseHead(env->seq, Status::OK()) + "\x80").ok());
        continue;
      }
      calls.emplace_back(env->seq, std::string(env->value.substr(1)));  // fixstr payload
    }
    // A response for seq 999 goes out first; the pool must drop it without failing either call.
    ASSERT_TRUE(
        peer->SendFrame(ResponseHead(999, Status::OK()) + proto::Pack(std::string("?"))).ok());
    // Responses go out in the reverse order of the requests, so only matching by seq gives each
    // caller its own reply.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      const std::string body = proto::Pack("reply-" + it->second);
      ASSERT_TRUE(peer->SendFrame(ResponseHead(it->first, Status::OK()) + body).ok());
    }
    // Hold the connection until the callers are done.
    EXPECT_TRUE(peer->ClosedWithin(5s));
  });

  std::string reply_a, reply_b;
  Status status_a, status_b;
  {
    Options options = fastOptions();
    // A long keep-alive period keeps pings rare during this test.
    options.keepAlivePeriod = 60s;
    Pool pool(options);
    std::thread a(
        [&] { status_a = proto::Call(pool, addr, "Test.Echo", std::string("a"), &reply_a); });
    std::thread b(
        [&] { status_b = proto::Call(pool, addr, "Test.Echo", std::string("b"), &reply_b); });
    a.join();
    b.join();
  }  // closes the connection, which ends the remote
  // Both calls succeed although their responses came in reverse order and after an unknown one.
  EXPECT_TRUE(status_a.ok()) << status_a.message();
  EXPECT_TRUE(status_b.ok()) << status_b.message();
  EXPECT_EQ(reply_a, "reply-a");
  EXPECT_EQ(reply_b, "reply-b");
  remote.join();
}

TEST_F(RpcTest, ManyConcurrentCallersShareOneConnection) {
  log::Capture log;
  ServerThread server(&stub_);
  ASSERT_TRUE(server.listened().ok());
  Pool pool(fastOptions());
  constexpr int kCallers = 16;
  constexpr int kCalls = 100;
  // Each reply must equal its own payload, so a response delivered to the wrong caller counts as a
  // failure.
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string payload = std::to_string(t) + "/" + std::to_string(i);
        std::string reply;
        if (!proto::Call(pool, server.addr(), "Test.Echo", payload, &reply).ok() ||
            reply != payload) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(failures, 0);
  // One call log line per call: 16 × 100 = 1600.
  EXPECT_EQ(log.Count("rpc call"), kCallers * kCalls);
  // No reconnect line: all 1600 calls went over one connection with no break.
  EXPECT_FALSE(log.Contains("client reconnet"));
}

TEST_F(RpcTest, DialsOfSilentAddressesNeverDelayCallsToOtherAddresses) {
  ServerThread server(&stub_);
  ASSERT_TRUE(server.listened().ok());
  Options options = fastOptions();
  // Each silent dial waits the full 1500 ms before failing.
  options.dialTimeout = 1500ms;
  options.keepAlivePeriod = 60s;  // no redial adds to the dials counted below
  Pool pool(options);
  // Three silent addresses, two callers each.
  SilentListener silent[3];
  constexpr int kSilentCallers = 6;
  Status statuses[kSilentCallers];
  std::chrono::steady_clock::duration took[kSilentCallers];
  std::vector<std::thread> callers;
  for (int i = 0; i < kSilentCallers; ++i) {
    callers.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      std::string reply;
      // Callers i and i+3 share an address.
      statuses[i] = proto::Call(pool, silent[i % 3].addr(), "Test.Echo", std::string("x"), &reply);
      took[i] = std::chrono::steady_clock::now() - start;
    });
  }
  // Waits until each silent address has a dial queued, so the live calls below overlap the waiting
  // dials.
  for (SilentListener& l : silent) EXPECT_TRUE(l.HasQueued(1s));

  // While those dials wait, calls to the live address answer, its first call included.
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::string reply;
    EXPECT_TRUE(proto::Call(pool, server.addr(), "Test.Echo", std::string("live"), &reply).ok());
    // Well under the 1500 ms dial time-out, so no live call waited behind a silent dial.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "call " << i;
  }
  for (std::thread& t : callers) t.join();

  for (int i = 0; i < kSilentCallers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(statuses[i].message(), kErrRpc);
    // The two callers of one address shared its dial: neither waited for a second one.
    EXPECT_GE(took[i], 1400ms);
    // The bounds bracket one 1500 ms dial time-out; two dials in a row would take 3000 ms.
    EXPECT_LT(took[i], 2500ms);
  }
  // Exactly one queued connection per address: one dial served both of its callers.
  for (SilentListener& l : silent) EXPECT_EQ(l.DrainQueued(), 1);
}

TEST_F(RpcTest, ManyUnreachableAddressesKeepTheThreadCountSmall) {
  Options options = fastOptions();
  options.keepAlivePeriod = 20ms;
  options.maxRedialBackoff = 80ms;
  const size_t before = threadCount();
  size_t most = before;
  {
    Pool pool(options);
    // Refused ports, each under three spellings of 127.0.0.1.
    std::vector<std::string> addrs;
    // 100 ports from FreePort, each under three host spellings: 300 addresses whose dials are
    // refused.
    for (int i = 0; i < 100; ++i) {
      const std::string port = std::to_string(FreePort());
      for (const char* host : {"127.0.0.1:", "127.1:", "0x7f.1:"}) addrs.push_back(host + port);
    }
    for (const std::string& addr : addrs) {
      std::string reply;
      // Each first call fails with the generic dial error.
      EXPECT_EQ(proto::Call(pool, addr, "Test.Echo", std::string("x"), &reply).message(), kErrRpc)
          << addr;
      // Sampled after every call, and while the redials run below, to catch the peak.
      most = std::max(most, threadCount());
    }
    // Every address is redialled several times over.
    const auto until = std::chrono::steady_clock::now() + 600ms;
    // Over 600 ms, the 20 ms keep-alive period and the 80 ms back-off cap redial every address
    // several times.
    while (std::chrono::steady_clock::now() < until) {
      most = std::max(most, threadCount());
      std::this_thread::sleep_for(2ms);
    }
    std::printf("threads: %zu before the pool, at most %zu with %zu addresses\n", before, most,
                addrs.size());
  }
  // The keep-alive thread and the dial workers.
  EXPECT_LE(most, before + 1 + Pool::kMaxDialWorkers);
  // After the pool is destroyed, its threads end and the count returns to where it was.
  EXPECT_TRUE(WaitFor([&] { return threadCount() <= before; })) << threadCount();
}

TEST_F(RpcTest, ASteppedPoolKeepsAliveOnlyFromItsOwnersLoop) {
  log::Capture log;
  const int port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Options options = fastOptions();
  options.keepAliveDriver = KeepAliveDriver::kStepped;
  const size_t before = threadCount();
  Pool pool(options);
  EXPECT_LE(threadCount(), before);  // no keep-alive thread of its own
  std::string reply;
  // The first call fails because nothing listens on the port yet.
  EXPECT_EQ(proto::Call(pool, addr, "Test.Echo", std::string("x"), &reply).message(), kErrRpc);

  ServerThread server(&stub_, fastOptions(), port);
  ASSERT_TRUE(server.listened().ok()) << server.listened().message();
  // 300 ms is six 50 ms periods, yet nothing steps the pool, so no redial may happen.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(log.Contains("client reconnet"));  // nobody stepped the pool
  {
    // The loop runs the pool's keep-alive chore, which redials and then pings the server.
    sync::PeriodicLoop loop(sync::RealClock(), {pool.KeepAliveChore()});
    loop.Start();
    EXPECT_TRUE(WaitFor([&] { return log.Contains("client reconnet  " + addr); }));
    EXPECT_TRUE(proto::Call(pool, addr, "Test.Echo", std::string("hi"), &reply).ok());
    // At least three pings show that the chore keeps running on the loop.
    EXPECT_TRUE(WaitFor([&] { return stub_.pings >= 3; }));
  }
  std::this_thread::sleep_for(50ms);  // a ping sent just before the stop may still arrive
  const int pings = stub_.pings;
  std::this_thread::sleep_for(200ms);
  // With the loop destroyed at the end of the block, no more pings arrive.
  EXPECT_EQ(stub_.pings, pings);
}

TEST_F(RpcTest, RedialsBackOffUpToTheLimitAndStartOverAfterAReconnect) {
  log::Capture log;
  Options options = fastOptions();
  options.keepAlivePeriod = 25ms;
  options.maxRedialBackoff = 400ms;
  const int port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Pool pool(options);
  {
    // Each dial to the port is accepted and closed at once, so it fails, and the accept times
    // record when each dial came.
    RefusingListener refusing(port);
    std::string reply;
    EXPECT_EQ(proto::Call(pool, addr, "Test.Echo", std::string("x"), &reply).message(), kErrRpc);
    // Seven accepts give the six gaps checked below.
    ASSERT_TRUE(WaitFor([&] { return refusing.Accepts().size() >= 7; }));
    const auto accepts = refusing.Accepts();
    // The first dial, then redials 25, 50, 100, 200, 400 and 400 ms after each failure.
    const std::chrono::milliseconds expected[] = {25ms, 50ms, 100ms, 200ms, 400ms, 400ms};
    for (size_t i = 0; i < std::size(expected); ++i) {
      SCOPED_TRACE(i);
      // Gap i is the time from dial i to dial i+1.
      const auto gap = accepts[i + 1] - accepts[i];
      // 2 ms of slack below each expected gap, for timer rounding.
      EXPECT_GE(gap, expected[i] - 2ms);
      EXPECT_LT(gap, expected[i] + 200ms);  // doubled once more it would be twice as long
    }
  }
  {
    // A real server on the port: the pool redials it, and the end of the block breaks the
    // connection.
    ServerThread server(&stub_, fastOptions(), port);
    ASSERT_TRUE(server.listened().ok()) << server.listened().message();
    ASSERT_TRUE(WaitFor([&] { return log.Contains("client reconnet  " + addr); }));
  }  // the connection breaks
  // Taken right after the server's destruction, so the gap checked below starts at the break.
  const auto broken = std::chrono::steady_clock::now();
  // Bound to the same port again, to time the first redial after the break.
  RefusingListener refusing(port);
  ASSERT_TRUE(WaitFor([&] { return !refusing.Accepts().empty(); }));
  // The reconnect reset the back-off: the first redial comes a period after the break.
  EXPECT_LT(refusing.Accepts().front() - broken, 300ms);
}

TEST_F(RpcTest, AnAddressNobodyCallsIsClosedAndForgotten) {
  log::Capture log;
  ServerThread server(&stub_);
  ASSERT_TRUE(server.listened().ok());
  Options options = fastOptions();
  options.keepAlivePeriod = 30ms;
  options.forgetAfter = 300ms;
  Pool pool(options);
  // The log line the pool writes when it drops an address that was not called for forgetAfter.
  const std::string forgotten = "rpc: " + server.addr() + " not called for 300 ms: closed";
  std::string reply;
  // Calls more often than forgetAfter keep it; pings alone don't.
  const auto until = std::chrono::steady_clock::now() + 600ms;
  // A call every 50 ms for 600 ms, so the gaps stay well under the 300 ms forgetAfter.
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(proto::Call(pool, server.addr(), "Test.Echo", std::string("x"), &reply).ok());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(log.Contains(forgotten));
  // More than 5 pings in these 600 ms show the keep-alive ran. Only the calls kept the address, as
  // the close after they stop shows.
  EXPECT_GT(stub_.pings, 5);

  // Once calls stop, the address is closed about 300 ms after the last one.
  ASSERT_TRUE(WaitFor([&] { return log.Contains(forgotten); }, 2s));
  std::this_thread::sleep_for(50ms);  // a ping sent just before may still arrive
  const int pings = stub_.pings;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stub_.pings, pings);
  // A forgotten address is not redialled.
  EXPECT_FALSE(log.Contains("client reconnet"));

  // A later call dials afresh, and the pings resume.
  ASSERT_TRUE(proto::Call(pool, server.addr(), "Test.Echo", std::string("again"), &reply).ok());
  EXPECT_EQ(reply, "again");
  EXPECT_TRUE(WaitFor([&] { return stub_.pings > pings + 2; }));
  // Only the one forget: the fresh dial is not forgotten again.
  EXPECT_EQ(log.Count(forgotten), 1);
}

TEST_F(RpcTest, KeepAliveClosesAPeerThatStopsAnsweringAndRedials) {
  log::Capture log;
  Result<std::unique_ptr<RawListener>> listener = RawListener::Start();
  ASSERT_TRUE(listener.ok());
  const std::string addr = "127.0.0.1:" + std::to_string((*listener)->port());
  std::atomic<bool> done{false};
  // Reads one frame and answers its seq with an OK response and an empty-map body.
  auto answer = [](RawPeer& peer, std::chrono::milliseconds timeout) {
    Result<std::string> frame = peer.ReadFrame(timeout);
    if (!frame.ok()) return frame.status();
    Result<Envelope> env = ParseEnvelope(*frame);
    if (!env.ok()) return env.status();
    return peer.SendFrame(ResponseHead(env->seq, Status::OK()) + "\x80");
  };
  std::thread remote([&] {
    // The first connection answers the call and two pings, then goes silent.
    Result<RawPeer> first = (*listener)->Accept(5s);
    ASSERT_TRUE(first.ok()) << first.status().message();
    // Three frames: the test's own Ping and two keep-alive pings.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(answer(*first, 5s).ok());
    // Then silence: the pool must close this connection after a ping waits past the 300 ms call
    // time-out.
    EXPECT_TRUE(first->ClosedWithin(5s));
    // The redial gets a peer that answers.
    Result<RawPeer> second = (*listener)->Accept(5s);
    ASSERT_TRUE(second.ok()) << second.status().message();
    // The second connection answers until done. A read time-out just loops; any other error ends
    // the loop.
    while (!done) {
      Status s = answer(*second, 50ms);
      if (!s.ok() && s.message().find("i/o timeout") == std::string::npos) break;
    }
  });
  Options options = fastOptions();
  // A 300 ms call time-out lets a silent peer be detected quickly.
  options.callTimeout = 300ms;
  {
    Pool pool(options);
    proto::EmptyReply empty;
    EXPECT_TRUE(proto::Call(pool, addr, "Logic.Ping", proto::EmptyArgs{}, &empty).ok());
    EXPECT_TRUE(WaitFor([&] {
      return log.Contains("client.Call(Logic.Ping, args, reply) error (rpc call timeout)");
    }));
    EXPECT_TRUE(WaitFor([&] { return log.Contains("client reconnet  " + addr); }));
    EXPECT_TRUE(proto::Call(pool, addr, "Logic.Ping", proto::EmptyArgs{}, &empty).ok());
    // Set before the pool closes its connection, so the remote loop ends on the close.
    done = true;
  }
  remote.join();
}

TEST_F(RpcTest, CallAsyncRunsDoneOnceForAResponseAnErrorOrTheClose) {
  ServerThread server(&stub_);
  ASSERT_TRUE(server.listened().ok());
  struct Outcome {
    std::string call;
    Status status;
    std::thread::id thread;
  };
  std::mutex mu;
  std::vector<Outcome> outcomes;  // guarded by mu
  auto record = [&](std::string call) {
    return [&, call](Status status) {
      std::lock_guard<std::mutex> lock(mu);
      outcomes.push_back({call, std::move(status), std::this_thread::get_id()});
    };
  };
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return outcomes.size();
  };
  // After the outcomes: the connection's reader may run callbacks until it is destroyed.
  Result<std::shared_ptr<Conn>> conn = Conn::Dial(server.addr(), fastOptions());
  // The connection is dialled directly, without a pool.
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  (*conn)->CallAsync("Test.Echo", std::string(kMaxFrame, 'x'), record("too big"));
  // An argument of kMaxFrame bytes plus its header exceeds the frame limit, so done ran on this
  // thread before CallAsync returned.
  EXPECT_EQ(count(), 1u);
  (*conn)->CallAsync("Logic.Ping", proto::Pack(proto::EmptyArgs{}), record("ping"));
  (*conn)->CallAsync("Test.Fail", proto::Pack(std::string("x")), record("fail"));
  (*conn)->CallAsync("Test.Slow", proto::Pack(int64_t{1000}), record("slow"));
  // Ping and Fail are answered; Slow is still sleeping when the connection is closed.
  ASSERT_TRUE(WaitFor([&] { return count() == 3 && stub_.slow_started == 1; }));
  (*conn)->Close();
  // Close runs the pending Slow's done with the connection-closed error.
  ASSERT_TRUE(WaitFor([&] { return count() == 4; }));
  (*conn)->CallAsync("Logic.Ping", proto::Pack(proto::EmptyArgs{}), record("after close"));
  EXPECT_EQ(count(), 5u);  // ran before CallAsync returned
  ASSERT_TRUE(WaitFor([&] { return stub_.slow_finished == 1; }));
  std::this_thread::sleep_for(50ms);  // its response, if it were read, would change nothing

  const std::thread::id here = std::this_thread::get_id();
  struct Want {
    const char* call;
    std::string error;
    bool on_caller_thread;
  } wants[] = {
      {"too big", "over the frame limit", true},
      {"ping", "", false},
      {"fail", "can not update when task is running", false},
      {"slow", "rpc connection closed: closed", false},
      {"after close", "rpc connection closed: closed", true},
  };
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(outcomes.size(), std::size(wants));
  for (const Want& want : wants) {
    SCOPED_TRACE(want.call);
    auto it = std::find_if(outcomes.begin(), outcomes.end(),
                           [&](const Outcome& o) { return o.call == want.call; });
    ASSERT_NE(it, outcomes.end());
    if (want.error.empty()) {
      EXPECT_TRUE(it->status.ok()) << it->status.message();
    } else {
      EXPECT_NE(it->status.message().find(want.error), std::string::npos) << it->status.message();
    }
    // Only the immediate failures run done on the calling thread; responses and the close run it
    // on another thread.
    EXPECT_EQ(it->thread == here, want.on_caller_thread);
  }
}

// A peer that never reads must not make the sender buffer without bound.
TEST(Link, ClosesWhenThePeerLeavesTooMuchUnread) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd unread(fds[1]);
  // The link owns one end of the socket pair; nothing ever reads the other end.
  Link link{UniqueFd(fds[0])};
  // Chunks just under kMaxFrame, so each one goes out as a single frame.
  const size_t chunk = kMaxFrame - 16;
  int sent = 0;
  while (link.Send("h", std::string(chunk, 'x')) && sent < 10) ++sent;
  // Sends succeed for as many whole chunks as kMaxQueued holds (integer division); the next send
  // fails and closes the link.
  EXPECT_EQ(sent, static_cast<int>(Link::kMaxQueued / chunk));
  EXPECT_TRUE(startsWith(link.CloseReason().message(), "the peer does not read"))
      << link.CloseReason().message();
}

TEST_F(RpcTest, ListenReportsRegistrationAndAddressErrors) {
  // Builds a service whose handlers all return the same fixed reply; only their names matter here.
  auto service = [](const char* name, std::vector<const char*> methods) {
    Service s(name);
    for (const char* m : methods) {
      s.RawMethod(m, [](std::string_view) -> Result<std::string> { return std::string("\xc0"); });
    }
    return s;
  };
  const int busy_port = [] {
    // Static, so the socket stays open and the port stays busy for the rest of the process.
    static Result<UniqueFd> holder = ListenTcp(ResolveIPv4("127.0.0.1:0", true).value());
    return LocalPort(holder->get()).value();
  }();
  struct Case {
    const char* what;
    std::vector<Service> services;
    std::string addr;
    std::string error;
  } cases[] = {
      {"service twice",
       {service("A", {"X"}), service("A", {"Y"})},
       "127.0.0.1:0",
       "rpc: service A is registered twice"},
      {"method twice",
       {service("A", {"X", "X"})},
       "127.0.0.1:0",
       "rpc: method A.X is registered twice"},
      {"point in a service name",
       {service("A.B", {"X"})},
       "127.0.0.1:0",
       "rpc: invalid service name \"A.B\""},
      {"no port", {}, "127.0.0.1", "listen tcp4 127.0.0.1: address 127.0.0.1: missing port"},
      {"port out of range", {}, ":70000", "listen tcp4 :70000: address :70000: invalid port"},
      {"NUL in the host",
       {},
       std::string("127.0.0.1\0x:0", 13),
       "listen tcp4 " + std::string("127.0.0.1\0x:0", 13) + ": address " +
           std::string("127.0.0.1\0x:0", 13) + ": control character in host"},
      {"port in use",
       {},
       "127.0.0.1:" + std::to_string(busy_port),
       "listen tcp4 127.0.0.1:" + std::to_string(busy_port) + ": bind: Address already in use"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Registration errors surface from Listen, not from the constructor.
    Server server(std::move(c.services));
    EXPECT_EQ(server.Listen(c.addr).message(), c.error);
  }
}

TEST_F(RpcTest, ShutdownEndsServeWithItsLogLines) {
  log::Capture log;
  {
    Server server(stubServices(&stub_), fastOptions());
    // An empty host with port 0: the kernel chooses the port, which Port reports as non-zero.
    ASSERT_TRUE(server.Listen(":0").ok());
    EXPECT_GT(server.Port(), 0);
    std::thread serving([&] { server.Serve(); });
    Result<RawPeer> peer = RawPeer::Connect(server.Port());
    ASSERT_TRUE(peer.ok());
    // Shutdown while a connection is open; Serve must still return so that the join completes.
    server.Shutdown();
    serving.join();
    EXPECT_TRUE(peer->ClosedWithin(3s));  // open connections are closed too
  }
  // The listen and close log lines name the address as given, ":0".
  EXPECT_TRUE(log.Contains("listen rpc :0 close"));
  EXPECT_TRUE(log.Contains("rpc server listen: :0"));
  EXPECT_FALSE(log.Contains("listen.Close() error"));
}

}  // namespace
}  // namespace halyard::rpc
