// The console program over HTTPS: a self-signed certificate made by `openssl req`, a small
// OpenSSL client, and what the console must hold to: HSTS and a Secure login cookie, modern TLS
// only, no page for plain HTTP, handshakes bounded by the request head's deadline, and start-up
// errors that name the file.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console_fixture.h"

namespace halyard::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A self-signed P-256 certificate for 127.0.0.1 and its key, as cert.pem and key.pem in `dir`.
bool makeCertificate(const fs::path& dir, const std::string& name = "") {
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -keyout '" +
      (dir / (name + "key.pem")).string() + "' -out '" + (dir / (name + "cert.pem")).string() +
      "' 2>/dev/null";
  // std::system returns 0 only when the shell command exits 0, so a missing openssl or a failed
  // command gives false.
  return std::system(command.c_str()) == 0;
}

// What the client offers.
struct Offer {
  // By default the client offers TLS 1.2 through TLS 1.3.
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  // Empty: OpenSSL's default. Plain text: a table of offers with std::string members trips GCC's
  // maybe-uninitialized warning at -O3.
  const char* tls12_suites = "";
};

// A TLS client of the console; the certificate is not checked (it is the test's own).
class TlsClient {
 public:
  // The constructor runs the whole handshake; the outcome is left in up_ or error_ instead of
  // being thrown.
  explicit TlsClient(int port, const Offer& offer = {}) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Security level 0 lets the client offer the old versions that the console must refuse.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_min_proto_version(ctx_, offer.min_version);
    SSL_CTX_set_max_proto_version(ctx_, offer.max_version);
    // This list governs TLS 1.2 and older suites only; @SECLEVEL=0 is appended so that the list
    // does not raise the level set above. The temporary std::string lives until the end of the
    // full expression, so its c_str() stays valid during the call.
    SSL_CTX_set_cipher_list(ctx_, *offer.tls12_suites == '\0'
                                      ? "DEFAULT:@SECLEVEL=0"
                                      : (std::string(offer.tls12_suites) + ":@SECLEVEL=0").c_str());
    fd_ = DialLoopback(port);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // Clearing the queue first means only errors from this handshake are read below.
    ERR_clear_error();
    if (SSL_connect(ssl_) == 1) {
      up_ = true;
    } else {
      // The loop drains the error queue and keeps the last entry, whose reason text the tests
      // search for "alert".
      unsigned long last = 0;
      while (unsigned long e = ERR_get_error()) last = e;
      const char* reason = ERR_reason_error_string(last);
      error_ = reason != nullptr ? reason : "handshake failed";
    }
  }
  // SSL_free and SSL_CTX_free accept null pointers; the socket is closed only if it was opened.
  ~TlsClient() {
    SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  // The client owns raw OpenSSL handles and a socket, so a copy would free them twice.
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool Up() const { return up_; }
  const std::string& Error() const { return error_; }
  // Version and Suite are meaningful only after a successful handshake.
  std::string Version() const { return SSL_get_version(ssl_); }
  std::string Suite() const { return SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_)); }

  // Send returns false after a failed handshake, and also when fewer bytes were written than
  // given.
  bool Send(std::string_view data) {
    size_t written = 0;
    return up_ && SSL_write_ex(ssl_, data.data(), data.size(), &written) == 1 &&
           written == data.size();
  }
  // Everything until the console ends the connection.
  std::string ReadAll() {
    std::string text;
    char buffer[16384];
    size_t n = 0;
    while (up_ && SSL_read_ex(ssl_, buffer, sizeof(buffer), &n) == 1) text.append(buffer, n);
    return text;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool up_ = false;
  std::string error_;
};

