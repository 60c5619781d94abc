// The decoder's fast loops, as templates that decoder.cc (baseline SSE2) and decoder_avx2.cc
// (compiled for AVX2, BMI1 and BMI2) instantiate. Everything defined here has internal linkage
// (an unnamed namespace), so the two translation units never share a function compiled for the
// other's instruction set. What it calls outside itself: the exact loops that finish a stream
// (decode_tail_plain, decode_window_careful, ...), compiled once, in decoder.cc, for SSE2; and
// std::min and std::max, whose copies are the same integer code for either instruction set.
//
// Where the time goes, and so why the loops are built as they are (the figures behind each
// choice: bench/results.md, section Decoder):
//   - A token stands for few decoded bytes (at most 16), and the chain from one token's position
//     to the next (a 4-byte load, then the token's size) takes several cycles, so even a loop
//     that never waited would run far below memcpy.
//   - Far match sources miss the caches and fill the reorder window. The pipelined loop parses
//     tokens well ahead of their copies and prefetches every match source in between.
//   - The literal/match branch mispredicts where tokens change kind often, as in executables;
//     choosing both kinds' values by conditional moves wins there and loses a little on text,
//     whose kinds the predictor learns. The loop picks per stretch of stream by the kind changes
//     in a sample (choose_branch_free).
//   - The simple loop (the plain loop's token without bounds tests, two per test of the margins)
//     beats the plain loop; a prefetch ahead of the read position only costs there (the hardware
//     prefetcher already streams the input), so no fast loop issues it.
#ifndef VELORINTH_DECODER_LOOPS_H
#define VELORINTH_DECODER_LOOPS_H

#include <emmintrin.h>
#include <xmmintrin.h>
#if defined(__BMI__) && defined(__BMI2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec.h"
#include "decoder_fast.h"
#include "velorinth_assert.h"

