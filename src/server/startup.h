// Start-up steps of the console that need more than one line in the entry.
#pragma once

#include "server/conf/conf.h"
#include "server/web/app.h"

namespace halyard::server {

// Creates and starts the request-statistics collector. First thing at process start.
void StartStatistics();

// Fills the delivery settings from `mailer` and starts the mail queue and its worker, only when
// mail is enabled; otherwise nothing is started.
void StartMailDelivery(const conf::Mailer& mailer);

// The HTTP settings of the console: debug request log, static files from the working directory
// joined with StaticDir, templates from TplDir, the message catalogs from i18n/, the request
// head's deadline, and TLS with the certificate and key of TlsCertFile and TlsKeyFile when they
// are set. Errors (a file that can't be read or parsed, a key that does not match the
// certificate) name the setting or the file.
Result<web::AppOptions> ConsoleAppOptions(const conf::App& app);

}  // namespace halyard::server
