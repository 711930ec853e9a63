/*
 * Decodes MessagePack bytes in two ways. The reader class walks one value recursively: it builds
 * an nlohmann::json tree, or only checks the value when given a null output. ToJson and Check run
 * it, demand that no bytes follow the value, and report the first failure with its byte offset.
 * Cursor works without recursion: Next decodes one value's head, leaves a container's elements to
 * later calls and points str, bin and ext payloads into the input, while Skip passes a whole value
 * by counting pending heads. Both refuse a container count that the remaining bytes could not
 * hold.
 */
#include "libs/msgpack/read.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace halyard::msgpack {
namespace {

using nlohmann::json;

// Records nest a few levels; this bounds the recursion that a hostile frame could ask for.
constexpr int kMaxDepth = 512;

// Keeps a view of the input, the read position and the first error. Since bytes_ is a view, the
// input must outlive the reader.
class reader {
 public:
  explicit reader(std::string_view bytes) : bytes_(bytes) {}

  // Reads one value into `*out`, or only checks it when `out` is null.
  bool Value(json* out, int depth) {
    // Depth starts at 0 and each container passes depth + 1, so a value nested 513 levels deep is
    // refused rather than recursing further.
    if (depth > kMaxDepth) return fail("nested deeper than 512 levels");
    uint8_t tag = 0;
    if (!byte(&tag)) return false;
    // Positive fixint: the tag is the value, e.g. 0x05 reads as 5.
    if (tag <= 0x7f) {
      if (out != nullptr) *out = static_cast<uint64_t>(tag);
      return true;
    }
    if (tag >= 0xe0) {
      // Negative fixint: the tag reinterpreted as int8, so 0xe0 reads as -32 and 0xff as -1.
      if (out != nullptr) *out = static_cast<int64_t>(static_cast<int8_t>(tag));
      return true;
    }
    // The low bits of the tag carry the count or length: 0x82 is a map of 2 pairs, 0x93 an array
    // of 3, and 0xa5 a string of 5 bytes.
    if (tag <= 0x8f) return object(out, tag & 0x0f, depth);
    if (tag <= 0x9f) return array(out, tag & 0x0f, depth);
    if (tag <= 0xbf) return text(out, tag & 0x1f);
    uint64_t n = 0;
    switch (tag) {
      case 0xc0:
        if (out != nullptr) *out = nullptr;
        return true;
      case 0xc2:
        if (out != nullptr) *out = false;
        return true;
      case 0xc3:
        if (out != nullptr) *out = true;
        return true;
      case 0xc4:
      case 0xc5:
      case 0xc6:
        // bin8/16/32 have a length field of 1, 2 or 4 bytes. No subtype is given, so the json
        // binary has none.
        return number(size_t{1} << (tag - 0xc4), &n) && binary(out, n, nullptr);
      case 0xc7:
      case 0xc8:
      case 0xc9:
        // ext8/16/32: a length field of 1, 2 or 4 bytes, then the type byte, which extension
        // reads, then the payload.
        return number(size_t{1} << (tag - 0xc7), &n) && extension(out, n);
      case 0xca: {
        uint64_t bits = 0;
        if (!number(4, &bits)) return false;
        float f = 0;
        // The four bytes are reinterpreted as a float through memcpy, then widened to double.
        const auto word = static_cast<uint32_t>(bits);
        std::memcpy(&f, &word, sizeof f);
        if (out != nullptr) *out = static_cast<double>(f);
        return true;
      }
      case 0xcb: {
        uint64_t bits = 0;
        if (!number(8, &bits)) return false;
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        if (out != nullptr) *out = d;
        return true;
      }
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf:
        // uint8 to uint64: 0xcc reads 1 byte and 0xcf reads 8.
        if (!number(size_t{1} << (tag - 0xcc), &n)) return false;
        if (out != nullptr) *out = n;
        return true;
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3:
        return signedNumber(out, size_t{1} << (tag - 0xd0));
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8:
        // fixext1 to fixext16: the payload is 1, 2, 4, 8 or 16 bytes after the type byte.
        return extension(out, size_t{1} << (tag - 0xd4));
      case 0xd9:
      case 0xda:
      case 0xdb:
        return number(size_t{1} << (tag - 0xd9), &n) && text(out, n);
      case 0xdc:
      case 0xdd:
        // 2 << 0 and 2 << 1 give the 2-byte and 4-byte count fields of array16 and array32. map16
        // and map32 below work the same way.
        return number(size_t{2} << (tag - 0xdc), &n) && array(out, n, depth);
      case 0xde:
      case 0xdf:
        return number(size_t{2} << (tag - 0xde), &n) && object(out, n, depth);
      // Every other tag from 0xc0 to 0xdf has a case above, so only 0xc1 lands here.
      default:  // 0xc1: never used
        return fail(fmt::format("no value starts with 0x{:02x}", tag));
    }
  }

