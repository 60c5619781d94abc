// build_match_index: bucket the positions, refine each bucket into classes of equal strings,
// sweep each class once per length.
#include "match_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <thread>

#include "match_select.h"

namespace velorinth {
namespace {

// Levels 0..3 refine by bytes 0-3, 4-7, 8-11, 12-15: the classes of match lengths 4, 8, 12, 16.
constexpr unsigned kLevels = 4;
constexpr uint8_t kNoTry = 255;

// The rank of each (length, region) try in kMatchTries, the six repeats left out, and its token
// size. A smaller rank is tried first.
struct TryTable {
  uint8_t rank[kLevels][4];
  uint8_t token_size[kLevels][4];
  uint8_t tries;
};

constexpr TryTable make_try_table() {
  TryTable t{};
  for (auto& row : t.rank) {
    for (auto& x : row) x = kNoTry;
  }
  uint8_t r = 0;
  for (const MatchTry& m : kMatchTries) {
    if (m.repeats_earlier_try) continue;
    t.rank[m.length / 4 - 1][m.region] = r;
    t.token_size[m.length / 4 - 1][m.region] = m.token_size;
    ++r;
  }
  t.tries = r;
  return t;
}

inline constexpr TryTable kTryTable = make_try_table();

// The sweep takes, per length, the smallest region holding the nearest copy as that length's only
// candidate. That is right only if each length's regions are tried nearest first, and a length
// that lacks a region lacks every farther one.
constexpr bool regions_tried_nearest_first() {
  for (const auto& row : kTryTable.rank) {
    int previous = -1;
    bool ended = false;
    for (uint8_t r : row) {
      if (r == kNoTry) {
        ended = true;
        continue;
      }
      if (ended || r <= previous) return false;
      previous = r;
    }
  }
  return true;
}
static_assert(regions_tried_nearest_first());
static_assert(kTryTable.tries == 15);
constexpr uint8_t kNoMatchRank = kTryTable.tries;

// Buckets of up to this many positions get their 16 needle bytes copied side by side before the
// refinement (16 bytes each); larger ones read the input in place, so that the work space of a
// giant bucket (zero padding: 10% of a tar file's positions) stays at about 10 bytes a position.
constexpr uint32_t kGatherLimit = 1u << 16;
// A segment at least this long is first split into its most common key and the rest when that
// key holds more than half of it: a stable split in place that needs room for the rest only.
constexpr uint32_t kMajorityMin = 1u << 12;
// Segments up to this long are sorted by insertion.
constexpr uint32_t kInsertionMax = 16;
// Fewer positions than this per thread are not worth a thread.
constexpr uint32_t kMinPositionsPerThread = 1u << 16;

struct Scratch {
  std::vector<uint32_t> ord;    // the bucket's members (indices into it), refined in place
  std::vector<uint32_t> found;  // best answer so far per member
  std::vector<uint8_t> rank;    // rank of that answer's try; kNoMatchRank for none
  std::vector<uint32_t> bytes;  // the 16 bytes at each member, as 4 words, for small buckets
  std::vector<uint64_t> keys;   // (key << 32 | member) for sorting a segment
  std::vector<uint32_t> rest;   // the members outside the most common key of a split segment
};

template <class T>
void grow(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

struct BucketRefiner {
  const uint8_t* input;
  const uint32_t* pos;  // the bucket's positions, increasing
  const uint32_t* bytes;
  Scratch* s;

  uint32_t key(uint32_t member, unsigned level) const {
    return bytes != nullptr ? bytes[4 * member + level] : load_le32(input + pos[member] + 4 * level);
  }

  // Reorders ord[a, e) (in member order) so that equal keys of `level` are adjacent, each group
  // still in member order, that is in position order.
  void partition(uint32_t a, uint32_t e, unsigned level) {
    uint32_t* ord = s->ord.data();
    const uint32_t n = e - a;
    if (n <= kInsertionMax) {
      for (uint32_t j = a + 1; j < e; ++j) {
        const uint32_t x = ord[j];
        const uint32_t kx = key(x, level);
        uint32_t i = j;
        for (; i > a && key(ord[i - 1], level) > kx; --i) ord[i] = ord[i - 1];
        ord[i] = x;
      }
      return;
    }
    const uint32_t first = key(ord[a], level);
    uint32_t j = a + 1;
    while (j < e && key(ord[j], level) == first) ++j;
    if (j == e) return;  // one class: already in order
    if (n >= kMajorityMin) {
      uint32_t candidate = first;
      uint32_t votes = 0;
      for (uint32_t i = a; i < e; ++i) {
        const uint32_t k = key(ord[i], level);
        if (votes == 0) candidate = k;
        votes += k == candidate ? 1 : static_cast<uint32_t>(-1);
      }
      uint32_t count = 0;
      for (uint32_t i = a; i < e; ++i) count += key(ord[i], level) == candidate;
      if (count > n / 2) {
        grow(s->rest, n - count);
        uint32_t* rest = s->rest.data();
        uint32_t kept = a;
        uint32_t others = 0;
        for (uint32_t i = a; i < e; ++i) {
          const uint32_t x = ord[i];
          if (key(x, level) == candidate) {
            ord[kept++] = x;
          } else {
            rest[others++] = x;
          }
        }
        std::copy(rest, rest + others, ord + kept);
        partition(kept, e, level);
        return;
      }
    }
    grow(s->keys, n);
    uint64_t* keys = s->keys.data();
    for (uint32_t i = 0; i < n; ++i) {
      keys[i] = (uint64_t{key(ord[a + i], level)} << 32) | ord[a + i];
    }
    std::sort(keys, keys + n);
    for (uint32_t i = 0; i < n; ++i) ord[a + i] = static_cast<uint32_t>(keys[i]);
  }

  // ord[a, e) is one class of `level`, in position order: offers each member its candidate for
  // this length, kept when its try comes before the member's best so far.
  void sweep(uint32_t a, uint32_t e, unsigned level) {
    const uint32_t* ord = s->ord.data();
    uint32_t* found = s->found.data();
    uint8_t* rank = s->rank.data();
    const uint32_t length = 4 * (level + 1);
    uint32_t valid_end = a;  // members before it end at or before the current position
    uint32_t earliest[4] = {a, a, a, a};  // per region: first member inside it (monotone)
    for (uint32_t j = a + 1; j < e; ++j) {
      const uint32_t member = ord[j];
      const uint32_t p = pos[member];
      while (valid_end < j && pos[ord[valid_end]] + length <= p) ++valid_end;
      if (valid_end == a) continue;  // every earlier copy overlaps the needle
      const uint32_t distance = p - pos[ord[valid_end - 1]];
      unsigned region = 0;
      while (region < 4 &&
             (kTryTable.rank[level][region] == kNoTry || distance > kRegionReach[region])) {
        ++region;
      }
      if (region == 4) continue;
      const uint8_t r = kTryTable.rank[level][region];
      if (r >= rank[member]) continue;
      const uint32_t reach = kRegionReach[region];
      const uint32_t start = p > reach ? p - reach : 0;
      uint32_t& k = earliest[region];
      while (pos[ord[k]] < start) ++k;
      found[member] = match_token_value(p - pos[ord[k]], length, kTryTable.token_size[level][region]);
      rank[member] = r;
    }
  }

  // ord[a, e) is one class of level - 1 (the whole bucket for level 0), in position order.
  void refine(uint32_t a, uint32_t e, unsigned level) {
    partition(a, e, level);
    const uint32_t* ord = s->ord.data();
    uint32_t i = a;
    while (i < e) {
      const uint32_t k = key(ord[i], level);
      uint32_t j = i + 1;
      while (j < e && key(ord[j], level) == k) ++j;
      if (j - i >= 2) {
        sweep(i, j, level);
        if (level + 1 < kLevels) refine(i, j, level + 1);
      }
      i = j;
    }
  }
};

// Replaces the positions slot[0, m) of one bucket by their answers.
void answer_bucket(const uint8_t* input, uint32_t* slot, uint32_t m, Scratch* s) {
  if (m == 1) {
    slot[0] = 0;
    return;
  }
  grow(s->ord, m);
  grow(s->found, m);
  grow(s->rank, m);
  std::fill(s->found.begin(), s->found.begin() + m, 0u);
  std::fill(s->rank.begin(), s->rank.begin() + m, kNoMatchRank);
  for (uint32_t i = 0; i < m; ++i) s->ord[i] = i;
  const uint32_t* bytes = nullptr;
  if (m <= kGatherLimit) {
    grow(s->bytes, size_t{4} * m);
    uint32_t* b = s->bytes.data();
    for (uint32_t i = 0; i < m; ++i) std::memcpy(b + 4 * i, input + slot[i], 16);
    bytes = b;
  }
  BucketRefiner refiner{input, slot, bytes, s};
  refiner.refine(0, m, 0);
  std::copy(s->found.begin(), s->found.begin() + m, slot);
}

template <class Fn>
void run_threads(unsigned threads, Fn&& fn) {
  if (threads == 1) {
    fn(0u);
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back([&fn, t] { fn(t); });
  fn(0u);
  for (auto& th : pool) th.join();
}

}  // namespace

void build_match_index(const uint8_t* input, uint32_t size, unsigned threads, MatchIndex* index) {
  const uint32_t m = size > kMatchTailGuard ? size - kMatchTailGuard : 0;
  // About 512 to 1024 positions per bucket on average, and at most 2^18 buckets.
  const unsigned bits = std::clamp(static_cast<int>(std::bit_width(m)) - 10, 10, 18);
  const uint32_t buckets = 1u << bits;
  index->positions = m;
  index->bucket_bits = bits;
  index->answers.reset(new uint32_t[m == 0 ? 1 : m]);
  index->bucket_start.reset(new uint32_t[buckets + 1]);
  uint32_t* answers = index->answers.get();
  uint32_t* bucket_start = index->bucket_start.get();
  if (m == 0) {
    std::fill(bucket_start, bucket_start + buckets + 1, 0u);
    return;
  }

  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = std::min(threads, std::max(1u, m / kMinPositionsPerThread));
  const auto chunk_start = [&](unsigned t) {
    return static_cast<uint32_t>(uint64_t{m} * t / threads);
  };

  // Count, then scatter each thread's stretch of positions: every bucket ends up in position
  // order whatever the number of threads.
  std::vector<uint32_t> cursor(size_t{threads} * buckets, 0);
  run_threads(threads, [&](unsigned t) {
    uint32_t* count = cursor.data() + size_t{t} * buckets;
    const uint32_t end = chunk_start(t + 1);
    for (uint32_t p = chunk_start(t); p < end; ++p) ++count[match_bucket(input + p, bits)];
  });
  uint32_t total = 0;
  for (uint32_t b = 0; b < buckets; ++b) {
    bucket_start[b] = total;
    for (unsigned t = 0; t < threads; ++t) {
      uint32_t& c = cursor[size_t{t} * buckets + b];
      const uint32_t n = c;
      c = total;
      total += n;
    }
  }
  bucket_start[buckets] = total;
  run_threads(threads, [&](unsigned t) {
    uint32_t* next = cursor.data() + size_t{t} * buckets;
    const uint32_t end = chunk_start(t + 1);
    for (uint32_t p = chunk_start(t); p < end; ++p) answers[next[match_bucket(input + p, bits)]++] = p;
  });
  std::vector<uint32_t>().swap(cursor);

  // Largest buckets first, so that a giant one starts at once and the small ones fill in.
  std::vector<uint32_t> order;
  for (uint32_t b = 0; b < buckets; ++b) {
    if (bucket_start[b + 1] > bucket_start[b]) order.push_back(b);
  }
  const auto bucket_size = [&](uint32_t b) { return bucket_start[b + 1] - bucket_start[b]; };
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const uint32_t sx = bucket_size(x);
    const uint32_t sy = bucket_size(y);
    return sx != sy ? sx > sy : x < y;
  });
  std::atomic<uint32_t> next_bucket{0};
  run_threads(threads, [&](unsigned) {
    Scratch scratch;
    for (;;) {
      const uint32_t i = next_bucket.fetch_add(1, std::memory_order_relaxed);
      if (i >= order.size()) break;
      const uint32_t b = order[i];
      answer_bucket(input, answers + bucket_start[b], bucket_size(b), &scratch);
    }
  });
}

std::vector<uint32_t> fast_match_answers(const uint8_t* input, uint32_t size, unsigned threads) {
  MatchIndex index;
  build_match_index(input, size, threads, &index);
  std::vector<uint32_t> cursor(index.bucket_start.get(),
                               index.bucket_start.get() + (size_t{1} << index.bucket_bits));
  std::vector<uint32_t> result(index.positions);
  for (uint32_t p = 0; p < index.positions; ++p) {
    result[p] = index.answers[cursor[match_bucket(input + p, index.bucket_bits)]++];
  }
  return result;
}

}  // namespace velorinth
