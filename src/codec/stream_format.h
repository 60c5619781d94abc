// The token stream's constants and the unaligned load/store helpers that the codec's loops use.
// Each constant is defined in docs/format.md, in the section named beside it.
#ifndef VELORINTH_STREAM_FORMAT_H
#define VELORINTH_STREAM_FORMAT_H

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "codec.h"

namespace velorinth {

// Type bits: the two lowest bits of a token's first byte; the token is type + 1 bytes long.
// See docs/format.md#tokens.
inline constexpr uint32_t kLiteralType = 0;  // a match token's type is its size less one

inline constexpr uint32_t kMaxLiteralRun = 15;
inline constexpr uint32_t kFullLiteralHeader = kMaxLiteralRun << 4;  // 0xF0

// Largest offset of each match-token size: 12, 20 and 28 offset bits; also the reaches of the
// search regions R4K, R1M and R256M (docs/format.md#search-regions).
inline constexpr uint32_t kMaxShortOffset = (1u << 12) - 1;
inline constexpr uint32_t kMaxMediumOffset = (1u << 20) - 1;
inline constexpr uint32_t kMaxLongOffset = (1u << 28) - 1;

// The tail guard: the encoder seeks a match only where more than this many bytes remain from
// the position on, the one at the position included (docs/format.md#the-greedy-pass). codec.h
// gives it to callers as kTailGuardBytes.
inline constexpr uint32_t kMatchTailGuard = kTailGuardBytes;

// Every function here has internal linkage (static): the decoder's loops are compiled once for
// SSE2 and once for AVX2 (decoder_loops.h), and a copy that the compiler emits out of line, as an
// unoptimized build does, must never stand in for the other translation unit's.

// The value of a match token: its lowest token_size bytes are stored little-endian.
static constexpr uint32_t match_token_value(uint32_t offset, uint32_t length,
                                            uint32_t token_size) {
  return (offset << 4) | ((length / 4 - 1) << 2) | (token_size - 1);
}

// The fields of a token from its value v: its own bytes read little-endian and nothing after
// them, w & token_mask(token_type(w)) for a word w read at the token (docs/format.md#tokens).
static constexpr uint32_t token_type(uint32_t v) { return v & 3; }

// Keeps a token's own type + 1 bytes of a 4-byte word: 0xFF, 0xFFFF, 0xFFFFFF or 0xFFFFFFFF,
// formed by a shift rather than a table or a branch.
static constexpr uint32_t token_mask(uint32_t type) { return 0xFFFFFFFFu >> (8 * (3 - type)); }

// A literal header's count, 0 to 15; bits 2-3 are ignored.
static constexpr uint32_t literal_count(uint32_t v) { return v >> 4; }

// A match token's length, 4, 8, 12 or 16, from its length code in bits 2-3.
static constexpr uint32_t match_length(uint32_t v) { return (v & 0xC) + 4; }

// A match token's offset, bits 4 up.
static constexpr uint32_t match_offset(uint32_t v) { return v >> 4; }

// Unaligned little-endian loads and stores; x86-64 is little-endian.
static inline uint16_t load_le16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

static inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

static inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

static inline __m128i load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

static inline void store16(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// The decoders' one way of moving a literal run or a match: 16 bytes, whatever its length.
static inline void copy16(uint8_t* dst, const uint8_t* src) { store16(dst, load16(src)); }

}  // namespace velorinth

#endif  // VELORINTH_STREAM_FORMAT_H
