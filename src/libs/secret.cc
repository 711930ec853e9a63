/*
 * EqualSecret hashes both texts with SHA-256 first, so the constant-time comparison works on
 * digests of equal length whatever the inputs' lengths; HmacSha256Hex writes each MAC byte as two
 * hex digits.
 */
#include "libs/secret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace halyard {

bool EqualSecret(std::string_view a, std::string_view b) {
  unsigned char da[EVP_MAX_MD_SIZE];
  unsigned char db[EVP_MAX_MD_SIZE];
  unsigned int la = 0;
  unsigned int lb = 0;
  EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr);
  EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr);
  return la == lb && CRYPTO_memcmp(da, db, la) == 0;
}

std::string HmacSha256Hex(std::string_view key, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &length);
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; i++) {
    // High nibble first: the byte 0xa5 becomes "a5", so a 32-byte MAC gives 64 characters.
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

}  // namespace halyard
