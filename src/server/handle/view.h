// View data shared by the page handlers: records in their JSON form with the derived entries
// the templates show (online state, readable times, status classes), and the registry rows.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "libs/status.h"
#include "libs/system_info.h"
#include "model/records.h"

namespace halyard::server::handle {

// How long a node may stay silent before the node list shows it offline.
inline constexpr std::chrono::seconds kOfflineAfter{600};

// Every live clients row, in ID order.
Result<std::vector<model::Client>> AllClients();

// One row with "online", "updatedText", "updatedAgo" and "addrQuery" added. When
// `apply_offline` is set, State reads 0 for a row last refreshed more than kOfflineAfter before
// `now` (the stored row is not changed).
nlohmann::json ClientView(const model::Client& client, std::chrono::system_clock::time_point now,
                          bool apply_offline);
// Each row also has "isCurrent": its address is `current_addr`.
nlohmann::json ClientsView(const std::vector<model::Client>& clients, bool apply_offline,
                           std::string_view current_addr = "");

// A task with "isRunning", "isStopped", "statusClass", "pipeCount", "dependCount" and
// "schedule" added.
nlohmann::json TaskView(const model::CrontabTask& task);

// The runtime figures as {"key","value"} pairs for the templates.
nlohmann::json SystemInfoList(const SystemInfoMap& info);
// The runtime figures as one object, each value keeping its kind.
nlohmann::json SystemInfoObject(const SystemInfoMap& info);

// The pieces of a log page shown around the lines: taskId, page, pages, date, pattern, paging
// flags and the range of line numbers.
void AddLogPaging(nlohmann::json& view, int64_t task_id, int64_t page, int64_t total,
                  int64_t page_size, const std::string& date, const std::string& pattern);

// Splits `text` at every "\n" (the pieces keep everything else).
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace halyard::server::handle
