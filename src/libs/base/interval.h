// The per-minute maps' keys, local time as 12 digits "YYYYMMDDhhmm", and their pruning.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/storage.h"
#include "libs/sync/clock.h"

namespace halyard::base {

// A per-minute map is pruned only when it holds more than this many keys...
inline constexpr size_t kMaxIntervalEntries = 60;
// ...and then loses the keys of minutes strictly more than this before the current minute.
inline constexpr std::chrono::seconds kIntervalKeep{3600};

// The minute of `t` in the local time zone, e.g. "201809060647". Thread-safe.
std::string MinuteKey(sync::WallTime t);

// The start of the local minute that `key` names; nullopt unless `key` is exactly 12 digits
// naming a real date, an hour 00-23 and a minute 00-59. Thread-safe.
std::optional<sync::WallTime> ParseMinuteKey(std::string_view key);

// When `data` holds more than kMaxIntervalEntries keys, deletes every key that ParseMinuteKey
// rejects and every key whose minute lies more than kIntervalKeep before `now` (the current
// minute read back from its key). Returns how many keys it deleted. Safe to run while others
// write to `data`.
size_t PruneIntervalData(Storage& data, sync::WallTime now);

}  // namespace halyard::base
