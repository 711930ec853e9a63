// Wire values: the first byte picks one of the argument and reply types (HALYARD_WIRE_TYPES, in
// its order), the rest are the MessagePack bytes a peer sent for it.
//  - msgpack::Check and msgpack::ToJson agree (same verdict, same error text), and ToJson reads
//    what the JSON library's own MessagePack reader reads. msgpack::Cursor stays inside any
//    bytes, and its Skip passes a checked value whole.
//  - Unpack never crashes; whatever it reads packs to bytes that pass Check and unpack
//    again to the same value, which packs to the same bytes.
//  Times are written in a local zone whose offset has seconds, with daylight saving time.
//  - For the types the JSON reference of the tests knows (proto/wire_json_reference.h), Unpack
//    and the reference accept the same bytes and read the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fuzz/check.h"
#include "libs/msgpack/read.h"
#include "proto/wire.h"
#include "proto/wire_json_reference.h"

namespace halyard::proto {
namespace {

using nlohmann::json;

std::string toMsgpack(const json& value) {
  const std::vector<uint8_t> bytes = json::to_msgpack(value);
  return {bytes.begin(), bytes.end()};
}

void checkReader(std::string_view bytes) {
  const Status checked = msgpack::Check(bytes);
  json ours;
  const Status read = msgpack::ToJson(bytes, &ours);
  FUZZ_CHECK(checked == read, "Check and ToJson give the same verdict and error");

  // The Cursor is meant for checked bytes, yet on any bytes it stays inside them.
  msgpack::Cursor heads(bytes);
  msgpack::Item item;
  while (heads.Next(&item)) {
    FUZZ_CHECK(heads.Offset() <= bytes.size(), "a head ends inside the bytes");
    FUZZ_CHECK(item.payload.empty() ||
                   (item.payload.data() >= bytes.data() &&
                    item.payload.data() + item.payload.size() <= bytes.data() + bytes.size()),
               "a payload lies inside the bytes");
  }
  msgpack::Cursor whole(bytes);
  const bool skipped = whole.Skip();
  FUZZ_CHECK(whole.Offset() <= bytes.size(), "Skip stays inside the bytes");
  if (checked.ok()) {
    FUZZ_CHECK(skipped && whole.Offset() == bytes.size(), "Skip passes a checked value whole");
  }
  // Only bytes that passed the checks (nesting bounded) go to the JSON library's recursive
  // reader.
  if (!read.ok()) return;
  const json theirs = json::from_msgpack(bytes.begin(), bytes.end(), /*strict=*/true,
                                         /*allow_exceptions=*/false);
  FUZZ_CHECK(!theirs.is_discarded(), "the JSON library reads what ToJson reads");
  // Compared as written again, where NaN equals itself.
  FUZZ_CHECK(toMsgpack(ours) == toMsgpack(theirs), "ToJson reads what the JSON library reads");
}

// The types whose values the JSON reference reads: scalars, texts and the model's records.
template <class T>
constexpr bool kReferenceReads = false;
template <>
constexpr bool kReferenceReads<bool> = true;
template <>
constexpr bool kReferenceReads<int64_t> = true;
template <>
constexpr bool kReferenceReads<uint64_t> = true;
template <>
constexpr bool kReferenceReads<std::string> = true;
template <>
constexpr bool kReferenceReads<std::vector<std::string>> = true;
template <>
constexpr bool kReferenceReads<model::CrontabTask> = true;
template <>
constexpr bool kReferenceReads<model::DaemonTask> = true;
template <>
constexpr bool kReferenceReads<model::Client> = true;
template <>
constexpr bool kReferenceReads<model::DependsTask> = true;
template <>
constexpr bool kReferenceReads<model::DependsTasks> = true;
template <>
constexpr bool kReferenceReads<std::vector<model::CrontabTask>> = true;
template <>
constexpr bool kReferenceReads<std::vector<model::DaemonTask>> = true;

template <class T>
void checkType(std::string_view bytes) {
  T first{};
  const Status unpacked = Unpack(bytes, &first);
  if constexpr (kReferenceReads<T>) {
    T reference{};
    const bool reference_ok = reference::FromMsgpack(bytes, reference);
    FUZZ_CHECK(unpacked.ok() == reference_ok, "Unpack and the reference accept the same bytes");
    if (reference_ok) FUZZ_CHECK(first == reference, "Unpack reads what the reference reads");
  }
  if (!unpacked.ok()) {
    // Malformed bytes fail as the reader's check says; well-formed ones only on a field, never
    // on the decoder's own safety net.
    const Status checked = msgpack::Check(bytes);
    if (checked.ok()) {
      FUZZ_CHECK(unpacked.message().starts_with("rpc: field "), "an error names the field");
    } else {
      FUZZ_CHECK(unpacked == checked, "malformed bytes fail with the reader's error");
    }
    return;
  }
  const std::string packed = Pack(first);
  FUZZ_CHECK(msgpack::Check(packed).ok(), "packed bytes are well-formed MessagePack");
  T second{};
  FUZZ_CHECK(Unpack(packed, &second).ok(), "packed bytes unpack");
  FUZZ_CHECK(Pack(second) == packed, "a value read back packs to the same bytes");
  // A SystemInfoMap entry may change kind (a non-negative int comes back as a uint); its bytes
  // do not.
  if constexpr (!std::is_same_v<T, SystemInfoMap>) {
    FUZZ_CHECK(second == first, "a value read back is the same value");
  }
}

#define HALYARD_FUZZ_CHECK_TYPE(T) &checkType<T>,
constexpr void (*kCheckTypes[])(std::string_view) = {HALYARD_WIRE_TYPES(HALYARD_FUZZ_CHECK_TYPE)};
#undef HALYARD_FUZZ_CHECK_TYPE

}  // namespace
}  // namespace halyard::proto

// Times are written in local time: a zone whose offset has seconds and daylight saving time
// makes every written time exercise both.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "XST-5:53:28XDT,M3.5.0,M10.5.0/3", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  halyard::proto::checkReader(bytes);
  halyard::proto::kCheckTypes[data[0] % std::size(halyard::proto::kCheckTypes)](bytes);
  return 0;
}
