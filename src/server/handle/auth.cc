#include "server/handle/auth.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "libs/log.h"
#include "libs/secret.h"
#include "server/conf/conf.h"
#include "server/handle/client_address.h"
#include "server/handle/csrf.h"
#include "server/handle/login_throttle.h"
#include "server/handle/metrics.h"
#include "server/handle/sessions.h"
#include "server/handle/token.h"

namespace halyard::server::handle {
namespace {

std::function<int64_t()>& unixClock() {
  static std::function<int64_t()> clock = [] { return static_cast<int64_t>(std::time(nullptr)); };
  return clock;
}

std::string httpDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof(buffer), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buffer;
}

// A user name as the log shows it: at most 64 bytes (the logger escapes control bytes).
std::string logText(std::string_view text) {
  constexpr size_t kMax = 64;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

// The claims of the request's token when it is valid for the console's current user and
// credentials, comes from the browser it was issued to and its session is open.
Result<nlohmann::json> checkToken(const web::Context& c) {
  std::shared_ptr<const conf::App> app = conf::AppService();
  std::shared_ptr<const conf::Jwt> jwt = conf::JwtService();
  const int64_t now = unixClock()();
  Result<nlohmann::json> claims = VerifyToken(
      web::ReadCookie(c.Header("Cookie"), jwt->TokenCookieName), jwt->JWTSigningKey, now);
  if (!claims.ok()) return claims.status();
  const std::string user = (*claims)["user"].get<std::string>();
  if (user != app->User) return Status::Error("token names another user than the console's");
  const std::string address = ClientAddress(c, *app);
  if ((*claims)["clientSign"].get<std::string>() != ClientSign(address, c.Header("User-Agent"))) {
    return Status::Error("clientSign does not match this browser");
  }
  if (Status s = CheckSession((*claims)["sid"].get<std::string>(), user, address,
                              CredentialDigest(*app, *jwt), now);
      !s.ok()) {
    return s;
  }
  return claims;
}

// A login page for a browser that is not signed in; "/" for one that is.
void showLoginPage(web::Context& c) {
  if (c.Jwt() != nullptr) {
    c.Redirect("/");
    return;
  }
  c.Render("login.html");
}

// The login form again, with the user name as it was typed and why the login was refused.
void showRefusedLogin(web::Context& c, const std::string& username, const std::string& reason,
                      int status) {
  nlohmann::json& view = c.View();
  view["loginName"] = username;
  view["hasLoginName"] = !username.empty();
  view["loginRemember"] = c.Param("remember") == "on";
  view["loginError"] = reason;
  c.Render("login.html", status);
}

// Checks the posted user name and password under the login throttle. False when they are
// refused: the failure is then counted and answered with the login form and the reason (429
// while locked out).
bool checkCredentials(web::Context& c, const conf::App& app, const std::string& username,
                      const std::string& address, int64_t now) {
  std::string passwd = c.Param("passwd");
  LoginThrottle::Outcome outcome = ConsoleLoginThrottle().Attempt(address, username, now, [&] {
    // Both comparisons run whatever the first gives, each in constant time.
    bool user_ok = EqualSecret(username, app.User);
    bool passwd_ok = EqualSecret(passwd, app.Passwd);
    return user_ok && passwd_ok && !app.Passwd.empty();
  });
  switch (outcome.kind) {
    case LoginThrottle::Outcome::Kind::kRefused:
      CountLoginFailure(LoginFailure::kThrottled);
      c.AddHeader("Retry-After", std::to_string(outcome.retry_after));
      showRefusedLogin(
          c, username,
          c.Fill("error_too_many_logins", {{"seconds", std::to_string(outcome.retry_after)}}), 429);
      return false;
    case LoginThrottle::Outcome::Kind::kFailed:
      CountLoginFailure(LoginFailure::kCredentials);
      LOGF("login failed from {} for user \"{}\"{}", address, logText(username),
           outcome.lockout > 0 ? fmt::format(": locked out for {} s", outcome.lockout) : "");
      showRefusedLogin(c, username, c.Text("login_wrong"), 200);
      return false;
    case LoginThrottle::Outcome::Kind::kSucceeded:
      break;
  }
  return true;
}

// Opens a session of `lifetime` seconds for `username`, sets the token cookie that names it and
// goes to "/"; the error page when the session or the token cannot be made.
void signIn(web::Context& c, const conf::App& app, const conf::Jwt& jwt,
            const std::string& username, const std::string& address, int64_t now,
            int64_t lifetime) {
  const std::string credential = CredentialDigest(app, jwt);
  if (Result<int64_t> pruned = PruneSessions(credential, now); !pruned.ok()) {
    LOGF("sessions: {}", pruned.status().message());
  }
  Result<std::string> sid = OpenSession(username, address, credential, now + lifetime);
  if (!sid.ok()) {
    c.RenderError(c.Fill("error_no_token", {{"reason", sid.status().message()}}));
    return;
  }
  Result<std::string> token = SignToken({.user = username,
                                         .client_sign = ClientSign(address, c.Header("User-Agent")),
                                         .sid = *sid,
                                         .exp = now + lifetime},
                                        jwt.JWTSigningKey);
  if (!token.ok()) {
    EndSession(*sid).IgnoreError();
    c.RenderError(c.Fill("error_no_token", {{"reason", token.status().message()}}));
    return;
  }
  c.AddHeader("Set-Cookie", CookieLine(jwt.TokenCookieName, *token, now + lifetime, lifetime));
  c.Redirect("/");
}

}  // namespace

void SetUnixClockForTesting(std::function<int64_t()> now) { unixClock() = std::move(now); }

int64_t UnixNow() { return unixClock()(); }

std::string CookieLine(std::string_view name, std::string_view value, int64_t expires,
                       int64_t max_age) {
  // A zero Max-Age is written as 0 so that the browser drops the cookie at once. Over HTTPS the
  // cookie is never sent over plain HTTP (the record keeps the TLS files the listener serves).
  const bool https = !conf::AppService()->TlsCertFile.empty();
  return std::string(name) + "=" + web::QueryEscape(value) +
         "; Path=/; Expires=" + httpDate(expires) + "; Max-Age=" + std::to_string(max_age) +
         "; HttpOnly; SameSite=Strict" + (https ? "; Secure" : "");
}

Status SyncSessions() {
  std::shared_ptr<const conf::App> app = conf::AppService();
  std::shared_ptr<const conf::Jwt> jwt = conf::JwtService();
  if (Status s = InitSessions(); !s.ok()) return s;
  Result<int64_t> ended = PruneSessions(CredentialDigest(*app, *jwt), unixClock()());
  if (!ended.ok()) return ended.status();
  if (*ended > 0) {
    LOGF("sessions: {} ended: the console's user, password or signing key changed", *ended);
  }
  return Status::OK();
}

bool CommonPageData(web::Context& c) {
  nlohmann::json& view = c.View();
  std::shared_ptr<const conf::App> app = conf::AppService();
  view.update(web::BaseViewData(app->StaticDir));
  const std::string& path = c.Path();
  size_t slash = path.rfind('/');
  std::string action = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string controller = slash == std::string::npos ? "" : path.substr(0, slash);
  if (action.empty()) action = "/";
  if (controller.empty()) controller = "/";
  view["action"] = action;
  view["controller"] = controller;
  view["requestPath"] = path;
  std::string addr = c.Param("addr");
  view["addr"] = addr;
  view["addrQuery"] = web::QueryEscape(addr);
  view["hasAddr"] = !web::TrimSpace(addr).empty();
  auto starts = [&](std::string_view prefix) { return path.rfind(prefix, 0) == 0; };
  if (path == "/") view["navHome"] = true;
  if (starts("/crontab/")) view["navCrontab"] = true;
  if (starts("/daemon/")) view["navDaemon"] = true;
  if (path == "/viewConfig") view["navConfig"] = true;
  if (starts("/runtime/")) view["navRuntime"] = true;
  if (path == "/readme") view["navReadme"] = true;
  return true;
}

bool TokenCheck(web::Context& c) {
  Result<nlohmann::json> claims = checkToken(c);
  if (claims.ok()) {
    c.SetJwt(std::move(*claims));
    return true;
  }
  LOGF("[ERROR] jwt 认证失败{}", claims.status().message());
  if (c.Path() == "/login") return true;
  c.Redirect("/login");
  return false;
}

bool UserStep(web::Context& c) {
  if (const nlohmann::json* claims = c.Jwt(); claims != nullptr) {
    nlohmann::json user = *claims;
    // The session ID is as good as the cookie: it never reaches a page.
    user.erase("sid");
    c.View()["user"] = std::move(user);
    c.View()["csrfToken"] = FormTokenOf(c);
  }
  return true;
}

void Login(web::Context& c) {
  if (c.Method() != "POST") {
    showLoginPage(c);
    return;
  }
  std::shared_ptr<const conf::App> app = conf::AppService();
  std::shared_ptr<const conf::Jwt> jwt = conf::JwtService();
  const std::string username = c.Param("username");
  const bool remember = c.Param("remember") == "on";
  const std::string address = ClientAddress(c, *app);
  const int64_t now = unixClock()();
  if (!checkCredentials(c, *app, username, address, now)) return;
  signIn(c, *app, *jwt, username, address, now, remember ? jwt->TokenExpires : 7200);
}

void Logout(web::Context& c) {
  std::shared_ptr<const conf::Jwt> jwt = conf::JwtService();
  if (const nlohmann::json* claims = c.Jwt(); claims != nullptr) {
    if (Status s = EndSession(claims->value("sid", "")); !s.ok()) {
      LOGF("logout: {}", s.message());
    }
  }
  c.AddHeader("Set-Cookie", CookieLine(jwt->TokenCookieName, "", unixClock()() - 60, 0));
  c.Redirect("/login");
}

}  // namespace halyard::server::handle
