// The optimal parse of a segment: the nearest copies per length from hash chains, then the
// program over the positions and the stream it gives (optimal_parse.h).
#include "optimal_parse.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <vector>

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

// The result arrays of a block of segment positions, one per length in kLengths' order:
// nearest[l][p - first - block.from] for position p, zero when the block begins.
constexpr unsigned length_index(uint32_t length) { return 4 - length / 4; }

// The segment positions [from, to) (from the segment's start) whose results a call gives.
struct Block {
  uint32_t from;
  uint32_t to;
};

// Where a pass (or a part of one) stands between blocks: the next position it visits and the
// hashes of the positions around it.
struct Cursor {
  bool begun = false;
  uint32_t start = 0;
  uint32_t p = 0;
  uint32_t ring[kRing];
};

// For every segment position p of the block, the offset of the nearest copy of its L bytes
// (q + L <= p, at most `reach` back), or 0 when the chain walk finds none. The blocks come in
// order, the cursor carrying the pass from one to the next; the first also links the history.
// Position q is linked into its chain when the walk reaches p = q + L, so every member a walk
// meets is a copy the format allows, nearest first. Combined (L = 8): the walk also gives the
// 12- and 16-byte results, from the first members whose bytes go on to match that far, instead
// of passes of their own.
//
// A pass may be split into `parts` parts that run at once on the same chains (whose heads are
// zero when the pass begins): part k handles only the positions whose hash lies in the k-th of
// `parts` equal ranges, so the chains, and the results, are the same for any split, and no two
// parts touch the same head, link or result.
template <uint32_t L, bool kCombined>
void find_nearest(const Window& win, const OptimalParams& params, const Chains& chains,
                  Cursor& cursor, Block block, uint32_t* const* nearest, unsigned part,
                  unsigned parts) {
  static_assert(!kCombined || L == 8);
  const uint8_t* w = win.w;
  const uint32_t reach =
      L == 4 ? std::min({params.reach, params.reach4, kMaxMediumOffset}) : params.reach;
  const uint32_t limit = params.max_candidates == 0 ? UINT32_MAX : params.max_candidates;
  const unsigned shift = 64 - params.hash_bits;
  uint32_t* head = chains.head.get();
  uint32_t* prev = chains.prev.get();
  uint32_t* const out = nearest[length_index(L)];
  uint32_t* const out12 = kCombined ? nearest[length_index(12)] : nullptr;
  uint32_t* const out16 = kCombined ? nearest[length_index(16)] : nullptr;
  const auto mine = [&](uint32_t h) { return ((uint64_t{h} * parts) >> params.hash_bits) == part; };
  if (win.n < L) return;
  const uint32_t last = win.n - L;  // the last position whose L bytes lie in the window
  const auto hash_at = [&](uint32_t x) {
    return static_cast<uint32_t>(key_hash<L>(w + x) >> shift);
  };
  uint32_t* ring = cursor.ring;
  if (!cursor.begun) {
    cursor.begun = true;
    // Positions farther back than the reach from the segment's first one are never looked at;
    // those before the near history (for 8 bytes and more) only at every far_stride-th position,
    // linked first so that every chain stays in position order.
    const uint32_t far_start = win.first > reach ? win.first - reach : 0;
    const uint32_t start = win.first - std::min(params.near_history, win.first - far_start);
    if (L > 4 && params.far_stride != 0) {
      const uint32_t far_end = std::min(start, win.first >= L ? win.first - L : 0);
      for (uint32_t q = far_start; q < far_end; q += params.far_stride) {
        const uint32_t h = hash_at(q);
        if (!mine(h)) continue;
        if (limit != 1) prev[q] = head[h];
        head[h] = q + 1;
      }
    }
    cursor.start = start;
    cursor.p = start;
    for (uint32_t x = start; x - start < kAhead && x <= last; ++x) ring[x % kRing] = hash_at(x);
  }
  const uint32_t start = cursor.start;
  const uint32_t end = std::min(last + 1, win.first + block.to);
  for (uint32_t& p = cursor.p; p < end; ++p) {
    if (last - p >= kAhead) {
      const uint32_t h = hash_at(p + kAhead);
      ring[(p + kAhead) % kRing] = h;
      if (mine(h)) __builtin_prefetch(head + h);
      // The head fetched kAhead / 2 positions ago is in the cache by now: fetch its bytes.
      const uint32_t h2 = ring[(p + kAhead / 2) % kRing];
      const uint32_t c = mine(h2) ? head[h2] : 0;
      if (c != 0) __builtin_prefetch(w + c - 1);
    }
    if (p - start >= L) {
      const uint32_t q = p - L;
      const uint32_t hq = ring[q % kRing];
      if (mine(hq)) {
        if (limit != 1) prev[q] = head[hq];  // a walk of one member never follows a link
        head[hq] = q + 1;
      }
    }
    if (p < win.first || !mine(ring[p % kRing])) continue;
    const uint32_t i = p - win.first - block.from;
    uint32_t candidate = head[ring[p % kRing]];
    if constexpr (kCombined) {
      // The bytes past the first 8 that may be compared: 8, 4 or none before the window's end.
      const uint32_t more = win.n - p >= 16 ? 8 : win.n - p >= 12 ? 4 : 0;
      bool want12 = more >= 4, want16 = more == 8, want8 = true;
      for (uint32_t steps = 0; candidate != 0;) {
        const uint32_t q = candidate - 1;
        const uint32_t offset = p - q;
        if (offset > reach) break;
        if (load_le64(w + q) == load_le64(w + p)) {
          uint32_t common = 8;
          if (more == 8) {
            const uint64_t x = load_le64(w + q + 8) ^ load_le64(w + p + 8);
            common = x == 0 ? 16 : 8 + static_cast<uint32_t>(std::countr_zero(x)) / 8;
          } else if (more == 4) {
            common = load_le32(w + q + 8) == load_le32(w + p + 8) ? 12 : 8;
          }
          common = std::min(common, offset);
          if (want8) out[i] = offset, want8 = false;
          if (want12 && common >= 12) out12[i] = offset, want12 = false;
          if (want16 && common >= 16) out16[i] = offset, want16 = false;
          if (!want12 && !want16) break;
        }
        if (++steps == limit) break;
        candidate = prev[q];
      }
    } else {
      for (uint32_t steps = 0; candidate != 0;) {
        const uint32_t q = candidate - 1;
        if (p - q > reach) break;
        if (same_bytes<L>(w + q, w + p)) {
          out[i] = p - q;
          break;
        }
        if (++steps == limit) break;
        candidate = prev[q];
      }
    }
  }
}

