// Start-up steps of the console that need more than one line in the entry.
#pragma once

#include "libs/rpc/options.h"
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

// The test knob that shortens the console's reply time-out for node calls, in milliseconds.
inline constexpr const char* kCallTimeoutVariable = "HALYARD_TEST_RPC_CALL_TIMEOUT_MS";

// The RPC settings of the console's calls to nodes: `app`'s secret, the identity that nodes
// accept, and the shipped time-outs, except a reply time-out of kCallTimeoutVariable's
// milliseconds where `call_timeout_ms` (that variable's value, or null) is a whole number above 0.
rpc::Options ConsoleRpcOptions(const conf::App& app, const char* call_timeout_ms);

}  // namespace halyard::server
