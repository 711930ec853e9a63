// The wire form of every argument and reply: one MessagePack value. Records are maps keyed by
// their field names; a reader ignores keys it does not know and leaves absent fields at zero.
// Integers are ints, booleans bools, texts str, Bytes bin, lists arrays (nil reads as empty),
// times RFC 3339 strs (an absent optional time is nil), EmptyArgs/EmptyReply an empty map.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/status.h"
#include "libs/system_info.h"
#include "model/records.h"
#include "proto/messages.h"

namespace halyard::proto {

// Every type that travels as an argument or a reply; X(T) is applied to each.
#define HALYARD_WIRE_TYPES(X)        \
  X(bool)                            \
  X(int64_t)                         \
  X(uint64_t)                        \
  X(std::string)                     \
  X(std::vector<std::string>)        \
  X(Bytes)                           \
  X(SearchLog)                       \
  X(SearchLogResult)                 \
  X(ActionDaemonTaskArgs)            \
  X(ApiPost)                         \
  X(MailArgs)                        \
  X(SendMail)                        \
  X(PageArgs)                        \
  X(RunsArgs)                        \
  X(TailArgs)                        \
  X(TailResult)                      \
  X(EmptyArgs)                       \
  X(EmptyReply)                      \
  X(SystemInfoMap)                   \
  X(model::CrontabTask)              \
  X(model::DaemonTask)               \
  X(model::Client)                   \
  X(model::DependsTask)              \
  X(model::DependsTasks)             \
  X(std::vector<model::CrontabTask>) \
  X(std::vector<model::DaemonTask>)  \
  X(model::TaskRuns)

// Pack returns the MessagePack bytes of the value; Unpack fills `out` from them, failing on
// malformed bytes or a value of the wrong kind (the error names the field).
#define HALYARD_WIRE_DECLARE(T)     \
  std::string Pack(const T& value); \
  Status Unpack(std::string_view bytes, T* out);
HALYARD_WIRE_TYPES(HALYARD_WIRE_DECLARE)
#undef HALYARD_WIRE_DECLARE

}  // namespace halyard::proto
