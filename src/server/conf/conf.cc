/*
 * Reads the console's settings from an INI file into three records, App, Jwt and Mailer, checks
 * their values, and publishes each as an immutable shared_ptr snapshot that AppService, JwtService
 * and MailService return. Reload builds and checks all three before storing any, so a file that
 * fails leaves the previous snapshots in place. The first successful Reload also fixes the server
 * start time and the TLS files for the rest of the process. The path that Reload() reads is kept
 * under a mutex and set with SetConfigPath. ShownSettings renders the current snapshots as text
 * for display, without the passwords, keys and tokens.
 */
#include "server/conf/conf.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>

#include "libs/log.h"
#include "libs/net_addr.h"
#include "libs/thread_annotations.h"
#include "server/conf/from_address.h"

namespace halyard::server::conf {
namespace {

// Published snapshots. std::atomic<std::shared_ptr> makes each swap and each read one atomic
// step, so a reader never sees a record half replaced.
std::atomic<std::shared_ptr<const App>> g_app{std::make_shared<const App>()};
std::atomic<std::shared_ptr<const Jwt>> g_jwt{std::make_shared<const Jwt>()};
std::atomic<std::shared_ptr<const Mailer>> g_mailer{std::make_shared<const Mailer>()};

// Set by the first successful Reload; read-only afterwards. The listener is set up once with the
// TLS files, so the record keeps saying which ones it serves (the login cookie's Secure flag
// follows them).
std::once_flag g_start_once;
// Copied into every App snapshot as ServerStartTime, so it stays the same across reloads.
std::chrono::system_clock::time_point g_start_time;
std::string g_tls_cert_file;
std::string g_tls_key_file;

// Upper bound, in seconds, for http_head_timeout; values from 1 to 300 are accepted.
constexpr int64_t kMaxHeadTimeout = 300;
// The mail queue is allocated whole at start, one slot a mail.
constexpr int64_t kMaxQueueLength = 10000;
// Ten years: a login's end (now + expires) stays a valid time.
constexpr int64_t kMaxTokenExpires = 315360000;

// Splits at every comma without trimming blanks: "a,b" gives {"a", "b"}, "a," gives {"a", ""}, and
// "" gives {""}.
std::vector<std::string> splitComma(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // With no comma left, comma - start is huge and substr stops at the end of the text, so the
    // last piece is taken whole.
    pieces.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pieces;
}

}  // namespace

// Each getter returns the snapshot current at the call; a caller keeps that snapshot alive and
// unchanged for as long as it holds the pointer, even across a Reload.
std::shared_ptr<const App> AppService() { return g_app.load(); }
std::shared_ptr<const Jwt> JwtService() { return g_jwt.load(); }
std::shared_ptr<const Mailer> MailService() { return g_mailer.load(); }

Result<IniFile> loadConfig(const std::string& path) { return IniFile::Load(path); }

Result<Mailer> LoadMailService(const IniFile& file) {
  Mailer m;
  m.Enabled = file.GetBool("mailer", "enabled", false);
  // A disabled mailer ignores every other key and publishes default values, which ShownSettings
  // then shows.
  if (!m.Enabled) return Mailer{};
  m.QueueLength = file.GetInt("mailer", "send_buffer_len", 100);
  // Zero is accepted; 10000 is the largest queue length, since the queue is allocated whole.
  if (m.QueueLength < 0 || m.QueueLength > kMaxQueueLength) {
    return Status::Error(fmt::format("[mailer] send_buffer_len: {} is not between 0 and {}",
                                     m.QueueLength, kMaxQueueLength));
  }
  m.SubjectPrefix = file.GetString("mailer", "subject_prefix", "[halyard] ");
  m.Host = file.GetString("mailer", "host", "");
  m.User = file.GetString("mailer", "user", "");
  // `from` defaults to `user`, and the bare address parsed from it becomes FromEmail.
  m.From = file.GetString("mailer", "from", m.User);
  m.Passwd = file.GetString("mailer", "passwd", "");
  m.DisableHelo = file.GetBool("mailer", "disable_helo", false);
  m.HeloHostname = file.GetString("mailer", "helo_hostname", "");
  m.SkipVerify = file.GetBool("mailer", "skip_verify", false);
  m.UseCertificate = file.GetBool("mailer", "use_certificate", false);
  m.CertFile = file.GetString("mailer", "cert_file", "");
  m.KeyFile = file.GetString("mailer", "key_file", "");
  m.UsePlainText = file.GetBool("mailer", "use_plain_text", false);
  Result<std::string> address = BareAddress(m.From);
  if (!address.ok()) {
    return Status::Error(
        fmt::format("Invalid mailer.FROM ({}): {}", m.From, address.status().message()));
  }
  m.FromEmail = *address;
  return m;
}

Result<Jwt> LoadJwtService(const IniFile& file) {
  Jwt j;
  j.JWTSigningKey = file.GetString("jwt", "signing_key", "");
  if (j.JWTSigningKey.empty()) {
    return Status::Error("[jwt] signing_key is missing or empty: the console has no built-in key");
  }
  j.TokenCookieName = file.GetString("jwt", "token_cookie_name", "access_token");
  // The default comes from the Jwt record's own initializer. 315360000 seconds is 3650 days of
  // 86400 seconds.
  j.TokenExpires = file.GetInt("jwt", "expires", Jwt{}.TokenExpires);
  if (j.TokenExpires < 1 || j.TokenExpires > kMaxTokenExpires) {
    return Status::Error(fmt::format("[jwt] expires: {} is not between 1 and {} seconds",
                                     j.TokenExpires, kMaxTokenExpires));
  }
  j.TokenCookieMaxAge = file.GetInt("jwt", "token_cookie_maxage", 3000);
  return j;
}

Result<App> LoadAppService(const IniFile& file) {
  App a;
  a.Debug = file.GetBool("app", "debug", false);
  a.HttpListenAddr = file.GetString("app", "http_listen_addr", "0.0.0.0:20000");
  a.StaticDir = file.GetString("app", "static_dir", "/static");
  a.DataFile = file.GetString("app", "data_file", "data.json");
  a.RpcListenAddr = file.GetString("app", "listen", ":20003");
  a.User = file.GetString("app", "app_user", "admin");
  a.Passwd = file.GetString("app", "app_passwd", "");
  if (a.Passwd.empty()) {
    return Status::Error(
        "[app] app_passwd is missing or empty: the console has no built-in password");
  }
  // The default is used only when the key is absent; pieces keep any blanks around them.
  a.AllowCommands =
      splitComma(file.GetString("app", "allow_commands", "php,python,node,curl,wget,lua"));
  a.RpcSecret = file.GetString("app", "rpc_secret", "");
  a.MetricsToken = file.GetString("app", "metrics_token", "");
  // Blank pieces are skipped, so the empty default, which splits into {""}, yields no proxies.
  // Each other piece is canonicalized, and the first bad one fails the whole load.
  for (const std::string& piece : splitComma(file.GetString("app", "trusted_proxies", ""))) {
    if (piece.find_first_not_of(" \t") == std::string::npos) continue;
    Result<std::string> ip = CanonicalIp(piece);
    if (!ip.ok()) return Status::Error("[app] trusted_proxies: " + ip.status().message());
    a.TrustedProxies.push_back(std::move(*ip));
  }
  a.TlsCertFile = file.GetString("app", "tls_cert_file", "");
  a.TlsKeyFile = file.GetString("app", "tls_key_file", "");
  // The two TLS files must be given together or not at all.
  if (a.TlsCertFile.empty() != a.TlsKeyFile.empty()) {
    return Status::Error(a.TlsCertFile.empty()
                             ? "[app] tls_key_file is set but tls_cert_file is missing or empty"
                             : "[app] tls_cert_file is set but tls_key_file is missing or empty");
  }
  a.HttpHeadTimeout = file.GetInt("app", "http_head_timeout", 10);
  if (a.HttpHeadTimeout < 1 || a.HttpHeadTimeout > kMaxHeadTimeout) {
    return Status::Error(fmt::format("[app] http_head_timeout: {} is not between 1 and {} seconds",
                                     a.HttpHeadTimeout, kMaxHeadTimeout));
  }
  return a;
}

// Loaders run in the order mail, jwt, app, and the first failure is returned. Nothing is stored
// until all three succeed.
Status Reload(const std::string& path) {
  Result<IniFile> file = loadConfig(path);
  if (!file.ok()) return file.status();
  Result<Mailer> mailer = LoadMailService(*file);
  if (!mailer.ok()) return mailer.status();
  Result<Jwt> jwt = LoadJwtService(*file);
  if (!jwt.ok()) return jwt.status();
  Result<App> app = LoadAppService(*file);
  if (!app.ok()) return app.status();
  // Reached only after all three loaders succeed, so a failed first load sets neither the start
  // time nor the TLS files.
  std::call_once(g_start_once, [&] {
    g_start_time = std::chrono::system_clock::now();
    g_tls_cert_file = app->TlsCertFile;
    g_tls_key_file = app->TlsKeyFile;
  });
  app->ServerStartTime = g_start_time;
  // A TLS file changed after the first load is logged and reverted, so the snapshot keeps naming
  // the files the listener actually serves.
  if (app->TlsCertFile != g_tls_cert_file || app->TlsKeyFile != g_tls_key_file) {
    LOGF("reload {}: tls_cert_file and tls_key_file take effect at the next start", path);
    app->TlsCertFile = g_tls_cert_file;
    app->TlsKeyFile = g_tls_key_file;
  }
  // The three stores are separate steps, so a reader that loads more than one snapshot during a
  // reload can get new and old records together.
  g_mailer.store(std::make_shared<const Mailer>(std::move(*mailer)));
  g_jwt.store(std::make_shared<const Jwt>(std::move(*jwt)));
  g_app.store(std::make_shared<const App>(std::move(*app)));
  return Status::OK();
}

namespace {
// Guards the path that Reload() reads; the path defaults to "server.ini".
Mutex g_path_mu;
std::string g_path GUARDED_BY(g_path_mu) = "server.ini";
}  // namespace

std::string ConfigPath() {
  MutexLock lock(g_path_mu);
  return g_path;
}

void SetConfigPath(std::string path) {
  MutexLock lock(g_path_mu);
  g_path = std::move(path);
}

// Reads the path at call time, so a SetConfigPath before the call takes effect.
Status Reload() { return Reload(ConfigPath()); }

// Stores the records as given, without the range checks, the start-time stamp or the TLS pinning
// that Reload applies.
void PublishForTesting(App app, Jwt jwt, Mailer mailer) {
  g_mailer.store(std::make_shared<const Mailer>(std::move(mailer)));
  g_jwt.store(std::make_shared<const Jwt>(std::move(jwt)));
  g_app.store(std::make_shared<const App>(std::move(app)));
}

namespace {

// Booleans render as "true"/"false" and integers in decimal.
std::string shown(bool value) { return value ? "true" : "false"; }
std::string shown(int64_t value) { return std::to_string(value); }
std::string shown(const std::string& value) { return value; }
std::string shown(const std::vector<std::string>& values) {
  // Joins with commas and no spaces: {"php", "python"} becomes "php,python".
  return fmt::format("{}", fmt::join(values, ","));
}

}  // namespace

// Each snapshot is loaded once, so every section matches a single record. app_passwd, rpc_secret,
// metrics_token, signing_key and passwd are not listed.
std::vector<ShownSection> ShownSettings() {
  std::shared_ptr<const App> a = AppService();
  std::shared_ptr<const Jwt> j = JwtService();
  std::shared_ptr<const Mailer> m = MailService();
  return {
      {"app",
       {
           {"debug", shown(a->Debug)},
           {"http_listen_addr", shown(a->HttpListenAddr)},
           {"static_dir", shown(a->StaticDir)},
           {"data_file", shown(a->DataFile)},
           {"listen", shown(a->RpcListenAddr)},
           {"app_user", shown(a->User)},
           {"allow_commands", shown(a->AllowCommands)},
           {"tls_cert_file", shown(a->TlsCertFile)},
           {"tls_key_file", shown(a->TlsKeyFile)},
           {"http_head_timeout", shown(a->HttpHeadTimeout)},
           {"trusted_proxies", shown(a->TrustedProxies)},
       }},
      {"jwt",
       {
           {"token_cookie_name", shown(j->TokenCookieName)},
           {"expires", shown(j->TokenExpires)},
           {"token_cookie_maxage", shown(j->TokenCookieMaxAge)},
       }},
      {"mailer",
       {
           {"enabled", shown(m->Enabled)},
           {"send_buffer_len", shown(m->QueueLength)},
           {"subject_prefix", shown(m->SubjectPrefix)},
           {"host", shown(m->Host)},
           {"from", shown(m->From)},
           {"user", shown(m->User)},
           {"disable_helo", shown(m->DisableHelo)},
           {"helo_hostname", shown(m->HeloHostname)},
           {"skip_verify", shown(m->SkipVerify)},
           {"use_certificate", shown(m->UseCertificate)},
           {"cert_file", shown(m->CertFile)},
           {"key_file", shown(m->KeyFile)},
           {"use_plain_text", shown(m->UsePlainText)},
       }},
  };
}

}  // namespace halyard::server::conf
