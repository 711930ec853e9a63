// Mailer: the delivery settings of the mail queue and its SMTP sessions. SmtpOptions: the
// time-outs and machine look-ups of a session; QueueOptions: how long producers wait for room in
// the queue. Both are fixed in production and injectable for tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "libs/status.h"

namespace halyard::mailer {

struct Mailer {
  int QueueLength = 0;        // capacity of the mail queue
  std::string SubjectPrefix;  // carried, not used by delivery
  std::string Host;           // "host:port" of the SMTP server; the port is required
  std::string From;           // the From header of every message
  std::string FromEmail;      // the bare address of From; carried, not used by delivery
  std::string User;           // authentication happens only when not empty
  std::string Passwd;
  bool DisableHelo = false;  // true: greet with HeloHostname (or the host name) explicitly
  std::string HeloHostname;
  bool SkipVerify = false;      // do not verify the server's certificate
  bool UseCertificate = false;  // offer CertFile/KeyFile as the client certificate
  std::string CertFile;
  std::string KeyFile;
  bool UsePlainText = false;  // carried, not used: every body is sent as HTML
  bool HookMode = false;      // true: queuing a mail waits for its delivery attempt
};

struct SmtpOptions {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(3);
  // How long the server may take, once connected, to greet (220); on port 465 the TLS handshake
  // counts towards it.
  std::chrono::milliseconds greeting_timeout = std::chrono::seconds(30);
  // How long each later reply of the session may take.
  std::chrono::milliseconds io_timeout = std::chrono::seconds(60);
  // The machine's host name for an explicit greeting; null reads gethostname(2).
  std::function<Result<std::string>()> hostname;
  // PEM trust anchors for verifying servers; empty uses the system store.
  std::string root_ca_file;
};

struct QueueOptions {
  // How long a producer waits for room in a full queue before its mail is dropped.
  std::chrono::milliseconds room_wait = std::chrono::seconds(1);
};

}  // namespace halyard::mailer
