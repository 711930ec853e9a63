// Flash messages: the one-line outcome of an action ("Task 7 stopped.") that the action's answer
// leaves for the page the browser is sent to, shown there once. The message travels in a
// short-lived cookie, signed with the signing key and bound to the session, so that no one can
// make a page show a text the console did not write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/status.h"
#include "server/web/context.h"

namespace halyard::server::handle {

inline constexpr char kFlashCookie[] = "halyard_flash";
// Seconds a flash message waits for its page.
inline constexpr int64_t kFlashLifetime = 60;
// Longer messages are cut to this many bytes (at a character boundary).
inline constexpr size_t kFlashMaxBytes = 300;

// The cookie value carrying `message` for session `sid`, made at `now` (Unix seconds):
// "<now>.<HMAC-SHA256 hex>.<message>", the digest keyed with `signing_key`.
std::string SealFlash(std::string_view signing_key, std::string_view sid, std::string_view message,
                      int64_t now);

// The message of `value` when SealFlash made it with the same key for the same session at most
// kFlashLifetime seconds before `now`; otherwise an error saying why ("flash is malformed",
// "flash signature does not match", "flash expired").
Result<std::string> OpenFlash(std::string_view signing_key, std::string_view sid,
                              std::string_view value, int64_t now);

// Leaves `message` for the next page this session shows (a Set-Cookie on the answer). Does
// nothing without a checked token.
void SetFlash(web::Context& c, std::string_view message);

// Chain step after the user step: "flash" = the message of the request's flash cookie when it
// opens for this session. The page that shows it, or any page rendered while a cookie is there,
// empties the cookie; a redirect or a JSON answer leaves it for the next page.
bool FlashStep(web::Context& c);

}  // namespace halyard::server::handle