// The finder's passes by the length each chains, longest first: those of params.lengths, or with
// combined_lengths the one for 8 bytes and more and the one for 4.
struct Passes {
  uint32_t length[kLengthCount];
  unsigned count = 0;
};

Passes passes_of(const OptimalParams& params) {
  Passes p;
  for (const uint32_t length : kLengths) {
    const bool chained = params.combined_lengths ? length == 8 || length == 4
                                                 : ((params.lengths >> (length / 4 - 1)) & 1) != 0;
    if (chained) p.length[p.count++] = length;
  }
  return p;
}

unsigned pass_count(const OptimalParams& params) { return passes_of(params).count; }

void run_pass(unsigned pass, const Window& win, const OptimalParams& params, const Chains& chains,
              Cursor& cursor, Block block, uint32_t* const* nearest, unsigned part,
              unsigned parts) {
  const uint32_t length = passes_of(params).length[pass];
  if (params.combined_lengths && length == 8) {
    return find_nearest<8, true>(win, params, chains, cursor, block, nearest, part, parts);
  }
  switch (length) {
    case 16:
      return find_nearest<16, false>(win, params, chains, cursor, block, nearest, part, parts);
    case 12:
      return find_nearest<12, false>(win, params, chains, cursor, block, nearest, part, parts);
    case 8:
      return find_nearest<8, false>(win, params, chains, cursor, block, nearest, part, parts);
    default:
      return find_nearest<4, false>(win, params, chains, cursor, block, nearest, part, parts);
  }
}

