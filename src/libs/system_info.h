// SystemInfo: the runtime information of the console's home and node pages (13 entries).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace halyard {

// A value travels over RPC as str, int or uint; each entry keeps its kind.
using SystemInfoValue = std::variant<std::string, int64_t, uint64_t>;
using SystemInfoMap = std::map<std::string, SystemInfoValue>;

// The 13 runtime entries of this process: uptime since `start_time`, thread and CPU counts,
// glibc malloc figures as FileSize texts, and the zero forms of the garbage-collector entries.
// Thread-safe.
SystemInfoMap SystemInfo(std::chrono::system_clock::time_point start_time);

// `elapsed` cut to whole seconds as "%d天%d小时%d分%d秒" (days, hours 0-23, minutes 0-59,
// seconds 0-59); a negative `elapsed` (a clock set back) reads as 0天0小时0分0秒.
std::string FormatUptime(std::chrono::system_clock::duration elapsed);

}  // namespace halyard
