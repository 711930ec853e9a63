/*
 * Delivers one message per Send over a new connection: splits Host, dials, starts TLS at once on
 * an implicit-TLS port, opens the Session on the greeting, greets explicitly when configured,
 * upgrades with STARTTLS when offered, authenticates when a user is set, then sends MAIL, one RCPT
 * per recipient, DATA and QUIT. The TLS context is built at most once per Send by a lazy helper
 * shared by both TLS paths. Each step's error carries that step's prefix, and the first error ends
 * the delivery.
 */
#include "libs/mailer/smtp.h"

#include <memory>

#include "libs/hostname.h"
#include "libs/mailer/auth.h"
#include "libs/mailer/conn.h"
#include "libs/mailer/session.h"
#include "libs/net_addr.h"

namespace halyard::mailer {
namespace {

// The mechanism for the server's AUTH parameters, or null when none fits.
std::unique_ptr<Auth> chooseAuth(const std::string& mechanisms, const Mailer& config,
                                 const std::string& host) {
  // Preference is the order of these checks, not the server's order: CRAM-MD5, then PLAIN, then
  // LOGIN.
  if (mechanisms.find("CRAM-MD5") != std::string::npos) {
    return std::make_unique<CramMd5Auth>(config.User, config.Passwd);
  }
  if (mechanisms.find("PLAIN") != std::string::npos) {
    // PLAIN keeps the host from Host; the tests show it refusing to start on another server name
    // or unencrypted to a non-local host.
    return std::make_unique<PlainAuth>("", config.User, config.Passwd, host);
  }
  if (mechanisms.find("LOGIN") != std::string::npos) {
    return std::make_unique<LoginAuth>(config.User, config.Passwd);
  }
  return nullptr;
}

// Success passes through unchanged; "Mail: " with "553 bad" gives "Mail: 553 bad".
Status prefixed(std::string_view prefix, const Status& status) {
  if (status.ok()) return status;
  return Status::Error(std::string(prefix) + status.message());
}

}  // namespace

// A suffix test on the text: "465" and "10465" qualify, "4650" does not.
bool IsImplicitTlsPort(std::string_view port_text) { return port_text.ends_with("465"); }

Status Sender::Send(const std::string& from, const std::vector<std::string>& to,
                    std::string_view data) const {
  Result<HostPort> split = SplitHostPort(config_.Host);
  if (!split.ok()) return split.status();
  const std::string& host = split->host;
  // SplitHostPort has already refused a Host without a port, so text after the last colon is the
  // port.
  const std::string port_text = config_.Host.substr(config_.Host.rfind(':') + 1);

  // Loading the trust store is costly, so the TLS context is built only when a session needs
  // it; with a client certificate it is built first, so that a bad file fails before dialling.
  const TlsSettings settings{
      .server_name = host,
      .skip_verify = config_.SkipVerify,
      .use_certificate = config_.UseCertificate,
      .cert_file = config_.CertFile,
      .key_file = config_.KeyFile,
      .root_ca_file = options_.root_ca_file,
  };
  std::shared_ptr<const TlsConfig> tls;
  // Builds the context on first call and returns the cached pointer on later calls within this
  // Send.
  auto tlsConfig = [&]() -> Result<std::shared_ptr<const TlsConfig>> {
    if (!tls) {
      Result<std::shared_ptr<const TlsConfig>> created = TlsConfig::Create(settings);
      if (!created.ok()) return created.status();
      tls = std::move(*created);
    }
    return tls;
  };
  if (config_.UseCertificate) {
    if (Result<std::shared_ptr<const TlsConfig>> r = tlsConfig(); !r.ok()) return r.status();
  }

  Result<Conn> conn = Conn::Dial(host, port_text, options_.connect_timeout);
  if (!conn.ok()) return conn.status();
  // A server that accepts and never greets would otherwise hold the mail queue's one worker.
  const SteadyTime greeting_deadline = std::chrono::steady_clock::now() + options_.greeting_timeout;
  // The handshake runs before Open so the greeting is read encrypted; it shares greeting_deadline
  // with the greeting.
  if (IsImplicitTlsPort(port_text)) {
    Result<std::shared_ptr<const TlsConfig>> config = tlsConfig();
    if (!config.ok()) return prefixed("NewClient: ", config.status());
    if (Status s = conn->StartTls(**config, greeting_deadline); !s.ok()) {
      return prefixed("NewClient: ", s);
    }
  }
  Result<Session> opened =
      Session::Open(std::move(*conn), host, greeting_deadline, options_.io_timeout);
  if (!opened.ok()) return prefixed("NewClient: ", opened.status());
  Session& session = *opened;

  // Without DisableHelo the first Extension call greets as "localhost". The name comes from
  // HeloHostname, else the injected lookup, else MachineHostname; a lookup error returns without a
  // prefix.
  if (config_.DisableHelo) {
    std::string name = config_.HeloHostname;
    if (name.empty()) {
      Result<std::string> machine = options_.hostname ? options_.hostname() : MachineHostname();
      if (!machine.ok()) return machine.status();
      name = std::move(*machine);
    }
    if (Status s = session.Hello(name); !s.ok()) return prefixed("Hello:", s);
  }

  if (!session.secure()) {
    // A failed greeting shows again at MAIL, where it is reported.
    Result<std::optional<std::string>> starttls = session.Extension("STARTTLS");
    // No STARTTLS offer leaves the session in plain text and delivery goes on.
    if (starttls.ok() && starttls->has_value()) {
      Result<std::shared_ptr<const TlsConfig>> config = tlsConfig();
      if (!config.ok()) return prefixed("StartTLS:", config.status());
      if (Status s = session.StartTls(**config); !s.ok()) return prefixed("StartTLS:", s);
    }
  }

  if (!config_.User.empty()) {
    Result<std::optional<std::string>> mechanisms = session.Extension("AUTH");
    // No AUTH offer or no fitting mechanism skips authentication; delivery goes on.
    if (mechanisms.ok() && mechanisms->has_value()) {
      if (std::unique_ptr<Auth> auth = chooseAuth(**mechanisms, config_, host)) {
        if (Status s = session.Authenticate(*auth); !s.ok()) return prefixed("Auth: ", s);
      }
    }
  }

  if (Status s = session.Mail(from); !s.ok()) return prefixed("Mail: ", s);
  // The first refused recipient ends delivery before DATA.
  for (const std::string& recipient : to) {
    if (Status s = session.Rcpt(recipient); !s.ok()) return prefixed("Rcpt: ", s);
  }
  if (Status s = session.Data(); !s.ok()) return prefixed("Data: ", s);
  if (Status s = session.WriteData(data); !s.ok()) return prefixed("WriteTo: ", s);
  if (Status s = session.CloseData(); !s.ok()) return prefixed("Close: ", s);
  // QUIT's error has no prefix, so a delivery whose data was accepted can still fail here.
  return session.Quit();
}

}  // namespace halyard::mailer
