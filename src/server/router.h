// The console's route table.
#pragma once

#include "server/web/app.h"

namespace halyard::server {

// Registers the request counter of the metrics, the chain-free "/metrics", the chain (common
// page data, token check, user step) and every page route of the console, in table order.
void router(web::App& app);

}  // namespace halyard::server
