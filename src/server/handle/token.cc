/*
 * Signs and verifies HS256 compact access tokens through the jwt library, and derives the client
 * sign that ties a token to one browser. SignToken adds the three text grants and then "exp", sets
 * HS256 with the key and encodes. VerifyToken refuses any character outside base64url and dots,
 * and decodes the header itself so that only a token naming exactly "HS256" reaches the library's
 * decode. It then checks the time claims and the three text claims on the grants parsed as JSON.
 * Objects the library allocates are held in unique_ptrs with deleters, so every early return
 * releases them.
 */
#include "server/handle/token.h"

#include <jwt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "libs/errno_status.h"

namespace halyard::server::handle {
namespace {

// Deleter that lets JwtPtr release the library's jwt_t with jwt_free on every return path.
struct JwtFree {
  void operator()(jwt_t* jwt) const { jwt_free(jwt); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;

// Deleter for the texts returned by jwt_encode_str and jwt_get_grants_json, which are released
// with std::free.
struct CharFree {
  void operator()(char* text) const { std::free(text); }  // NOLINT(cppcoreguidelines-no-malloc)
};

// The bytes of unpadded base64url text; nullopt for any other character or a length that no
// encoding gives.
std::optional<std::string> decodeBase64Url(std::string_view text) {
  // Each character carries 6 bits, so 4 characters make 3 bytes; a group ending in a single
  // character holds only 6 bits, less than one byte, and no encoding produces it.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char ch : text) {
    int value;
    if (ch >= 'A' && ch <= 'Z') {
      value = ch - 'A';
    } else if (ch >= 'a' && ch <= 'z') {
      value = ch - 'a' + 26;
    } else if (ch >= '0' && ch <= '9') {
      value = ch - '0' + 52;
    } else if (ch == '-') {
      value = 62;
    } else if (ch == '_') {
      value = 63;
    } else {
      return std::nullopt;
    }
    // The low `count` bits of `bits` are not yet emitted; once 8 or more are waiting, the top 8 of
    // them become a byte. For "QQ": 16, then (16<<6)|16 = 1040 with 12 bits, giving (1040>>4)&0xff
    // = 65 ('A') and 4 bits left over, which are dropped.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

}  // namespace

// EVP_Digest sets `length` to the digest size (16 for MD5), and each byte becomes two hex digits,
// high nibble first: 0x3f gives "3f".
std::string ClientSign(std::string_view client_ip, std::string_view user_agent) {
  std::string text = std::string(client_ip) + "-" + std::string(user_agent);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; i++) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

Result<std::string> SignToken(const TokenClaims& claims, std::string_view key) {
  // An empty key is refused before any library call.
  if (key.empty()) return Status::Error("no signing key");
  jwt_t* raw = nullptr;
  if (int err = jwt_new(&raw); err != 0) return ErrnoStatus("jwt_new", err);
  JwtPtr jwt(raw);
  // Pointers into `claims`, which outlives the loop, so each name is paired with its text without
  // a copy.
  const std::pair<const char*, const std::string*> texts[] = {
      {"user", &claims.user}, {"clientSign", &claims.client_sign}, {"sid", &claims.sid}};
  for (const auto& [name, value] : texts) {
    if (int err = jwt_add_grant(jwt.get(), name, value->c_str()); err != 0) {
      return ErrnoStatus(std::string("add claim ") + name, err);
    }
  }
  if (int err = jwt_add_grant_int(jwt.get(), "exp", static_cast<long>(claims.exp)); err != 0) {
    return ErrnoStatus("add claim exp", err);
  }
  if (int err =
          jwt_set_alg(jwt.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(key.data()),
                      static_cast<int>(key.size()));
      err != 0) {
    return ErrnoStatus("set algorithm", err);
  }
  // A null result is reported with errno.
  std::unique_ptr<char, CharFree> encoded(jwt_encode_str(jwt.get()));
  if (!encoded) return ErrnoStatus("encode token", errno);
  return std::string(encoded.get());
}

Result<nlohmann::json> VerifyToken(std::string_view token, std::string_view key, int64_t now) {
  if (token.empty()) return Status::Error("Required authorization token not found");
  if (key.empty()) return Status::Error("no signing key configured");
  // The library reads the token as a C string, so a NUL would end it there and whatever follows
  // would pass unread: a token is taken only when it is all base64url text and dots.
  static constexpr char kTokenCharacters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.";
  if (token.find_first_not_of(kTokenCharacters) != std::string_view::npos) {
    return Status::Error("token holds a character that is not base64url");
  }
  // The header is read first so that only HS256 tokens reach the library's verification: it
  // would otherwise verify with whatever algorithm the token names, and it reads the name
  // without regard to case.
  size_t dot = token.find('.');
  if (dot == std::string_view::npos)
    return Status::Error("token contains an invalid number of segments");
  std::optional<std::string> header_text = decodeBase64Url(token.substr(0, dot));
  if (!header_text) return Status::Error("token header is not base64url");
  // With exceptions off, a parse failure yields a discarded value, which is not an object, so
  // malformed JSON is caught by the next check.
  nlohmann::json header = nlohmann::json::parse(*header_text, nullptr, false);
  if (!header.is_object()) return Status::Error("token header is not an object");
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    // At most 16 characters of the named algorithm go into the message, so a long header value
    // cannot fill it.
    return Status::Error("signing method " +
                         (alg != header.end() && alg->is_string()
                              ? alg->get<std::string>().substr(0, 16)
                              : std::string("(none)")) +
                         " is invalid");
  }
  // jwt_decode needs a NUL-terminated string, and a string_view may not end in one.
  const std::string token_text(token);
  jwt_t* raw = nullptr;
  int err = jwt_decode(&raw, token_text.c_str(), reinterpret_cast<const unsigned char*>(key.data()),
                       static_cast<int>(key.size()));
  JwtPtr jwt(raw);
  if (err != 0 || !jwt) return Status::Error("signature is invalid");
  // The algorithm the library decoded with is checked again after the header check.
  if (jwt_get_alg(jwt.get()) != JWT_ALG_HS256) {
    return Status::Error(std::string("signing method ") + jwt_alg_str(jwt_get_alg(jwt.get())) +
                         " is invalid");
  }
  std::unique_ptr<char, CharFree> grants(jwt_get_grants_json(jwt.get(), nullptr));
  if (!grants) return Status::Error("token has no claims");
  nlohmann::json claims = nlohmann::json::parse(grants.get(), nullptr, false);
  if (!claims.is_object()) return Status::Error("token claims are not an object");
  auto number = [&](const char* name) -> const nlohmann::json* {
    auto it = claims.find(name);
    return it == claims.end() ? nullptr : &*it;
  };
  const nlohmann::json* exp = number("exp");
  if (exp == nullptr || !exp->is_number()) return Status::Error("token has no expiry");
  // An "exp" equal to `now` already counts as expired: exp 100 at now 100 is refused.
  if (exp->get<double>() <= static_cast<double>(now)) return Status::Error("token is expired");
  // "iat" and "nbf" are optional, but when present they must be numbers no later than `now`.
  if (const nlohmann::json* iat = number("iat"); iat != nullptr) {
    if (!iat->is_number() || iat->get<double>() > static_cast<double>(now)) {
      return Status::Error("token used before issued");
    }
  }
  if (const nlohmann::json* nbf = number("nbf"); nbf != nullptr) {
    if (!nbf->is_number() || nbf->get<double>() > static_cast<double>(now)) {
      return Status::Error("token is not valid yet");
    }
  }
  // Only presence and type are checked here; the whole claims object, "exp" included, goes back to
  // the caller.
  for (const char* name : {"user", "clientSign", "sid"}) {
    auto it = claims.find(name);
    if (it == claims.end() || !it->is_string()) return Status::Error("token claims are incomplete");
  }
  return claims;
}

}  // namespace halyard::server::handle
