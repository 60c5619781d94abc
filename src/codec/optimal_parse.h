// The optimal parse: the shortest token stream of a segment over the match finder's candidates.
//
// A stream's size is the sum of its tokens' sizes, and each token's size depends only on what it
// is: a literal run of k bytes (1 to 15) costs 1 + k, a match of length L costs its token size,
// which depends only on the band of its offset (2 bytes up to 4095, 3 up to 1048575, 4 beyond;
// a 4-byte match has no 4-byte token). So for a position p and a length L the cheapest match is
// the one with the nearest copy: the largest q with q + L <= p whose L bytes equal those at p.
// With those nearest copies, a program over the positions,
//   cost[p] = min(cost[p - k] + 1 + k for k = 1..15, cost[p - L] + token size of (p - L, L)),
// gives the shortest stream of all parses: the format's ratio limit. A run of literals that the
// program splits into pieces is written as runs of 15 and one shorter, which costs no more.
//
// The nearest copies come from one hash chain per length over the window: every position is
// linked into the chain of its length's bytes once the L bytes at it lie wholly before the
// position being looked up, so the chain's first member with equal bytes is the nearest copy.
// A chain also holds other strings that share the hash; the walk past them stops after
// `max_candidates` members, so the finder is exact when that limit is never met. The passes
// (one per length) run on threads of their own, and with more threads each pass is split by
// hash into parts that run at once: the chains, and so the bytes written, are the same.
#ifndef VELORINTH_OPTIMAL_PARSE_H
#define VELORINTH_OPTIMAL_PARSE_H

#include <cstdint>

#include "codec.h"

namespace velorinth {

struct OptimalParams {
  // The chains' heads: 2^hash_bits per pass of the finder (per length).
  unsigned hash_bits = 22;
  // The members of a chain looked at per position and length before giving up on that length;
  // 0 for no limit (the finder is then exact).
  uint32_t max_candidates = 0;
  // The farthest copy sought, at most 268435455 (4-byte matches also at most 1048575).
  uint32_t reach = (1u << 28) - 1;
  // Of the history, the last near_history bytes are linked at every position for every length;
  // the bytes before them only at every far_stride-th position (0: not at all) and only for 8
  // bytes and more. A long repeat from there is still found, at the positions of its alignment,
  // and a chain of 16-byte matches keeps that alignment, while the far history costs a fraction
  // of its full links.
  uint32_t near_history = UINT32_MAX;
  uint32_t far_stride = 1;
  // The farthest 4-byte copy sought (at most 1048575, the 3-byte token's reach).
  uint32_t reach4 = (1u << 20) - 1;
  // One chain for 8 bytes and more instead of one per length: the 12- and 16-byte copies are the
  // first members of the 8-byte chain whose bytes go on to match, which is not always the
  // nearest copy when the walk gives up first, for half the passes.
  bool combined_lengths = false;
  // Otherwise the lengths with a chain of their own: bit 0 for 4 bytes, 1 for 8, 2 for 12, 3 for
  // 16. A length without one takes the nearest copy found for a longer length.
  uint8_t lengths = 0xF;
  // What the preset is meant to run with: the input cut into segments of segment_size bytes,
  // each coded with up to `history` bytes before it in view. A multiple of 15, as levels.h
  // wants: the segments' streams laid end to end then stay within max_stream_size.
  uint64_t segment_size = 0;
  uint64_t history = 0;
};

// The finder exact on any input: for tests and for measuring the format's limit.
inline constexpr OptimalParams kOptimalExact{
    .hash_bits = 22, .max_candidates = 0, .segment_size = 15u << 19, .history = 8u << 20};
// --best: segments of 30 MiB (15 << 21) with 32 MiB of history, 2^24 heads per pass and walks
// of up to 16 members; every position linked. Ratios, times and the designs tried against it:
// bench/results.md, "Optimal parse".
inline constexpr OptimalParams kOptimalBest{
    .hash_bits = 24, .max_candidates = 16, .segment_size = 15u << 21, .history = 32u << 20};
// -9: segments of 7.5 MiB (15 << 19) with 2 MiB of history, one member per chain (no links kept).
inline constexpr OptimalParams kOptimalLevel9{
    .hash_bits = 21, .max_candidates = 1, .segment_size = 15u << 19, .history = 2u << 20};

static_assert(kOptimalExact.segment_size % 15 == 0 && kOptimalBest.segment_size % 15 == 0 &&
              kOptimalLevel9.segment_size % 15 == 0);

// Codes window[history, history + size) as one well-formed token stream (docs/format.md) whose
// matches may also reach back into window[0, history), never farther than params.reach bytes.
// Reads only window[0, history + size), never a byte past it. Writes at most
// max_stream_size(size) bytes to out and returns the bytes written: the shortest stream over the
// finder's candidates. history + size must stay below 2^32 once the history is clipped to the
// reach. Uses up to `threads` threads (at least 1; one per pass of the finder: 4, or 2 with
// combined_lengths); the bytes written never depend on `threads`. Throws std::bad_alloc when
// memory cannot be had.
uint64_t encode_segment_optimal(const uint8_t* window, uint64_t history, uint64_t size,
                                const OptimalParams& params, unsigned threads, uint8_t* out);

// An upper estimate of the peak memory encode_segment_optimal takes beyond window and out with
// up to `threads` threads (the default: as many as it ever uses).
uint64_t optimal_segment_memory(uint64_t history, uint64_t size, const OptimalParams& params,
                                unsigned threads = 4);

}  // namespace velorinth

#endif  // VELORINTH_OPTIMAL_PARSE_H
