// The login: the login and logout pages, the token check and the user step of the chain, and
// the common page data step in front of them.
#pragma once

#include <functional>

#include "server/web/context.h"

namespace halyard::server::handle {

// Chain step: the view entries every page gets ("action", "controller", "title", "appVersion",
// "runtimeVersion", "requestPath", "staticDir", "addr", "addrQuery" and the nav flags).
bool CommonPageData(web::Context& c);

// Chain step: lets a request with a valid token cookie pass and keeps its claims; otherwise
// logs "jwt 认证失败<reason>" and redirects to "/login" (a request for "/login" passes anyway).
bool TokenCheck(web::Context& c);

// Chain step: "user" = the checked token's claims.
bool UserStep(web::Context& c);

// Any "/login": POST checks the credentials and sets the token cookie; other methods show the
// login page, or go to "/" with a valid token.
void Login(web::Context& c);
// GET "/logout": empties the cookie and goes to "/login".
void Logout(web::Context& c);

// The clock of the token check and of the cookies (Unix seconds); tests replace it.
void SetUnixClockForTesting(std::function<int64_t()> now);

}  // namespace halyard::server::handle
