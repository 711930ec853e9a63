// The view data of a task's run history page: the table rows, the duration chart and the
// success rate, with every text formatted here so that the template only places values.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "model/records.h"

namespace halyard::server::handle {

inline constexpr int64_t kChartRuns = 200;        // the newest runs drawn in the chart
inline constexpr int64_t kHistoryPageSize = 100;  // runs per page of the table

// Fills `view` for page `page` of the history of `task`: `recent` holds the newest runs (for the
// chart and the success rate), `table` the page's runs and the total.
void FillHistoryView(nlohmann::json& view, const model::CrontabTask& task,
                     const model::TaskRuns& recent, const model::TaskRuns& table, int64_t page);

// "850 ms", "12.4 s", "3 min 5 s", "2 h 4 min"; "—" for a run that has not ended.
std::string DurationText(int64_t nanoseconds);
// "512 B", "1.5 KiB", "12.0 MiB", "1.2 GiB".
std::string BytesText(int64_t bytes);

}  // namespace halyard::server::handle
