/*
 * Decodes and encodes the MessagePack envelopes that frame every request and response. A private
 * Cursor walks a frame, each method consuming one item and recording why it stopped. ParseEnvelope
 * drives it through the array header, the kind, the sequence number and the method or error slot,
 * then uses skip to measure the value without decoding it, so the envelope's value is a view of
 * the raw bytes. RequestHead and ResponseHead write only the part before the value, and the caller
 * appends the encoded argument or reply. Every parse failure becomes an error starting with
 * "malformed frame: ".
 */
#include "libs/rpc/envelope.h"

#include <string>

#include "libs/msgpack/write.h"

namespace halyard::rpc {
namespace {

// Reads MessagePack from a byte range. Each method consumes one item and returns false (with
// what_ set) when the bytes are not what it expects.
class Cursor {
 public:
  // The cursor holds a view, not a copy, so the input must outlive it and every view it hands out.
  explicit Cursor(std::string_view in) : in_(in) {}

  bool atEnd() const { return pos_ == in_.size(); }
  size_t pos() const { return pos_; }
  const char* what() const { return what_; }

  // Accepts a fixarray (0x90..0x9f, with the length in the low four bits) and array 16/32 with a
  // big-endian length. For example, 0x94 gives 4, and 0xdc 0x00 0x04 also gives 4. A map or any
  // other tag fails without consuming anything.
  bool arrayLen(size_t* n) {
    uint8_t tag = 0;
    if (!peek(&tag)) return false;
    if ((tag & 0xf0) == 0x90) {
      ++pos_;
      *n = tag & 0x0f;
      return true;
    }
    if (tag == 0xdc || tag == 0xdd) {
      ++pos_;
      return number(tag == 0xdc ? 2 : 4, n);
    }
    return fail("expected an array");
  }

  bool uint(uint64_t* v) {
    uint8_t tag = 0;
    if (!peek(&tag)) return false;
    // Positive fixint: the tag byte itself is the value, 0..127.
    if (tag < 0x80) {
      ++pos_;
      *v = tag;
      return true;
    }
    // Non-negative values written as signed integers are accepted too.
    static constexpr struct {
      uint8_t tag;
      int bytes;
      bool is_signed;
    } kForms[] = {{0xcc, 1, false}, {0xcd, 2, false}, {0xce, 4, false}, {0xcf, 8, false},
                  {0xd0, 1, true},  {0xd1, 2, true},  {0xd2, 4, true},  {0xd3, 8, true}};
    for (const auto& form : kForms) {
      if (form.tag != tag) continue;
      ++pos_;
      uint64_t raw = 0;
      if (!number(form.bytes, &raw)) return false;
      // A signed form is refused when its top bit is set. For 0xd0 0xff, raw is 0xff and 0xff >> 7
      // is 1, so -1 fails, while 0xd3 carrying 256 passes as 256.
      if (form.is_signed && (raw >> (8 * form.bytes - 1)) != 0) {
        return fail("expected a non-negative integer");
      }
      *v = raw;
      return true;
    }
    return fail("expected an integer");
  }

  bool str(std::string_view* s) {
    uint8_t tag = 0;
    if (!peek(&tag)) return false;
    size_t n = 0;
    if ((tag & 0xe0) == 0xa0) {
      ++pos_;
      n = tag & 0x1f;
    } else if (tag >= 0xd9 && tag <= 0xdb) {
      ++pos_;
      // str 8, 16 and 32 carry a length of 1 << (tag - 0xd9) bytes, which is 1, 2 or 4.
      if (!number(1 << (tag - 0xd9), &n)) return false;
    } else {
      return fail("expected a text");
    }
    return bytes(n, s);
  }

  bool bin(std::string_view* s) {
    uint8_t tag = 0;
    if (!peek(&tag)) return false;
    // Only bin 8, 16 and 32 (0xc4..0xc6) are accepted, so a text in a bytes slot is refused.
    if (tag < 0xc4 || tag > 0xc6) return fail("expected bytes");
    ++pos_;
    size_t n = 0;
    if (!number(1 << (tag - 0xc4), &n)) return false;
    return bytes(n, s);
  }

