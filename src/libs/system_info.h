// SystemInfo: the runtime information of the console's home and node pages: the 13 entries every
// node has always sent, under their Chinese labels, and the process figures added since.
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

// Keys of the process figures added to the 13 labelled entries. A console shows "-" for a key
// that an older node does not send.
inline constexpr char kUptimeSecondsKey[] = "UptimeSeconds";                // int, whole seconds
inline constexpr char kResidentBytesKey[] = "ResidentBytes";                // uint
inline constexpr char kPeakResidentBytesKey[] = "PeakResidentBytes";        // uint
inline constexpr char kOpenDescriptorsKey[] = "OpenDescriptors";            // int
inline constexpr char kCpuUserNanosecondsKey[] = "CpuUserNanoseconds";      // int
inline constexpr char kCpuSystemNanosecondsKey[] = "CpuSystemNanoseconds";  // int
// Added by the node, which runs commands: the commands started and not yet reaped (scheduled
// runs and each stage of their pipelines, dependency steps, resident tasks) (int).
inline constexpr char kRunningCommandsKey[] = "RunningCommands";

// The runtime entries of this process: the 13 labelled ones (uptime since `start_time`, thread
// and CPU counts, glibc malloc figures as FileSize texts, the zero forms of the
// garbage-collector entries) and the six process figures above other than RunningCommands. A
// figure that /proc or the kernel does not give reads 0. Thread-safe.
SystemInfoMap SystemInfo(std::chrono::system_clock::time_point start_time);

// `elapsed` cut to whole seconds as "%d天%d小时%d分%d秒" (days, hours 0-23, minutes 0-59,
// seconds 0-59); a negative `elapsed` (a clock set back) reads as 0天0小时0分0秒.
std::string FormatUptime(std::chrono::system_clock::duration elapsed);

}  // namespace halyard
