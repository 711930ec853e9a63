// Forged requests: a page of another origin must not be able to make a signed-in browser change
// anything. A request with a method other than GET, HEAD or OPTIONS (a write) passes only when
// it comes from the console's own origin, as far as the browser says (Origin, Sec-Fetch-Site),
// and, once signed in, carries the session's form token in the form field "csrf_token" or the
// header "X-CSRF-Token". The token is derived from the session, so it is good exactly as long as
// the session is, in this process and after a restart.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "server/web/app.h"
#include "server/web/context.h"

namespace halyard::server::handle {

// The name of the form field and of the header that carry the token.
inline constexpr char kFormTokenField[] = "csrf_token";
inline constexpr char kFormTokenHeader[] = "X-CSRF-Token";

// 64 lower-case hex digits: HMAC-SHA256, keyed with the signing key, of the session ID.
std::string FormToken(std::string_view signing_key, std::string_view sid);

// The form token of the request's checked token (Context::Jwt), or empty without one.
std::string FormTokenOf(const web::Context& c);

// Why a write must be refused, or empty when it may go on. Reads the method, Origin, Host,
// Sec-Fetch-Site and, with a checked token, the form token (compared in constant time).
std::string WriteRefusal(const web::Context& c);

// Chain step, after the token check: answers a refused write with 403 (JSON for the page's
// script, else the error page) and logs the refusal with the client's address.
bool CsrfCheck(web::Context& c);

// The question of a confirmation page and the label of its button.
struct Confirmation {
  std::string question;
  std::string button;
  bool danger = false;  // the action deletes or kills
};
using Describe = std::function<Confirmation(const web::Context&)>;

// A route that changes something: POST runs `handler` (the chain has checked the write); GET
// and HEAD change nothing and show a confirmation page whose button posts the same fields with
// the form token; other methods get 405.
web::Handler Confirmed(Describe describe, web::Handler handler);

}  // namespace halyard::server::handle
