// The console's route table.
#pragma once

#include "server/web/app.h"

namespace halyard::server {

// Registers the request counter of the metrics, the chain-free "/metrics", the chain (common
// page data, token check, CSRF check, user step) and, behind it, every route of the console:
// pages, JSON answers, confirmed actions and the "/debug" group.
void router(web::App& app);

}  // namespace halyard::server
