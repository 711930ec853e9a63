// Sender: delivers one rendered mail over its own SMTP session, as the settings say: implicit
// TLS on a port ending in "465", else STARTTLS when offered; the greeting name; CRAM-MD5, PLAIN
// or LOGIN chosen from what the server offers; MAIL, RCPT, DATA and QUIT.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/mailer/settings.h"
#include "libs/status.h"

namespace halyard::mailer {

// Whether a connection to port `port_text` speaks TLS from the first byte (it ends in "465").
bool IsImplicitTlsPort(std::string_view port_text);

class Sender {
 public:
  // Keeps references: both must outlive the Sender.
  Sender(const Mailer& config, const SmtpOptions& options) : config_(config), options_(options) {}

  // Delivers `data` from envelope sender `from` to `to`. Errors: a bad Host, the client
  // certificate, the connection and the host name as they are; then "NewClient: ", "Hello:",
  // "StartTLS:", "Auth: ", "Mail: ", "Rcpt: ", "Data: ", "WriteTo: ", "Close: " followed by the
  // step's error, and QUIT's error as it is. Stops at the first refused recipient. Thread-safe
  // for distinct Senders.
  Status Send(const std::string& from, const std::vector<std::string>& to,
              std::string_view data) const;

 private:
  const Mailer& config_;
  const SmtpOptions& options_;
};

}  // namespace halyard::mailer