// One answer of a text holding answers back to back: its status line and headers (lower-case
// names) and its body, read by Content-Length.
struct Answer {
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body;
  // The first value for a lower-case name is returned, or "" when absent; the multimap keeps
  // repeated headers such as several Set-Cookie lines.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Splits back-to-back responses. For "HTTP/1.1 200 OK", substr(9, 3) is "200". Header lines start
// after the first CRLF and are split at the colon, with the value taken after ": ". A missing
// Content-Length gives std::stoul("0") = 0, and "512" gives "0512" = 512. Parsing stops at text
// that does not start a response or lacks a complete head.
std::vector<Answer> parseAnswers(std::string_view text) {
  std::vector<Answer> answers;
  while (text.rfind("HTTP/1.1 ", 0) == 0) {
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    Answer answer;
    answer.status = std::atoi(std::string(text.substr(9, 3)).c_str());
    std::string_view head = text.substr(0, end);
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos) {
      const size_t next = head.find("\r\n", at + 2);
      std::string_view line =
          head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
      const size_t colon = line.find(':');
      std::string name(line.substr(0, colon));
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      answer.headers.emplace(name, std::string(line.substr(colon + 2)));
      at = next;
    }
    const size_t length = std::stoul("0" + answer.Header("content-length"));
    answer.body = std::string(text.substr(end + 4, length));
    // std::min keeps remove_prefix in range when the body is shorter than its Content-Length.
    text.remove_prefix(std::min(text.size(), end + 4 + length));
    answers.push_back(std::move(answer));
  }
  return answers;
}

// Each line in `extra` must end in CRLF. Content-Type and Content-Length are added only for a
// non-empty body. For example, request("GET", "/login") gives the request line, Host and
// User-Agent, then a blank line.
std::string request(const std::string& method, const std::string& target,
                    const std::string& extra = "", const std::string& body = "") {
  std::string text = method + " " + target +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + kUserAgent + "\r\n" + extra;
  if (!body.empty()) {
    text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

// Whether the console closes `fd` by `limit`; any bytes it sends first are taken as closing.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  // The socket is polled in 50 ms slices until the deadline; recv returning 0 (orderly close) or a
  // negative value (error or reset) counts as closed, while bytes received are drained and the
  // wait goes on.
  const auto end = Clock::now() + limit;
  char buffer[4096];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n <= 0) return true;
  }
  return false;
}

// One console and one certificate serve the whole suite; they are created in SetUpTestSuite, hence
// the static pointers. http_head_timeout = 2 sets the 2-second head deadline that the 408 and
// stalled-handshake tests rely on.
class ConsoleHttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_dir_ = new fs::path(FreshDir("tls"));
    ASSERT_TRUE(makeCertificate(*tls_dir_));
    console_ = new Console("[app]\ntls_cert_file = " + (*tls_dir_ / "cert.pem").string() +
                           "\ntls_key_file = " + (*tls_dir_ / "key.pem").string() +
                           "\nhttp_head_timeout = 2\n");
  }
  static void TearDownTestSuite() {
    // The console is deleted before its certificate directory is removed.
    delete console_;
    fs::remove_all(*tls_dir_);
    delete tls_dir_;
  }
  // Each test first checks that the shared console is ready, printing its log if not.
  void SetUp() override { ASSERT_TRUE(console_->Ready()) << console_->Log(); }

  static int port() { return console_->HttpPort(); }

  static fs::path* tls_dir_;
  static Console* console_;
};

fs::path* ConsoleHttpsTest::tls_dir_ = nullptr;
Console* ConsoleHttpsTest::console_ = nullptr;

TEST_F(ConsoleHttpsTest, PagesCarryHstsAndTheLoginCookieIsSecure) {
  {
    // Two requests at once on one connection: the second is already decrypted when the first
    // is answered.
    TlsClient client(port());
    ASSERT_TRUE(client.Up()) << client.Error();
    // Connection: close goes on the second request only, so the console ends the connection after
    // its second answer and ReadAll returns.
    ASSERT_TRUE(client.Send(request("GET", "/login") +
                            request("GET", "/static/css/app.css", "Connection: close\r\n")));
    std::vector<Answer> answers = parseAnswers(client.ReadAll());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_NE(answers[0].body.find("passwd"), std::string::npos);
    EXPECT_EQ(answers[1].status, 200);
    for (const Answer& answer : answers) {
      // Both answers, the page and the static file, carry the same HSTS value of 31536000 s, which
      // is 365 days.
      EXPECT_EQ(answer.Header("strict-transport-security"), "max-age=31536000");
    }
  }
  std::string cookie;
  {
    TlsClient client(port());
    ASSERT_TRUE(client.Send(request("POST", "/login", "Connection: close\r\n",
                                    EncodeForm({{"username", "admin"}, {"passwd", kPasswd}}))));
    std::vector<Answer> answers = parseAnswers(client.ReadAll());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 302);
    const std::string set_cookie = answers[0].Header("set-cookie");
    EXPECT_NE(set_cookie.find("; Secure"), std::string::npos) << set_cookie;
    EXPECT_EQ(answers[0].Header("strict-transport-security"), "max-age=31536000");
    // Only the name=value part before the first ';' is sent back as the Cookie header.
    cookie = set_cookie.substr(0, set_cookie.find(';'));
  }
  TlsClient client(port());
  ASSERT_TRUE(client.Send(request("GET", "/", "Cookie: " + cookie + "\r\nConnection: close\r\n")));
  std::vector<Answer> answers = parseAnswers(client.ReadAll());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200) << "the session opened over TLS serves its pages";
}

