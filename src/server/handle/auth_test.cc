#include "server/handle/auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "libs/log.h"
#include "server/handle/token.h"
#include "server/testing/console_fixture.h"
#include "server/web/context.h"

namespace halyard::server::handle {
namespace {

using testing::ConsoleDir;
using testing::CookieValue;
using testing::RawExchange;
using testing::TestConsole;

std::string base64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  for (char& ch : out) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// A token built by hand: header and claims as given, signed with `key` by `md` (none: empty).
std::string craft(const nlohmann::json& header, const nlohmann::json& claims, std::string_view key,
                  const EVP_MD* md) {
  std::string signing_input = base64url(header.dump()) + "." + base64url(claims.dump());
  std::string signature;
  if (md != nullptr) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
         &length);
    signature = base64url(std::string_view(reinterpret_cast<char*>(mac), length));
  }
  return signing_input + "." + signature;
}

const char kAgent[] = "test-agent/1.0";

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::PublishTestSettings();
    SetUnixClockForTesting([] { return static_cast<int64_t>(std::time(nullptr)); });
  }
  ConsoleDir dir_;
};

// GET `path` with the token cookie `token` (none when empty).
httplib::Result getWith(const TestConsole& console, const std::string& path,
                        const std::string& token, const char* agent = kAgent) {
  httplib::Headers headers{{"User-Agent", agent}};
  if (!token.empty()) headers.emplace("Cookie", "access_token=" + token);
  return console.Client().Get(path, headers);
}

std::string loginCookie(const TestConsole& console, const std::string& remember = "") {
  httplib::Params form{{"username", "admin"}, {"passwd", "pw"}};
  if (!remember.empty()) form.emplace("remember", remember);
  auto res = console.Client().Post("/login", httplib::Headers{{"User-Agent", kAgent}}, form);
  if (!res || res->status != 302) return "";
  return res->get_header_value("Set-Cookie");
}

TEST_F(AuthTest, ChainInFrontOfEveryPage) {
  TestConsole console(dir_, [](web::App& app) {
    app.Handle(web::kGet, "/boom", [](web::Context&) { throw std::runtime_error("boom"); });
  });
  std::string token = CookieValue(loginCookie(console));
  ASSERT_FALSE(token.empty());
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
      {"a GET-only route under POST", "POST /crontab/task/stop", false, 404, "not found"},
      {"a GET-only route under POST with a token", "POST /crontab/task/stop", true, 404,
       "not found"},
      {"an unknown path", "GET /nothing/here", true, 404, "not found"},
      {"a handler failure", "GET /boom", true, 500, "服务不可用"},
      {"a static file needs no token", "GET /static/app.css", false, 200, "body{}"},
      {"static files take no POST", "POST /static/app.css", false, 404, "not found"},
      {"a page with a token", "GET /", true, 200, "nodes of admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string request = c.request_line + " HTTP/1.1\r\nHost: t\r\nUser-Agent: " + kAgent +
                          "\r\nConnection: close\r\nContent-Length: 0\r\n";
    if (c.with_token) request += "Cookie: access_token=" + token + "\r\n";
    std::string answer = RawExchange(console.App().Port(), request + "\r\n");
    EXPECT_EQ(answer.substr(9, 3), std::to_string(c.status)) << answer.substr(0, 200);
    EXPECT_NE(answer.find(c.contains), std::string::npos) << answer;
  }
}

TEST_F(AuthTest, StaticFilesNeverLeaveTheirRoot) {
  dir_.Write("secret.txt", "TOPSECRET");
  std::filesystem::create_directory_symlink(dir_.Path(), dir_.Path("static/up"));
  std::filesystem::create_symlink(dir_.Path("secret.txt"), dir_.Path("static/leak.txt"));
  TestConsole console(dir_);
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
    EXPECT_NE(answer.substr(9, 3), "200");
  }
}

