/*
 * Start-up helpers that main calls in order: the statistics collector, mail delivery when enabled,
 * the HTTP application options, and the RPC options for calls to nodes. Each helper turns
 * configuration into the settings of one library.
 */
#include "server/startup.h"

#include "libs/base/stat.h"
#include "libs/mailer/mailer.h"
#include "libs/parse_int.h"

namespace halyard::server {

void StartStatistics() { base::InitStat(); }

void StartMailDelivery(const conf::Mailer& mailer) {
  // When mail is disabled, no mailer is initialised at all.
  if (!mailer.Enabled) return;
  mailer::Mailer delivery;
  // The configured queue length is narrowed to int.
  delivery.QueueLength = static_cast<int>(mailer.QueueLength);
  delivery.SubjectPrefix = mailer.SubjectPrefix;
  delivery.From = mailer.From;
  delivery.Host = mailer.Host;
  delivery.User = mailer.User;
  delivery.Passwd = mailer.Passwd;
  delivery.FromEmail = mailer.FromEmail;
  delivery.DisableHelo = mailer.DisableHelo;
  delivery.HeloHostname = mailer.HeloHostname;
  delivery.SkipVerify = mailer.SkipVerify;
  delivery.UseCertificate = mailer.UseCertificate;
  delivery.CertFile = mailer.CertFile;
  delivery.KeyFile = mailer.KeyFile;
  delivery.UsePlainText = mailer.UsePlainText;
  delivery.HookMode = false;
  mailer::InitMailer(delivery);
}

Result<web::AppOptions> ConsoleAppOptions(const conf::App& app) {
  web::AppOptions options;
  options.debug = app.Debug;
  options.static_prefix = app.StaticDir;
  // StaticDir is a URL path ("/static"); its files lie below the working directory.
  std::string_view dir = app.StaticDir;
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  // "/static" gives "static", and "/" strips to empty and gives ".", the working directory itself.
  options.static_root = dir.empty() ? "." : std::string(dir);
  options.template_dir = app.TplDir;
  // The catalogs lie beside the templates, in the working directory.
  Result<std::shared_ptr<const web::Catalogs>> catalogs = web::Catalogs::Load("i18n");
  // A catalog error returns before TLS is considered.
  if (!catalogs.ok()) return catalogs.status();
  options.catalogs = std::move(*catalogs);
  options.front.head_timeout = std::chrono::seconds(app.HttpHeadTimeout);
  // TLS is used only when a certificate file is set, and the key file is then loaded with it.
  if (!app.TlsCertFile.empty()) {
    Result<std::shared_ptr<const web::TlsContext>> tls =
        web::TlsContext::Load(app.TlsCertFile, app.TlsKeyFile);
    if (!tls.ok()) return tls.status();
    options.front.tls = std::move(*tls);
  }
  return options;
}

rpc::Options ConsoleRpcOptions(const conf::App& app, const char* call_timeout_ms) {
  rpc::Options options{.secret = app.RpcSecret, .identity = std::string(rpc::kToNode)};
  if (call_timeout_ms != nullptr) {
    const int64_t ms = ParseInt(call_timeout_ms);
    // A parsed value of 0 or below leaves the shipped reply time-out in place.
    if (ms > 0) options.callTimeout = std::chrono::milliseconds(ms);
  }
  return options;
}

}  // namespace halyard::server
