// The text form of a run's output as a node hands it back (the CrontabTask.QuickStart reply):
// at most the last kRunOutputTailBytes of the output, behind a count line when earlier bytes
// were left out. The whole output is in the task's log file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halyard::proto {

// The most output bytes a node keeps in memory for one run and sends back for it: 1 MiB.
inline constexpr size_t kRunOutputTailBytes = 1024 * 1024;

// The first line of an output that was cut, with its line break: "... 199,000,000 earlier
// bytes of output are only in the task's log file ...\n".
std::string RunOutputCutLine(uint64_t earlier_bytes);

// `n` with its digits in groups of three, "199,000,000".
std::string GroupDigits(uint64_t n);

// The number of earlier bytes when `output` starts with a count line; nullopt otherwise.
std::optional<uint64_t> RunOutputEarlierBytes(std::string_view output);

}  // namespace halyard::proto
