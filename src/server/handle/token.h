// Access tokens: HS256-signed compact tokens carrying "user", "clientSign" and "exp", bound to
// the browser by the client address and User-Agent.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "libs/status.h"

namespace halyard::server::handle {

// 32 lower-case hex digits: MD5 of "<client address>-<User-Agent>".
std::string ClientSign(std::string_view client_ip, std::string_view user_agent);

// A signed token with the claims "user", "clientSign" and "exp" (Unix seconds). Errors: an
// empty key, or the signing library's failure.
Result<std::string> SignToken(std::string_view user, std::string_view client_sign, int64_t exp,
                              std::string_view key);

// The claims of `token` when it is an HS256 token signed with `key` whose "exp" has not passed
// at `now` and whose "nbf" and "iat", when present, are not in the future. Errors give the
// reason, never the token or the key.
Result<nlohmann::json> VerifyToken(std::string_view token, std::string_view key, int64_t now);

}  // namespace halyard::server::handle
