// Access tokens: HS256-signed compact tokens carrying "user", "clientSign", "sid" and "exp",
// bound to the browser by the client address and User-Agent and to a session row by "sid".
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "libs/status.h"

namespace halyard::server::handle {

// 32 lower-case hex digits: MD5 of "<client address>-<User-Agent>".
std::string ClientSign(std::string_view client_ip, std::string_view user_agent);

// What a token says.
struct TokenClaims {
  std::string user;
  std::string client_sign;
  std::string sid;  // the session the token belongs to
  int64_t exp = 0;  // Unix seconds
};

// A signed token with the claims "user", "clientSign", "sid" and "exp". Errors: an empty key,
// or the signing library's failure.
Result<std::string> SignToken(const TokenClaims& claims, std::string_view key);

// The claims of `token` when it holds only base64url text and dots, its header names exactly
// "HS256", it is signed with `key`, its "exp" has not passed at `now`, its "nbf" and "iat", when
// present, are not in the future, and "user", "clientSign" and "sid" are texts. Errors give the
// reason, never the token or the key.
Result<nlohmann::json> VerifyToken(std::string_view token, std::string_view key, int64_t now);

}  // namespace halyard::server::handle