  // Consumes a nil if one comes next.
  bool nil() {
    // Unlike the other methods, a missing nil is not a failure: nothing is consumed and what_ is
    // left as it was.
    if (pos_ < in_.size() && static_cast<uint8_t>(in_[pos_]) == 0xc0) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Skips one complete value of any type, nested at most `depth` levels.
  bool skip(int depth) {
    // Each nested array or map level costs one unit of depth through items, so recursion is
    // bounded by the caller's limit rather than by what the frame claims.
    if (depth <= 0) return fail("value nested too deeply");
    uint8_t tag = 0;
    if (!peek(&tag)) return false;
    // The tag is consumed before dispatch, so every branch below reads only what follows it.
    ++pos_;
    size_t n = 0;
    if (tag < 0x80 || tag >= 0xe0) return true;                       // fixint
    if ((tag & 0xf0) == 0x80) return items(2 * (tag & 0x0f), depth);  // fixmap
    if ((tag & 0xf0) == 0x90) return items(tag & 0x0f, depth);        // fixarray
    if ((tag & 0xe0) == 0xa0) return skipBytes(tag & 0x1f);           // fixstr
    switch (tag) {
      case 0xc0:  // nil
      case 0xc2:  // false
      case 0xc3:  // true
        return true;
      case 0xc4:  // bin 8, 16, 32
      case 0xc5:
      case 0xc6:
        return number(1 << (tag - 0xc4), &n) && skipBytes(n);
      case 0xc7:  // ext 8, 16, 32: length, type, data
      case 0xc8:
      case 0xc9:
        // The + 1 covers the ext type byte that sits between the length and the data.
        return number(1 << (tag - 0xc7), &n) && skipBytes(n + 1);
      case 0xca:
        return skipBytes(4);
      case 0xcb:
        return skipBytes(8);
      case 0xcc:  // uint 8..64, int 8..64
      case 0xcd:
      case 0xce:
      case 0xcf:
        return skipBytes(size_t{1} << (tag - 0xcc));
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3:
        return skipBytes(size_t{1} << (tag - 0xd0));
      case 0xd4:  // fixext 1..16: type, data
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8:
        // The fixext data sizes are 1, 2, 4, 8 and 16, plus one type byte. For example, 0xd6 skips
        // 1 + 4 = 5 bytes.
        return skipBytes(1 + (size_t{1} << (tag - 0xd4)));
      case 0xd9:  // str 8, 16, 32
      case 0xda:
      case 0xdb:
        return number(1 << (tag - 0xd9), &n) && skipBytes(n);
      case 0xdc:  // array 16, 32
      case 0xdd:
        return number(tag == 0xdc ? 2 : 4, &n) && items(n, depth);
      case 0xde:  // map 16, 32
      case 0xdf:
        return number(tag == 0xde ? 2 : 4, &n) && items(2 * n, depth);
      default:  // 0xc1 is never used
        return fail("invalid type byte");
    }
  }

 private:
  bool fail(const char* what) {
    what_ = what;
    return false;
  }
  bool peek(uint8_t* tag) {
    if (pos_ >= in_.size()) return fail("truncated");
    *tag = static_cast<uint8_t>(in_[pos_]);
    return true;
  }
  template <class T>
  bool number(int bytes, T* out) {
    // pos_ never exceeds in_.size(), so the subtraction cannot wrap. The bytes are read big-endian
    // and narrowed to T, for example a 4-byte length into size_t.
    if (in_.size() - pos_ < static_cast<size_t>(bytes)) return fail("truncated");
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(in_[pos_++]);
    *out = static_cast<T>(v);
    return true;
  }
  bool bytes(size_t n, std::string_view* out) {
    // Hands out a view into the input, not a copy.
    if (in_.size() - pos_ < n) return fail("truncated");
    *out = in_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool skipBytes(size_t n) {
    std::string_view ignored;
    return bytes(n, &ignored);
  }
  // Each item takes at least one byte, so a count larger than what is left fails at once
  // instead of looping over a huge claimed length.
  bool items(size_t n, int depth) {
    // For example, an array 32 claiming 0xffffffff items with no bytes left fails here
    // immediately.
    if (n > in_.size() - pos_) return fail("truncated");
    for (size_t i = 0; i < n; ++i) {
      if (!skip(depth - 1)) return false;
    }
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  // Set by fail and read through what() to build the error text.
  const char* what_ = "";
};

// Values nested deeper than this are refused before any decoder recurses into them.
constexpr int kMaxDepth = 64;

Status malformed(const Cursor& c) {
  return Status::Error(std::string("malformed frame: ") + c.what());
}

// An envelope's array header and kind.
msgpack::Writer head(Kind kind, size_t items) {
  // The kind follows the header as an unsigned integer, the order ParseEnvelope reads back.
  msgpack::Writer out;
  out.Array(items);
  out.Uint(static_cast<uint64_t>(kind));
  return out;
}

}  // namespace

Result<Envelope> ParseEnvelope(std::string_view frame) {
  Cursor c(frame);
  Envelope env;
  size_t n = 0;
  uint64_t kind = 0;
  if (!c.arrayLen(&n) || !c.uint(&kind)) return malformed(c);
  // The kind is checked before the item count, so [5, nil] is reported as unknown kind 5 rather
  // than as a wrong count.
  if (kind > static_cast<uint64_t>(Kind::kResponse)) {
    return Status::Error("malformed frame: unknown kind " + std::to_string(kind));
  }
  env.kind = static_cast<Kind>(kind);
  // Both kinds have exactly four items. For example, 0x94 0x00 0x01 0xa3 "A.B" 0xc0 parses as a
  // request with seq 1, method "A.B" and value nil.
  if (n != 4u) {
    return Status::Error("malformed frame: " + std::to_string(n) + " items for kind " +
                         std::to_string(kind));
  }
  bool ok = c.uint(&env.seq);
  if (ok && env.kind == Kind::kRequest) {
    ok = c.str(&env.method);
  } else if (ok && !c.nil()) {
    std::string_view text;
    ok = c.str(&text);
    env.error = text;
  }
  // The value is not decoded: skip walks it under kMaxDepth, and the view covers exactly its
  // bytes.
  const size_t value_start = c.pos();
  ok = ok && c.skip(kMaxDepth);
  if (ok) env.value = frame.substr(value_start, c.pos() - value_start);
  if (!ok) return malformed(c);
  // A frame carries exactly one envelope, so any bytes after the value are an error.
  if (!c.atEnd()) return Status::Error("malformed frame: trailing bytes");
  return env;
}

std::string RequestHead(uint64_t seq, std::string_view method) {
  // Only the head is built. The caller appends the argument's MessagePack bytes as the fourth
  // item, which must be one complete value for the frame to parse.
  msgpack::Writer out = head(Kind::kRequest, 4);
  out.Uint(seq);
  out.Str(method);
  return out.Take();
}

std::string ResponseHead(uint64_t seq, const Status& status) {
  msgpack::Writer out = head(Kind::kResponse, 4);
  out.Uint(seq);
  // A failed status writes its message as the error text, and the caller then appends kNil as the
  // reply.
  if (status.ok()) {
    out.Nil();
  } else {
    out.Str(status.message());
  }
  return out.Take();
}

}  // namespace halyard::rpc
