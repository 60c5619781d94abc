// The decoder's fast loop, as templates that decoder.cc (baseline SSE2) and decoder_avx2.cc
// (compiled for AVX2 and BMI2) instantiate. Everything here has internal linkage, so the two
// translation units never share a function compiled for the other's instruction set.
#ifndef VELORINTH_DECODER_LOOPS_H
#define VELORINTH_DECODER_LOOPS_H

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec.h"
#include "decoder_fast.h"

namespace velorinth {
namespace {

#define VELORINTH_INLINE inline __attribute__((always_inline))

VELORINTH_INLINE uint32_t loop_load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

VELORINTH_INLINE void loop_copy16(uint8_t* dst, const uint8_t* src) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
}

// A hint past the buffer is formed as an integer so it is never a pointer outside the object;
// a prefetch never faults.
template <int kDistance>
VELORINTH_INLINE void loop_prefetch(const uint8_t* p) {
  if constexpr (kDistance > 0) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + kDistance),
                 _MM_HINT_T0);
  }
}

// Every token, of either kind, takes at most this many stream bytes (a literal header and 15
// literals) and adds at most this many decoded bytes (a 16-byte match), and its 16-byte store
// reaches at most this far past the write position.
inline constexpr size_t kMaxTokenAdvance = 16;

// One token with no bounds test: the caller guarantees that the whole token lies in the stream
// and that the write position is at least kMaxTokenAdvance bytes below the capacity's end.
// With kChecked, a match whose offset is above the bytes decoded so far or below its length is
// rejected (returns false); both conditions are folded into one sign test of two differences.
template <bool kChecked>
VELORINTH_INLINE bool decode_one_token(const uint8_t*& ip, uint8_t*& op, const uint8_t* out) {
  const uint32_t w = loop_load_le32(ip);
  const uint32_t type = w & 3;
  if (type == 0) {
    const uint32_t n = (w >> 4) & 0xF;
    loop_copy16(op, ip + 1);
    op += n;
    ip += n + 1;
    return true;
  }
  const uint32_t v = w & (0xFFFFFFFFu >> (8 * (3 - type)));
  const uint32_t offset = v >> 4;
  const uint32_t length = (w & 0xC) + 4;
  if constexpr (kChecked) {
    const int64_t done = op - out;
    if (((done - offset) | (int64_t{offset} - length)) < 0) return false;
  }
  ip += type + 1;
  loop_copy16(op, op - offset);
  op += length;
  return true;
}

VELORINTH_INLINE uint64_t loop_load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// One token from its word w (bytes after the token may be anything), branch-free: the source,
// the stream size and the decoded size of either kind are chosen by conditional moves. They are
// written as such because the compiler turns the plain selects back into a branch, and the
// literal/match branch mispredicts often on executables (decoding stalls about 18 cycles each
// time). Addresses are formed as integers: the match source of a literal is never a pointer.
template <bool kChecked>
VELORINTH_INLINE bool decode_token_word(uint32_t w, const uint8_t* ip, uint8_t*& op,
                                        const uint8_t* out, uint32_t& size) {
  const uint64_t type = w & 3;
  const uint32_t v = w & (0xFFFFFFFFu >> (8 * (3 - type)));
  const uint64_t n = (w >> 4) & 0xF;
  const uint64_t offset = v >> 4;
  const uint64_t length = (w & 0xC) + 4;
  if constexpr (kChecked) {
    const int64_t done = op - out;
    const int64_t bad = (done - static_cast<int64_t>(offset)) | static_cast<int64_t>(offset - length);
    if ((bad & -static_cast<int64_t>(type != 0)) < 0) return false;
  }
  uint64_t src = reinterpret_cast<uintptr_t>(ip) + 1;
  uint64_t in_step = n;
  uint64_t out_step = n;
  const uint64_t match_src = reinterpret_cast<uintptr_t>(op) - offset;
  asm("test %[type], %[type]\n\t"
      "cmovnz %[match_src], %[src]\n\t"
      "cmovnz %[type], %[in_step]\n\t"
      "cmovnz %[length], %[out_step]"
      : [src] "+r"(src), [in_step] "+r"(in_step), [out_step] "+r"(out_step)
      : [type] "r"(type), [match_src] "r"(match_src), [length] "r"(length)
      : "cc");
  loop_copy16(op, reinterpret_cast<const uint8_t*>(src));
  op += out_step;
  size = static_cast<uint32_t>(in_step) + 1;
  return true;
}

