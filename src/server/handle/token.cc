#include "server/handle/token.h"

#include <jwt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "libs/errno_status.h"

namespace halyard::server::handle {
namespace {

struct JwtFree {
  void operator()(jwt_t* jwt) const { jwt_free(jwt); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;

struct CharFree {
  void operator()(char* text) const { std::free(text); }  // NOLINT(cppcoreguidelines-no-malloc)
};

}  // namespace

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

Result<std::string> SignToken(std::string_view user, std::string_view client_sign, int64_t exp,
                              std::string_view key) {
  if (key.empty()) return Status::Error("no signing key");
  jwt_t* raw = nullptr;
  if (int err = jwt_new(&raw); err != 0) return ErrnoStatus("jwt_new", err);
  JwtPtr jwt(raw);
  const std::string user_text(user);
  const std::string sign_text(client_sign);
  if (int err = jwt_add_grant(jwt.get(), "user", user_text.c_str()); err != 0) {
    return ErrnoStatus("add claim user", err);
  }
  if (int err = jwt_add_grant(jwt.get(), "clientSign", sign_text.c_str()); err != 0) {
    return ErrnoStatus("add claim clientSign", err);
  }
  if (int err = jwt_add_grant_int(jwt.get(), "exp", static_cast<long>(exp)); err != 0) {
    return ErrnoStatus("add claim exp", err);
  }
  if (int err =
          jwt_set_alg(jwt.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(key.data()),
                      static_cast<int>(key.size()));
      err != 0) {
    return ErrnoStatus("set algorithm", err);
  }
  std::unique_ptr<char, CharFree> encoded(jwt_encode_str(jwt.get()));
  if (!encoded) return ErrnoStatus("encode token", errno);
  return std::string(encoded.get());
}

Result<nlohmann::json> VerifyToken(std::string_view token, std::string_view key, int64_t now) {
  if (token.empty()) return Status::Error("Required authorization token not found");
  if (key.empty()) return Status::Error("no signing key configured");
  // The header is read first so that only HS256 tokens reach the library's verification: it
  // would otherwise verify with whatever algorithm the token names.
  size_t dot = token.find('.');
  if (dot == std::string_view::npos)
    return Status::Error("token contains an invalid number of segments");
  const std::string token_text(token);
  jwt_t* raw = nullptr;
  int err = jwt_decode(&raw, token_text.c_str(), reinterpret_cast<const unsigned char*>(key.data()),
                       static_cast<int>(key.size()));
  JwtPtr jwt(raw);
  if (err != 0 || !jwt) return Status::Error("signature is invalid");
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
  if (exp->get<double>() <= static_cast<double>(now)) return Status::Error("token is expired");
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
  if (!claims.contains("user") || !claims["user"].is_string() || !claims.contains("clientSign") ||
      !claims["clientSign"].is_string()) {
    return Status::Error("token claims are incomplete");
  }
  return claims;
}

}  // namespace halyard::server::handle
