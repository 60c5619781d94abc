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
// `max_candidates` members, so the finder is exact when that limit is never met.
#ifndef VELORINTH_OPTIMAL_PARSE_H
#define VELORINTH_OPTIMAL_PARSE_H

#include <cstdint>

#include "codec.h"

namespace velorinth {

struct OptimalParams {
  // The chains' heads: 2^hash_bits per length.
  unsigned hash_bits = 22;
  // The members of a chain looked at per position and length before giving up on that length;
  // 0 for no limit (the finder is then exact).
  uint32_t max_candidates = 0;
  // The farthest copy sought, at most 268435455 (4-byte matches also at most 1048575).
  uint32_t reach = (1u << 28) - 1;
  // What the preset is meant to run with: the input cut into segments of segment_size bytes,
  // each coded with up to `history` bytes before it in view.
  uint64_t segment_size = 0;
  uint64_t history = 0;
};

// The finder exact on any input: for tests and for measuring the format's limit.
inline constexpr OptimalParams kOptimalExact{22, 0, (1u << 28) - 1, 8u << 20, 8u << 20};
// --best: segments of 8 MiB with 24 MiB of history.
inline constexpr OptimalParams kOptimalBest{22, 32, (1u << 28) - 1, 8u << 20, 24u << 20};
// -9: segments of 4 MiB with 4 MiB of history and short walks.
inline constexpr OptimalParams kOptimalLevel9{21, 4, (1u << 28) - 1, 4u << 20, 4u << 20};

// Codes window[history, history + size) as one well-formed token stream (docs/format.md) whose
// matches may also reach back into window[0, history), never farther than params.reach bytes.
// Reads only window[0, history + size), never a byte past it. Writes at most
// max_stream_size(size) bytes to out and returns the bytes written: the shortest stream over the
// finder's candidates. history + size must stay below 2^32 once the history is clipped to the
// reach. Uses up to `threads` threads (at least 1; more than 4 are not used: one per match
// length); the bytes written never depend on `threads`. Throws std::bad_alloc when memory cannot
// be had.
uint64_t encode_segment_optimal(const uint8_t* window, uint64_t history, uint64_t size,
                                const OptimalParams& params, unsigned threads, uint8_t* out);

// An upper estimate of the peak memory encode_segment_optimal takes beyond window and out with
// up to `threads` threads (the default: as many as it ever uses).
uint64_t optimal_segment_memory(uint64_t history, uint64_t size, const OptimalParams& params,
                                unsigned threads = 4);

}  // namespace velorinth

#endif  // VELORINTH_OPTIMAL_PARSE_H
