// The console: creates and connects its parts, step by step, then serves the web console until
// the HTTP server stops.
#include <malloc.h>

#include <cstdlib>
#include <thread>

#include "libs/log.h"
#include "libs/rpc/rpc.h"
#include "model/db.h"
#include "model/schema.h"
#include "server/conf/conf.h"
#include "server/console_store.h"
#include "server/handle/auth.h"
#include "server/handle/logic.h"
#include "server/router.h"
#include "server/startup.h"
#include "server/web/app.h"

using namespace halyard;          // NOLINT(google-build-using-namespace)
using namespace halyard::server;  // NOLINT(google-build-using-namespace)

int main() {
  // Pages of a few MB (the task list of a large node) are built at every request. Served from
  // memory the allocator keeps, they cost no fresh pages each time: it neither maps such
  // blocks on their own nor gives freed memory back below 256 MB (/debug/freemem still does).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  StartStatistics();

  log::SetPrefix();
  if (Status s = conf::Reload(); !s.ok()) LOGF_FATAL("{}", s.message());
  std::shared_ptr<const conf::App> app_conf = conf::AppService();

  halyard::model::CreateDB("sqlite3", {"data/halyard_server.db"});
  halyard::model::CreateAndMigrate<halyard::model::Client>().IgnoreError();
  if (Status s = handle::SyncSessions(); !s.ok()) LOGF_FATAL("sessions: {}", s.message());

  StartMailDelivery(*conf::MailService());

  ConsoleStore data_store(app_conf->DataFile);
  data_store.Load();

  Result<web::AppOptions> app_options = ConsoleAppOptions(*app_conf);
  if (!app_options.ok()) LOGF_FATAL("{}", app_options.status().message());
  web::App app(std::move(*app_options));
  router(app);

  // The console dials nodes and is dialled by them: each direction has a key of its own.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any other thread starts
  rpc::SetDefaultOptions(ConsoleRpcOptions(*app_conf, std::getenv(kCallTimeoutVariable)));
  std::thread([addr = app_conf->RpcListenAddr, secret = app_conf->RpcSecret] {
    rpc::ListenAndServe(addr, {handle::LogicService()},
                        {.secret = secret, .identity = std::string(rpc::kToConsole)});
  }).detach();

  if (Status s = app.Listen(app_conf->HttpListenAddr); !s.ok()) LOGF_FATAL("{}", s.message());
  LOGF("console listening on {} ({})", app_conf->HttpListenAddr, app.Scheme());
  app.Serve();
  LOGF("http server stopped");
  return 1;
}
