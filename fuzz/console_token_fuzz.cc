// Console login tokens: at start-up the target opens one session and issues its token, its
// cookie and its form token with a fixed signing key, the way a login does. Each input is then
// turned into one candidate, either its raw bytes or the genuine value with bytes flipped,
// inserted, removed or appended, and checked where the console checks it:
//   - a token: VerifyToken;
//   - a Cookie header: ReadCookie then VerifyToken, and the whole TokenCheck when that passes;
//   - a form token: WriteRefusal of a signed-in POST, in the form field or the header;
//   - a session ID: CheckSession;
//   - claims: the input's JSON signed with the key itself (what only the console can do).
// Property: a candidate passes only when it is byte-identical to the genuine one. Tokens have no
// other accepted spelling: the signature is compared as text over the header and claims as
// sent. A cookie may spell its value in any way ReadCookie decodes, so there the decoded value
// must be the genuine token; a header's value ends at its first NUL (the HTTP library reads it
// as a C string), so a form token sent in the header may be followed by a NUL and anything. Claims
// signed with the key pass only when every claim check holds, and open a session only when they
// name the genuine session and user.
#include <fuzzer/FuzzedDataProvider.h>
#include <httplib.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "model/db.h"
#include "server/conf/conf.h"
#include "server/handle/auth.h"
#include "server/handle/csrf.h"
#include "server/handle/sessions.h"
#include "server/handle/token.h"
#include "server/web/context.h"
#include "server/web/form.h"
#include "server/web/render.h"

namespace {

namespace conf = halyard::server::conf;
namespace handle = halyard::server::handle;
namespace web = halyard::server::web;
using halyard::Result;

constexpr int64_t kNow = 1'700'000'000;
constexpr char kKey[] = "fuzz signing key";
constexpr char kAddress[] = "127.0.0.1";
constexpr char kAgent[] = "fuzz-agent/1.0";

// The login the target made at start-up.
struct Login {
  std::string token;
  std::string cookie;  // the Cookie header a browser sends back
  std::string sid;
  std::string form_token;
  std::string credential;
  nlohmann::json claims;
};

std::string base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char byte : bytes) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

// A compact token of `header` and `claims` signed with `key` by HMAC-SHA256.
std::string signedToken(std::string_view header, std::string_view claims, std::string_view key) {
  const std::string input = base64Url(header) + "." + base64Url(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
  return input + "." + base64Url(std::string_view(reinterpret_cast<const char*>(mac), length));
}

// A request from the browser the token was issued to.
httplib::Request browserRequest(std::string method, std::string cookie) {
  httplib::Request req;
  req.method = std::move(method);
  req.path = "/crontab/task/edit";
  req.target = req.path;
  req.remote_addr = kAddress;
  req.headers.emplace("User-Agent", kAgent);
  req.headers.emplace("Host", "127.0.0.1:20000");
  if (!cookie.empty()) req.headers.emplace("Cookie", std::move(cookie));
  return req;
}

const web::Renderer& renderer() {
  static const web::Renderer instance("/nonexistent-fuzz-templates");
  return instance;
}

// No texts: each shows as its key.
const web::Catalogs& catalogs() {
  static const web::Catalogs instance;
  return instance;
}

// Whether the console's token check lets a request with Cookie header `cookie` through.
bool tokenCheckPasses(const std::string& cookie) {
  const httplib::Request req = browserRequest("GET", cookie);
  httplib::Response res;
  web::Context c(req, res, {}, renderer(), catalogs());
  return handle::TokenCheck(c);
}

// The directory of the sessions' database, removed when the fuzzer exits.
std::filesystem::path& scratch() {
  static std::filesystem::path dir;
  return dir;
}

const Login& login() {
  static const Login made = [] {
    char dir[] = "/tmp/fuzz_console_token_XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    scratch() = dir;
    std::atexit([] { std::filesystem::remove_all(scratch()); });
    halyard::model::CreateDB("sqlite3", {std::string(dir) + "/console.db"});
    conf::App app;
    app.Passwd = "pw";
    conf::Jwt jwt;
    jwt.JWTSigningKey = kKey;
    conf::PublishForTesting(app, jwt, conf::Mailer{});
    handle::SetUnixClockForTesting([] { return kNow; });
    if (!handle::SyncSessions().ok()) std::abort();
    Login out;
    out.credential = handle::CredentialDigest(app, jwt);
    Result<std::string> sid = handle::OpenSession(app.User, kAddress, out.credential, kNow + 7200);
    FUZZ_CHECK(sid.ok(), "a session opens");
    out.sid = *sid;
    Result<std::string> token =
        handle::SignToken({.user = app.User,
                           .client_sign = handle::ClientSign(kAddress, kAgent),
                           .sid = out.sid,
                           .exp = kNow + 7200},
                          kKey);
    FUZZ_CHECK(token.ok(), "a token is issued");
    out.token = *token;
    out.cookie = "access_token=" + web::QueryEscape(out.token);
    out.form_token = handle::FormToken(kKey, out.sid);
    Result<nlohmann::json> claims = handle::VerifyToken(out.token, kKey, kNow);
    FUZZ_CHECK(claims.ok(), "the issued token passes");
    out.claims = *claims;
    FUZZ_CHECK(tokenCheckPasses(out.cookie), "the issued cookie passes the token check");
    return out;
  }();
  return made;
}

// `genuine` with a few bytes flipped, set, inserted, removed or appended, as `in` says.
std::string mutated(std::string genuine, FuzzedDataProvider& in) {
  const int steps = in.ConsumeIntegralInRange(1, 4);
  for (int i = 0; i < steps && in.remaining_bytes() > 0; i++) {
    const size_t at = in.ConsumeIntegralInRange<size_t>(0, genuine.size());
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0:
        if (at < genuine.size())
          genuine[at] ^= static_cast<char>(in.ConsumeIntegralInRange(1, 255));
        break;
      case 1:
        if (at < genuine.size()) genuine[at] = in.ConsumeIntegral<char>();
        break;
      case 2:
        genuine.insert(at, 1, in.ConsumeIntegral<char>());
        break;
      case 3:
        genuine.erase(at, in.ConsumeIntegralInRange<size_t>(1, 8));
        break;
      default:
        genuine += in.ConsumeRandomLengthString(16);
        break;
    }
  }
  return genuine;
}

