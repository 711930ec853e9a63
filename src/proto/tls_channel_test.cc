// The secure channel against an attacker on the path or at the port: relays, injected, changed and
// replayed records, keys of the other direction, old peers, and connections that announce much
// and send little.
#include "libs/rpc/tls_channel.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/log.h"
#include "libs/rpc/conn.h"
#include "libs/rpc/envelope.h"
#include "libs/rpc/rpc.h"
#include "libs/rpc/test_peer.h"
#include "proto/call.h"

namespace halyard::rpc {
namespace {

using namespace std::chrono_literals;
using testing::RawListener;
using testing::RawPeer;
using testing::RecordProxy;
using testing::WaitFor;

constexpr char kSecret[] = "tls-test-secret";

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Resident memory of this process in KiB.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

Options testOptions() {
  Options options;
  options.secret = kSecret;
  options.dialTimeout = 2s;
  options.callTimeout = 2s;
  options.keepAlivePeriod = 1h;  // no pings in the recorded streams
  return options;
}

// A Server whose Test.Count and Test.Injected count their runs.
class CountingServer {
 public:
  explicit CountingServer(Options options = testOptions(), bool peers_are_loopback = true)
      : server_(services(), options) {
    if (!peers_are_loopback) {
      server_.SetPeerIsLoopbackForTesting([](const sockaddr&) { return false; });
    }
    listened_ = server_.Listen("127.0.0.1:0");
    if (listened_.ok()) thread_ = std::thread([this] { server_.Serve(); });
  }
  ~CountingServer() {
    server_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  const Status& listened() const { return listened_; }
  int port() const { return server_.Port(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }

  std::atomic<int> counted{0};
  std::atomic<int> injected{0};

 private:
  std::vector<Service> services() {
    Service logic("Logic");
    proto::Method<proto::EmptyArgs, proto::EmptyReply>(
        logic, "Ping", [](const proto::EmptyArgs&, proto::EmptyReply*) { return Status::OK(); });
    Service test("Test");
    proto::Method<std::string, std::string>(test, "Count",
                                            [this](const std::string& in, std::string* out) {
                                              ++counted;
                                              *out = in;
                                              return Status::OK();
                                            });
    proto::Method<std::string, std::string>(test, "Injected",
                                            [this](const std::string&, std::string*) {
                                              ++injected;
                                              return Status::OK();
                                            });
    return {logic, test};
  }

  Server server_;
  Status listened_;
  std::thread thread_;
};

std::string plaintextRequest(std::string_view method) {
  const std::string head = RequestHead(7, method) + "\xa1x";
  return FramePrefix(head.size()) + head;
}

TEST(TlsChannel, KeysDependOnSecretAndIdentity) {
  // The worked example of docs/rpc.md, checked against an independent HKDF.
  EXPECT_EQ(hex(DerivePsk("example-secret", kToNode)),
            "fe6cfde2bce31262245e0f58178f4264e7ebe54a32cc0f8384db8da941f38172");
  EXPECT_EQ(hex(DerivePsk("", kToNode)),
            "7b28f0b94aed16afa0034537cfde5fb8be604826d8649b0f05a385fc25c34da9");
  EXPECT_NE(DerivePsk("a", kToNode), DerivePsk("b", kToNode));
  EXPECT_NE(DerivePsk("a", kToNode), DerivePsk("a", kToConsole));
}

// A man in the middle relays the handshake of a real dialer and then acts on the frames.
TEST(TlsChannel, RelayedConnectionsRefuseChangedInjectedAndReplayedRecords) {
  const std::string forged_record = "\x17\x03\x03\x00\x20" + std::string(32, '\x5a');
  struct Case {
    const char* what;
    RecordProxy::Tamper tamper;
    int call_succeeds;  // 1 yes, 0 no, -1 either (a race with the close)
    int counted;        // runs of the dialer's own call
  } cases[] = {
      {"relay only", [](int, const std::string& r) { return r; }, 1, 1},
      {"relay, then a plaintext request of its own",
       [](int sealed, const std::string& r) {
         return sealed == 0 ? r + plaintextRequest("Test.Injected") : r;
       },
       0, 0},
      {"relay, then a forged sealed record",
       [&](int sealed, const std::string& r) { return sealed == 0 ? r + forged_record : r; }, 0, 0},
      {"a flipped byte in the sealed request",
       [](int sealed, const std::string& r) {
         std::string changed = r;
         if (sealed == 1) changed[changed.size() / 2] ^= 0x01;
         return changed;
       },
       0, 0},
      {"the sealed request sent twice",
       [](int sealed, const std::string& r) { return sealed == 1 ? r + r : r; }, -1, 1},
      {"a sealed record's header claiming another length",
       [](int sealed, const std::string& r) {
         std::string changed = r;
         if (sealed == 1) changed[4] = static_cast<char>(changed[4] - 1);
         return changed;
       },
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log::Capture log;
    CountingServer server;
    ASSERT_TRUE(server.listened().ok());
    Result<std::unique_ptr<RecordProxy>> proxy = RecordProxy::Start(server.port(), c.tamper);
    ASSERT_TRUE(proxy.ok());
    // One connection and no keep-alive, so that the dialer's second sealed record is the call.
    Result<std::shared_ptr<Conn>> conn =
        Conn::Dial("127.0.0.1:" + std::to_string((*proxy)->port()), testOptions());
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    std::string reply;
    const Status s = (*conn)->Call("Test.Count", proto::Pack(std::string("hi")), &reply, 2s);
    if (c.call_succeeds >= 0) {
      EXPECT_EQ(s.ok(), c.call_succeeds == 1) << s.message();
    }
    if (c.call_succeeds != 1) {
      EXPECT_TRUE(WaitFor([&] { return log.Contains("rpc: closing connection from"); }));
    }
    if (c.counted > 0) {
      EXPECT_TRUE(WaitFor([&] { return server.counted.load() >= c.counted; }));
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.counted.load(), c.counted);
    EXPECT_EQ(server.injected.load(), 0);
    // The server goes on serving honest dialers.
    Pool pool(testOptions());
    EXPECT_TRUE(
        proto::Call(pool, server.addr(), "Test.Injected", std::string("direct"), &reply).ok());
  }
}

TEST(TlsChannel, ARecordedConnectionReplayedOnANewOneFails) {
  log::Capture log;
  CountingServer server;
  ASSERT_TRUE(server.listened().ok());
  Result<std::unique_ptr<RecordProxy>> proxy =
      RecordProxy::Start(server.port(), [](int, const std::string& r) { return r; });
  ASSERT_TRUE(proxy.ok());
  {
    Pool pool(testOptions());
    std::string reply;
    ASSERT_TRUE(proto::Call(pool, "127.0.0.1:" + std::to_string((*proxy)->port()), "Test.Count",
                            std::string("once"), &reply)
                    .ok());
  }
  ASSERT_EQ(server.counted.load(), 1);
  const std::string recorded = (*proxy)->Recorded();
  ASSERT_GT(recorded.size(), 200u);

  Result<RawPeer> replay = RawPeer::Connect(server.port(), /*handshake=*/false);
  ASSERT_TRUE(replay.ok());
  ASSERT_TRUE(replay->SendRaw(recorded).ok());
  EXPECT_TRUE(replay->ClosedWithin(3s));
  EXPECT_TRUE(WaitFor([&] { return log.Contains("rpc: closing connection from"); }));
  EXPECT_EQ(server.counted.load(), 1);
}

// A key that differs is told apart from other refusals on both sides: the dialer's error is of
// kind kUnauthenticated and the listener's log names the secrets.
TEST(TlsChannel, HandshakeNeedsTheSameSecretAndThisDirectionsIdentity) {
  struct Case {
    const char* what;
    std::string secret;
    std::string identity;
    bool served;
    ErrorKind kind;
  } cases[] = {
      {"same secret and identity", kSecret, std::string(kToNode), true, ErrorKind::kLocal},
      {"wrong secret", "another", std::string(kToNode), false, ErrorKind::kUnauthenticated},
      {"no secret", "", std::string(kToNode), false, ErrorKind::kUnauthenticated},
      // A node's dial to the console, redirected to another node.
      {"the other direction's identity", kSecret, std::string(kToConsole), false,
       ErrorKind::kLocal},
  };
  CountingServer server;
  ASSERT_TRUE(server.listened().ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log::Capture log;
    Options options = testOptions();
    options.secret = c.secret;
    options.identity = c.identity;
    Result<std::shared_ptr<Conn>> conn = Conn::Dial(server.addr(), options);
    EXPECT_EQ(conn.ok(), c.served) << (conn.ok() ? "" : conn.status().message());
    EXPECT_EQ(conn.status().kind(), c.kind);
    if (c.kind == ErrorKind::kUnauthenticated) {
      EXPECT_TRUE(WaitFor([&] {
        return log.Contains("handshake: the keys differ: the two sides have different RPC secrets");
      }));
    }
  }
}

// An impostor at a node's port that has no key but a certificate of its own.
TEST(TlsChannel, DialerRefusesAListenerWithACertificateInsteadOfTheKey) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("impostor"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate(ctx, cert), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);

  Result<std::unique_ptr<RawListener>> listener = RawListener::Start();
  ASSERT_TRUE(listener.ok());
  std::atomic<bool> impostor_done{false};
  std::thread impostor([&] {
    Result<UniqueFd> fd = (*listener)->AcceptRaw(3s);
    if (fd.ok()) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd->get());
      (void)SSL_accept(ssl);
      SSL_free(ssl);
    }
    impostor_done = true;
  });
  Result<std::shared_ptr<Conn>> dialed =
      Conn::Dial("127.0.0.1:" + std::to_string((*listener)->port()), testOptions());
  impostor.join();
  EXPECT_FALSE(dialed.ok());
  EXPECT_TRUE(impostor_done);
  SSL_CTX_free(ctx);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(TlsChannel, OldPeersFailClearlyInBothRoles) {
  log::Capture log;
  // A listener of the older protocol greets with its challenge.
  Result<std::unique_ptr<RawListener>> old_listener = RawListener::Start();
  ASSERT_TRUE(old_listener.ok());
  std::thread greeter([&] {
    Result<UniqueFd> fd = (*old_listener)->AcceptRaw(3s);
    if (!fd.ok()) return;
    const std::string hello = std::string(kOldProtocolHello) + std::string(32, '\x11');
    (void)WriteAll(fd->get(), hello, std::nullopt);
    std::this_thread::sleep_for(500ms);
  });
  const std::string old_addr = "127.0.0.1:" + std::to_string((*old_listener)->port());
  Result<std::shared_ptr<Conn>> dialed = Conn::Dial(old_addr, testOptions());
  greeter.join();
  ASSERT_FALSE(dialed.ok());
  EXPECT_NE(dialed.status().message().find(kOldProtocolError), std::string::npos)
      << dialed.status().message();
  EXPECT_TRUE(log.Contains("rpc: " + old_addr +
                           " speaks the RPC protocol of an older version (no TLS); upgrade it"));

  // A dialer of the older protocol waits for that challenge and never says hello.
  Options options = testOptions();
  options.dialTimeout = 300ms;
  CountingServer server(options);
  ASSERT_TRUE(server.listened().ok());
  Result<RawPeer> old_dialer = RawPeer::Connect(server.port(), /*handshake=*/false);
  ASSERT_TRUE(old_dialer.ok());
  EXPECT_TRUE(old_dialer->ClosedWithin(3s));
  EXPECT_TRUE(WaitFor([&] {
    return log.Contains("handshake: no TLS hello within 0.3s (a peer of an older version?)");
  }));
}

// Before the handshake a peer has proved nothing: what it announces costs nothing, what it sends
// is capped, and it holds no more than its share of handshakes.
TEST(TlsChannel, UnauthenticatedPeersCostLittle) {
  Options options = testOptions();
  options.maxHandshakes = 200;
  options.maxHandshakesPerPeer = 200;
  CountingServer server(options);
  ASSERT_TRUE(server.listened().ok());
  // The connections and their threads first, so that only what the bytes cost is measured (a
  // thread costs far more under the sanitizers than in a release build).
  std::vector<RawPeer> peers;
  for (int i = 0; i < 80; ++i) {
    Result<RawPeer> peer = RawPeer::Connect(server.port(), /*handshake=*/false);
    ASSERT_TRUE(peer.ok());
    peers.push_back(std::move(*peer));
  }
  std::this_thread::sleep_for(300ms);
  const long before = residentKiB();
  for (size_t i = 0; i < peers.size(); ++i) {
    // The older protocol's frame length, 64 MiB, or a TLS record header claiming 16 KiB.
    const std::string bytes =
        i % 2 ? FramePrefix(kMaxFrame) + "\x94" : std::string("\x16\x03\x01\x40\x00\x01", 6);
    ASSERT_TRUE(peers[i].SendRaw(bytes).ok());
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(residentKiB() - before, 32 * 1024) << "KiB grown by 80 unauthenticated peers";
  Pool pool(testOptions());
  std::string reply;
  EXPECT_TRUE(
      proto::Call(pool, server.addr(), "Test.Count", std::string("still here"), &reply).ok());

  log::Capture log;
  Result<RawPeer> flood = RawPeer::Connect(server.port(), /*handshake=*/false);
  ASSERT_TRUE(flood.ok());
  ASSERT_TRUE(
      flood->SendRaw(std::string("\x16\x03\x01\x40\x00", 5) + std::string(20000, '\0')).ok());
  EXPECT_TRUE(flood->ClosedWithin(2s));
  EXPECT_TRUE(WaitFor([&] { return log.Contains("16384 bytes before authentication"); }));
}

TEST(TlsChannel, HandshakesInProgressAreLimitedPerPeer) {
  log::Capture log;
  Options options = testOptions();
  options.maxHandshakesPerPeer = 2;
  options.dialTimeout = 3s;
  CountingServer server(options, /*peers_are_loopback=*/false);
  ASSERT_TRUE(server.listened().ok());
  std::vector<RawPeer> silent;
  for (int i = 0; i < 2; ++i) {
    Result<RawPeer> peer = RawPeer::Connect(server.port(), /*handshake=*/false);
    ASSERT_TRUE(peer.ok());
    silent.push_back(std::move(*peer));
  }
  std::this_thread::sleep_for(100ms);
  Result<RawPeer> third = RawPeer::Connect(server.port(), /*handshake=*/false);
  ASSERT_TRUE(third.ok());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(third->ClosedWithin(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(log.Contains("over 2 handshakes in progress from one address"));
  silent.clear();  // their handshakes end; an honest dialer gets in again
  EXPECT_TRUE(WaitFor([&] {
    Pool pool(testOptions());
    std::string reply;
    return proto::Call(pool, server.addr(), "Test.Count", std::string("x"), &reply).ok();
  }));
}

}  // namespace
}  // namespace halyard::rpc
