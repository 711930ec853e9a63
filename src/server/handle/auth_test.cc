/*
 * Tests the console's login chain end to end over real sockets: a console runs on a temporary
 * directory, requests are written by hand or sent through the HTTP client, and the answers, log
 * lines and metrics are checked. The fixture owns a settable clock that the token check, sessions,
 * throttle and cookies all read. Expiry and lock-out are therefore driven by moving now_ rather
 * than by waiting. Tokens are decoded, altered and re-signed here with OpenSSL, so each way a
 * token can be changed is sent to the console. Fixture tests publish test settings and reset the
 * login throttle first, because the throttle outlives a single console.
 */
#include "server/handle/auth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "libs/log.h"
#include "libs/metrics/testing/exposition.h"
#include "model/db.h"
#include "server/handle/login_throttle.h"
#include "server/handle/token.h"
#include "server/testing/console_fixture.h"
#include "server/web/context.h"

namespace halyard::server::handle {
namespace {

using testing::ConsoleDir;
using testing::CookieValue;
using testing::RawExchange;
using testing::TestConsole;

// Encodes bytes as unpadded base64url: standard base64 from EVP_EncodeBlock, then '+' and '/'
// turned into '-' and '_', and the '=' padding dropped. Example: 2 input bytes give 4 characters,
// the last one '=', which leaves 3.
std::string base64url(std::string_view bytes) {
  // Room for 4 output characters per started group of 3 input bytes, plus one because
  // EVP_EncodeBlock also writes a terminating NUL; 5 bytes need 4*2+1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // The returned count leaves out that NUL, so resizing drops it.
  out.resize(static_cast<size_t>(n));
  for (char& ch : out) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// The claims part of a compact token, decoded.
nlohmann::json claimsOf(const std::string& token) {
  // Takes the text between the first and second dot; this assumes a three-part token, which holds
  // for the tokens the console issued or this file built.
  size_t first = token.find('.');
  size_t second = token.find('.', first + 1);
  std::string part = token.substr(first + 1, second - first - 1);
  // Undoes base64url: back to '+' and '/', then '=' added until the length is a multiple of 4,
  // which EVP_DecodeBlock requires.
  for (char& ch : part) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  while (part.size() % 4 != 0) part += '=';
  std::string bytes(part.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(part.data()),
                          static_cast<int>(part.size()));
  // EVP_DecodeBlock counts the padding as output and writes zero bytes for it. A 10-character part
  // padded to 12 yields 9 bytes, the last two zero. Trailing NULs are therefore stripped before
  // parsing, and JSON text never ends in one.
  bytes.resize(static_cast<size_t>(std::max(n, 0)));
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  return nlohmann::json::parse(bytes);
}

// A token built by hand: header and claims as given, signed with `key` by `md` (none: empty).
std::string craft(const nlohmann::json& header, const nlohmann::json& claims, std::string_view key,
                  const EVP_MD* md) {
  // The signing input is the two encoded parts joined by a dot, which is exactly what the
  // signature covers. Because header.dump() decides the header bytes, a header with only an alg
  // field can be built.
  std::string signing_input = base64url(header.dump()) + "." + base64url(claims.dump());
  std::string signature;
  // With no digest the signature part stays empty but the trailing dot remains, which gives the
  // three-part shape of an unsigned token.
  if (md != nullptr) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
         &length);
    // The raw MAC is length bytes long (32 for SHA-256, 64 for SHA-512) and is base64url-encoded
    // like the other parts.
    signature = base64url(std::string_view(reinterpret_cast<char*>(mac), length));
  }
  return signing_input + "." + signature;
}

// User-Agent of every request here. The token's client binding includes it, so a login and its
// later requests must send the same value.
const char kAgent[] = "test-agent/1.0";

// An answer read off the socket.
struct Answer {
  int status = 0;
  std::string text;  // status line, headers and body

