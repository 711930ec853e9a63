// JSON forms of the records and the JSON text columns. Every JSON text this system writes is
// compact (or indented where asked), keeps fields in declaration order, writes < > & as
// \u003c \u003e \u0026 and replaces invalid UTF-8 with U+FFFD.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "libs/status.h"
#include "model/records.h"
#include "model/sql_value.h"

namespace halyard::model {

// Writes `value` as JSON text: compact when `indent` is negative, else indented by that many
// blanks per level.
std::string EncodeJson(const nlohmann::ordered_json& value, int indent = -1);

// The record as a JSON object, members named and ordered like the fields. Times are RFC 3339,
// an absent DeletedAt is null, the run-time fields of DependsTask are left out.
nlohmann::ordered_json ToJson(const CrontabTask& task);
nlohmann::ordered_json ToJson(const DaemonTask& task);
nlohmann::ordered_json ToJson(const Client& client);
nlohmann::ordered_json ToJson(const DependsTasks& steps);      // null when empty
nlohmann::ordered_json ToJson(const PipeCommandList& stages);  // null when empty
nlohmann::ordered_json ToJson(const CrontabArgs& args);

// Fills the record from a JSON object: members in any order, unknown members ignored, absent
// members left as they were. A member of the wrong kind fails with the decoder's error.
Status FromJson(const nlohmann::json& json, CrontabTask* task);
Status FromJson(const nlohmann::json& json, DaemonTask* task);
Status FromJson(const nlohmann::json& json, Client* client);
Status FromJson(const nlohmann::json& json, DependsTasks* steps);
Status FromJson(const nlohmann::json& json, PipeCommandList* stages);
Status FromJson(const nlohmann::json& json, CrontabArgs* args);

// The text stored in a JSON text column. An empty list is stored as null.
std::string Value(const DependsTasks& steps);
std::string Value(const PipeCommandList& stages);
std::string Value(const CrontabArgs& args);

// Fills the value from what the database returned for its JSON text column: text or bytes are
// decoded (null leaves the value empty). SQL NULL also leaves it empty: a column added to an
// older table holds NULL in the rows that existed before, and those rows must stay readable.
// Any other kind of value fails with "not support"; invalid JSON with the decoder's error.
Status Scan(const SqlValue& column, DependsTasks* steps);
Status Scan(const SqlValue& column, PipeCommandList* stages);
Status Scan(const SqlValue& column, CrontabArgs* args);

}  // namespace halyard::model

// nlohmann's conversion hooks, so records convert with `json j = task;` (used by generic helpers
// such as Struct2Map).
namespace halyard::model {
void to_json(nlohmann::json& json, const CrontabTask& task);
void to_json(nlohmann::json& json, const DaemonTask& task);
void to_json(nlohmann::json& json, const Client& client);
}  // namespace halyard::model