  // True only when the value used up every byte; trailing bytes become the recorded error.
  bool AtEnd() { return at_ == bytes_.size() || fail("bytes after the value"); }

  std::string Error() const { return error_; }

 private:
  // Only the first reason is kept, with the offset where it arose, so outer callers that also fail
  // do not overwrite it. Returning false lets callers write return fail(...).
  bool fail(std::string_view reason) {
    if (error_.empty())
      error_ = fmt::format("rpc: malformed MessagePack at byte {}: {}", at_, reason);
    return false;
  }

  bool byte(uint8_t* out) {
    if (at_ >= bytes_.size()) return fail("unexpected end");
    *out = static_cast<uint8_t>(bytes_[at_++]);
    return true;
  }

  // A big-endian number of `size` bytes.
  bool number(size_t size, uint64_t* out) {
    // at_ never exceeds the input size, so the subtraction cannot wrap. Comparing against the
    // bytes left also avoids overflowing at_ + size for a huge size.
    if (bytes_.size() - at_ < size) return fail("unexpected end");
    uint64_t n = 0;
    // Big-endian: the bytes 0x01 0x02 give (0x01 << 8) | 0x02 = 258.
    for (size_t i = 0; i < size; ++i) n = (n << 8) | static_cast<uint8_t>(bytes_[at_ + i]);
    at_ += size;
    *out = n;
    return true;
  }

  bool signedNumber(json* out, size_t size) {
    uint64_t n = 0;
    if (!number(size, &n)) return false;
    // For size 1 the shift is 56: 0xff moves to the top byte, and the arithmetic shift back gives
    // -1. For size 8 the shift is 0.
    const unsigned shift = static_cast<unsigned>(64 - 8 * size);
    // Sign-extends the `size`-byte value.
    if (out != nullptr) *out = static_cast<int64_t>(n << shift) >> shift;
    return true;
  }

  // The next `size` bytes, in one piece.
  bool block(uint64_t size, std::string_view* out) {
    // size is 64-bit and may come straight from a length field, so it is checked against the bytes
    // left before it is narrowed to size_t.
    if (bytes_.size() - at_ < size) return fail("unexpected end");
    *out = bytes_.substr(at_, static_cast<size_t>(size));
    at_ += static_cast<size_t>(size);
    return true;
  }

  bool text(json* out, uint64_t size) {
    std::string_view s;
    if (!block(size, &s)) return false;
    if (out != nullptr) *out = std::string(s);
    return true;
  }

  // subtype is null for bin and points at the type byte for ext; it decides whether the json
  // binary carries a subtype.
  bool binary(json* out, uint64_t size, const int8_t* subtype) {
    std::string_view s;
    if (!block(size, &s)) return false;
    if (out == nullptr) return true;
    const auto* data = reinterpret_cast<const uint8_t*>(s.data());
    std::vector<uint8_t> payload(data, data + s.size());
    *out = subtype == nullptr ? json::binary(std::move(payload))
                              : json::binary(std::move(payload), static_cast<uint8_t>(*subtype));
    return true;
  }

  bool extension(json* out, uint64_t size) {
    uint8_t type = 0;
    if (!byte(&type)) return false;
    // The ext type is a signed byte in MessagePack; binary casts it back, so type -1 is stored as
    // subtype 255.
    const auto subtype = static_cast<int8_t>(type);
    return binary(out, size, &subtype);
  }

  bool array(json* out, uint64_t count, int depth) {
    // Every element takes a byte at least: a count beyond the bytes left is a truncation, and
    // is refused before anything is reserved for it.
    if (count > bytes_.size() - at_) return fail("unexpected end");
    if (out == nullptr) {
      for (uint64_t i = 0; i < count; ++i) {
        if (!Value(nullptr, depth + 1)) return false;
      }
      return true;
    }
    *out = json::array();
    json::array_t& items = out->get_ref<json::array_t&>();
    items.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
      // Each element is appended first and then filled in place. A failure leaves a partial array,
      // which ToJson discards.
      items.emplace_back();
      if (!Value(&items.back(), depth + 1)) return false;
    }
    return true;
  }