TEST_F(AuthTest, TamperedTokensAreRefused) {
  TestConsole console(dir_);
  int64_t now = std::time(nullptr);
  std::string sign = ClientSign("127.0.0.1", kAgent);
  nlohmann::json hs256 = {{"alg", "HS256"}, {"typ", "JWT"}};
  nlohmann::json good = {{"user", "admin"}, {"clientSign", sign}, {"exp", now + 600}};
  auto with = [&](const char* key, const nlohmann::json& value) {
    nlohmann::json claims = good;
    claims[key] = value;
    return claims;
  };
  std::string good_token = craft(hs256, good, "key", EVP_sha256());
  std::string changed = good_token;
  {
    // The same signature over claims naming another user.
    size_t first = changed.find('.');
    size_t second = changed.find('.', first + 1);
    changed.replace(first + 1, second - first - 1, base64url(with("user", "root").dump()));
  }
  struct Case {
    const char* what;
    std::string token;
    const char* agent;
  } cases[] = {
      {"alg none", craft({{"alg", "none"}, {"typ", "JWT"}}, good, "", nullptr), kAgent},
      {"HS512 with the same key",
       craft({{"alg", "HS512"}, {"typ", "JWT"}}, good, "key", EVP_sha512()), kAgent},
      {"another key", craft(hs256, good, "other", EVP_sha256()), kAgent},
      {"an empty key", craft(hs256, good, "", EVP_sha256()), kAgent},
      {"a changed claim under the old signature", changed, kAgent},
      {"expired", craft(hs256, with("exp", now - 1), "key", EVP_sha256()), kAgent},
      {"nbf in the future", craft(hs256, with("nbf", now + 600), "key", EVP_sha256()), kAgent},
      {"iat in the future", craft(hs256, with("iat", now + 600), "key", EVP_sha256()), kAgent},
      {"no expiry", craft(hs256, {{"user", "admin"}, {"clientSign", sign}}, "key", EVP_sha256()),
       kAgent},
      {"another User-Agent", good_token, "other-agent"},
      {"another peer address",
       craft(hs256, with("clientSign", ClientSign("10.1.2.3", kAgent)), "key", EVP_sha256()),
       kAgent},
      {"garbage", "abc.def", kAgent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log::Capture capture;
    auto res = getWith(console, "/", c.token, c.agent);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/login");
    EXPECT_TRUE(capture.Contains("jwt 认证失败"));
    EXPECT_FALSE(capture.Contains("key")) << "the key never reaches the log";
  }
  auto res = getWith(console, "/", good_token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << "the well-formed token passes";
}

TEST_F(AuthTest, LoginLogoutAndCookies) {
  TestConsole console(dir_);
  {
    auto res = console.Client().Post("/login", httplib::Headers{{"User-Agent", kAgent}},
                                     httplib::Params{{"username", "admin"}, {"passwd", "PW"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("auth failed"), std::string::npos);
    EXPECT_FALSE(res->has_header("Set-Cookie"));
  }
  struct Case {
    std::string remember;
    std::string max_age;
  } lifetimes[] = {
      {"on", "Max-Age=3000"}, {"", "Max-Age=7200"}, {"ON", "Max-Age=7200"}, {"1", "Max-Age=7200"}};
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

  auto logout = getWith(console, "/logout", token);
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 302);
  EXPECT_EQ(logout->get_header_value("Location"), "/login");
  std::string emptied = logout->get_header_value("Set-Cookie");
  EXPECT_EQ(emptied.rfind("access_token=;", 0), 0u) << emptied;
  EXPECT_NE(emptied.find("Max-Age=0"), std::string::npos);

  auto login_page = getWith(console, "/login", "");
  ASSERT_TRUE(login_page);
  EXPECT_EQ(login_page->body.find("USER"), std::string::npos) << "no user without a token";
}

TEST_F(AuthTest, ANewSigningKeyRefusesOldCookies) {
  TestConsole console(dir_);
  std::string token = CookieValue(loginCookie(console));
  ASSERT_EQ(getWith(console, "/", token)->status, 200);
  testing::PublishTestSettings("a-new-key");
  auto res = getWith(console, "/", token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
}

TEST_F(AuthTest, ExpiryFollowsTheCookieLifetime) {
  std::atomic<int64_t> now{1'800'000'000};
  SetUnixClockForTesting([&now] { return now.load(); });
  TestConsole console(dir_);
  std::string token = CookieValue(loginCookie(console));
  now += 7199;
  EXPECT_EQ(getWith(console, "/", token)->status, 200);
  now += 2;
  EXPECT_EQ(getWith(console, "/", token)->status, 302);
}

}  // namespace
}  // namespace halyard::server::handle
