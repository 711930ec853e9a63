// SMTP authentication mechanisms: LOGIN (`loginAuth`), CRAM-MD5 and PLAIN, each a small state
// machine that the session drives with the server's challenges.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/status.h"

namespace halyard::mailer {

// What a mechanism knows of the server when it starts.
struct ServerInfo {
  std::string name;               // the host name the session was opened with
  bool tls = false;               // whether the connection is encrypted
  std::vector<std::string> auth;  // the mechanisms the server lists
};

class Auth {
 public:
  struct Begin {
    std::string mechanism;
    std::optional<std::string> response;  // the initial response; nullopt sends none
  };
  virtual ~Auth() = default;
  // The mechanism name and initial response, or an error that aborts the authentication.
  virtual Result<Begin> Start(const ServerInfo& server) = 0;
  // The answer to the decoded challenge `from_server` while `more` (the server asks for more);
  // nullopt sends nothing more. An error aborts the authentication.
  virtual Result<std::optional<std::string>> Next(std::string_view from_server, bool more) = 0;
};

// LOGIN: answers "Username:" and "Password:" (exact, case-sensitive); any other challenge fails
// with "unknwon fromServer: <challenge>".
class LoginAuth final : public Auth {
 public:
  LoginAuth(std::string username, std::string password)
      : username(std::move(username)), password(std::move(password)) {}
  Result<Begin> Start(const ServerInfo& server) override;
  Result<std::optional<std::string>> Next(std::string_view from_server, bool more) override;

  std::string username;
  std::string password;
};

// CRAM-MD5 (RFC 2195): answers the challenge with the user name, a blank and the lower-case hex
// HMAC-MD5 of the challenge keyed with the secret.
class CramMd5Auth final : public Auth {
 public:
  CramMd5Auth(std::string username, std::string secret)
      : username_(std::move(username)), secret_(std::move(secret)) {}
  Result<Begin> Start(const ServerInfo& server) override;
  Result<std::optional<std::string>> Next(std::string_view from_server, bool more) override;

 private:
  std::string username_;
  std::string secret_;
};

// PLAIN (RFC 4616) for `host`. Start refuses with "unencrypted connection" when the connection
// is neither encrypted nor to "localhost", "127.0.0.1" or "::1", and with "wrong host name"
// when the server's name is not `host`. A challenge fails with "unexpected server challenge".
class PlainAuth final : public Auth {
 public:
  PlainAuth(std::string identity, std::string username, std::string password, std::string host)
      : identity_(std::move(identity)),
        username_(std::move(username)),
        password_(std::move(password)),
        host_(std::move(host)) {}
  Result<Begin> Start(const ServerInfo& server) override;
  Result<std::optional<std::string>> Next(std::string_view from_server, bool more) override;

 private:
  std::string identity_;
  std::string username_;
  std::string password_;
  std::string host_;
};

}  // namespace halyard::mailer
