/*
 * Implements the three SMTP authentication mechanisms as small state machines. Start names the
 * mechanism and may give an initial response. Next answers each challenge while the server asks
 * for more, and returns an empty optional once it is done. LOGIN and CRAM-MD5 send nothing up
 * front. PLAIN sends all credentials in its initial response and refuses any challenge.
 */
#include "libs/mailer/auth.h"

#include <openssl/evp.h>

namespace halyard::mailer {

Result<Auth::Begin> LoginAuth::Start(const ServerInfo& /*server*/) {
  return Begin{"LOGIN", std::nullopt};
}

Result<std::optional<std::string>> LoginAuth::Next(std::string_view from_server, bool more) {
  // When the server asks for nothing more, there is no reply to give.
  if (!more) return std::optional<std::string>();
  // Matching is exact: "username:" or "Username: " falls to the error below.
  if (from_server == "Username:") return std::optional<std::string>(username);
  if (from_server == "Password:") return std::optional<std::string>(password);
  return Status::Error("unknwon fromServer: " + std::string(from_server));
}

Result<Auth::Begin> CramMd5Auth::Start(const ServerInfo& /*server*/) {
  return Begin{"CRAM-MD5", std::nullopt};
}

Result<std::optional<std::string>> CramMd5Auth::Next(std::string_view from_server, bool more) {
  if (!more) return std::optional<std::string>();
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t mac_length = 0;
  // HMAC-MD5 of the decoded challenge, keyed with the secret. A null return means the MAC could
  // not be computed, and authentication is aborted.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, secret_.data(), secret_.size(),
                reinterpret_cast<const unsigned char*>(from_server.data()), from_server.size(), mac,
                sizeof mac, &mac_length) == nullptr) {
    return Status::Error("CRAM-MD5: HMAC-MD5 unavailable");
  }
  // Each MAC byte becomes two lower-case hex digits, e.g. 0x3a gives "3a", so the 16-byte MD5 MAC
  // yields 32 characters after "<user> ".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string answer = username_ + " ";
  for (size_t i = 0; i < mac_length; ++i) {
    answer += kHex[mac[i] >> 4];
    answer += kHex[mac[i] & 0xF];
  }
  return std::optional<std::string>(std::move(answer));
}

Result<Auth::Begin> PlainAuth::Start(const ServerInfo& server) {
  const bool local =
      server.name == "localhost" || server.name == "127.0.0.1" || server.name == "::1";
  // PLAIN sends the password in clear, so it is refused unless the link is encrypted or the host
  // is loopback.
  if (!server.tls && !local) return Status::Error("unencrypted connection");
  // The server name must equal the host given at construction, byte for byte.
  if (server.name != host_) return Status::Error("wrong host name");
  // The response is identity NUL username NUL password; e.g. identity "", user "u", password "p"
  // gives "\0u\0p".
  std::string response = identity_;
  response += '\0';
  response += username_;
  response += '\0';
  response += password_;
  return Begin{"PLAIN", std::move(response)};
}

Result<std::optional<std::string>> PlainAuth::Next(std::string_view /*from_server*/, bool more) {
  // All credentials went out in the initial response, so any further challenge is an error.
  if (more) return Status::Error("unexpected server challenge");
  return std::optional<std::string>();
}

}  // namespace halyard::mailer
