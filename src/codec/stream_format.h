// The token stream's constants and the unaligned load/store helpers that the codec's loops use.
// Each constant is defined in docs/format.md, in the section named beside it.
#ifndef VELORINTH_STREAM_FORMAT_H
#define VELORINTH_STREAM_FORMAT_H

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace velorinth {

// Type bits: the two lowest bits of a token's first byte; the token is type + 1 bytes long.
// See docs/format.md#tokens.
inline constexpr uint32_t kLiteralType = 0;
inline constexpr uint32_t kShortWindowType = 1;   // 2-byte match token, 12-bit offset
inline constexpr uint32_t kMediumWindowType = 2;  // 3-byte match token, 20-bit offset
inline constexpr uint32_t kLongWindowType = 3;    // 4-byte match token, 28-bit offset

inline constexpr uint32_t kMaxLiteralRun = 15;
inline constexpr uint32_t kFullLiteralHeader = kMaxLiteralRun << 4;  // 0xF0

// Match lengths 4, 8, 12, 16 (Tiny, Short, Medium, Long) are coded as (length - 4) in bits 2-3.
inline constexpr uint32_t kMinMatch = 4;
inline constexpr uint32_t kMaxMatch = 16;

// Largest offset of each match-token size: 12, 20 and 28 offset bits; also the reaches of the
// search regions R4K, R1M and R256M (docs/format.md#search-regions).
inline constexpr uint32_t kMaxShortOffset = (1u << 12) - 1;
inline constexpr uint32_t kMaxMediumOffset = (1u << 20) - 1;
inline constexpr uint32_t kMaxLongOffset = (1u << 28) - 1;

// The tail guard: the encoder seeks a match only where more than this many bytes remain from
// the position on, the one at the position included (docs/format.md#the-greedy-pass).
inline constexpr uint32_t kMatchTailGuard = 33;

// The value of a match token: its lowest token_size bytes are stored little-endian.
constexpr uint32_t match_token_value(uint32_t offset, uint32_t length, uint32_t token_size) {
  return (offset << 4) | ((length / 4 - 1) << 2) | (token_size - 1);
}

inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // x86-64 is little-endian
}

inline uint16_t load_le16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

inline void store_le32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

inline __m128i load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

inline void copy16(uint8_t* dst, const uint8_t* src) { store16(dst, load16(src)); }

}  // namespace velorinth

#endif  // VELORINTH_STREAM_FORMAT_H