namespace velorinth {
namespace {

#define VELORINTH_INLINE inline __attribute__((always_inline))

// These loops take the token's fields apart by hand rather than through stream_format.h's
// helpers, with loads of their own: the same expressions through the helpers compile to other
// register choices and schedules here, and the loops are tuned on their exact code.

VELORINTH_INLINE uint32_t loop_load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

VELORINTH_INLINE uint64_t loop_load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

VELORINTH_INLINE void loop_copy16(uint8_t* dst, const uint8_t* src) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
}

// Every token, of either kind, takes at most this many stream bytes (a literal header and 15
// literals) and adds at most this many decoded bytes (a 16-byte match), and its 16-byte store
// reaches at most this far past the write position.
inline constexpr size_t kMaxTokenAdvance = 16;

// The margins of a loop that runs kTokens tokens between two tests of its positions.
//   Checked: an iteration starts only with at least 16 * kTokens stream bytes left, so every
//   token of the iteration lies whole in the stream (no cut-short test) and every load (4 or 8
//   bytes at a token, 16 after a literal header) ends at most 1 byte past those 16 * kTokens;
//   and with the write position at least 16 * kTokens below the capacity's end, so no decoded
//   byte and no 16-byte store passes it (no capacity test, and no use of the output slack).
//   Trusting: the stream is well formed, so a token that starts before the stream's end lies
//   whole in it; kTokens tokens exist while more than 16 * (kTokens - 1) bytes remain. Its
//   loads reach at most 15 bytes past the last token, as in the plain loop.
template <bool kChecked, size_t kTokens>
inline constexpr size_t kInputMargin =
    kChecked ? kTokens * kMaxTokenAdvance : (kTokens - 1) * kMaxTokenAdvance + 1;
template <size_t kTokens>
inline constexpr size_t kOutputMargin = kTokens * kMaxTokenAdvance;
static_assert(kDecodeSlack >= 16, "trusting loops read up to 15 bytes past the last token");
static_assert(kOutputMargin<1> >= 16, "a token's 16-byte store stays below the capacity");

// ---------------------------------------------------------------------------------------------
// The plain fast loop: the reference loop's token, without its bounds tests.

// One token. With kChecked, a match whose offset is above the bytes decoded so far or below its
// length is rejected (returns false); both conditions are folded into one sign test.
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
  const uint32_t offset = (w & (0xFFFFFFFFu >> (8 * (3 - type)))) >> 4;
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

// Two tokens per test of the margins. Stops at the first iteration start where a margin is
// gone; returns false on a rejected match, with ip and op then meaningless.
template <bool kChecked>
VELORINTH_INLINE bool simple_loop(const uint8_t*& ip_ref, const uint8_t* ip_end, uint8_t*& op_ref,
                                  const uint8_t* op_limit, const uint8_t* out) {
  constexpr size_t kTokens = 2;
  const uint8_t* ip = ip_ref;
  uint8_t* op = op_ref;
  if (static_cast<size_t>(ip_end - ip) < kInputMargin<kChecked, kTokens>) return true;
  const uint8_t* const ip_fast_end = ip_end - kInputMargin<kChecked, kTokens>;
  const uint8_t* op_fast_end = nullptr;
  if constexpr (kChecked) {
    if (static_cast<size_t>(op_limit - op) < kOutputMargin<kTokens>) return true;
    op_fast_end = op_limit - kOutputMargin<kTokens>;
  }
  while (ip <= ip_fast_end && (!kChecked || op <= op_fast_end)) {
    // The margins this iteration relies on, and that its tokens use no more than they give.
    VELORINTH_ASSERT(static_cast<size_t>(ip_end - ip) >= kInputMargin<kChecked, kTokens>);
    VELORINTH_ASSERT(!kChecked || static_cast<size_t>(op_limit - op) >= kOutputMargin<kTokens>);
    const uint8_t* const ip_start = ip;
    const uint8_t* const op_start = op;
    if (!decode_one_token<kChecked>(ip, op, out) || !decode_one_token<kChecked>(ip, op, out)) {
      return false;
    }
    VELORINTH_ASSERT(static_cast<size_t>(ip - ip_start) <= kTokens * kMaxTokenAdvance);
    VELORINTH_ASSERT(static_cast<size_t>(op - op_start) <= kTokens * kMaxTokenAdvance);
  }
  ip_ref = ip;
  op_ref = op;
  return true;
}

// ---------------------------------------------------------------------------------------------
// The pipelined loop.

// One parsed token: where its 16 bytes come from, and how far it moves the two positions.
// Addresses and the stream size are kept one below their values: a literal's source is then the
// header's own address and a token's size less one is its type or count, so no kind needs an
// addition before the choice (3 instructions fewer per token; the +1 rides in the addressing).
struct ParsedToken {
  uint64_t src_m1;      // address of the bytes to copy, less one
  uint64_t in_size_m1;  // stream bytes of the token less one, 0 to 15
  uint64_t out_size;    // decoded bytes, 0 to 16
};

// The offset test of the checked pipelined loop, cheap on its common path. A match is sound
// when length <= offset <= decoded bytes. Every match with 16 <= offset <= floor passes both,
// where floor is the decoded size when the current stretch of the loop began: one unsigned range
// test, (offset - 16) > (floor - 16), sends every other match (and no literal, whose stand-in
// offset is 16) to the exact test. A stretch ends when the decoded size has grown by as much as
// it was at the stretch's start (at least 4096 bytes) or by kFloorStretch, whichever is less, so
// that few sound offsets (mostly far ones of 4-byte tokens) lie above floor.
// It brings the checked loop much closer to the trusting one than the sign test of both
// differences on every match (bench/results.md); less so on executables, where the branch-free
// parse leaves the test's three instructions fewer idle slots to hide in.
inline constexpr size_t kFloorStretch = size_t{1} << 20;

VELORINTH_INLINE bool exact_match_test(uint64_t offset, uint64_t length, uint64_t op_m1,
                                       uint64_t out) {
  return offset >= length && offset <= op_m1 + 1 - out;
}

// The offset field of a match token of the given type whose bytes are the low bytes of w.
VELORINTH_INLINE uint64_t token_offset(uint64_t w, uint64_t type) {
#if defined(__BMI__) && defined(__BMI2__)
  return _bzhi_u64(w, static_cast<uint32_t>(8 * type + 8)) >> 4;
#else
  return (w & (0xFFFFFFFFu >> (8 * (3 - type)))) >> 4;
#endif
}

// Parses the token whose bytes are the low bytes of w (bytes after the token, and bits above the
// 32nd, may be anything) at stream address ip
// and write address op, branch-free: either kind's source and sizes are chosen by conditional
// moves after one test. They are written in assembly because the compiler turns plain selects
// back into a branch. Addresses are formed as integers, so a literal's would-be match source is
// never a pointer. With kChecked, returns false for an unsound match (see kFloorStretch).
template <bool kChecked>
VELORINTH_INLINE bool parse_branch_free(uint64_t w, uint64_t ip, uint64_t op_m1, uint64_t out,
                                        uint64_t floor_m16, ParsedToken& t) {
  const uint64_t type = w & 3;
#if defined(__BMI__) && defined(__BMI2__)
  const uint64_t n = _bextr_u64(w, 4, 4);
#else
  const uint64_t n = (w >> 4) & 0xF;
#endif
  const uint64_t offset = token_offset(w, type);
  const uint64_t length = (w & 0xC) + 4;
  t.src_m1 = ip;
  t.in_size_m1 = n;
  t.out_size = n;
  const uint64_t match_src_m1 = op_m1 - offset;
  if constexpr (kChecked) {
    uint64_t tested = 16;
    asm("test %[type], %[type]\n\t"
        "cmovnz %[match_src], %[src]\n\t"
        "cmovnz %[type], %[in_size]\n\t"
        "cmovnz %[length], %[out_size]\n\t"
        "cmovnz %[offset], %[tested]"
        : [src] "+r"(t.src_m1), [in_size] "+r"(t.in_size_m1), [out_size] "+r"(t.out_size),
          [tested] "+r"(tested)
        : [type] "r"(type), [match_src] "r"(match_src_m1), [length] "r"(length),
          [offset] "r"(offset)
        : "cc");
    if (__builtin_expect(tested - 16 > floor_m16, 0)) {
      return exact_match_test(offset, length, op_m1, out);
    }
    return true;
  } else {
    asm("test %[type], %[type]\n\t"
        "cmovnz %[match_src], %[src]\n\t"
        "cmovnz %[type], %[in_size]\n\t"
        "cmovnz %[length], %[out_size]"
        : [src] "+r"(t.src_m1), [in_size] "+r"(t.in_size_m1), [out_size] "+r"(t.out_size)
        : [type] "r"(type), [match_src] "r"(match_src_m1), [length] "r"(length)
        : "cc");
    return true;
  }
}

// The same with a branch on the token's kind.
template <bool kChecked>
VELORINTH_INLINE bool parse_branchy(uint64_t w, uint64_t ip, uint64_t op_m1, uint64_t out,
                                    uint64_t floor_m16, ParsedToken& t) {
  const uint64_t type = w & 3;
  if (type == 0) {
    const uint64_t n = (w >> 4) & 0xF;
    t.src_m1 = ip;
    t.in_size_m1 = n;
    t.out_size = n;
    return true;
  }
  const uint64_t offset = token_offset(w, type);
  const uint64_t length = (w & 0xC) + 4;
  if constexpr (kChecked) {
    if (__builtin_expect(offset - 16 > floor_m16, 0) &&
        !exact_match_test(offset, length, op_m1, out)) {
      return false;
    }
  }
  t.src_m1 = op_m1 - offset;
  t.in_size_m1 = type;
  t.out_size = length;
  return true;
}

enum class KindChoice { kBranchy, kBranchFree, kBySample };

// Stream bytes between two choices of the parse, and the sample the choice is made on: the kind
// changes among the first kSampleTokens tokens of the stretch. More than 30% changes picks the
// branch-free parse, a threshold between the rates of text and of executables
// (bench/results.md). The sample reads one byte per token, a small part of a stretch's time.
inline constexpr size_t kChoiceStretch = size_t{64} << 10;
inline constexpr int kSampleTokens = 64;

VELORINTH_INLINE bool choose_branch_free(const uint8_t* ip, const uint8_t* ip_end) {
  int changes = 0, tokens = 0;
  bool was_literal = false;
  for (; tokens < kSampleTokens && ip < ip_end; ++tokens) {
    const uint32_t b = *ip;
    const bool literal = (b & 3) == 0;
    changes += literal != was_literal;
    was_literal = literal;
    ip += literal ? (b >> 4) + 1 : (b & 3) + 1;
  }
  return changes * 10 > tokens * 3;
}

// The fast loop as two stages kDepth tokens apart: the first parses a token into a ring of
// (source, destination) records and prefetches its source, the second copies the oldest record.
// Copies still run in stream order, so a match reads exactly the bytes the plain loop's would;
// the prefetch hides the cache misses of far match sources, which otherwise fill the reorder
// window and stall decoding. The ring depth (kRingDepth) is the prefetch distance: a shallower
// ring hides less of the latency, a deeper one gains little on text and loses on executables
// (bench/results.md).
//
// Two tokens come from one 8-byte load: the second token's word is a shift of it when the first
// token is at most 4 bytes long (every match token, and literal runs of up to 3), which takes a
// load off the chain. An iteration runs kUnroll = 8 tokens, four pairs written out, between two
// tests of the margins, which are those of kTokens = kUnroll; 8 beat both 4 and 16. Running the
// whole ring per iteration, so that every slot is a constant, makes the compiler keep the ring
// in registers and shuffle it, which is slower. The checked loop needs 16 decoded bytes before it starts, so that floor - 16
// does not wrap.
template <bool kChecked, size_t kDepth, KindChoice kChoice>
VELORINTH_INLINE bool pipelined_loop(const uint8_t*& ip_ref, const uint8_t* ip_end,
                                     uint8_t*& op_ref, const uint8_t* op_limit,
                                     const uint8_t* out) {
  constexpr size_t kUnroll = 8;
  constexpr size_t kTokens = kUnroll;
  constexpr size_t kInputNeed = kInputMargin<kChecked, kTokens>;
  constexpr size_t kOutputNeed = kOutputMargin<kTokens>;
  static_assert(kInputNeed >= 8 + kMaxTokenAdvance, "the 8-byte load stays inside the margin");
  static_assert(kDepth % kUnroll == 0 && (kDepth & (kDepth - 1)) == 0);
  const uint8_t* ip = ip_ref;
  uint8_t* op = op_ref;
  if (static_cast<size_t>(ip_end - ip) < kInputNeed) return true;
  const uint8_t* const ip_fast_end = ip_end - kInputNeed;
  const uint8_t* op_fast_end = nullptr;
  if constexpr (kChecked) {
    if (static_cast<size_t>(op_limit - op) < kOutputNeed || op - out < 16) return true;
    op_fast_end = op_limit - kOutputNeed;
  }
  alignas(16) uint8_t dummy[16] = {};
  uint64_t src_ring[kDepth];
  uint64_t dst_ring[kDepth];
  for (size_t i = 0; i < kDepth; ++i) {
    src_ring[i] = reinterpret_cast<uintptr_t>(dummy) - 1;
    dst_ring[i] = reinterpret_cast<uintptr_t>(dummy) - 1;
  }
  const uint64_t out_address = reinterpret_cast<uintptr_t>(out);
  uint64_t floor_m16 = 0;
  size_t ring_base = 0;
  // The slots of the current iteration, as pointers so that each slot is a fixed displacement.
  uint64_t* src_slots = src_ring;
  uint64_t* dst_slots = dst_ring;
  // The ring holds addresses less one, like ParsedToken; the dummy records copy dummy[0, 16).
  // Forming them as integers keeps every pointer inside its object.
  uint64_t op_m1 = reinterpret_cast<uintptr_t>(op) - 1;
  auto issue = [&](const ParsedToken& t, size_t at) __attribute__((always_inline)) {
    // Both cache lines that the 16-byte load may touch: the second hint pays for itself.
    _mm_prefetch(reinterpret_cast<const char*>(t.src_m1 + 1), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(t.src_m1 + 16), _MM_HINT_T0);
    loop_copy16(reinterpret_cast<uint8_t*>(dst_slots[at] + 1),
                reinterpret_cast<const uint8_t*>(src_slots[at] + 1));
    src_slots[at] = t.src_m1;
    dst_slots[at] = op_m1;
    op_m1 += t.out_size;
  };
  auto decode_pair = [&]<bool kBranchFree>(size_t slot) __attribute__((always_inline)) {
    constexpr auto parse = kBranchFree ? parse_branch_free<kChecked> : parse_branchy<kChecked>;
    const uint64_t x = loop_load_le64(ip);
    ParsedToken t1, t2;
    if (!parse(x, reinterpret_cast<uintptr_t>(ip), op_m1, out_address, floor_m16, t1)) {
      return false;
    }
    // A token moves each position by at most kMaxTokenAdvance, which the margins count on.
    VELORINTH_ASSERT(t1.in_size_m1 < kMaxTokenAdvance && t1.out_size <= kMaxTokenAdvance);
    issue(t1, slot);
    const uint8_t* const ip2 = ip + t1.in_size_m1 + 1;
    uint64_t w2;
    if (__builtin_expect(t1.in_size_m1 <= 3, 1)) {
      w2 = (x >> 8) >> (8 * t1.in_size_m1);
    } else {
      w2 = loop_load_le32(ip2);
    }
    if (!parse(w2, reinterpret_cast<uintptr_t>(ip2), op_m1, out_address, floor_m16, t2)) {
      return false;
    }
    VELORINTH_ASSERT(t2.in_size_m1 < kMaxTokenAdvance && t2.out_size <= kMaxTokenAdvance);
    issue(t2, slot + 1);
    ip = ip2 + t2.in_size_m1 + 1;
    return true;
  };
  // Runs whole rings while both stretch ends allow; false on a rejected match.
  auto run_stretch = [&]<bool kBranchFree>(const uint8_t* ip_stretch_end,
                                           const uint8_t* op_stretch_end)
                         __attribute__((always_inline)) {
    const uint64_t op_m1_stretch_end = reinterpret_cast<uintptr_t>(op_stretch_end) - 1;
    while (ip <= ip_stretch_end && (!kChecked || op_m1 <= op_m1_stretch_end)) {
      // The margins of kUnroll tokens, which no test inside the iteration checks again.
      VELORINTH_ASSERT(static_cast<size_t>(ip_end - ip) >= kInputNeed);
      VELORINTH_ASSERT(!kChecked ||
                       reinterpret_cast<uintptr_t>(op_limit) - (op_m1 + 1) >= kOutputNeed);
      VELORINTH_ASSERT(!kChecked || op_m1 + 1 - out_address >= 16);  // floor - 16 did not wrap
      const auto pair = [&](size_t slot) __attribute__((always_inline)) {
        return decode_pair.template operator()<kBranchFree>(slot);
      };
      if (!(pair(0) && pair(2) && pair(4) && pair(6))) return false;
      ring_base = (ring_base + kUnroll) & (kDepth - 1);
      src_slots = src_ring + ring_base;
      dst_slots = dst_ring + ring_base;
    }
    return true;
  };
  for (;;) {
    const size_t done = static_cast<size_t>(op - out);
    floor_m16 = done - 16;
    const uint8_t* op_stretch_end = op_fast_end;
    if constexpr (kChecked) {
      const size_t stretch = std::min(kFloorStretch, std::max<size_t>(done, 4096));
      if (static_cast<size_t>(op_fast_end - op) > stretch) op_stretch_end = op + stretch;
    }
    const uint8_t* ip_stretch_end = ip_fast_end;
    if (kChoice == KindChoice::kBySample &&
        static_cast<size_t>(ip_fast_end - ip) > kChoiceStretch) {
      ip_stretch_end = ip + kChoiceStretch;
    }
    const bool branch_free = kChoice == KindChoice::kBySample ? choose_branch_free(ip, ip_end)
                                                             : kChoice == KindChoice::kBranchFree;
    const bool ok = branch_free
                        ? run_stretch.template operator()<true>(ip_stretch_end, op_stretch_end)
                        : run_stretch.template operator()<false>(ip_stretch_end, op_stretch_end);
    if (!ok) return false;
    op += op_m1 + 1 - reinterpret_cast<uintptr_t>(op);
    if (ip > ip_fast_end || (kChecked && op > op_fast_end)) break;
  }
  for (size_t i = 0; i < kDepth; ++i) {
    const size_t slot = (ring_base + i) & (kDepth - 1);
    loop_copy16(reinterpret_cast<uint8_t*>(dst_ring[slot] + 1),
                reinterpret_cast<const uint8_t*>(src_ring[slot] + 1));
  }
  ip_ref = ip;
  op_ref = op;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Whole-stream and resumable forms: a fast loop, then the exact loop for what is left.

enum class LoopForm { kSimple, kPipelinedBranchy, kPipelinedBranchFree, kPipelined };

inline constexpr size_t kRingDepth = 64;

template <bool kChecked, LoopForm kForm>
VELORINTH_INLINE bool run_fast_loop(const uint8_t*& ip, const uint8_t* ip_end, uint8_t*& op,
                                    const uint8_t* op_limit, const uint8_t* out) {
  if constexpr (kForm == LoopForm::kSimple) {
    return simple_loop<kChecked>(ip, ip_end, op, op_limit, out);
  } else {
    constexpr KindChoice kChoice = kForm == LoopForm::kPipelinedBranchy ? KindChoice::kBranchy
                                   : kForm == LoopForm::kPipelinedBranchFree
                                       ? KindChoice::kBranchFree
                                       : KindChoice::kBySample;
    return pipelined_loop<kChecked, kRingDepth, kChoice>(ip, ip_end, op, op_limit, out);
  }
}

template <LoopForm kForm>
uint32_t decode_fast_unchecked(const uint8_t* in, uint32_t in_size, uint8_t* out) {
  const uint8_t* ip = in;
  const uint8_t* const ip_end = in + in_size;
  uint8_t* op = out;
  run_fast_loop<false, kForm>(ip, ip_end, op, nullptr, out);
  return decode_tail_plain(ip, ip_end, op, out);
}

// The resumable checked decoder (decode_window): the exact loop until 16 bytes of history exist
// (see pipelined_loop), the fast loop while both margins allow, the exact loop for the rest.
template <LoopForm kForm>
WindowStop decode_window_checked(const uint8_t*& ip, const uint8_t* ip_end, bool more_input,
                                 uint8_t*& op, const uint8_t* op_limit,
                                 const uint8_t* history_start) {
  const WindowStop head =
      decode_window_careful(ip, ip_end, more_input, op, op_limit, history_start, 16);
  if (head != WindowStop::kInputEnd) return head;
  if (!run_fast_loop<true, kForm>(ip, ip_end, op, op_limit, history_start)) {
    return WindowStop::kBadStream;
  }
  return decode_window_careful(ip, ip_end, more_input, op, op_limit, history_start, SIZE_MAX);
}

// The whole stream as one piece with the output as its history.
template <LoopForm kForm>
DecodeStatus decode_fast_checked(const uint8_t* in, uint32_t in_size, uint8_t* out,
                                 size_t out_capacity, uint32_t* decoded) {
  const uint8_t* ip = in;
  uint8_t* op = out;
  // The decoded size is reported as 32 bits, so no capacity beyond that is usable.
  const size_t capacity = out_capacity < UINT32_MAX ? out_capacity : UINT32_MAX;
  const WindowStop stop =
      decode_window_checked<kForm>(ip, in + in_size, false, op, out + capacity, out);
  if (stop != WindowStop::kInputEnd) return decode_failure(stop);
  *decoded = static_cast<uint32_t>(op - out);
  return DecodeStatus::kOk;
}

}  // namespace
}  // namespace velorinth

#endif  // VELORINTH_DECODER_LOOPS_H
