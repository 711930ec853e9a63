#include "server/handle/auth.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "libs/log.h"
#include "libs/secret.h"
#include "server/conf/conf.h"
#include "server/handle/token.h"

namespace halyard::server::handle {
namespace {

std::function<int64_t()>& unixClock() {
  static std::function<int64_t()> clock = [] { return static_cast<int64_t>(std::time(nullptr)); };
  return clock;
}

// The value of cookie `name` in the Cookie header, query-unescaped; empty when absent.
std::string readCookie(const web::Context& c, std::string_view name) {
  std::string header = c.Header("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view piece = web::TrimSpace(rest.substr(0, semi));
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && web::TrimSpace(piece.substr(0, eq)) == name) {
      std::string_view value = piece.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return web::UrlDecode(value, true);
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return "";
}

std::string httpDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof(buffer), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buffer;
}

std::string cookieLine(std::string_view name, std::string_view value, int64_t expires,
                       int64_t max_age) {
  // A zero Max-Age is written as 0 so that the browser drops the cookie at once.
  return std::string(name) + "=" + web::QueryEscape(value) +
         "; Path=/; Expires=" + httpDate(expires) + "; Max-Age=" + std::to_string(max_age) +
         "; HttpOnly; SameSite=Strict";
}

}  // namespace

void SetUnixClockForTesting(std::function<int64_t()> now) { unixClock() = std::move(now); }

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
  std::shared_ptr<const conf::Jwt> jwt = conf::JwtService();
  std::string token = readCookie(c, jwt->TokenCookieName);
  Result<nlohmann::json> claims = VerifyToken(token, jwt->JWTSigningKey, unixClock()());
  Status failure = claims.status();
  if (claims.ok() && (*claims)["clientSign"].get<std::string>() !=
                         ClientSign(c.ClientIP(), c.Header("User-Agent"))) {
    failure = Status::Error("clientSign does not match this browser");
  }
  if (failure.ok()) {
    c.SetJwt(std::move(*claims));
    return true;
  }
  LOGF("[ERROR] jwt 认证失败{}", failure.message());
  if (c.Path() == "/login") return true;
  c.Redirect("/login");
  return false;
}

bool UserStep(web::Context& c) {
  if (const nlohmann::json* claims = c.Jwt(); claims != nullptr) c.View()["user"] = *claims;
  return true;
}

void Login(web::Context& c) {
  if (c.Method() != "POST") {
    if (c.Jwt() != nullptr) {
      c.Redirect("/");
      return;
    }
    c.Render("login.html");
    return;
  }
  std::shared_ptr<const conf::App> app = conf::AppService();
  std::shared_ptr<const conf::Jwt> jwt = conf::JwtService();
  std::string username = c.Param("username");
  std::string passwd = c.Param("passwd");
  bool remember = c.Param("remember") == "on";
  bool user_ok = EqualSecret(username, app->User);
  bool passwd_ok = !app->Passwd.empty() && EqualSecret(passwd, app->Passwd);
  if (!user_ok || !passwd_ok) {
    c.RenderError("auth failed");
    return;
  }
  int64_t now = unixClock()();
  int64_t lifetime = remember ? jwt->TokenExpires : 7200;
  Result<std::string> token = SignToken(username, ClientSign(c.ClientIP(), c.Header("User-Agent")),
                                        now + lifetime, jwt->JWTSigningKey);
  if (!token.ok()) {
    c.RenderError("无法生成访问凭证:" + token.status().message());
    return;
  }
  c.AddHeader("Set-Cookie", cookieLine(jwt->TokenCookieName, *token, now + lifetime, lifetime));
  c.Redirect("/");
}

void Logout(web::Context& c) {
  std::shared_ptr<const conf::Jwt> jwt = conf::JwtService();
  c.AddHeader("Set-Cookie", cookieLine(jwt->TokenCookieName, "", unixClock()() - 60, 0));
  c.Redirect("/login");
}

}  // namespace halyard::server::handle
