// The login: the login and logout pages, the token check and the user step of the chain, and
// the common page data step in front of them. A login opens a session (sessions.h) that its
// token names; the token check requires it open, so logout and a change of credentials end it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "libs/status.h"
#include "server/web/context.h"

namespace halyard::server::handle {

// Chain step: the view entries every page gets ("action", "controller", "title", "appVersion",
// "runtimeVersion", "requestPath", "staticDir", "addr", "addrQuery" and the nav flags).
bool CommonPageData(web::Context& c);

// Chain step: lets a request pass and keeps its claims when its token cookie is valid, names
// the console's current user, was issued to this browser (client address, see
// client_address.h, and User-Agent) and its session is open under the current credentials;
// otherwise logs "jwt 认证失败<reason>" and redirects to "/login" (a request for "/login"
// passes anyway).
bool TokenCheck(web::Context& c);

// Chain step: "user" = the checked token's claims, without the session ID, and "csrfToken" =
// the session's form token (csrf.h).
bool UserStep(web::Context& c);

// Any "/login": POST checks the credentials under the login throttle (login_throttle.h); a
// refused login shows the login form again with the user name typed and the reason
// ("loginName", "loginError"): status 200 for wrong credentials, which are logged with the
// address and the user name and counted, 429 with Retry-After while locked out. A success
// opens a session and sets the token cookie. Other methods show the login page, or go to "/"
// with a valid token.
void Login(web::Context& c);
// POST "/logout": ends the token's session, empties the cookie and goes to "/login".
void Logout(web::Context& c);

// Creates the sessions table when missing and ends the expired sessions and those opened under
// other credentials (user name, password, signing key) than the settings in force, logging how
// many of the latter ended. Called at start-up once the database is open, and after every
// reload of the settings. Errors: the database's.
Status SyncSessions();

// The clock of the token check, the sessions, the login throttle and the cookies (Unix
// seconds); tests replace it.
void SetUnixClockForTesting(std::function<int64_t()> now);
// Now by that clock.
int64_t UnixNow();

// A Set-Cookie value: `name` = `value` URL-escaped, Path=/, Expires at `expires` (Unix seconds),
// Max-Age `max_age`, HttpOnly, SameSite=Strict, and Secure when the console serves HTTPS.
std::string CookieLine(std::string_view name, std::string_view value, int64_t expires,
                       int64_t max_age);

}  // namespace halyard::server::handle