TEST_F(ConsoleHttpsTest, OnlyTls12WithAeadSuitesAndNewerAreServed) {
  struct Case {
    const char* what;
    Offer offer;
    const char* version;  // empty: refused by the console with an alert
    const char* suite;    // empty: any
  } cases[] = {
      {"TLS 1.3", {TLS1_3_VERSION, TLS1_3_VERSION, ""}, "TLSv1.3", ""},
      {"TLS 1.2 takes the console's preferred suite, not the client's",
       {TLS1_2_VERSION, TLS1_2_VERSION,
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
        "ECDHE-ECDSA-AES128-GCM-SHA256"},
       "TLSv1.2",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS 1.2 with CBC suites only",
       {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA"},
       "",
       ""},
      {"TLS 1.1", {TLS1_1_VERSION, TLS1_1_VERSION, ""}, "", ""},
      {"TLS 1.0", {TLS1_VERSION, TLS1_VERSION, ""}, "", ""},
  };
  // A case with an empty version expects the handshake to fail with an alert in the error text;
  // the others expect the version, the suite where one is given, and a served page.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsClient client(port(), c.offer);
    if (*c.version == '\0') {
      EXPECT_FALSE(client.Up());
      // The console's alert, not a client that declined to offer the version.
      EXPECT_NE(client.Error().find("alert"), std::string::npos) << client.Error();
      continue;
    }
    ASSERT_TRUE(client.Up()) << client.Error();
    EXPECT_EQ(client.Version(), c.version);
    if (*c.suite != '\0') {
      // In the TLS 1.2 case the client lists AES256-GCM first, yet AES128-GCM is expected, so the
      // console's order must decide the suite.
      EXPECT_EQ(client.Suite(), c.suite);
    }
    ASSERT_TRUE(client.Send(request("GET", "/login", "Connection: close\r\n")));
    std::vector<Answer> answers = parseAnswers(client.ReadAll());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
  }
}

// Both answers come from the listener rather than a page, yet both must come back through TLS and
// carry HSTS.
TEST_F(ConsoleHttpsTest, TheListenersOwnAnswersComeThroughTls) {
  struct Case {
    const char* what;
    std::string sent;
    int status;
  } cases[] = {
      {"a head unfinished at the deadline", "GET /login HTTP/1.1\r\nHost: t\r\n", 408},
      {"a head over 64 KiB",
       "GET /login HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70 << 10, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsClient client(port());
    // The first case's head never gets its blank line, so it stays unfinished until the 2 s
    // deadline produces the 408.
    ASSERT_TRUE(client.Send(c.sent));
    std::vector<Answer> answers = parseAnswers(client.ReadAll());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, c.status);
    EXPECT_EQ(answers[0].Header("strict-transport-security"), "max-age=31536000");
  }
}

// Plain HTTP sent to the TLS port must get a bare 400 status line and no HTML page.
TEST_F(ConsoleHttpsTest, PlainHttpGetsNoPage) {
  int fd = DialLoopback(port());
  ASSERT_GE(fd, 0);
  const std::string text = request("GET", "/login", "Connection: close\r\n");
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) answer.append(buffer, n);
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
  EXPECT_EQ(answer.find("<html"), std::string::npos) << answer;
}