  bool object(json* out, uint64_t count, int depth) {
    // A map pair takes at least two bytes, so this one-byte-per-pair check is looser than needed
    // but still bounds the loop by the input.
    if (count > bytes_.size() - at_) return fail("unexpected end");
    if (out != nullptr) *out = json::object();
    for (uint64_t i = 0; i < count; ++i) {
      uint8_t tag = 0;
      if (!byte(&tag)) return false;
      uint64_t size = 0;
      if (tag >= 0xa0 && tag <= 0xbf) {
        size = tag & 0x1f;
      } else if (tag >= 0xd9 && tag <= 0xdb) {
        if (!number(size_t{1} << (tag - 0xd9), &size)) return false;
      } else {
        // Steps back so the reported offset points at the offending key tag rather than past it.
        --at_;
        return fail("a map key that is not a str");
      }
      std::string_view key;
      if (!block(size, &key)) return false;
      if (out == nullptr) {
        if (!Value(nullptr, depth + 1)) return false;
        continue;
      }
      json value;
      if (!Value(&value, depth + 1)) return false;
      (*out)[std::string(key)] = std::move(value);
    }
    return true;
  }

  std::string_view bytes_;
  size_t at_ = 0;
  std::string error_;
};

}  // namespace

Status ToJson(std::string_view bytes, nlohmann::json* out) {
  reader r(bytes);
  json value;
  // The value is built in a local, so *out is left untouched when decoding fails.
  if (!r.Value(&value, 0) || !r.AtEnd()) return Status::Error(r.Error());
  *out = std::move(value);
  return Status::OK();
}

Status Check(std::string_view bytes) {
  reader r(bytes);
  // The same walk with a null output: no tree is built, and the same rules apply.
  if (!r.Value(nullptr, 0) || !r.AtEnd()) return Status::Error(r.Error());
  return Status::OK();
}

}  // namespace halyard::msgpack

