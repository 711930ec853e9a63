#include "server/startup.h"

namespace halyard::server {

void StartStatistics() {}

void StartMailDelivery(const conf::Mailer& mailer) {
  if (!mailer.Enabled) return;
}

web::AppOptions ConsoleAppOptions(const conf::App& app) {
  web::AppOptions options;
  options.debug = app.Debug;
  options.static_prefix = app.StaticDir;
  // StaticDir is a URL path ("/static"); its files lie below the working directory.
  std::string_view dir = app.StaticDir;
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  options.static_root = dir.empty() ? "." : std::string(dir);
  options.template_dir = app.TplDir;
  return options;
}

}  // namespace halyard::server
