// build_match_index: bucket the positions, refine each bucket into classes of equal strings,
// sweep each class once per length. This file holds the bucketing and hands the buckets to
// threads; match_index_parts.h lists the files of the other phases.
#include "match_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <thread>
#include <vector>

#include <sched.h>

#include "match_index_parts.h"
#include "threads.h"

namespace velorinth {

using namespace match_index_parts;

namespace {

// Each bucket holds the runs of at most one byte value: the keys of 4 equal bytes,
// v * 0x01010101, are multiples of one constant, which the multiplicative hash spreads over
// distinct buckets at every bucket count the index uses.
constexpr bool runs_in_own_buckets() {
  for (unsigned bits = kMinBucketBits; bits <= kMaxBucketBits; ++bits) {
    bool seen[1u << kMaxBucketBits] = {};
    for (uint32_t v = 0; v < 256; ++v) {
      const uint32_t b = match_bucket_of_key(v * 0x01010101u, bits);
      if (seen[b]) return false;
      seen[b] = true;
    }
  }
  return true;
}
static_assert(runs_in_own_buckets());

}  // namespace

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void build_match_index(const uint8_t* input, uint32_t size, unsigned threads, MatchIndex* index,
                       uint32_t first_answered, std::atomic<uint64_t>* answered) {
  const uint32_t m = size > kMatchTailGuard ? size - kMatchTailGuard : 0;
  // About 4096 to 8192 positions per bucket on average, and at most 2^16 buckets: few enough
  // that the scatter's write streams and the greedy pass's cursors stay in cache.
  const unsigned bits =
      std::clamp(static_cast<int>(std::bit_width(m)) - 13, kMinBucketBits, kMaxBucketBits);
  const uint32_t buckets = 1u << bits;
  index->positions = m;
  index->bucket_bits = bits;
  index->bucket_start.reset(new uint32_t[buckets + 1]);
  index->first_slot.reset(new uint32_t[buckets]);
  index->first = first_answered;
  uint32_t* bucket_start = index->bucket_start.get();
  uint32_t* first_slot = index->first_slot.get();
  if (m == 0) {
    index->answers.reset(new uint32_t[1]);
    std::fill(bucket_start, bucket_start + buckets + 1, 0u);
    std::fill(first_slot, first_slot + buckets, 0u);
    return;
  }

  if (threads == 0) threads = available_cpus();
  threads = std::min(threads, std::max(1u, m / kMinPositionsPerThread));
  index->threads = threads;

  // Count, then scatter, chunk by chunk of positions: every bucket ends up in position order
  // whatever the number of threads. Chunks of at least 2^16 positions and at most 512 of them,
  // so that the cursor rows stay small; each thread takes a stretch of whole chunks.
  const uint32_t chunk = std::max<uint32_t>(1u << 16, static_cast<uint32_t>((uint64_t{m} + 511) / 512));
  const uint32_t chunks = static_cast<uint32_t>((uint64_t{m} + chunk - 1) / chunk);
  index->chunk_positions = chunk;
  index->chunks = chunks;
  std::vector<uint32_t>& cursor = index->chunk_cursor;
  cursor.assign(size_t{chunks} * buckets, 0);
  const auto chunk_span = [&](uint32_t c, uint32_t* begin, uint32_t* end) {
    *begin = c * chunk;
    *end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{c + 1} * chunk, m));
  };
  const auto thread_chunks = [&](unsigned t, uint32_t* first, uint32_t* last) {
    *first = static_cast<uint32_t>(uint64_t{chunks} * t / threads);
    *last = static_cast<uint32_t>(uint64_t{chunks} * (t + 1) / threads);
  };
  // Positions inside long runs get no slot (kLongRunAnswer).
  std::vector<uint32_t> inside_long_runs(threads, 0);
  run_shares(threads, [&](unsigned t) {
    uint32_t first, last;
    thread_chunks(t, &first, &last);
    for (uint32_t c = first; c < last; ++c) {
      uint32_t* count = cursor.data() + size_t{c} * buckets;
      uint32_t begin, end;
      chunk_span(c, &begin, &end);
      LongRunTracker runs(input, begin);
      for (uint32_t p = begin; p < end;) {
        bool inside;
        const uint32_t stop = runs.stretch(end, &inside);
        if (inside) {
          inside_long_runs[t] += stop - p;
          p = stop;
        }
        for (; p < stop; ++p) ++count[match_bucket(input + p, bits)];
      }
    }
  });
  uint32_t slots = m;
  for (const uint32_t n : inside_long_runs) slots -= n;
  index->answers.reset(new uint32_t[slots == 0 ? 1 : slots]);
  uint32_t* answers = index->answers.get();
  if (answered != nullptr) answered->fetch_add(m - slots, std::memory_order_relaxed);
  // Bucket sizes, then their starts, then each chunk's starts: rows read in order.
  std::vector<uint32_t> running(buckets, 0);
  for (uint32_t c = 0; c < chunks; ++c) {
    const uint32_t* count = cursor.data() + size_t{c} * buckets;
    for (uint32_t b = 0; b < buckets; ++b) running[b] += count[b];
  }
  uint32_t total = 0;
  for (uint32_t b = 0; b < buckets; ++b) {
    bucket_start[b] = total;
    total += running[b];
    running[b] = bucket_start[b];
  }
  bucket_start[buckets] = total;
  for (uint32_t c = 0; c < chunks; ++c) {
    uint32_t* row = cursor.data() + size_t{c} * buckets;
    for (uint32_t b = 0; b < buckets; ++b) {
      const uint32_t n = row[b];
      row[b] = running[b];
      running[b] += n;
    }
  }
  // After the scatter, row c holds the slots where chunk c + 1 begins in each bucket.
  run_shares(threads, [&](unsigned t) {
    uint32_t first, last;
    thread_chunks(t, &first, &last);
    for (uint32_t c = first; c < last; ++c) {
      uint32_t* next = cursor.data() + size_t{c} * buckets;
      uint32_t begin, end;
      chunk_span(c, &begin, &end);
      LongRunTracker runs(input, begin);
      for (uint32_t p = begin; p < end;) {
        bool inside;
        const uint32_t stop = runs.stretch(end, &inside);
        if (inside) p = stop;
        for (; p < stop; ++p) answers[next[match_bucket(input + p, bits)]++] = p;
      }
    }
  });

  // Largest buckets first, so that a giant one starts at once and the small ones fill in.
  std::vector<uint32_t> order;
  for (uint32_t b = 0; b < buckets; ++b) {
    first_slot[b] = bucket_start[b];
    if (bucket_start[b + 1] > bucket_start[b]) order.push_back(b);
  }
  const auto bucket_size = [&](uint32_t b) { return bucket_start[b + 1] - bucket_start[b]; };
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const uint32_t sx = bucket_size(x);
    const uint32_t sy = bucket_size(y);
    return sx != sy ? sx > sy : x < y;
  });
  const uint32_t gather_limit = std::max(kGatherLimit, m / (kGatherShare * threads));
  // The buckets of the keys of 4 equal bytes, the only ones that can hold runs.
  std::vector<bool> run_bucket(buckets, false);
  for (uint32_t v = 0; v < 256; ++v) run_bucket[match_bucket_of_key(v * 0x01010101u, bits)] = true;
  std::atomic<uint32_t> next_bucket{0};
  run_shares(threads, [&](unsigned) {
    Scratch scratch;
    ByteRuns run_lists;
    for (;;) {
      const uint32_t i = next_bucket.fetch_add(1, std::memory_order_relaxed);
      if (i >= order.size()) break;
      const uint32_t b = order[i];
      first_slot[b] = bucket_start[b] + answer_bucket(input, size, bits, threads, gather_limit,
                                                      first_answered, run_bucket[b],
                                                      answers + bucket_start[b], bucket_size(b),
                                                      &run_lists, &scratch);
      if (answered != nullptr) answered->fetch_add(bucket_size(b), std::memory_order_relaxed);
      // The work space of a large bucket goes back at once: the largest buckets run first, at
      // the same time, and together they set the peak.
      if (bucket_size(b) > kGatherLimit) {
        scratch = Scratch{};
        run_lists = ByteRuns{};
      }
    }
  });
}

}  // namespace velorinth