  std::string Header(std::string_view name) const {
    // Prefixing the line break keeps the status line from matching and requires a whole header
    // name. Only the first such header is returned, matched with exact case.
    std::string needle = "\r\n" + std::string(name) + ": ";
    size_t at = text.find(needle);
    if (at == std::string::npos) return "";
    at += needle.size();
    // The value runs up to the end of its line.
    return text.substr(at, text.find("\r\n", at) - at);
  }
};

// Sends one request to 127.0.0.1:`port` from the local address `from` (any of 127.0.0.0/8).
Answer exchangeFrom(int port, const char* from, const std::string& request) {
  // Status stays 0 and the text empty when the socket cannot bind or connect; the callers' status
  // checks then catch it.
  Answer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &source.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return answer;
  }
  (void)!::write(fd, request.data(), request.size());
  char buffer[4096];
  ssize_t n;
  // Reads until the server closes, which the Connection: close header in every request makes it
  // do.
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) {
    answer.text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // The status code sits at offsets 9 to 11 of "HTTP/1.1 NNN"; an answer of 12 bytes or fewer
  // leaves 0.
  if (answer.text.size() > 12) answer.status = std::stoi(answer.text.substr(9, 3));
  return answer;
}

// What a request carries besides its method and path.
struct Sent {
  // The peer address the request is sent from.
  const char* from = "127.0.0.1";
  std::string token;      // the cookie; none when empty
  std::string forwarded;  // X-Forwarded-For; none when empty
  std::string form;       // a URL-encoded body
};

Answer send(TestConsole& console, const std::string& method, const std::string& path,
            const Sent& sent) {
  // Every request carries the same User-Agent and asks the server to close, so exchangeFrom can
  // read to the end of the stream.
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: t\r\nUser-Agent: " + kAgent +
                        "\r\nConnection: close\r\n";
  if (!sent.token.empty()) request += "Cookie: access_token=" + sent.token + "\r\n";
  if (!sent.forwarded.empty()) request += "X-Forwarded-For: " + sent.forwarded + "\r\n";
  // Content-Type and Content-Length are always sent, with length 0 for an empty form, so the same
  // builder serves both GET and POST.
  request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(sent.form.size()) + "\r\n\r\n" + sent.form;
  return exchangeFrom(console.App().Port(), sent.from, request);
}

// Fixture for tests that control the console's clock. Some tests start a console on the fixture's
// directory with start(); those that build a TestConsole directly use the settings published in
// SetUp.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::PublishTestSettings();
    // From here on every time check reads now_, so a test moves time by changing it; it is atomic,
    // so this works from any thread.
    SetUnixClockForTesting([this] { return now_.load(); });
    // The throttle outlives a console, as restart() shows, so counts left by an earlier test would
    // otherwise lock out this one.
    ConsoleLoginThrottle().Reset();
  }
  void TearDown() override {
    // Switches back to the wall clock, so no clock bound to this fixture's now_ is left behind
    // once the fixture is gone.
    SetUnixClockForTesting([] { return static_cast<int64_t>(std::time(nullptr)); });
  }

  // server.ini with the given extra lines in [app]: password kPasswd, signing key kKey.
  void writeIni(const std::string& app_lines = "") {
    // Lines in app_lines land after app_passwd and before the [jwt] section, so they stay in
    // [app].
    dir_.Write("server.ini", "[app]\napp_passwd = " + std::string(kPasswd) + "\n" + app_lines +
                                 "[jwt]\nsigning_key = " + kKey + "\n");
    conf::SetConfigPath(dir_.Path("server.ini"));
  }
  // The console's start with the settings file: read it, end the sessions of other
  // credentials, listen.
  void start() {
    // The order matters: SyncSessions judges the stored sessions against the settings just loaded,
    // and only then does the console accept requests.
    ASSERT_TRUE(conf::Reload().ok());
    ASSERT_TRUE(SyncSessions().ok());
    console_ = std::make_unique<TestConsole>(dir_);
  }
  // As a new process would: only the database file and the settings file carry over.
  void restart() {
    // Dropping the console stops it. The throttle is reset and the database reopened from its
    // file, so nothing held in memory survives and only stored data carries over.
    console_.reset();
    ConsoleLoginThrottle().Reset();
    model::CreateDB("sqlite3", {dir_.Path("data/console.db")});
    start();
  }

  // The token cookie of a login with `passwd`; empty when the console refused.
  std::string login(const char* passwd = kPasswd, const char* from = "127.0.0.1",
                    const std::string& forwarded = "") {
    Answer res = send(*console_, "POST", "/login",
                      {.from = from,
                       .forwarded = forwarded,
                       .form = std::string("username=admin&passwd=") + passwd});
    // Only a redirect means success; a refused login answers 200 or 429 and sets no cookie.
    if (res.status != 302) return "";
    return CookieValue(res.Header("Set-Cookie"));
  }

  // The form token of the session of `token`.
  std::string formToken(const std::string& token) const {
    // The form token is derived from the token, the key and the current clock, so it must be
    // computed at the moment of the request.
    return testing::FormTokenOf(token, kKey, now_.load());
  }

  // These values are distinctive because the tests search the log for them to show that neither is
  // written there.
  static constexpr char kPasswd[] = "operator-pw-1";
  static constexpr char kKey[] = "signing-k3y-of-the-test";

  // Fixed start of the test clock, in Unix seconds.
  std::atomic<int64_t> now_{1'800'000'000};
  ConsoleDir dir_;
  std::unique_ptr<TestConsole> console_;
};