namespace halyard::msgpack {

bool Cursor::number(size_t size, uint64_t* out) {
  // Same bounds rule as reader::number, but it returns false without recording a reason.
  if (bytes_.size() - at_ < size) return false;
  uint64_t n = 0;
  for (size_t i = 0; i < size; ++i) n = (n << 8) | static_cast<uint8_t>(bytes_[at_ + i]);
  at_ += size;
  *out = n;
  return true;
}

bool Cursor::block(uint64_t size, std::string_view* out) {
  if (bytes_.size() - at_ < size) return false;
  *out = bytes_.substr(at_, static_cast<size_t>(size));
  at_ += static_cast<size_t>(size);
  return true;
}

// An ext's type byte: decoders read the payload only.
bool Cursor::extType() {
  // The type byte is only stepped over; a fixext or ext head then reads its payload.
  if (at_ >= bytes_.size()) return false;
  ++at_;
  return true;
}

// Reads one head. A container's elements stay unread and only their count is recorded, while str,
// bin and ext payloads are views into the input. The order of the tests matters: each range check
// relies on the lower tags having been taken by an earlier test.
bool Cursor::Next(Item* item) {
  if (at_ >= bytes_.size()) return false;
  const auto tag = static_cast<uint8_t>(bytes_[at_++]);
  if (tag <= 0x7f || tag >= 0xe0) return fixIntHead(tag, item);
  if (tag <= 0x8f || tag == 0xde || tag == 0xdf) return mapHead(tag, item);
  if (tag <= 0x9f || tag == 0xdc || tag == 0xdd) return arrayHead(tag, item);
  if (tag <= 0xbf || (tag >= 0xd9 && tag <= 0xdb)) return strHead(tag, item);
  if (tag >= 0xc4 && tag <= 0xc6) return binHead(tag, item);
  if ((tag >= 0xc7 && tag <= 0xc9) || (tag >= 0xd4 && tag <= 0xd8)) return extHead(tag, item);
  if (tag >= 0xca && tag <= 0xd3) return numberHead(tag, item);
  // Only 0xc0 to 0xc3 remain at this point.
  return constantHead(tag, item);
}

// Positive fixint 0x00-0x7f, negative fixint 0xe0-0xff: the value is the tag itself.
bool Cursor::fixIntHead(uint8_t tag, Item* item) {
  if (tag <= 0x7f) {
    item->kind = Kind::kUint;
    item->uint = tag;
  } else {
    item->kind = Kind::kInt;
    item->sint = static_cast<int8_t>(tag);
  }
  return true;
}

// fixmap 0x80-0x8f, map16 0xde, map32 0xdf.
bool Cursor::mapHead(uint8_t tag, Item* item) {
  uint64_t n = 0;
  item->kind = Kind::kMap;
  if (tag <= 0x8f) {
    n = tag & 0x0f;
  } else if (!number(size_t{2} << (tag - 0xde), &n)) {
    return false;
  }
  item->count = n;
  // A pair takes two bytes at least.
  return n <= (bytes_.size() - at_) / 2;
}

// fixarray 0x90-0x9f, array16 0xdc, array32 0xdd.
bool Cursor::arrayHead(uint8_t tag, Item* item) {
  uint64_t n = 0;
  item->kind = Kind::kArray;
  if (tag <= 0x9f) {
    n = tag & 0x0f;
  } else if (!number(size_t{2} << (tag - 0xdc), &n)) {
    return false;
  }
  item->count = n;
  // Each element takes at least one byte.
  return n <= bytes_.size() - at_;
}

// fixstr 0xa0-0xbf, str8..str32 0xd9-0xdb.
bool Cursor::strHead(uint8_t tag, Item* item) {
  item->kind = Kind::kStr;
  if (tag <= 0xbf) return block(tag & 0x1f, &item->payload);
  uint64_t n = 0;
  return number(size_t{1} << (tag - 0xd9), &n) && block(n, &item->payload);
}

// bin8..bin32 0xc4-0xc6.
bool Cursor::binHead(uint8_t tag, Item* item) {
  uint64_t n = 0;
  item->kind = Kind::kBin;
  return number(size_t{1} << (tag - 0xc4), &n) && block(n, &item->payload);
}

// ext8..ext32 0xc7-0xc9, fixext1..fixext16 0xd4-0xd8.
bool Cursor::extHead(uint8_t tag, Item* item) {
  item->kind = Kind::kExt;
  // fixext: the type byte, then a payload of 1 to 16 bytes.
  if (tag >= 0xd4) return extType() && block(size_t{1} << (tag - 0xd4), &item->payload);
  uint64_t n = 0;
  return number(size_t{1} << (tag - 0xc7), &n) && extType() && block(n, &item->payload);
}

// float32 0xca, float64 0xcb, uint8..uint64 0xcc-0xcf, int8..int64 0xd0-0xd3.
bool Cursor::numberHead(uint8_t tag, Item* item) {
  uint64_t n = 0;
  if (tag == 0xca) {
    if (!number(4, &n)) return false;
    float f = 0;
    const auto word = static_cast<uint32_t>(n);
    std::memcpy(&f, &word, sizeof f);
    item->kind = Kind::kFloat;
    item->real = f;
    return true;
  }
  if (tag == 0xcb) {
    if (!number(8, &n)) return false;
    item->kind = Kind::kFloat;
    std::memcpy(&item->real, &n, sizeof item->real);
    return true;
  }
  if (tag <= 0xcf) {
    item->kind = Kind::kUint;
    // The bytes are read straight into item->uint, so a short input fails with the kind already
    // set.
    return number(size_t{1} << (tag - 0xcc), &item->uint);
  }
  const size_t size = size_t{1} << (tag - 0xd0);
  if (!number(size, &n)) return false;
  const auto shift = static_cast<unsigned>(64 - 8 * size);
  item->kind = Kind::kInt;
  // Sign-extends as signedNumber does: int16 0xfffe gives -2.
  item->sint = static_cast<int64_t>(n << shift) >> shift;
  return true;
}

// nil 0xc0, false 0xc2, true 0xc3; 0xc1 is never used.
bool Cursor::constantHead(uint8_t tag, Item* item) {
  switch (tag) {
    case 0xc0:
      item->kind = Kind::kNil;
      return true;
    case 0xc2:
    case 0xc3:
      item->kind = Kind::kBool;
      item->boolean = tag == 0xc3;
      return true;
    default:
      // 0xc1 is never used, so it fails like truncated input.
      return false;
  }
}

bool Cursor::Skip() {
  // Values still to pass; every entry of an array and both halves of a map pair add one.
  uint64_t pending = 1;
  Item item;
  while (pending > 0) {
    if (!Next(&item)) return false;
    --pending;
    if (item.kind == Kind::kArray) pending += item.count;
    if (item.kind == Kind::kMap) pending += 2 * item.count;
  }
  return true;
}

}  // namespace halyard::msgpack
