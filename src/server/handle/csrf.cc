#include "server/handle/csrf.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "libs/log.h"
#include "libs/secret.h"
#include "server/conf/conf.h"
#include "server/handle/client_address.h"

namespace halyard::server::handle {
namespace {

bool isWrite(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

// "host[:port]" without the default port of `scheme`.
std::string withoutDefaultPort(std::string authority, std::string_view scheme) {
  const std::string_view port = scheme == "https" ? ":443" : ":80";
  if (authority.size() > port.size() && authority.ends_with(port)) {
    authority.resize(authority.size() - port.size());
  }
  return authority;
}

// Whether the Origin header names the host the request was sent to. The scheme is not compared:
// behind a proxy that ends TLS the console sees plain HTTP for an https origin.
bool sameOrigin(std::string_view origin, std::string_view host) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos || host.empty()) return false;
  const std::string scheme = lower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  const std::string_view authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find('/') != std::string_view::npos) return false;
  return withoutDefaultPort(lower(authority), scheme) == withoutDefaultPort(lower(host), scheme);
}

}  // namespace

std::string FormToken(std::string_view signing_key, std::string_view sid) {
  return HmacSha256Hex(signing_key, "console form token\n" + std::string(sid));
}

std::string FormTokenOf(const web::Context& c) {
  const nlohmann::json* claims = c.Jwt();
  if (claims == nullptr) return "";
  const std::string sid = claims->value("sid", "");
  if (sid.empty()) return "";
  return FormToken(conf::JwtService()->JWTSigningKey, sid);
}

std::string WriteRefusal(const web::Context& c) {
  if (!isWrite(c.Method())) return "";
  // Browsers name the requesting page's origin; other clients send neither header.
  const std::string fetch_site = c.Header("Sec-Fetch-Site");
  if (!fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none") {
    return "Sec-Fetch-Site is " + fetch_site;
  }
  const std::string origin = c.Header("Origin");
  if (!origin.empty() && !sameOrigin(origin, c.Header("Host"))) {
    return "Origin " + origin + " is not this console's";
  }
  // Without a session only the login takes a write (the chain sends every other to "/login");
  // a login needs no token, so that a login page opened before another tab signed in works.
  if (c.Jwt() == nullptr || c.Path() == "/login") return "";
  std::string sent = c.BodyParam(kFormTokenField);
  if (sent.empty()) sent = c.Header(kFormTokenHeader);
  if (sent.empty()) return "no form token";
  if (!EqualSecret(sent, FormTokenOf(c))) return "wrong form token";
  return "";
}

bool CsrfCheck(web::Context& c) {
  const std::string refusal = WriteRefusal(c);
  if (refusal.empty()) return true;
  LOGF("refused {} {} from {}: {}", c.Method(), c.Path(), ClientAddress(c, *conf::AppService()),
       refusal.substr(0, 200));
  const std::string& message = c.Text("error_refused_write");
  if (c.IsScriptRequest() || c.Header("Accept").find("application/json") != std::string::npos) {
    c.Json(nlohmann::json{{"code", -1}, {"msg", message}}, 403);
  } else {
    c.RenderError(message, 403);
  }
  return false;
}

web::Handler Confirmed(Describe describe, web::Handler handler) {
  return [describe = std::move(describe), handler = std::move(handler)](web::Context& c) {
    if (c.Method() == "POST") {
      handler(c);
      return;
    }
    if (c.Method() != "GET" && c.Method() != "HEAD") {
      c.AddHeader("Allow", "GET, HEAD, POST");
      c.Write(405, "Method Not Allowed\n", "text/plain; charset=utf-8");
      return;
    }
    const Confirmation confirmation = describe(c);
    nlohmann::json fields = nlohmann::json::array();
    for (const auto& [name, value] : c.QueryParams()) {
      if (name != kFormTokenField) fields.push_back({{"name", name}, {"value", value}});
    }
    nlohmann::json& view = c.View();
    view["confirmQuestion"] = confirmation.question;
    view["confirmButton"] = confirmation.button;
    view["confirmDanger"] = confirmation.danger;
    view["confirmAction"] = c.Path();
    view["confirmFields"] = fields;
    c.Render("public/confirm.html");
  };
}

}  // namespace halyard::server::handle