Chains make_chains(const OptimalParams& params, uint32_t n) {
  return Chains{
      std::unique_ptr<uint32_t[]>(new uint32_t[size_t{1} << params.hash_bits]()),
      std::unique_ptr<uint32_t[]>(params.max_candidates == 1 ? nullptr : new uint32_t[n])};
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

unsigned passes_at_once(unsigned threads, const OptimalParams& params) {
  return std::clamp(threads, 1u, pass_count(params));
}

// Whether every pass's chains are held at once and the segment goes in blocks.
bool side_by_side(unsigned threads, const OptimalParams& params) {
  return params.max_candidates == 1 || threads >= pass_count(params);
}

// The segment positions per block when the passes go side by side: 16 bytes of results each.
constexpr uint32_t kBlock = 1u << 20;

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

  // cost[i]: the fewest bytes that code segment[0, i); arrival[i]: the last token of such a
  // stream, as a match token's value or (type 00) a literal piece's count << 4.
  const std::unique_ptr<uint32_t[]> cost(new uint32_t[seg + 1]);
  const std::unique_ptr<uint32_t[]> arrival(new uint32_t[seg + 1]);
  std::fill(cost.get(), cost.get() + seg + 1, UINT32_MAX);
  cost[0] = 0;
  arrival[0] = 0;
  static_assert(kMaxLiteralRun < 16);
  // A literal piece ending at i from j = i - k (k = 1..15) costs cost[j] - j + i + 1: the best
  // start is the j of least cost[j] - j among the last 15, kept in a queue of increasing keys
  // (the later j on a tie: the shorter piece).
  uint32_t queue[16];
  unsigned queue_front = 0, queue_back = 0;
  const auto key = [&](uint32_t j) { return int64_t{cost[j]} - int64_t{j}; };
  const auto arrive_by_literals = [&](uint32_t i) {
    const uint32_t j = i - 1;
    while (queue_back != queue_front && key(queue[(queue_back - 1) % 16]) >= key(j)) {
      --queue_back;
    }
    queue[queue_back++ % 16] = j;
    if (queue[queue_front % 16] + kMaxLiteralRun < i) ++queue_front;
    // A match that reaches i at the same cost is kept: fewer tokens decode faster.
    const uint32_t from = queue[queue_front % 16];
    const uint32_t c = cost[from] + 1 + (i - from);
    if (c < cost[i]) {
      cost[i] = c;
      arrival[i] = (i - from) << 4;
    }
  };

  // The nearest copies, one pass per length (or two, combined_lengths), block by block of the
  // segment, each block's results taken by the program before the next. When every pass's
  // chains are held at once (as many threads as passes, or chains without links), the passes
  // run side by side on each block, split into threads / passes parts when there are threads
  // for it. Otherwise the segment is one block and each thread runs whole passes in turn on
  // chains of its own, which holds fewer links at once.
  const unsigned passes = pass_count(params);
  const bool all_at_once = side_by_side(threads, params);
  const uint32_t block_size = all_at_once ? std::min(seg, kBlock) : seg;
  const std::unique_ptr<uint32_t[]> nearest(new uint32_t[uint64_t{kLengthCount} * block_size]);
  uint32_t* const lists[kLengthCount] = {nearest.get(), nearest.get() + block_size,
                                         nearest.get() + 2 * uint64_t{block_size},
                                         nearest.get() + 3 * uint64_t{block_size}};
  std::vector<Chains> chains;
  threads = std::max(threads, 1u);
  const unsigned shares = passes_at_once(threads, params);
  const unsigned parts = all_at_once ? std::max(1u, threads / passes) : 1;
  if (all_at_once) {
    for (unsigned pass = 0; pass < passes; ++pass) chains.push_back(make_chains(params, win.n));
  }
  std::vector<Cursor> cursors(all_at_once ? passes * parts : 0);
  for (uint32_t from = 0; from < seg; from += block_size) {
    const Block block{from, std::min(seg, from + block_size)};
    std::fill_n(nearest.get(), uint64_t{kLengthCount} * block_size, 0u);
    if (all_at_once) {
      const unsigned units = passes * parts;
      const unsigned runners = std::min(threads, units);
      run_shares(runners, [&](unsigned t) {
        for (unsigned u = t; u < units; u += runners) {
          run_pass(u % passes, win, params, chains[u % passes], cursors[u], block, lists,
                   u / passes, parts);
        }
      });
    } else {
      run_shares(shares, [&](unsigned t) {
        const Chains own = make_chains(params, win.n);
        for (unsigned pass = t; pass < passes; pass += shares) {
          if (pass != t) std::fill_n(own.head.get(), size_t{1} << params.hash_bits, 0u);
          Cursor cursor;
          run_pass(pass, win, params, own, cursor, block, lists, 0, 1);
        }
      });
    }
    for (uint32_t i = block.from; i < block.to; ++i) {
      if (i > 0) arrive_by_literals(i);
      // A copy of a longer length is also one of each shorter: the nearest of them all.
      uint32_t nearer = 0;
      for (unsigned l = 0; l < kLengthCount; ++l) {
        const uint32_t found = lists[l][i - block.from];
        if (found != 0 && (nearer == 0 || found < nearer)) nearer = found;
        const uint32_t offset = nearer;
        const uint32_t length = kLengths[l];
        if (offset == 0 || seg - i < length) continue;
        const uint32_t token_size = token_size_for(offset);
        if (length == 4 && token_size == 4) continue;
        const uint32_t c = cost[i] + token_size;
        if (c < cost[i + length]) {
          cost[i + length] = c;
          arrival[i + length] = match_token_value(offset, length, token_size);
        }
      }
    }
  }
  arrive_by_literals(seg);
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
  const bool all_at_once = side_by_side(threads, params);
  const uint64_t block = all_at_once ? std::min<uint64_t>(size, kBlock) : size;
  const uint64_t nearest = 4 * uint64_t{kLengthCount} * block;
  const uint64_t links = params.max_candidates == 1 ? 0 : 4 * n;
  const uint64_t sets = all_at_once ? pass_count(params) : passes_at_once(threads, params);
  const uint64_t chains = sets * (4 * (uint64_t{1} << params.hash_bits) + links);
  const uint64_t program = 8 * (size + 1);
  // Thread stacks, the cursors and the allocator's own overhead.
  const uint64_t other = 1u << 20;
  return nearest + chains + program + other;
}

}  // namespace velorinth