// GET `path` with the token cookie `token` (none when empty).
httplib::Result getWith(const TestConsole& console, const std::string& path,
                        const std::string& token, const char* agent = kAgent) {
  // Uses the HTTP client rather than a raw socket, so the peer is always the client's own address.
  httplib::Headers headers{{"User-Agent", agent}};
  if (!token.empty()) headers.emplace("Cookie", "access_token=" + token);
  return console.Client().Get(path, headers);
}

// Logs in with the password "pw" through the HTTP client and returns the whole Set-Cookie header,
// or empty unless the answer is 302. The tests that use it build the console without start() and
// expect this login to succeed.
std::string loginCookie(const TestConsole& console, const std::string& remember = "") {
  httplib::Params form{{"username", "admin"}, {"passwd", "pw"}};
  if (!remember.empty()) form.emplace("remember", remember);
  auto res = console.Client().Post("/login", httplib::Headers{{"User-Agent", kAgent}}, form);
  if (!res || res->status != 302) return "";
  return res->get_header_value("Set-Cookie");
}

// Checks the order of the chain on a console with an extra route that throws. Method and path
// matching answer 404 before the token check can redirect, static files skip the token, and a
// handler's exception becomes a 500.
TEST_F(AuthTest, ChainInFrontOfEveryPage) {
  TestConsole console(dir_, [](web::App& app) {
    app.Handle(web::kGet, "/boom", [](web::Context&) { throw std::runtime_error("boom"); });
  });
  std::string token = CookieValue(loginCookie(console));
  ASSERT_FALSE(token.empty());
  // Each case is one raw request. contains is searched in the whole answer, headers included, so a
  // Location header can be matched.
  struct Case {
    const char* what;
    std::string request_line;
    bool with_token;
    int status;
    std::string contains;  // in the answer (headers or body)
  } cases[] = {
      {"GET page without token", "GET /crontab/task/stop", false, 302, "Location: /login"},
      {"POST page without token", "POST /viewConfig", false, 302, "Location: /login"},
      {"OPTIONS page without token", "OPTIONS /daemon/task/edit", false, 302, "Location: /login"},
      {"TRACE page without token", "TRACE /crontab/task/list", false, 302, "Location: /login"},
      {"the login page itself", "GET /login", false, 200, "login-form"},
      {"a GET-only route under POST", "POST /crontab/task/log", false, 404, "not found"},
      {"a GET-only route under POST with a token", "POST /crontab/task/log", true, 404,
       "not found"},
      {"an unknown path", "GET /nothing/here", true, 404, "not found"},
      {"a handler failure", "GET /boom", true, 500, "Service unavailable"},
      {"a static file needs no token", "GET /static/app.css", false, 200, "body{}"},
      {"static files take no POST", "POST /static/app.css", false, 404, "not found"},
      {"a page with a token", "GET /", true, 200, "nodes of admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Content-Length 0 lets POST and the other methods be read as complete without a body.
    std::string request = c.request_line + " HTTP/1.1\r\nHost: t\r\nUser-Agent: " + kAgent +
                          "\r\nConnection: close\r\nContent-Length: 0\r\n";
    if (c.with_token) request += "Cookie: access_token=" + token + "\r\n";
    std::string answer = RawExchange(console.App().Port(), request + "\r\n");
    // The status code is read at offset 9 of the raw answer, as in exchangeFrom.
    EXPECT_EQ(answer.substr(9, 3), std::to_string(c.status)) << answer.substr(0, 200);
    EXPECT_NE(answer.find(c.contains), std::string::npos) << answer;
  }
}

TEST_F(AuthTest, StaticFilesNeverLeaveTheirRoot) {
  dir_.Write("secret.txt", "TOPSECRET");
  // A directory link inside static that points at the console directory, and a file link that
  // points at secret.txt, give two routes out of the static root that use no dot-segments.
  std::filesystem::create_directory_symlink(dir_.Path(), dir_.Path("static/up"));
  std::filesystem::create_symlink(dir_.Path("secret.txt"), dir_.Path("static/leak.txt"));
  TestConsole console(dir_);
  // The paths cover plain, percent-encoded and double-encoded dot-segments, an encoded slash, raw
  // and encoded backslashes, a doubled slash toward an absolute path, both links, and bare
  // directory paths. Each must fail to serve the secret or /etc/passwd.
  const char* paths[] = {
      "/static/../secret.txt",
      "/static/%2e%2e/secret.txt",
      "/static/%252e%252e/secret.txt",
      "/static/..%2fsecret.txt",
      "/static/..\\secret.txt",
      "/static/%2e%2e%5csecret.txt",
      "/static//etc/passwd",
      "/static/up/secret.txt",
      "/static/leak.txt",
      "/static/",
      "/static/up/",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    std::string answer =
        RawExchange(console.App().Port(), std::string("GET ") + path +
                                              " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.find("TOPSECRET"), std::string::npos);
    EXPECT_EQ(answer.find("root:"), std::string::npos);
    // Any status other than 200 passes.
    EXPECT_NE(answer.substr(9, 3), "200");
  }
}

// Every way a token stops working, and the ways it keeps working: each case logs in afresh from
// 127.0.0.1, then does what the case says and asks for "/" with the token it returns.
TEST_F(AuthTest, SessionsEndAndTokensFailForTheirReasons) {
  // Start of time for every case; the loop resets now_ to this value.
  const int64_t t0 = now_.load();
  // The login's claims with `changes` applied, signed with the test's key.
  auto resigned = [](const std::string& token, const nlohmann::json& changes,
                     const std::string& alg = "HS256", const EVP_MD* md = EVP_sha256()) {
    // Keeps every claim of the login's token, overrides the given ones, and signs with the test's
    // key. alg and the digest are passed separately, so the header can name a method other than
    // the one that signed it.
    nlohmann::json claims = claimsOf(token);
    if (changes.is_object()) claims.update(changes);
    return craft({{"alg", alg}, {"typ", "JWT"}}, claims, kKey, md);
  };
  auto changeIni = [this](const std::string& from, const std::string& to) {
    std::string ini =
        "[app]\napp_passwd = " + std::string(kPasswd) + "\n[jwt]\nsigning_key = " + kKey + "\n";
    // Replaces the first occurrence of from in the base settings. The result has no
    // trusted_proxies line, which the cases using it do not need.
    ini.replace(ini.find(from), from.size(), to);
    dir_.Write("server.ini", ini);
  };
  auto reloadPage = [this](const std::string& token) {
    // The reload goes through with the still-valid token and its form token; the settings change
    // only takes effect for the page request that follows.
    Answer reload = send(*console_, "POST", "/reloadConfig",
                         {.token = token, .form = "csrf_token=" + formToken(token)});
    EXPECT_EQ(reload.status, 302);
    EXPECT_EQ(reload.Header("Location"), "/") << "the reload itself was allowed";
  };
  using Act = std::function<std::string(const std::string& token)>;
  struct Case {
    const char* what;
    Act act;  // returns the token to send; nullptr: the login's, unchanged
    int status;
    std::vector<std::string> logged;  // in the log when refused
    const char* trusted_proxies = "";
    std::string login_forwarded = "";  // X-Forwarded-For of the login
    const char* from = "127.0.0.1";    // of the page request
    std::string forwarded = "";        // X-Forwarded-For of the page request
  } cases[] = {
      {"the login's token passes", nullptr, 200, {}},
      {"logout ends the session: a copy kept does not work",
       [&](const std::string& token) {
         EXPECT_EQ(send(*console_, "POST", "/logout",
                        {.token = token, .form = "csrf_token=" + formToken(token)})
                       .status,
                   302);
         // The same token is sent after logout, to show that the session ended, not just the
         // cookie.
         return token;
       },
       302,
       {"no such session"}},
      {"a new password and a reload end every session",
       [&](const std::string& token) {
         changeIni(kPasswd, "another-pw");
         reloadPage(token);
         return token;
       },
       302,
       {"ended: the console's user, password or signing key changed", "no such session"}},
      {"a new user name and a reload end every session",
       [&](const std::string& token) {
         // Inserts app_user right after the section header, leaving the password and key
         // unchanged.
         changeIni("[app]\n", "[app]\napp_user = operator\n");
         reloadPage(token);
         return token;
       },
       302,
       {"ended: the console's user, password or signing key changed",
        "token names another user than the console's"}},
      {"a new signing key and a reload",
       [&](const std::string& token) {
         // With a new key the token fails its signature check, so that is the only reason
         // expected.
         changeIni(kKey, "another-key");
         reloadPage(token);
         return token;
       },
       302,
       {"signature is invalid"}},
      {"a restart with the same settings keeps the session",
       [&](const std::string& token) {
         // The settings are unchanged, so SyncSessions in start() keeps the stored session and the
         // token still passes.
         restart();
         return token;
       },
       200,
       {}},
      {"a restart with a new password ends every session",
       [&](const std::string& token) {
         changeIni(kPasswd, "another-pw");
         restart();
         return token;
       },
       302,
       {"ended: the console's user, password or signing key changed", "no such session"}},
      {"a restart with a new user name ends every session",
       [&](const std::string& token) {
         changeIni("[app]\n", "[app]\napp_user = operator\n");
         restart();
         return token;
       },
       302,
       {"ended: the console's user, password or signing key changed", "another user"}},
      {"alg hs256",
       [&](const std::string& t) { return resigned(t, {}, "hs256"); },
       302,
       {"signing method hs256 is invalid"}},
      {"alg Hs256",
       [&](const std::string& t) { return resigned(t, {}, "Hs256"); },
       302,
       {"signing method Hs256 is invalid"}},
      {"alg none",
       [&](const std::string& t) {
         // The claims are unchanged and there is no signature at all; the token is refused by its
         // alg alone.
         return craft({{"alg", "none"}, {"typ", "JWT"}}, claimsOf(t), "", nullptr);
       },
       302,
       {"signing method none is invalid"}},
      {"HS512 with the same key",
       [&](const std::string& t) { return resigned(t, {}, "HS512", EVP_sha512()); },
       302,
       {"signing method HS512 is invalid"}},
      {"signed with another key",
       [&](const std::string& t) {
         return craft({{"alg", "HS256"}, {"typ", "JWT"}}, claimsOf(t), "other", EVP_sha256());
       },
       302,
       {"signature is invalid"}},
      {"a changed claim under the old signature",
       [&](const std::string& t) {
         // Swaps in new claims but keeps the old header and signature.
         std::string changed = t;
         size_t first = changed.find('.');
         size_t second = changed.find('.', first + 1);
         nlohmann::json claims = claimsOf(t);
         claims["exp"] = t0 + 999999;
         changed.replace(first + 1, second - first - 1, base64url(claims.dump()));
         return changed;
       },
       302,
       {"signature is invalid"}},
      {"a user claim naming another user",
       [&](const std::string& t) {
         // Properly signed with the right key, so only the user name differs.
         return resigned(t, {{"user", "root"}});
       },
       302,
       {"token names another user than the console's"}},
      {"a token without a session ID",
       [&](const std::string& t) {
         nlohmann::json claims = claimsOf(t);
         claims.erase("sid");
         // This header also lacks typ; the expected reason shows that the missing sid is what gets
         // reported.
         return craft({{"alg", "HS256"}}, claims, kKey, EVP_sha256());
       },
       302,
       {"token claims are incomplete"}},
      {"a made-up session ID",
       [&](const std::string& t) {
         // A well-formed session ID that no login opened.
         return resigned(t, {{"sid", std::string(32, 'a')}});
       },
       302,
       {"no such session"}},
      {"the token expired",
       [&](const std::string& token) {
         // 7200 s is the lifetime of a login without remember, so the clock reaches exp exactly
         // and the token is refused; ExpiryFollowsTheCookieLifetime shows the same bound.
         now_ += 7200;
         return token;
       },
       302,
       {"token is expired"}},
      {"a later expiry still ends with the session",
       [&](const std::string& t) {
         // The token's exp is pushed far out, yet the session stored at login still ends at t0 +
         // 7200, so the session check refuses it.
         now_ += 7200;
         return resigned(t, {{"exp", t0 + 99999}});
       },
       302,
       {"session expired"}},
      {"nbf in the future",
       [&](const std::string& t) {
         // An nbf 60 s ahead of the clock.
         return resigned(t, {{"nbf", t0 + 60}});
       },
       302,
       {"token is not valid yet"}},
      {"iat in the future",
       [&](const std::string& t) {
         return resigned(t, {{"iat", t0 + 60}});
       },
       302,
       {"token used before issued"}},
      {"used from another address",
       nullptr,
       302,
       {"clientSign does not match"},
       "",
       "",
       "127.0.0.2"},
      {"re-signed for another address, the session is still bound to the first",
       [&](const std::string& t) {
         return resigned(t, {{"clientSign", ClientSign("127.0.0.2", kAgent)}});
       },
       302,
       {"session was opened from another address"},
       "",
       "",
       "127.0.0.2"},
      {"X-Forwarded-For from a peer that is not trusted is ignored: still the peer's session",
       nullptr,
       200,
       {},
       "",
       "203.0.113.7",
       "127.0.0.1",
       "198.51.100.1"},
      {"so naming the login's address from elsewhere does not help",
       nullptr,
       302,
       {"clientSign does not match"},
       "",
       "",
       "127.0.0.2",
       "127.0.0.1"},
      {"behind a trusted proxy, the browser's address binds the session",
       nullptr,
       200,
       {},
       "127.0.0.1",
       "203.0.113.7",
       "127.0.0.1",
       "203.0.113.7"},
      {"the proxy reports another browser",
       nullptr,
       302,
       {"clientSign does not match"},
       "127.0.0.1",
       "203.0.113.7",
       "127.0.0.1",
       "203.0.113.8"},
      {"an address that the browser wrote before the proxy's is not believed",
       nullptr,
       302,
       {"clientSign does not match"},
       "127.0.0.1",
       "203.0.113.7",
       "127.0.0.1",
       "203.0.113.7, 203.0.113.8"},
      {"a peer that is not the trusted proxy cannot claim the browser's address",
       nullptr,
       302,
       {"clientSign does not match"},
       "127.0.0.1",
       "203.0.113.7",
       "127.0.0.2",
       "203.0.113.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    now_ = t0;
    writeIni(std::string("trusted_proxies = ") + c.trusted_proxies + "\n");
    console_.reset();
    ConsoleLoginThrottle().Reset();
    start();
    std::string token = login(kPasswd, "127.0.0.1", c.login_forwarded);
    ASSERT_FALSE(token.empty());
    // Capture starts after the login, so the checks see only what the case's action and the page
    // request logged.
    log::Capture capture;
    std::string sent = c.act ? c.act(token) : token;
    Answer res =
        send(*console_, "GET", "/", {.from = c.from, .token = sent, .forwarded = c.forwarded});
    EXPECT_EQ(res.status, c.status) << res.text.substr(0, 300);
    // Every refusal must redirect to the login page and write the refusal log line.
    if (c.status == 302) {
      EXPECT_EQ(res.Header("Location"), "/login");
      EXPECT_TRUE(capture.Contains("jwt 认证失败"));
    }
    for (const std::string& text : c.logged) {
      EXPECT_TRUE(capture.Contains(text)) << text;
    }
    // Checked for every case, refusals and passes alike.
    EXPECT_FALSE(capture.Contains(kKey)) << "the key never reaches the log";
    EXPECT_FALSE(capture.Contains(kPasswd)) << "nor the password";
  }
}

// The signing library reads a token up to its first NUL; VerifyToken takes the token whole, so
// nothing may follow the genuine text, and no byte outside base64url and the dots may appear.
TEST(VerifyTokenTest, TakesTheTokenWhole) {
  // Signed to expire at 2000 and checked at time 1000, so the genuine token is valid and any
  // refusal comes from the added bytes.
  const std::string key = "signing key";
  Result<std::string> token =
      SignToken({.user = "admin", .client_sign = "c", .sid = "s", .exp = 2000}, key);
  ASSERT_TRUE(token.ok());
  EXPECT_TRUE(VerifyToken(*token, key, 1000).ok());
  // A NUL followed by text, a bare trailing NUL, a padding '=', and a leading space each give the
  // same reason.
  for (const std::string& forged :
       {*token + std::string(1, '\0') + "x", *token + '\0', *token + "=", " " + *token}) {
    EXPECT_EQ(VerifyToken(forged, key, 1000).status().message(),
              "token holds a character that is not base64url");
  }
}

TEST_F(AuthTest, GuessingIsThrottledButTheOperatorGetsIn) {
  // metrics_token lets samples() read /metrics with that bearer token.
  writeIni("metrics_token = scrape\n");
  start();
  // Reads and parses the exposition. A failed read yields an empty map, and the parse is expected
  // to succeed.
  auto samples = [&] {
    httplib::Headers auth{{"Authorization", "Bearer scrape"}};
    auto res = console_->Client().Get("/metrics", auth);
    Result<std::map<std::string, double>> parsed =
        metrics::testing::ParseExposition(res ? res->body : "");
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? *parsed : std::map<std::string, double>{};
  };
  const std::string failed_series = "halyard_console_login_failures_total{reason=\"credentials\"}";
  const std::string throttled_series = "halyard_console_login_failures_total{reason=\"throttled\"}";
  // Counters are compared as differences from this point, so what they held before this test does
  // not matter.
  std::map<std::string, double> before = samples();

  log::Capture capture;
  // 200 wrong passwords from 127.0.0.2, eight at a time; the operator signs in from 127.0.0.1
  // in the middle of it.
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::atomic<bool> retry_after_ok{true};
  std::vector<std::thread> guessers;
  for (int t = 0; t < kThreads; t++) {
    guessers.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        Answer res = send(
            *console_, "POST", "/login",
            {.from = "127.0.0.2",
             .form = "username=admin&passwd=guess-" + std::to_string(t) + "-" + std::to_string(i)});
        // A guess that was tried comes back as the login form with the reason and status 200; a
        // refused one comes back as 429.
        if (res.status == 200 &&
            res.text.find("Wrong user name or password.") != std::string::npos) {
          answered++;
        } else if (res.status == 429) {
          refused++;
          if (res.Header("Retry-After") != "60") retry_after_ok = false;
        } else {
          other++;
        }
      }
    });
  }
  std::string operator_token;
  while (answered.load() + refused.load() < 100) std::this_thread::yield();
  operator_token = login(kPasswd, "127.0.0.1");
  for (std::thread& guesser : guessers) guesser.join();

  // Five wrong answers lock the address, so 200 − 5 = 195 are refused.
  EXPECT_EQ(answered.load(), 5) << "five guesses are tried";
  EXPECT_EQ(refused.load(), 195) << "the rest are refused without a try";
  EXPECT_EQ(other.load(), 0);
  EXPECT_TRUE(retry_after_ok.load()) << "429 says when to come back";
  ASSERT_FALSE(operator_token.empty()) << "the operator's address has not failed: it gets in";
  EXPECT_EQ(send(*console_, "GET", "/", {.token = operator_token}).status, 200);
  // This is refused with 429, a sixth throttled attempt.
  EXPECT_TRUE(login(kPasswd, "127.0.0.2").empty())
      << "the right password waits out the lock-out from the guessing address";
  // 61 s is past the 60 s lock-out that Retry-After announced.
  now_ += 61;
  EXPECT_FALSE(login(kPasswd, "127.0.0.2").empty()) << "after it, the right password works";

  EXPECT_EQ(capture.Count("login failed from 127.0.0.2 for user \"admin\""), 5);
  // One log line marks the lock-out, on the failure that triggered it.
  EXPECT_EQ(capture.Count(": locked out for 60 s"), 1) << "the fifth failure says so";
  EXPECT_FALSE(capture.Contains("guess-")) << "no password reaches the log";
  EXPECT_FALSE(capture.Contains(kPasswd));

  std::map<std::string, double> after = samples();
  EXPECT_EQ(after[failed_series] - before[failed_series], 5);
  // 195 refused guesses plus the operator's refused correct password make 196 throttled; the later
  // successful login adds nothing.
  EXPECT_EQ(after[throttled_series] - before[throttled_series], 196);
}

