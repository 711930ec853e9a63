// Settings files through the programs' own loaders. The first byte picks the program (even: the
// node's client.ini, odd: the console's server.ini); the rest is the file, written to one temp
// file (made once, rewritten each run) that the loader reads.
// Properties: no crash; the loader fails exactly when the text does not parse as INI, and only
// with an error value; a loaded record keeps the ranges the loader and docs/configuration.md
// promise (history counts and days, send_buffer_len, expires, http_head_timeout, required
// secrets, both TLS files or neither, canonical proxy addresses, a disabled mailer all zero, no
// empty text where a default stands); the node's config line does not depend on the secrets.
// Not run: the console's Reload, which publishes process-wide records and fixes the start time
// and the TLS files at its first success; the target runs its steps (loadConfig, then the mail,
// jwt and app records) itself and publishes nothing.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "client/node/config.h"
#include "fuzz/check.h"
#include "libs/ini.h"
#include "libs/net_addr.h"
#include "libs/sync/waiter.h"
#include "server/conf/conf.h"

namespace {

using halyard::IniFile;
using halyard::Result;

// The one temp file every run rewrites; removed at exit.
class TempFile {
 public:
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/fuzz_settings_XXXXXX";
    const int fd = ::mkstemp(path_.data());
    FUZZ_CHECK(fd >= 0, "the temp file can be made");
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }

  const std::string& Write(std::string_view text) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    FUZZ_CHECK(out.good(), "the temp file can be written");
    return path_;
  }

 private:
  std::string path_;
};

void checkNode(const std::string& path, bool parses) {
  using halyard::client::NodeConfig;
  Result<NodeConfig> config = halyard::client::loadConfig(path);
  FUZZ_CHECK(config.ok() == parses, "the node's loader fails exactly on malformed text");
  if (!config.ok()) {
    FUZZ_CHECK(!config.status().message().empty(), "a failure says why");
    return;
  }
  const NodeConfig& c = *config;
  for (const std::string* text :
       {&c.rpcListenAddr, &c.addr, &c.rpcSrvAddr, &c.pprofAddr, &c.dataFile, &c.logPath}) {
    FUZZ_CHECK(!text->empty(), "an empty text takes its default");
  }
  FUZZ_CHECK(c.historyKeepRuns >= 0, "keep_runs is at least 0");
  FUZZ_CHECK(c.historyKeepDays >= 1, "keep_days is at least 1");
  // The clean-up turns keep_days into a duration of the steady clock.
  constexpr int64_t kMaxDays =
      std::chrono::duration_cast<std::chrono::hours>(halyard::sync::Duration::max()).count() / 24;
  FUZZ_CHECK(c.historyKeepDays <= kMaxDays, "keep_days fits the clean-up's duration");

  NodeConfig other_secrets = c;
  other_secrets.rpcSecret += "\x01other";
  other_secrets.metricsToken += "\x01other";
  FUZZ_CHECK(halyard::client::FormatConfig(other_secrets) == halyard::client::FormatConfig(c),
             "the config line does not depend on the secrets");
}

void checkMailer(const halyard::server::conf::Mailer& m) {
  if (!m.Enabled) {
    FUZZ_CHECK(m.QueueLength == 0 && m.SubjectPrefix.empty() && m.Host.empty() && m.From.empty() &&
                   m.FromEmail.empty() && m.User.empty() && m.Passwd.empty() && !m.DisableHelo &&
                   m.HeloHostname.empty() && !m.SkipVerify && !m.UseCertificate &&
                   m.CertFile.empty() && m.KeyFile.empty() && !m.UsePlainText,
               "a disabled mailer is all zero");
    return;
  }
  FUZZ_CHECK(!m.FromEmail.empty(), "an enabled mailer has a from address");
  FUZZ_CHECK(m.QueueLength >= 0 && m.QueueLength <= 10000, "send_buffer_len is 0 to 10000");
}

void checkJwt(const halyard::server::conf::Jwt& j) {
  FUZZ_CHECK(!j.JWTSigningKey.empty(), "the signing key is required");
  FUZZ_CHECK(!j.TokenCookieName.empty(), "an empty cookie name takes its default");
  FUZZ_CHECK(j.TokenExpires >= 1 && j.TokenExpires <= 315360000, "expires is 1 s to 10 years");
}

void checkApp(const halyard::server::conf::App& a) {
  FUZZ_CHECK(!a.Passwd.empty(), "the password is required");
  for (const std::string* text :
       {&a.HttpListenAddr, &a.StaticDir, &a.DataFile, &a.RpcListenAddr, &a.User}) {
    FUZZ_CHECK(!text->empty(), "an empty text takes its default");
  }
  FUZZ_CHECK(!a.AllowCommands.empty(), "allow_commands has at least one piece");
  for (const std::string& proxy : a.TrustedProxies) {
    Result<std::string> again = halyard::CanonicalIp(proxy);
    FUZZ_CHECK(again.ok() && *again == proxy, "a trusted proxy is a canonical IP address");
  }
  FUZZ_CHECK(a.TlsCertFile.empty() == a.TlsKeyFile.empty(), "both TLS files or neither");
  FUZZ_CHECK(a.HttpHeadTimeout >= 1 && a.HttpHeadTimeout <= 300, "http_head_timeout is 1 to 300");
}

void checkConsole(const std::string& path, bool parses) {
  namespace conf = halyard::server::conf;
  Result<IniFile> file = conf::loadConfig(path);
  FUZZ_CHECK(file.ok() == parses, "the console's loader fails exactly on malformed text");
  if (!file.ok()) return;
  // Reload's steps, in its order; each failure is an error value with a reason.
  Result<conf::Mailer> mailer = conf::LoadMailService(*file);
  Result<conf::Jwt> jwt = conf::LoadJwtService(*file);
  Result<conf::App> app = conf::LoadAppService(*file);
  for (const halyard::Status& status : {mailer.status(), jwt.status(), app.status()}) {
    FUZZ_CHECK(status.ok() || !status.message().empty(), "a failure says why");
  }
  if (mailer.ok()) checkMailer(*mailer);
  if (jwt.ok()) checkJwt(*jwt);
  if (app.ok()) checkApp(*app);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TempFile temp;
  if (size == 0) return 0;
  const bool node = data[0] % 2 == 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string& path = temp.Write(text);
  const bool parses = IniFile::Parse(text).ok();
  if (node) {
    checkNode(path, parses);
  } else {
    checkConsole(path, parses);
  }
  return 0;
}
