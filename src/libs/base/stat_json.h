// The JSON form of a statistics report, as the console's statistics page serves it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "libs/base/stat.h"

namespace halyard::base {

// An object with exactly the keys "ServerStartTime", "TotalRequestCount",
// "TotalConcurrentCount", "TotalErrorCount", "IntervalRequestData", "DetailRequestUrlData",
// "IntervalErrorData", "DetailErrorPageData", "DetailErrorData" and "DetailHttpCodeData"; each
// map is an object of counts, {} when empty.
nlohmann::json ToJSON(const StatReport& report);

}  // namespace halyard::base