// Uses a console on the published test settings; its form tokens are derived under the key "key".
TEST_F(AuthTest, LoginLogoutAndCookies) {
  TestConsole console(dir_);
  {
    auto res = console.Client().Post(
        "/login", httplib::Headers{{"User-Agent", kAgent}},
        httplib::Params{{"username", "ad<min>"}, {"passwd", "PW"}, {"remember", "on"}});
    ASSERT_TRUE(res);
    // A wrong password answers 200 with the form, the typed name HTML-escaped and the remember box
    // kept, and sets no cookie.
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body,
              "<html><body><form id=\"login-form\">login|ad&lt;min&gt;|remember|"
              "Wrong user name or password.</form></body></html>")
        << "the login form again, with the name typed and the reason";
    EXPECT_FALSE(res->has_header("Set-Cookie"));
  }
  // Only the exact value "on" gives the 30-day lifetime (30 × 86400 = 2592000 s); any other value,
  // "ON" and "1" included, or no value gives 7200 s.
  struct Case {
    std::string remember;
    std::string max_age;
  } lifetimes[] = {{"on", "Max-Age=2592000"},
                   {"", "Max-Age=7200"},
                   {"ON", "Max-Age=7200"},
                   {"1", "Max-Age=7200"}};
  for (const Case& c : lifetimes) {
    SCOPED_TRACE(c.remember);
    std::string cookie = loginCookie(console, c.remember);
    EXPECT_NE(cookie.find(c.max_age), std::string::npos) << cookie;
    for (const char* attribute : {"Path=/", "HttpOnly", "SameSite=Strict", "Expires="}) {
      EXPECT_NE(cookie.find(attribute), std::string::npos) << cookie;
    }
  }
  std::string token = CookieValue(loginCookie(console));
  auto again = getWith(console, "/login", token);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 302) << "the login page sends a logged-in browser home";
  EXPECT_EQ(again->get_header_value("Location"), "/");
  auto home = getWith(console, "/", token);
  ASSERT_TRUE(home);
  // The sid claim is read back from the token to make sure the page shows no trace of it.
  EXPECT_EQ(home->body.find(claimsOf(token)["sid"].get<std::string>()), std::string::npos)
      << "the session ID is not put in a page";

  // Logout is a POST that carries the session's form token as csrf_token.
  auto logout = console.Client().Post(
      "/logout", {{"User-Agent", kAgent}, {"Cookie", "access_token=" + token}},
      "csrf_token=" + testing::FormTokenOf(token, "key", now_.load()),
      "application/x-www-form-urlencoded");
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 302);
  EXPECT_EQ(logout->get_header_value("Location"), "/login");
  std::string emptied = logout->get_header_value("Set-Cookie");
  // An empty value with Max-Age=0 makes the browser drop the cookie at once.
  EXPECT_EQ(emptied.rfind("access_token=;", 0), 0u) << emptied;
  EXPECT_NE(emptied.find("Max-Age=0"), std::string::npos);

  auto login_page = getWith(console, "/login", "");
  ASSERT_TRUE(login_page);
  // Without a token, the common page data names no user.
  EXPECT_EQ(login_page->body.find("USER"), std::string::npos) << "no user without a token";
}

// Shows that the expiry bound is exclusive: a token is valid one second before the login time plus
// its lifetime, and refused at exactly that moment.
TEST_F(AuthTest, ExpiryFollowsTheCookieLifetime) {
  TestConsole console(dir_);
  struct Case {
    std::string remember;
    int64_t lifetime;
  } cases[] = {{"", 7200}, {"on", 30 * 86400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remember);
    // Read afresh for each case, so the second case starts where the first left the clock, at
    // 1,800,007,200.
    const int64_t t0 = now_.load();
    std::string token = CookieValue(loginCookie(console, c.remember));
    now_ = t0 + c.lifetime - 1;
    EXPECT_EQ(getWith(console, "/", token)->status, 200);
    now_ = t0 + c.lifetime;
    EXPECT_EQ(getWith(console, "/", token)->status, 302);
  }
}

}  // namespace
}  // namespace halyard::server::handle
