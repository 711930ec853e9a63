// The record layer's JSON texts: the first byte picks what the rest is read as, a JSON text
// column as the database returns it (dependency steps, pipe stages or the schedule, as text or
// as bytes, through Scan) or a record's JSON form (scheduled task, resident task or node, through
// FromJson). Properties: nothing crashes; whatever reads is written (Value, EncodeJson of
// ToJson), and that text reads back to the same value and writes the same text again.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "model/json_text.h"
#include "model/records.h"
#include "model/sql_value.h"

namespace {

namespace model = halyard::model;

template <class T>
void checkColumn(std::string_view text, bool as_bytes) {
  const model::SqlValue column =
      as_bytes ? model::SqlValue(model::SqlBlob{std::string(text)}) : model::SqlValue(text);
  T first;
  if (!model::Scan(column, &first).ok()) return;
  const std::string stored = model::Value(first);
  T second;
  FUZZ_CHECK(model::Scan(model::SqlValue(stored), &second).ok(), "a written column reads");
  FUZZ_CHECK(second == first, "a column reads back to the value written");
  FUZZ_CHECK(model::Value(second) == stored, "a column writes the same text again");
}

template <class R>
void checkRecord(std::string_view text) {
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return;
  R first;
  if (!model::FromJson(parsed, &first).ok()) return;
  const std::string written = model::EncodeJson(model::ToJson(first));
  const nlohmann::json reparsed = nlohmann::json::parse(written, nullptr, false);
  FUZZ_CHECK(!reparsed.is_discarded(), "a written record is JSON");
  R second;
  FUZZ_CHECK(model::FromJson(reparsed, &second).ok(), "a written record reads");
  FUZZ_CHECK(second == first, "a record reads back to the value written");
  FUZZ_CHECK(model::EncodeJson(model::ToJson(second)) == written,
             "a record writes the same text again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool as_bytes = (data[0] & 0x80) != 0;
  switch (data[0] % 6) {
    case 0:
      checkColumn<model::DependsTasks>(text, as_bytes);
      break;
    case 1:
      checkColumn<model::PipeCommandList>(text, as_bytes);
      break;
    case 2:
      checkColumn<model::CrontabArgs>(text, as_bytes);
      break;
    case 3:
      checkRecord<model::CrontabTask>(text);
      break;
    case 4:
      checkRecord<model::DaemonTask>(text);
      break;
    default:
      checkRecord<model::Client>(text);
      break;
  }
  return 0;
}