// 200 connections from four addresses gives 50 per address, below the cap of 64 but above the 128
// workers. Odd i sends the five-byte record head; even i sends nothing.
TEST_F(ConsoleHttpsTest, StalledHandshakesAreClosedAtTheHeadDeadlineAndHoldNoWorker) {
  // More stalled connections than the console has workers (128), from four addresses each under
  // its cap of 64: half silent after the connection, half after five bytes of a TLS record head.
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  const std::string record_start("\x16\x03\x01\x02\x00", 5);
  std::vector<int> stalled;
  for (int i = 0; i < 200; i++) {
    int fd = DialLoopback(port(), sources[i % 4]);
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) {
      ASSERT_EQ(::send(fd, record_start.data(), record_start.size(), MSG_NOSIGNAL), 5);
    }
    stalled.push_back(fd);
  }
  // Timing starts after all 200 stalled connections are open.
  const auto opened = Clock::now();
  {
    TlsClient client(port());
    ASSERT_TRUE(client.Up()) << client.Error();
    ASSERT_TRUE(client.Send(request("GET", "/login", "Connection: close\r\n")));
    std::vector<Answer> answers = parseAnswers(client.ReadAll());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
  }
  // A real client is served within 1.5 s even with 200 stalled connections open.
  EXPECT_LT(Clock::now() - opened, 1500ms) << "served while the stalled ones wait";
  int closed = 0;
  for (int fd : stalled) {
    // Each connection gets up to 6 s, checked one after another; later ones have usually already
    // closed by the time they are checked.
    if (closedWithin(fd, 6s)) closed++;
    ::close(fd);
  }
  EXPECT_EQ(closed, 200);
  // At least 1.5 s must have passed since opening, so none was cut off long before the 2 s
  // deadline, and all must be closed within 6 s.
  EXPECT_GE(Clock::now() - opened, 1500ms) << "none was closed long before its deadline of 2 s";
  EXPECT_LT(Clock::now() - opened, 6s);
}

// Each bad configuration must end the server with a non-zero exit within 20 s, and stderr.log must
// name the setting and, where there is one, the file.
TEST(ConsoleHttpsStartTest, CertificateErrorsEndTheStartNamingTheFile) {
  const fs::path tls = FreshDir("tls_bad");
  ASSERT_TRUE(makeCertificate(tls));
  // A second certificate and key pair with the prefix "other-" gives a key that does not match
  // cert.pem.
  ASSERT_TRUE(makeCertificate(tls, "other-"));
  std::ofstream(tls / "garbage.pem") << "not a certificate\n";
  struct Case {
    const char* what;
    std::string cert;
    std::string key;
    std::string logged;
  } cases[] = {
      {"a certificate file that is missing", "missing.pem", "key.pem",
       "[app] tls_cert_file " + (tls / "missing.pem").string() + ": No such file or directory"},
      {"a certificate file that holds none", "garbage.pem", "key.pem",
       "[app] tls_cert_file " + (tls / "garbage.pem").string() + ": no start line"},
      {"the key of another certificate", "cert.pem", "other-key.pem",
       "[app] tls_key_file " + (tls / "other-key.pem").string() + ": key values mismatch"},
      {"only a key", "", "key.pem",
       "[app] tls_key_file is set but tls_cert_file is missing or empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = FreshDir("console_bad");
    // The page texts are read before the certificates.
    fs::create_symlink(fs::path(HALYARD_SOURCE_DIR) / "i18n", dir / "i18n");
    std::ofstream(dir / "server.ini")
        << "[app]\napp_passwd = p\nhttp_listen_addr = 127.0.0.1:" << FreePort()
        << "\nlisten = 127.0.0.1:" << FreePort()
        << "\ntls_cert_file = " << (c.cert.empty() ? "" : (tls / c.cert).string())
        << "\ntls_key_file = " << (tls / c.key).string() << "\n[jwt]\nsigning_key = k\n";
    const pid_t pid = StartInDir(dir, HALYARD_SERVER_BINARY);
    int status = 0;
    // waitpid with WNOHANG both polls for the exit and reaps the process once it has exited.
    const bool exited = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s);
    // A server that is still running is killed and reaped so that no process outlives the case.
    if (!exited) KillAndReap(pid);
    ASSERT_TRUE(exited) << "the console kept running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    const std::string log = ReadFile(dir / "stderr.log");
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    fs::remove_all(dir);
  }
  fs::remove_all(tls);
}

}  // namespace
}  // namespace halyard::e2e