void checkToken(const std::string& token) {
  const bool passes = handle::VerifyToken(token, kKey, kNow).ok();
  FUZZ_CHECK(!passes || token == login().token, "only the issued token passes");
}

void checkCookie(const std::string& cookie) {
  const std::string token = web::ReadCookie(cookie, "access_token");
  if (!handle::VerifyToken(token, kKey, kNow).ok()) return;
  FUZZ_CHECK(token == login().token, "only a cookie holding the issued token passes");
  FUZZ_CHECK(tokenCheckPasses(cookie), "the issued token passes the whole check");
}

void checkFormToken(const std::string& sent, bool in_header) {
  httplib::Request req = browserRequest("POST", login().cookie);
  web::Values body;
  if (in_header) {
    req.headers.emplace(handle::kFormTokenHeader, sent);
  } else {
    body.emplace_back(handle::kFormTokenField, sent);
  }
  httplib::Response res;
  web::Context c(req, res, std::move(body), renderer(), catalogs());
  c.SetJwt(login().claims);
  const bool passes = handle::WriteRefusal(c).empty();
  // The HTTP library gives a header's value up to its first NUL.
  const std::string_view read =
      in_header ? std::string_view(sent).substr(0, sent.find('\0')) : sent;
  FUZZ_CHECK(!passes || read == login().form_token, "only the session's form token passes");
}

void checkSessionId(const std::string& sid) {
  const bool open =
      handle::CheckSession(sid, conf::AppService()->User, kAddress, login().credential, kNow).ok();
  FUZZ_CHECK(!open || sid == login().sid, "only the opened session is open");
}

// Claims only the console could sign: they pass the token check's claim rules only when those
// rules hold, and name an open session only when they name the login's.
void checkSignedClaims(FuzzedDataProvider& in) {
  static constexpr const char* kHeaders[] = {R"({"alg":"HS256","typ":"JWT"})", R"({"alg":"HS256"})",
                                             R"({"typ":"JWT","alg":"HS256"})"};
  const std::string header = in.ConsumeBool() ? in.ConsumeRandomLengthString(64)
                                              : kHeaders[in.ConsumeIntegralInRange(0, 2)];
  const std::string claims_text = in.ConsumeRemainingBytesAsString();
  Result<nlohmann::json> claims =
      handle::VerifyToken(signedToken(header, claims_text, kKey), kKey, kNow);
  if (!claims.ok()) return;
  const nlohmann::json& c = *claims;
  FUZZ_CHECK(c.is_object(), "claims are an object");
  FUZZ_CHECK(c.contains("exp") && c["exp"].is_number() && c["exp"].get<double>() > kNow,
             "a passing token has not expired");
  for (const char* name : {"iat", "nbf"}) {
    FUZZ_CHECK(!c.contains(name) || (c[name].is_number() && c[name].get<double>() <= kNow),
               "a passing token is not from the future");
  }
  for (const char* name : {"user", "clientSign", "sid"}) {
    FUZZ_CHECK(c.contains(name) && c[name].is_string(), "a passing token names its session");
  }
  const std::string sid = c["sid"].get<std::string>();
  const std::string user = c["user"].get<std::string>();
  const bool open = handle::CheckSession(sid, user, kAddress, login().credential, kNow).ok();
  FUZZ_CHECK(!open || (sid == login().sid && user == conf::AppService()->User),
             "signed claims open only the login's session");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const Login& genuine = login();
  const int subject = in.ConsumeIntegralInRange(0, 4);
  if (subject == 4) {
    checkSignedClaims(in);
    return 0;
  }
  const std::string* original[] = {&genuine.token, &genuine.cookie, &genuine.form_token,
                                   &genuine.sid};
  const bool mutate = in.ConsumeBool();
  const bool in_header = in.ConsumeBool();
  const std::string candidate =
      mutate ? mutated(*original[subject], in) : in.ConsumeRemainingBytesAsString();
  switch (subject) {
    case 0:
      checkToken(candidate);
      break;
    case 1:
      checkCookie(candidate);
      break;
    case 2:
      checkFormToken(candidate, in_header);
      break;
    default:
      checkSessionId(candidate);
      break;
  }
  return 0;
}
