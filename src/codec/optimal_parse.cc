// The optimal parse of a segment: the nearest copies per length from hash chains, then the
// program over the positions and the stream it gives (optimal_parse.h).
#include "optimal_parse.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>

#include "stream_format.h"
#include "threads.h"

namespace velorinth {
namespace {

constexpr uint32_t kLengths[] = {16, 12, 8, 4};
constexpr unsigned kLengthCount = 4;

// The position ahead whose hash is computed (and its chain head fetched) before it is needed;
// the ring holds the hashes from the oldest one still to be linked (16 back) to that one.
constexpr uint32_t kAhead = 16;
constexpr uint32_t kRing = 64;
static_assert(kAhead + 16 < kRing);

constexpr uint64_t kMix1 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMix2 = 0xC2B2AE3D27D4EB4Full;

// A 64-bit hash of the L bytes at p, reading only those bytes; the high bits are used.
template <uint32_t L>
uint64_t key_hash(const uint8_t* p) {
  if constexpr (L == 4) {
    return load_le32(p) * kMix1;
  } else if constexpr (L == 8) {
    return load_le64(p) * kMix1;
  } else {
    const uint64_t b = L == 12 ? uint64_t{load_le32(p + 8)} : load_le64(p + 8);
    return (load_le64(p) ^ std::rotl(b * kMix2, 29)) * kMix1;
  }
}

template <uint32_t L>
bool same_bytes(const uint8_t* a, const uint8_t* b) {
  if constexpr (L == 4) {
    return load_le32(a) == load_le32(b);
  } else if constexpr (L == 8) {
    return load_le64(a) == load_le64(b);
  } else if constexpr (L == 12) {
    return load_le64(a) == load_le64(b) && load_le32(a + 8) == load_le32(b + 8);
  } else {
    return load_le64(a) == load_le64(b) && load_le64(a + 8) == load_le64(b + 8);
  }
}

// The window as the finder sees it: w[0, n), of which w[first, n) is the segment.
struct Window {
  const uint8_t* w;
  uint32_t first;
  uint32_t n;
};

// A chain per length: head[hash] and prev[position] hold a position + 1, 0 for none.
struct Chains {
  std::unique_ptr<uint32_t[]> head;
  std::unique_ptr<uint32_t[]> prev;
};

// For every segment position p (nearest[p - first]), the offset of the nearest copy of its L
// bytes (q + L <= p, at most `reach` back), or 0 when the chain walk finds none. Position q is
// linked into its chain when the walk reaches p = q + L, so every member a walk meets is a copy
// the format allows, nearest first.
template <uint32_t L>
void find_nearest(const Window& win, const OptimalParams& params, const Chains& chains,
                  uint32_t* nearest) {
  const uint8_t* w = win.w;
  const uint32_t reach = L == 4 ? std::min(params.reach, kMaxMediumOffset) : params.reach;
  const uint32_t limit = params.max_candidates == 0 ? UINT32_MAX : params.max_candidates;
  const unsigned shift = 64 - params.hash_bits;
  uint32_t* head = chains.head.get();
  uint32_t* prev = chains.prev.get();
  std::fill(head, head + (size_t{1} << params.hash_bits), 0u);
  std::fill(nearest, nearest + (win.n - win.first), 0u);
  if (win.n < L) return;
  const uint32_t last = win.n - L;  // the last position whose L bytes lie in the window
  const auto hash_at = [&](uint32_t x) { return static_cast<uint32_t>(key_hash<L>(w + x) >> shift); };
  // Positions farther back than the reach from the segment's first one are never looked at.
  const uint32_t start = win.first > reach ? win.first - reach : 0;
  if (start > last) return;
  uint32_t ring[kRing];
  for (uint32_t x = start; x - start < kAhead && x <= last; ++x) ring[x % kRing] = hash_at(x);
  for (uint32_t p = start; p <= last; ++p) {
    if (last - p >= kAhead) {
      const uint32_t h = hash_at(p + kAhead);
      ring[(p + kAhead) % kRing] = h;
      __builtin_prefetch(head + h);
    }
    if (p - start >= L) {
      const uint32_t q = p - L;
      const uint32_t hq = ring[q % kRing];
      prev[q] = head[hq];
      head[hq] = q + 1;
    }
    if (p < win.first) continue;
    uint32_t candidate = head[ring[p % kRing]];
    for (uint32_t steps = 0; candidate != 0;) {
      const uint32_t q = candidate - 1;
      if (p - q > reach) break;
      if (same_bytes<L>(w + q, w + p)) {
        nearest[p - win.first] = p - q;
        break;
      }
      if (++steps == limit) break;
      candidate = prev[q];
    }
  }
}

void find_nearest_of(unsigned length_index, const Window& win, const OptimalParams& params,
                     const Chains& chains, uint32_t* nearest) {
  switch (kLengths[length_index]) {
    case 16: return find_nearest<16>(win, params, chains, nearest);
    case 12: return find_nearest<12>(win, params, chains, nearest);
    case 8: return find_nearest<8>(win, params, chains, nearest);
    default: return find_nearest<4>(win, params, chains, nearest);
  }
}

constexpr uint32_t token_size_for(uint32_t offset) {
  return offset <= kMaxShortOffset ? 2 : offset <= kMaxMediumOffset ? 3 : 4;
}

// Writes literal runs of the n bytes at from: runs of 15 and one shorter.
uint8_t* write_literals(uint8_t* op, const uint8_t* from, uint32_t n) {
  while (n > 0) {
    const uint32_t k = std::min(n, kMaxLiteralRun);
    *op++ = static_cast<uint8_t>(k << 4);
    std::memcpy(op, from, k);
    op += k;
    from += k;
    n -= k;
  }
  return op;
}

uint32_t window_span(uint64_t history, const OptimalParams& params) {
  return static_cast<uint32_t>(std::min<uint64_t>(history, params.reach));
}

unsigned passes_at_once(unsigned threads) { return std::clamp(threads, 1u, kLengthCount); }

}  // namespace

uint64_t encode_segment_optimal(const uint8_t* window, uint64_t history, uint64_t size,
                                const OptimalParams& params, unsigned threads, uint8_t* out) {
  assert(params.hash_bits >= 8 && params.hash_bits <= 30);
  assert(params.reach <= kMaxLongOffset);
  assert(size <= (uint64_t{1} << 31));
  if (size == 0) return 0;
  const uint32_t span = window_span(history, params);
  const Window win{window + (history - span), span, span + static_cast<uint32_t>(size)};
  const auto seg = static_cast<uint32_t>(size);

  // The nearest copies, one pass per length; the passes share nothing but the window.
  const std::unique_ptr<uint32_t[]> nearest(new uint32_t[uint64_t{kLengthCount} * seg]);
  const unsigned shares = passes_at_once(threads);
  run_shares(shares, [&](unsigned t) {
    Chains chains{std::unique_ptr<uint32_t[]>(new uint32_t[size_t{1} << params.hash_bits]),
                  std::unique_ptr<uint32_t[]>(new uint32_t[win.n])};
    for (unsigned i = t; i < kLengthCount; i += shares) {
      find_nearest_of(i, win, params, chains, nearest.get() + uint64_t{i} * seg);
    }
  });

  // cost[i]: the fewest bytes that code segment[0, i); arrival[i]: the last token of such a
  // stream, as a match token's value or (type 00) a literal piece's count << 4.
  const std::unique_ptr<uint32_t[]> cost(new uint32_t[seg + 1]);
  const std::unique_ptr<uint32_t[]> arrival(new uint32_t[seg + 1]);
  std::fill(cost.get(), cost.get() + seg + 1, UINT32_MAX);
  cost[0] = 0;
  arrival[0] = 0;
  for (uint32_t i = 0; i <= seg; ++i) {
    if (i > 0) {
      // A literal piece of k bytes ending at i. A match that reaches i at the same cost is kept:
      // fewer tokens decode faster.
      uint32_t best = cost[i];
      uint32_t how = arrival[i];
      for (uint32_t k = 1; k <= kMaxLiteralRun && k <= i; ++k) {
        const uint32_t c = cost[i - k] + 1 + k;
        if (c < best) {
          best = c;
          how = k << 4;
        }
      }
      cost[i] = best;
      arrival[i] = how;
    }
    if (i == seg) break;
    for (unsigned l = 0; l < kLengthCount; ++l) {
      const uint32_t offset = nearest[uint64_t{l} * seg + i];
      const uint32_t length = kLengths[l];
      if (offset == 0 || seg - i < length) continue;
      const uint32_t token_size = token_size_for(offset);
      assert(length != 4 || token_size < 4);
      const uint32_t c = cost[i] + token_size;
      if (c < cost[i + length]) {
        cost[i + length] = c;
        arrival[i + length] = match_token_value(offset, length, token_size);
      }
    }
  }
  const uint32_t total = cost[seg];

  // The path back from the end, turned into forward links in cost[], then written.
  for (uint32_t j = seg; j > 0;) {
    const uint32_t a = arrival[j];
    const uint32_t step = token_type(a) == kLiteralType ? literal_count(a) : match_length(a);
    cost[j - step] = j;
    j -= step;
  }
  const uint8_t* segment = window + history;
  uint8_t* op = out;
  uint32_t literals_from = 0;
  uint32_t literals = 0;
  for (uint32_t i = 0; i < seg;) {
    const uint32_t j = cost[i];
    const uint32_t a = arrival[j];
    if (token_type(a) == kLiteralType) {
      if (literals == 0) literals_from = i;
      literals += j - i;
    } else {
      op = write_literals(op, segment + literals_from, literals);
      literals = 0;
      for (uint32_t b = 0; b <= token_type(a); ++b) *op++ = static_cast<uint8_t>(a >> (8 * b));
    }
    i = j;
  }
  op = write_literals(op, segment + literals_from, literals);
  assert(static_cast<uint64_t>(op - out) == total);
  (void)total;
  return static_cast<uint64_t>(op - out);
}

uint64_t optimal_segment_memory(uint64_t history, uint64_t size, const OptimalParams& params,
                                unsigned threads) {
  if (size == 0) return 0;
  const uint64_t n = window_span(history, params) + size;
  const uint64_t nearest = 4 * uint64_t{kLengthCount} * size;
  const uint64_t chains = passes_at_once(threads) * (4 * (uint64_t{1} << params.hash_bits) + 4 * n);
  const uint64_t program = 8 * (size + 1);
  // Thread stacks and the allocator's own overhead.
  const uint64_t other = 1u << 20;
  return nearest + std::max(chains, program) + other;
}

}  // namespace velorinth
