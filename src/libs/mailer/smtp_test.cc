/*
 * Tests Sender::Send end to end against a ScriptedPeer that answers each client line with its next
 * scripted Step and records what arrived: lines, whether each came over TLS, message data,
 * connection count and any client certificate name. Helpers build multi-line EHLO replies, splice
 * the common MAIL/RCPT/DATA/QUIT tail onto scripts and deliver kData with short time-outs and a
 * fixed host name. Cases cover the implicit-TLS port rule, transport choice, server and client
 * certificates, mechanism choice, refusal at each step, a failed write, errors before the session,
 * the greeting name and every time-out.
 */
#include "libs/mailer/smtp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "libs/mailer/auth.h"
#include "libs/mailer/test_peer.h"

namespace halyard::mailer {
namespace {

using namespace std::chrono_literals;
using ::halyard::mailer::mailtest::LocalhostCert;
using ::halyard::mailer::mailtest::PeerScript;
using ::halyard::mailer::mailtest::ScriptedPeer;
using ::halyard::mailer::mailtest::Step;
using ::halyard::mailer::mailtest::Then;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Lines = std::vector<std::string>;
using Steps = std::vector<Step>;

// Its last line starts with '.', so the peer should see the doubled dot of kStuffed.
constexpr std::string_view kData = "Subject: hi\r\n\r\nbody\r\n.dot line\r\n";
// What the peer reads of kData: the line starting with a dot is doubled.
constexpr std::string_view kStuffed = "Subject: hi\r\n\r\nbody\r\n..dot line\r\n";

// One reply joined by CRLF: no extensions gives "250 mx.test"; {"A","B"} gives
// "250-mx.test\r\n250-A\r\n250 B", only the last line using "250 ".
std::string ehlo(const Lines& extensions) {
  if (extensions.empty()) return "250 mx.test";
  std::string out = "250-mx.test";
  for (size_t i = 0; i < extensions.size(); ++i) {
    out += (i + 1 == extensions.size() ? "\r\n250 " : "\r\n250-") + extensions[i];
  }
  return out;
}

// Takes a by value and appends b to that copy, so the caller's vectors stay unchanged.
template <class T>
std::vector<T> concat(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Replies to MAIL, RCPT, DATA and QUIT in order; the DATA step has the peer read the message after
// its 354.
const Steps kTail = {{"250 2.1.0 sender ok"},
                     {"250 2.1.5 recipient ok"},
                     {"354 go ahead", Then::kReadData},
                     {"221 2.0.0 bye"}};
// The lines the peer should receive for kTail, in the same order.
const Lines kTailLines = {"MAIL FROM:<from@test>", "RCPT TO:<to@test>", "DATA", "QUIT"};

// Short time-outs keep failing cases quick; the fixed host name makes the machine-name greeting
// predictable.
SmtpOptions fastOptions() {
  SmtpOptions options;
  options.connect_timeout = 500ms;
  options.io_timeout = 5s;
  options.hostname = [] { return Result<std::string>("node-7.test"); };
  return options;
}

// Points Host at the peer and skips verification; verification tests set SkipVerify back to false.
Mailer configFor(const ScriptedPeer& peer) {
  Mailer config;
  config.Host = peer.host();
  config.SkipVerify = true;
  return config;
}

// A new Sender per call, so each delivery uses its own connection.
Status deliver(const Mailer& config, const SmtpOptions& options = fastOptions(),
               const Lines& to = {"to@test"}) {
  return Sender(config, options).Send("from@test", to, kData);
}

// Only the suffix counts: "4650" contains 465 and "46" is shorter, and neither qualifies.
TEST(SmtpTest, ImplicitTlsPortIsOneEndingIn465) {
  const struct {
    const char* port;
    bool implicit;
  } cases[] = {{"465", true},   {"10465", true}, {"587", false}, {"25", false},
               {"4650", false}, {"46", false},   {"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsImplicitTlsPort(c.port), c.implicit) << c.port;
}

TEST(SmtpTest, TransportFollowsPortAndOffer) {
  const struct {
    const char* what;
    bool implicit_tls;
    Steps steps;
    Lines lines;
    bool mail_secure;
  } cases[] = {
      {"port ending in 465: TLS from the first byte, STARTTLS never issued", true,
       concat({{ehlo({"STARTTLS"})}}, kTail), concat({"EHLO localhost"}, kTailLines), true},
      {"STARTTLS offered: upgrade, then greet again", false,
       concat({{ehlo({"STARTTLS", "8BITMIME"})}, {"220 ready", Then::kStartTls}, {ehlo({})}},
              kTail),
       concat({"EHLO localhost", "STARTTLS", "EHLO localhost"}, kTailLines), true},
      {"no STARTTLS offered: stays plain", false, concat({{ehlo({"8BITMIME"})}}, kTail),
       concat({"EHLO localhost"}, kTailLines), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int port = 0;
    // Only the implicit case needs a free port ending in 465; 0 means none was found, and the case
    // is reported failed instead of run.
    if (c.implicit_tls) {
      port = mailtest::FreePortEnding465();
      if (port == 0) {
        ADD_FAILURE() << "no free port ending in 465";
        continue;
      }
    }
    ScriptedPeer peer(PeerScript{.implicit_tls = c.implicit_tls, .steps = c.steps}, port);
    ASSERT_EQ(deliver(configFor(peer)), Status::OK());
    const mailtest::Received got = peer.received();
    EXPECT_THAT(got.lines, ElementsAreArray(c.lines));
    // got.lines.size() - 4 indexes MAIL FROM, the first of the four tail lines, so this checks
    // whether MAIL arrived over TLS.
    EXPECT_EQ(got.secure[got.lines.size() - 4], c.mail_secure);
    EXPECT_EQ(got.data, kStuffed);
  }
}

// With SkipVerify off, verification passes only when root_ca_file trusts the test certificate and
// Host's name or IP is the certificate's.
TEST(SmtpTest, ServerCertificateIsVerifiedUnlessSkipped) {
  const Steps steps =
      concat({{ehlo({"STARTTLS"})}, {"220 ready", Then::kStartTls}, {ehlo({})}}, kTail);
  const struct {
    const char* what;
    const char* ip;
    const char* host_name;
    bool trust_test_cert;
    const char* error;  // prefix; empty for success
  } cases[] = {
      {"trusted, IP in the certificate", "127.0.0.1", "127.0.0.1", true, ""},
      {"trusted, DNS name in the certificate", "127.0.0.1", "localhost", true, ""},
      {"trusted, but the IP is not the certificate's", "127.0.0.2", "127.0.0.2", true,
       "StartTLS:tls: certificate verify failed: IP address mismatch"},
      {"self-signed against the system store", "127.0.0.1", "127.0.0.1", false,
       "StartTLS:tls: certificate verify failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(PeerScript{.steps = steps}, 0, c.ip);
    Mailer config = configFor(peer);
    config.SkipVerify = false;
    config.Host = std::string(c.host_name) + ":" + std::to_string(peer.port());
    SmtpOptions options = fastOptions();
    if (c.trust_test_cert) options.root_ca_file = LocalhostCert().cert_file;
    const Status s = deliver(config, options);
    if (*c.error == '\0') {
      EXPECT_EQ(s, Status::OK());
    } else {
      EXPECT_THAT(s.message(), StartsWith(c.error));
      // A failed verification ends the dialogue right after STARTTLS: no second EHLO reaches the
      // peer.
      EXPECT_THAT(peer.received().lines, ElementsAreArray(Lines{"EHLO localhost", "STARTTLS"}));
    }
  }
}

// The first delivery must show the client certificate's name at the peer.
TEST(SmtpTest, ClientCertificateIsOfferedOrItsLoadErrorReturned) {
  const mailtest::TestCert client = mailtest::MakeSelfSignedCert("halyard-client", "DNS:client");
  ScriptedPeer peer(PeerScript{
      .steps = concat({{ehlo({"STARTTLS"})}, {"220 ready", Then::kStartTls}, {ehlo({})}}, kTail),
      .request_client_cert = true});
  Mailer config = configFor(peer);
  config.UseCertificate = true;
  config.CertFile = client.cert_file;
  config.KeyFile = client.key_file;
  ASSERT_EQ(deliver(config), Status::OK());
  EXPECT_EQ(peer.received().client_cert_name, "halyard-client");

  config.CertFile = "/nonexistent/cert.pem";
  EXPECT_THAT(deliver(config).message(), StartsWith("tls: load certificate /nonexistent/cert.pem"));
  // A bad certificate file fails while the TLS context is built before dialling, so the peer still
  // counts only the first connection.
  EXPECT_EQ(peer.received().connections, 1);
}

TEST(SmtpTest, MechanismChosenFromOffer) {
  // The two challenges of a full LOGIN exchange, reused by the refused-credentials case.
  const std::string login_challenges[] = {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6"};
  const struct {
    const char* what;
    const char* ip;
    Lines offer;
    std::string user;
    Steps auth_steps;
    Lines auth_lines;
    std::string error;  // empty: the mail goes on after authentication
  } cases[] = {
      {"all three offered: CRAM-MD5 with the RFC 2195 answer",
       "127.0.0.1",
       {"AUTH LOGIN PLAIN CRAM-MD5"},
       "tim",
       {{"334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+"}, {"235 2.7.0 ok"}},
       {"AUTH CRAM-MD5", "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw"},
       ""},
      {"only LOGIN: user name, then password",
       "127.0.0.1",
       {"AUTH LOGIN"},
       "tim",
       {{login_challenges[0]}, {login_challenges[1]}, {"235 2.7.0 ok"}},
       {"AUTH LOGIN", "dGlt", "dGFuc3RhYWZ0YW5zdGFhZg=="},
       ""},
      {"PLAIN over plain text to the local host",
       "127.0.0.1",
       {"AUTH PLAIN LOGIN"},
       "tim",
       {{"235 2.7.0 ok"}},
       {"AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm"},
       ""},
      {"PLAIN over plain text to another host: refused, no fallback",
       "127.0.0.2",
       {"AUTH PLAIN LOGIN"},
       "tim",
       {{"221 bye"}},
       {"QUIT"},
       "Auth: unencrypted connection"},
      {"unknown LOGIN challenge aborts",
       "127.0.0.1",
       {"AUTH LOGIN"},
       "tim",
       {{"334 VXNlciBOYW1l"}, {"501 aborted"}, {"221 bye"}},
       {"AUTH LOGIN", "*", "QUIT"},
       "Auth: unknwon fromServer: User Name"},
      {"challenge compared case-sensitively",
       "127.0.0.1",
       {"AUTH LOGIN"},
       "tim",
       {{"334 dXNlcm5hbWU6"}, {"501 aborted"}, {"221 bye"}},
       {"AUTH LOGIN", "*", "QUIT"},
       "Auth: unknwon fromServer: username:"},
      {"credentials refused",
       "127.0.0.1",
       {"AUTH LOGIN"},
       "tim",
       {{login_challenges[0]},
        {login_challenges[1]},
        {"535 5.7.8 bad credentials"},
        {"501 aborted"},
        {"221 bye"}},
       {"AUTH LOGIN", "dGlt", "dGFuc3RhYWZ0YW5zdGFhZg==", "*", "QUIT"},
       "Auth: 535 5.7.8 bad credentials"},
      {"empty user: no AUTH", "127.0.0.1", {"AUTH LOGIN PLAIN CRAM-MD5"}, "", {}, {}, ""},
      {"no known mechanism: no AUTH", "127.0.0.1", {"AUTH XOAUTH2"}, "tim", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool fails = !c.error.empty();
    // A failing case scripts no tail, so any command sent after the failure would break the line
    // comparison.
    ScriptedPeer peer(PeerScript{.steps = concat(concat({{ehlo(c.offer)}}, c.auth_steps),
                                                 fails ? Steps{} : kTail)},
                      0, c.ip);
    Mailer config = configFor(peer);
    config.User = c.user;
    // The expected Base64 lines depend on this password and the user "tim".
    config.Passwd = "tanstaaftanstaaf";
    const Status s = deliver(config);
    EXPECT_EQ(s.message(), c.error);
    EXPECT_THAT(peer.received().lines,
                ElementsAreArray(concat(concat({"EHLO localhost"}, c.auth_lines),
                                        fails ? Lines{} : kTailLines)));
  }
}

// Calls PlainAuth::Start directly: unencrypted to a remote name is refused, the name must equal
// the one given at construction, and unencrypted "::1" is accepted.
TEST(SmtpTest, PlainRefusesUnencryptedRemoteAndOtherServerName) {
  const struct {
    ServerInfo server;
    const char* error;
  } cases[] = {
      {{"mx.test", false, {}}, "unencrypted connection"},
      {{"mx.test", true, {}}, ""},
      {{"localhost", false, {}}, "wrong host name"},  // local, but not the host it was made for
      {{"other.test", true, {}}, "wrong host name"},
  };
  for (const auto& c : cases) {
    PlainAuth auth("", "tim", "pw", "mx.test");
    EXPECT_EQ(auth.Start(c.server).status().message(), c.error) << c.server.name;
  }
  PlainAuth local("", "tim", "pw", "::1");
  EXPECT_TRUE(local.Start({"::1", false, {}}).ok());
}

// Each case refuses one step and checks both the prefixed message and that no later command
// reached the peer; a refused greeting means nothing is sent.
TEST(SmtpTest, RefusalStopsTheDialogueWithItsStepError) {
  const Step ok_ehlo{ehlo({})};
  const struct {
    const char* what;
    std::string greeting;
    Steps steps;
    Lines to;
    Lines lines;
    std::string error;
  } cases[] = {
      {"greeting refused",
       "554 5.3.2 no service",
       {},
       {"to@test"},
       {},
       "NewClient: 554 5.3.2 no service"},
      {"sender refused",
       "220 mx",
       {ok_ehlo, {"553 5.1.8 bad sender"}},
       {"to@test"},
       {"EHLO localhost", "MAIL FROM:<from@test>"},
       "Mail: 553 5.1.8 bad sender"},
      {"second of three recipients refused: no third RCPT, no DATA",
       "220 mx",
       {ok_ehlo, {"250 ok"}, {"250 ok"}, {"550 5.1.1 no such user"}},
       {"a@test", "b@test", "c@test"},
       {"EHLO localhost", "MAIL FROM:<from@test>", "RCPT TO:<a@test>", "RCPT TO:<b@test>"},
       "Rcpt: 550 5.1.1 no such user"},
      {"DATA refused",
       "220 mx",
       {ok_ehlo, {"250 ok"}, {"251 forwarded"}, {"554 5.5.1 no"}},
       {"to@test"},
       {"EHLO localhost", "MAIL FROM:<from@test>", "RCPT TO:<to@test>", "DATA"},
       "Data: 554 5.5.1 no"},
      {"end of data refused",
       "220 mx",
       {ok_ehlo, {"250 ok"}, {"250 ok"}, {"354 go", Then::kReadData, "552 5.3.4 too big"}},
       {"to@test"},
       {"EHLO localhost", "MAIL FROM:<from@test>", "RCPT TO:<to@test>", "DATA"},
       "Close: 552 5.3.4 too big"},
      {"QUIT refused: the delivery fails with its error",
       "220 mx",
       {ok_ehlo,
        {"250 ok"},
        {"250 ok"},
        {"354 go", Then::kReadData},
        {"500-5.5.1 what\r\n500 now"}},
       {"to@test"},
       {"EHLO localhost", "MAIL FROM:<from@test>", "RCPT TO:<to@test>", "DATA", "QUIT"},
       "500 5.5.1 what\nnow"},
  };
  // In the QUIT case the error has no prefix and joins its two reply lines with "\n", as readReply
  // builds messages.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(PeerScript{.greeting = c.greeting, .steps = c.steps});
    EXPECT_EQ(deliver(configFor(peer), fastOptions(), c.to).message(), c.error);
    EXPECT_THAT(peer.received().lines, ElementsAreArray(c.lines));
  }
}

TEST(SmtpTest, PeerGoneDuringTheDataIsAWriteError) {
  // Over TLS the write goes through OpenSSL: the broken pipe must be an error, not a signal.
  ScriptedPeer peer(PeerScript{.steps = {{ehlo({"STARTTLS"})},
                                         {"220 ready", Then::kStartTls},
                                         {ehlo({})},
                                         {"250 ok"},
                                         {"250 ok"},
                                         {"354 go", Then::kClose}}});
  // 8 << 20 bytes is 8 MiB, enough that writing is still under way when the peer closes after its
  // 354, so the failure comes from the write.
  const std::string big(8 << 20, 'x');
  const Status s = Sender(configFor(peer), fastOptions()).Send("from@test", {"to@test"}, big);
  EXPECT_THAT(s.message(), StartsWith("WriteTo: write: "));
}

TEST(SmtpTest, FailuresBeforeTheSession) {
  ScriptedPeer peer(PeerScript{});
  Mailer config = configFor(peer);
  config.Host = "127.0.0.1";
  // A Host without a port fails before any connection is made.
  EXPECT_EQ(deliver(config).message(), "address 127.0.0.1: missing port in address");
  EXPECT_EQ(peer.received().connections, 0);

  // Destroying the peer at the end of this scope leaves its port with nothing listening, so the
  // dial fails at connect.
  int closed_port = 0;
  {
    ScriptedPeer gone(PeerScript{});
    closed_port = gone.port();
  }
  config.Host = "127.0.0.1:" + std::to_string(closed_port);
  EXPECT_THAT(deliver(config).message(),
              StartsWith("dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: "));
}

// Cases cover the lazy "localhost" greeting, the HELO fallback with the same name, the name
// sources in order (HeloHostname, then the injected host name) and a failing lookup, which returns
// its error before any line is sent.
TEST(SmtpTest, GreetingName) {
  const auto failing_hostname = [] {
    return Result<std::string>(Status::Error("gethostname: boom"));
  };
  const struct {
    const char* what;
    bool disable_helo;
    std::string helo_hostname;
    bool hostname_fails;
    Steps head;
    Lines head_lines;
    std::string error;
  } cases[] = {
      {"DisableHelo false: \"localhost\" before the first extension query",
       false,
       "",
       false,
       {{ehlo({})}},
       {"EHLO localhost"},
       ""},
      {"DisableHelo false, EHLO refused: HELO",
       false,
       "",
       false,
       {{"502 5.5.2 no"}, {"250 mx"}},
       {"EHLO localhost", "HELO localhost"},
       ""},
      {"DisableHelo true: HeloHostname",
       true,
       "helo.test",
       false,
       {{ehlo({})}},
       {"EHLO helo.test"},
       ""},
      {"DisableHelo true, empty HeloHostname: the machine's host name",
       true,
       "",
       false,
       {{ehlo({})}},
       {"EHLO node-7.test"},
       ""},
      {"DisableHelo true, EHLO refused: HELO with the same name",
       true,
       "helo.test",
       false,
       {{"502 5.5.2 no"}, {"250 mx"}},
       {"EHLO helo.test", "HELO helo.test"},
       ""},
      {"both refused",
       true,
       "helo.test",
       false,
       {{"502 5.5.2 no"}, {"501 5.5.4 bad name"}},
       {"EHLO helo.test", "HELO helo.test"},
       "Hello:501 5.5.4 bad name"},
      {"host name unreadable: its error unchanged", true, "", true, {}, {}, "gethostname: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool fails = !c.error.empty();
    ScriptedPeer peer(PeerScript{.steps = concat(c.head, fails ? Steps{} : kTail)});
    Mailer config = configFor(peer);
    config.DisableHelo = c.disable_helo;
    config.HeloHostname = c.helo_hostname;
    SmtpOptions options = fastOptions();
    if (c.hostname_fails) options.hostname = failing_hostname;
    EXPECT_EQ(deliver(config, options).message(), c.error);
    EXPECT_THAT(peer.received().lines,
                ElementsAreArray(concat(c.head_lines, fails ? Lines{} : kTailLines)));
  }
}

// The first three cases each stall one reply and check that the matching time-out ends Send within
// 3 s; the last makes the dial itself time out.
TEST(SmtpTest, StalledServerIsReleasedByTheTimeOuts) {
  // The greeting has a time-out of its own, shorter than that of the later replies.
  SmtpOptions greeting_only = fastOptions();
  greeting_only.greeting_timeout = 200ms;
  greeting_only.io_timeout = 30s;
  SmtpOptions replies = fastOptions();
  replies.greeting_timeout = 30s;
  replies.io_timeout = 200ms;
  const struct {
    const char* what;
    PeerScript script;
    const SmtpOptions& options;
    std::string error;
  } cases[] = {
      {"no greeting", PeerScript{.greeting = ""}, greeting_only, "NewClient: read: i/o timeout"},
      {"no reply to MAIL", PeerScript{.steps = {{ehlo({})}, {"", Then::kStall}}}, replies,
       "Mail: read: i/o timeout"},
      {"no reply to the end of data",
       PeerScript{.steps = {{ehlo({})}, {"250 ok"}, {"250 ok"}, {"354 go", Then::kReadData, ""}}},
       replies, "Close: read: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(c.script);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(deliver(configFor(peer), c.options).message(), c.error);
    // 3 s is far below the other time-out's 30 s, so passing shows the short one fired.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }

  SmtpOptions options = fastOptions();
  options.connect_timeout = 200ms;

  // A listener whose backlog is full leaves a new connection hanging in its handshake.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // This connection is never accepted and fills the backlog before the delivery dials.
  ASSERT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Mailer config;
  config.Host = host;
  // The dial error names host and port and ends in "i/o timeout".
  EXPECT_EQ(deliver(config, options).message(), "dial tcp " + host + ": i/o timeout");
}

}  // namespace
}  // namespace halyard::mailer