// Two tokens from one 8-byte load: the second token's word is a shift of the first load when the
// first token is at most 4 bytes (every match token, literal runs of up to 3), else a load of
// its own. The shift takes 2 cycles off the chain from one token's position to the next, where a
// load takes 4 or 5.
template <bool kChecked>
VELORINTH_INLINE bool decode_token_pair(const uint8_t*& ip, uint8_t*& op, const uint8_t* out) {
  const uint64_t x = loop_load_le64(ip);
  uint32_t s1, s2;
  if (!decode_token_word<kChecked>(static_cast<uint32_t>(x), ip, op, out, s1)) return false;
  const uint8_t* const ip2 = ip + s1;
  uint32_t w2;
  if (__builtin_expect(s1 <= 4, 1)) {
    w2 = static_cast<uint32_t>(x >> (8 * s1));
  } else {
    w2 = loop_load_le32(ip2);
  }
  if (!decode_token_word<kChecked>(w2, ip2, op, out, s2)) return false;
  ip = ip2 + s2;
  return true;
}

// Runs kTokens tokens per iteration while at least kTokens * kMaxTokenAdvance stream bytes remain
// (so every token of the iteration lies whole in the stream: no cut-short test) and, with
// kChecked, while the write position is at least kTokens * kMaxTokenAdvance below op_limit (so
// neither the decoded size nor any store passes op_limit: no capacity test). Stops at the first
// iteration start where either margin is gone; returns false on a rejected match, with ip and op
// then meaningless.
//
// Without kChecked the stream is trusted to be well formed: a token that starts before the
// stream's end lies whole in it, so kTokens tokens exist while more than (kTokens - 1) *
// kMaxTokenAdvance bytes remain, and there is no capacity.
template <bool kChecked, int kTokens, int kPrefetch, int kBranchless = 0>
VELORINTH_INLINE bool fast_loop(const uint8_t*& ip_ref, const uint8_t* ip_end, uint8_t*& op_ref,
                                const uint8_t* op_limit, const uint8_t* out) {
  constexpr size_t kInputNeed = kChecked ? kTokens * kMaxTokenAdvance
                                         : (kTokens - 1) * kMaxTokenAdvance + 1;
  constexpr size_t kOutputNeed = kTokens * kMaxTokenAdvance;
  const uint8_t* ip = ip_ref;
  uint8_t* op = op_ref;
  if (static_cast<size_t>(ip_end - ip) < kInputNeed) return true;
  // Last iteration start with kInputNeed bytes left; likewise for the output.
  const uint8_t* const ip_fast_end = ip_end - kInputNeed;
  const uint8_t* op_fast_end = nullptr;
  if constexpr (kChecked) {
    if (static_cast<size_t>(op_limit - op) < kOutputNeed) return true;
    op_fast_end = op_limit - kOutputNeed;
  }
  while (ip <= ip_fast_end && (!kChecked || op <= op_fast_end)) {
    loop_prefetch<kPrefetch>(ip);
    for (int k = 0; k < kTokens; ++k) {
      if constexpr (kBranchless == 2) {
        static_assert(kTokens % 2 == 0);
        if (k % 2 == 0 && !decode_token_pair<kChecked>(ip, op, out)) return false;
      } else if constexpr (kBranchless) {
        uint32_t size;
        if (!decode_token_word<kChecked>(loop_load_le32(ip), ip, op, out, size)) return false;
        ip += size;
      } else {
        if (!decode_one_token<kChecked>(ip, op, out)) return false;
      }
    }
  }
  ip_ref = ip;
  op_ref = op;
  return true;
}

// Whole-stream forms: the fast loop, then the exact loop for what is left.
template <int kTokens, int kPrefetch, int kBranchless = 0>
uint32_t decode_fast_unchecked(const uint8_t* in, uint32_t in_size, uint8_t* out) {
  const uint8_t* ip = in;
  const uint8_t* const ip_end = in + in_size;
  uint8_t* op = out;
  fast_loop<false, kTokens, kPrefetch, kBranchless>(ip, ip_end, op, nullptr, out);
  return decode_tail_plain(ip, ip_end, op, out);
}

template <int kTokens, int kPrefetch, int kBranchless = 0>
DecodeStatus decode_fast_checked(const uint8_t* in, uint32_t in_size, uint8_t* out,
                                 size_t out_capacity, uint32_t* decoded) {
  const uint8_t* ip = in;
  const uint8_t* const ip_end = in + in_size;
  uint8_t* op = out;
  // The decoded size is reported as 32 bits, so no capacity beyond that is usable.
  const size_t capacity = out_capacity < UINT32_MAX ? out_capacity : UINT32_MAX;
  const uint8_t* const op_limit = out + capacity;
  if (!fast_loop<true, kTokens, kPrefetch, kBranchless>(ip, ip_end, op, op_limit, out)) {
    return DecodeStatus::kBadStream;
  }
  return decode_tail_checked(ip, ip_end, op, op_limit, out, decoded);
}

}  // namespace
}  // namespace velorinth

#endif  // VELORINTH_DECODER_LOOPS_H
