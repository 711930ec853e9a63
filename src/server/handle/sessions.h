// The console's login sessions: one row per login in the table console_sessions of the
// console's database, named by a random ID that the access token carries. A token is good only
// while its row lives, so a logout ends it on the server and the sessions outlive a restart.
// Each row keeps the digest of the credentials it was opened under: a change of the user name,
// the password or the signing key ends every session opened before it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/status.h"
#include "server/conf/conf.h"

namespace halyard::server::handle {

// Creates the table, or adds what it lacks. Call at start-up once the database is open.
// Errors: the database's.
Status InitSessions();

// 64 lower-case hex digits: HMAC-SHA256, keyed with the signing key, of the user name and the
// password. Equal for equal settings, in this and in any later process. Thread-safe.
std::string CredentialDigest(const conf::App& app, const conf::Jwt& jwt);

// Opens a session for `user` logged in from `client_ip` under `credential`, good until
// `expires` (Unix seconds), and returns its ID: 32 hex digits from the system's random source.
// Errors: the random source's or the database's.
Result<std::string> OpenSession(std::string_view user, std::string_view client_ip,
                                std::string_view credential, int64_t expires);

// OK when session `sid` is open for `user` from `client_ip` under `credential` and has not
// expired at `now`; otherwise the reason ("no such session", "session expired", ...).
Status CheckSession(std::string_view sid, std::string_view user, std::string_view client_ip,
                    std::string_view credential, int64_t now);

// Ends session `sid`: its row is removed, so that no copy of its token works again.
Status EndSession(std::string_view sid);

// Removes the rows that have expired at `now` and those opened under other credentials than
// `credential`; returns how many of the latter it removed.
Result<int64_t> PruneSessions(std::string_view credential, int64_t now);

}  // namespace halyard::server::handle
