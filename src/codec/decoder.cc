// The token-stream decoders: the plain loop that trusts its stream, and the checked loop that the
// program runs on files from outside.
#include <xmmintrin.h>

#include <cstdint>

#include "codec.h"
#include "stream_format.h"

namespace velorinth {

namespace {

// Prefetch distance ahead of the read position. The address is formed as an integer so that a
// hint past the buffer is never a pointer computation outside the object; a prefetch never
// faults.
inline void prefetch_ahead(const uint8_t* ip) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(ip) + 4096), _MM_HINT_T0);
}

// Keeps the token's own type + 1 bytes of the 4-byte word: 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF.
inline uint32_t token_mask(uint32_t type) { return 0xFFFFFFFFu >> (8 * (3 - type)); }

}  // namespace

uint32_t decode_stream(const uint8_t* in, uint32_t in_size, uint8_t* out) {
  const uint8_t* ip = in;
  const uint8_t* const ip_end = in + in_size;
  uint8_t* op = out;
  while (ip < ip_end) {
    prefetch_ahead(ip);
    const uint32_t w = load_le32(ip);
    const uint32_t type = w & 3;
    const uint32_t v = w & token_mask(type);
    if (type == kLiteralType) {
      const uint32_t n = v >> 4;
      copy16(op, ip + 1);
      op += n;
      ip += n + 1;
    } else {
      const uint32_t offset = v >> 4;
      const uint32_t length = (v & 0xC) + 4;
      ip += type + 1;
      copy16(op, op - offset);
      op += length;
    }
  }
  return static_cast<uint32_t>(op - out);
}

DecodeStatus decode_stream_checked(const uint8_t* in, uint32_t in_size, uint8_t* out,
                                   size_t out_capacity, uint32_t* decoded) {
  const uint8_t* ip = in;
  const uint8_t* const ip_end = in + in_size;
  uint8_t* op = out;
  // The 16-byte store at op reaches op + 16; op never passes op_limit, so writes stay below
  // out + out_capacity + kDecodeSlack.
  static_assert(kDecodeSlack >= 16, "one 16-byte store may start at the capacity's end");
  // The decoded size is reported as 32 bits, so no capacity beyond that is usable.
  const size_t capacity = out_capacity < UINT32_MAX ? out_capacity : UINT32_MAX;
  const uint8_t* const op_limit = out + capacity;
  while (ip < ip_end) {
    prefetch_ahead(ip);
    // The 4-byte load may take up to 3 bytes past the stream's end; they only enter v when the
    // token is cut short, which is rejected below.
    const uint32_t w = load_le32(ip);
    const uint32_t type = w & 3;
    const uint32_t v = w & token_mask(type);
    const size_t in_left = static_cast<size_t>(ip_end - ip);
    const size_t out_room = static_cast<size_t>(op_limit - op);
    if (type == kLiteralType) {
      const uint32_t n = v >> 4;
      if (n + 1 > in_left || n > out_room) return DecodeStatus::kBadStream;
      copy16(op, ip + 1);  // reads at most 15 bytes past the stream's end when n + 1 == in_left
      op += n;
      ip += n + 1;
    } else {
      const uint32_t offset = v >> 4;
      const uint32_t length = (v & 0xC) + 4;
      if (type + 1 > in_left || offset < length || offset > static_cast<size_t>(op - out) ||
          length > out_room) {
        return DecodeStatus::kBadStream;
      }
      ip += type + 1;
      copy16(op, op - offset);
      op += length;
    }
  }
  *decoded = static_cast<uint32_t>(op - out);
  return DecodeStatus::kOk;
}

}  // namespace velorinth
