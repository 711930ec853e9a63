// The console's settings: the three records read from server.ini (App, Jwt, Mailer), published
// as immutable snapshots that a reload replaces, and the configuration view shown to operators.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/ini.h"
#include "libs/status.h"

namespace halyard::server::conf {

// Section "app".
struct App {
  bool Debug = false;
  std::string HttpListenAddr = "0.0.0.0:20000";
  std::string StaticDir = "/static";
  std::string DataFile = "data.json";
  std::string RpcListenAddr = ":20003";
  std::chrono::system_clock::time_point ServerStartTime;  // first load; reloads keep it
  std::string TplDir = "template";
  std::string TplExt = ".html";
  std::string User = "admin";
  std::string Passwd;  // secret: never logged or shown
  std::vector<std::string> AllowCommands;
  std::string RpcSecret;  // "rpc_secret": the RPC handshake's shared secret; never shown
  // "metrics_token": the bearer token of /metrics, which is off while it is empty; a secret,
  // never logged or shown.
  std::string MetricsToken;
  // "trusted_proxies": the canonical addresses of the reverse proxies whose X-Forwarded-For
  // names the browser's address; empty: the peer of the connection is the browser.
  std::vector<std::string> TrustedProxies;
  // "tls_cert_file", "tls_key_file": PEM files of the console's certificate (chain) and private
  // key. Both set: the console serves HTTPS; neither: plain HTTP. Reloads keep the files of the
  // first load, which the listener was set up with.
  std::string TlsCertFile;
  std::string TlsKeyFile;
  // "http_head_timeout": seconds a client has, from its connection (TLS handshake included) or
  // from the first byte of a later request, to send a request head.
  int64_t HttpHeadTimeout = 10;
};

// Section "jwt".
struct Jwt {
  std::string JWTSigningKey;  // secret: never logged or shown
  std::string TokenCookieName = "access_token";
  int64_t TokenExpires = 2592000;    // seconds a remembered login lives (30 days); 1 to ten years
  int64_t TokenCookieMaxAge = 3000;  // read and shown only
};

// Section "mailer". When "enabled" is false nothing else is read and every field stays zero.
struct Mailer {
  bool Enabled = false;
  int64_t QueueLength = 0;  // "send_buffer_len": 0 to 10000
  std::string SubjectPrefix;
  std::string Host;
  std::string From;
  std::string FromEmail;  // the bare address of From
  std::string User;
  std::string Passwd;  // secret: never logged or shown
  bool DisableHelo = false;
  std::string HeloHostname;
  bool SkipVerify = false;
  bool UseCertificate = false;
  std::string CertFile;
  std::string KeyFile;
  bool UsePlainText = false;
};

// The records in force. Each call returns one immutable snapshot: a reader that needs several
// fields takes the record once and reads them all from it. Never null after the first Reload.
// Thread-safe.
std::shared_ptr<const App> AppService();
std::shared_ptr<const Jwt> JwtService();
std::shared_ptr<const Mailer> MailService();

// Reads and parses the settings file. Errors name the file.
Result<IniFile> loadConfig(const std::string& path);

// Build the record of one section from a parsed file. LoadMailService fails, when mail is
// enabled, if "send_buffer_len" is outside 0..10000, or with
// "Invalid mailer.FROM (<from>): <reason>" when From is not an address. LoadJwtService fails
// when "signing_key" is missing or empty, or when "expires" is outside 1..315360000 (ten years).
Result<Mailer> LoadMailService(const IniFile& file);
Result<Jwt> LoadJwtService(const IniFile& file);
// Fails when "app_passwd" is missing or empty (the console has no built-in password), when an
// entry of "trusted_proxies" is not an IP address, when only one of "tls_cert_file" and
// "tls_key_file" is set (the error names the missing one), or when "http_head_timeout" is
// outside 1..300.
Result<App> LoadAppService(const IniFile& file);

// Reads `path` and builds all three records; only when every step succeeds are they published,
// in the order mail, jwt, app. A failure leaves the records in force untouched. The first
// successful call fixes ServerStartTime and the TLS files. Thread-safe.
Status Reload(const std::string& path);
// Reload of the settings file in use (ConfigPath()).
Status Reload();

// The settings file: "server.ini" in the working directory unless a test set another.
std::string ConfigPath();
void SetConfigPath(std::string path);

// Publishes the given records directly (tests).
void PublishForTesting(App app, Jwt jwt, Mailer mailer);

// One row of the configuration page: a key of server.ini and the value in force as text
// (booleans "true"/"false", lists joined by commas, numbers in decimal).
struct ShownSetting {
  std::string key;
  std::string value;
};
// One section of server.ini as the configuration page shows it.
struct ShownSection {
  std::string name;  // "app", "jwt" or "mailer"
  std::vector<ShownSetting> settings;
};

// The settings in force, section by section, each under its own key in server.ini. Never holds
// a password, the signing key, the RPC secret or the metrics token, nor a value the file can't
// set. With mail disabled, the mailer's settings read zero or empty. Thread-safe.
std::vector<ShownSection> ShownSettings();

}  // namespace halyard::server::conf
