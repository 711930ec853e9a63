/*
 * Writes each value in the smallest MessagePack form that fits it. Small ints, short strings and
 * small containers take one lone byte. Everything else is a tag byte followed by a big-endian
 * number of 1, 2, 4 or 8 bytes, and tagged builds all of those.
 */
#include "libs/msgpack/write.h"

namespace halyard::msgpack {

// Fills the buffer from its last byte back, taking the low 8 bits each time; Uint(300) gives cd 01
// 2c. Nine bytes hold the tag plus the widest number.
void Writer::tagged(uint8_t tag, uint64_t v, int bytes) {
  char buffer[9];
  buffer[0] = static_cast<char>(tag);
  for (int i = bytes; i > 0; --i) {
    buffer[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  out_.append(buffer, static_cast<size_t>(bytes) + 1);
}

void Writer::Uint(uint64_t v) {
  if (v < 128) {
    out_.push_back(static_cast<char>(v));
  } else if (v <= UINT8_MAX) {
    tagged(0xcc, v, 1);
  } else if (v <= UINT16_MAX) {
    tagged(0xcd, v, 2);
  } else if (v <= UINT32_MAX) {
    tagged(0xce, v, 4);
  } else {
    tagged(0xcf, v, 8);
  }
}

void Writer::Int(int64_t v) {
  if (v >= 0) {
    Uint(static_cast<uint64_t>(v));
  } else if (v >= -32) {
    // A negative fixint is the low byte of the two's complement itself, so -1 is ff and -32 is e0.
    out_.push_back(static_cast<char>(v));
  } else if (v >= INT8_MIN) {
    // The cast keeps the two's complement, so -33 becomes d0 df.
    tagged(0xd0, static_cast<uint64_t>(v), 1);
  } else if (v >= INT16_MIN) {
    tagged(0xd1, static_cast<uint64_t>(v), 2);
  } else if (v >= INT32_MIN) {
    tagged(0xd2, static_cast<uint64_t>(v), 4);
  } else {
    tagged(0xd3, static_cast<uint64_t>(v), 8);
  }
}

// Lengths beyond 32 bits cannot be framed (a frame holds at most 64 MiB) and are not checked.
void Writer::Str(std::string_view s) {
  const size_t n = s.size();
  if (n <= 31) {
    out_.push_back(static_cast<char>(0xa0 | n));
  } else if (n <= UINT8_MAX) {
    tagged(0xd9, n, 1);
  } else if (n <= UINT16_MAX) {
    tagged(0xda, n, 2);
  } else {
    tagged(0xdb, n, 4);
  }
  out_.append(s);
}

void Writer::Bin(std::string_view s) {
  const size_t n = s.size();
  // Bin has no one-byte form, so even an empty string writes c4 00.
  if (n <= UINT8_MAX) {
    tagged(0xc4, n, 1);
  } else if (n <= UINT16_MAX) {
    tagged(0xc5, n, 2);
  } else {
    tagged(0xc6, n, 4);
  }
  out_.append(s);
}

void Writer::Array(size_t count) {
  // MessagePack has no 8-bit array or map count, so counts from 16 to 65535 take the 16-bit form.
  if (count <= 15) {
    out_.push_back(static_cast<char>(0x90 | count));
  } else if (count <= UINT16_MAX) {
    tagged(0xdc, count, 2);
  } else {
    tagged(0xdd, count, 4);
  }
}

void Writer::Map(size_t count) {
  if (count <= 15) {
    out_.push_back(static_cast<char>(0x80 | count));
  } else if (count <= UINT16_MAX) {
    tagged(0xde, count, 2);
  } else {
    tagged(0xdf, count, 4);
  }
}

}  // namespace halyard::msgpack
