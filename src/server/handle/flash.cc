/*
 * Carries a one-line message from an action's answer to the next page in a signed cookie.
 * SealFlash builds "<issued>.<digest>.<message>", where the digest is an HMAC-SHA256 over a
 * purpose line, the session ID, the issue time and the message. OpenFlash splits a value at its
 * first two dots and checks its size, digest and age. SetFlash seals for the request's session and
 * sets the cookie. On a later request FlashStep clears the cookie on rendered pages and, when the
 * value opens for the current session, puts the message into the view.
 */
#include "server/handle/flash.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "libs/secret.h"
#include "server/conf/conf.h"
#include "server/handle/auth.h"
#include "server/web/form.h"

namespace halyard::server::handle {
namespace {

std::string digest(std::string_view signing_key, std::string_view sid, std::string_view issued,
                   std::string_view message) {
  // The purpose comes first, so that no other digest made with the key can pass for this one.
  std::string text = "console flash\n";
  // Each part follows the purpose on its own line, so the session, the issue time and the message
  // are all covered by the digest.
  text.append(sid).append("\n").append(issued).append("\n").append(message);
  return HmacSha256Hex(signing_key, text);
}

// `text` cut to at most `limit` bytes, never inside a UTF-8 sequence.
std::string_view cutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // The loop steps back while the first dropped byte is a UTF-8 continuation byte (10xxxxxx), so
  // the cut falls before the lead byte of a split character. For "x" followed by 300 two-byte
  // characters with a limit of 300, byte 300 is a continuation byte, end moves to 299 and 299
  // bytes are kept. Reading text[end] stays in bounds because the size exceeds the limit.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end--;
  return text.substr(0, end);
}

std::string sessionOf(const web::Context& c) {
  const nlohmann::json* claims = c.Jwt();
  return claims == nullptr ? "" : claims->value("sid", "");
}

}  // namespace

std::string SealFlash(std::string_view signing_key, std::string_view sid, std::string_view message,
                      int64_t now) {
  const std::string issued = std::to_string(now);
  message = cutUtf8(message, kFlashMaxBytes);
  // The message is cut before signing, so the digest covers exactly the text that travels in the
  // cookie.
  return issued + "." + digest(signing_key, sid, issued, message) + "." + std::string(message);
}

Result<std::string> OpenFlash(std::string_view signing_key, std::string_view sid,
                              std::string_view value, int64_t now) {
  const size_t first = value.find('.');
  // Only the first two dots split the value, so the message may hold dots of its own. When there
  // is no first dot, second stays npos.
  const size_t second = first == std::string_view::npos ? first : value.find('.', first + 1);
  if (second == std::string_view::npos) return Status::Error("flash is malformed");
  const std::string_view issued = value.substr(0, first);
  const std::string_view mac = value.substr(first + 1, second - first - 1);
  const std::string_view message = value.substr(second + 1);
  std::optional<int64_t> issued_at = web::ParseDecimal(issued);
  // An overlong message is refused before any digest is computed.
  if (!issued_at || message.size() > kFlashMaxBytes) return Status::Error("flash is malformed");
  if (!EqualSecret(mac, digest(signing_key, sid, issued, message))) {
    return Status::Error("flash signature does not match");
  }
  // The value opens from its issue second up to and including kFlashLifetime seconds later: issued
  // at 1000, it opens at now 1060 but not at 1061 or 999.
  if (*issued_at > now || now - *issued_at > kFlashLifetime) {
    return Status::Error("flash expired");
  }
  return std::string(message);
}

void SetFlash(web::Context& c, std::string_view message) {
  const std::string sid = sessionOf(c);
  // Without a session the message is dropped, because OpenFlash could not bind it to anything.
  if (sid.empty()) return;
  const int64_t now = UnixNow();
  const std::string value = SealFlash(conf::JwtService()->JWTSigningKey, sid, message, now);
  // The cookie's time arguments use kFlashLifetime, the same window that OpenFlash accepts.
  c.AddHeader("Set-Cookie", CookieLine(kFlashCookie, value, now + kFlashLifetime, kFlashLifetime));
}

bool FlashStep(web::Context& c) {
  const std::string value = web::ReadCookie(c.Header("Cookie"), kFlashCookie);
  if (value.empty()) return true;
  const int64_t now = UnixNow();
  // The cookie is cleared whenever one arrives, even when it will not open, so a foreign or stale
  // value is not sent again. AddPageHeader only reaches answers that render a page.
  c.AddPageHeader("Set-Cookie", CookieLine(kFlashCookie, "", now - 60, 0));
  const std::string sid = sessionOf(c);
  if (sid.empty()) return true;
  Result<std::string> message = OpenFlash(conf::JwtService()->JWTSigningKey, sid, value, now);
  // A flash that does not open is dropped silently, and the step always lets the chain go on.
  if (message.ok()) c.View()["flash"] = std::move(*message);
  return true;
}

}  // namespace halyard::server::handle
