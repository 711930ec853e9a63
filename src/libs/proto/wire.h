// The wire form of every argument and reply: one MessagePack value. Records are maps keyed by
// their field names; a reader ignores keys it does not know and leaves absent fields at zero.
// Integers are ints, booleans bools, texts str, Bytes bin, lists arrays (nil reads as empty),
// times RFC 3339 strs (an absent optional time is nil), EmptyArgs/EmptyReply an empty map.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/proto/messages.h"
#include "libs/status.h"
#include "libs/system_info.h"
#include "model/records.h"

namespace halyard::proto {

// Pack returns the MessagePack bytes of the value; Unpack fills `out` from them, failing on
// malformed bytes or a value of the wrong kind (the error names the field).
#define HALYARD_WIRE_TYPE(T)        \
  std::string Pack(const T& value); \
  Status Unpack(std::string_view bytes, T* out);

HALYARD_WIRE_TYPE(bool)
HALYARD_WIRE_TYPE(int64_t)
HALYARD_WIRE_TYPE(uint64_t)
HALYARD_WIRE_TYPE(std::string)
HALYARD_WIRE_TYPE(std::vector<std::string>)
HALYARD_WIRE_TYPE(Bytes)
HALYARD_WIRE_TYPE(SearchLog)
HALYARD_WIRE_TYPE(SearchLogResult)
HALYARD_WIRE_TYPE(ActionDaemonTaskArgs)
HALYARD_WIRE_TYPE(ApiPost)
HALYARD_WIRE_TYPE(MailArgs)
HALYARD_WIRE_TYPE(SendMail)
HALYARD_WIRE_TYPE(PageArgs)
HALYARD_WIRE_TYPE(EmptyArgs)
HALYARD_WIRE_TYPE(EmptyReply)
HALYARD_WIRE_TYPE(SystemInfoMap)
HALYARD_WIRE_TYPE(model::CrontabTask)
HALYARD_WIRE_TYPE(model::DaemonTask)
HALYARD_WIRE_TYPE(model::Client)
HALYARD_WIRE_TYPE(model::DependsTask)
HALYARD_WIRE_TYPE(model::DependsTasks)
HALYARD_WIRE_TYPE(std::vector<model::CrontabTask>)
HALYARD_WIRE_TYPE(std::vector<model::DaemonTask>)

#undef HALYARD_WIRE_TYPE

}  // namespace halyard::proto
