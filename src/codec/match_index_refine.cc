// One bucket answered: its classes level by level, each swept (match_index_sweeps.cc) and
// grouped into the next level's classes (match_index_grouping.cc); a bucket that holds runs of
// one byte value goes to match_index_runs.cc first.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "match_index_parts.h"

namespace velorinth {
namespace match_index_parts {
namespace {

// Refinement: answers a bucket's members from its classes, level by level. Each class of a level
// is swept at that level (ClassSweeper) and grouped into the classes of the next (ClassGrouper);
// a member's answer is the best of its sweeps. When refine(0, n, 0, true, 0) returns, s->found
// and s->rank hold every member's answer, and s->ord is in no useful order.
struct BucketRefiner {
  ClassGrouper classes;
  ClassSweeper sweeper;

  // ord[a, e) is one class of level - 1 (the whole bucket for level 0), in position order.
  // in_run: the class's bytes before this level are one byte value repeated, whose key is
  // run_key (at level 0 every class starts out so). A class whose bytes up to this level are
  // still that value is a class of runs; the run lists answer those levels (answer_run_bucket),
  // and only the runs' last positions are here, so such a class is not swept, only refined.
  void refine(uint32_t a, uint32_t e, unsigned level, bool in_run, uint32_t run_key) {
    classes.group(a, e, level);
    const bool deeper = level + 1 < kLevels;
    const uint32_t* ord = classes.s->ord.data();
    for (uint32_t i = a; i < e;) {
      const uint32_t k = classes.key(ord[i], level);
      uint32_t j = i + 1;
      while (j < e && classes.key(ord[j], level) == k) ++j;
      if (j - i < 2) {
        // A class of one member: no copy.
      } else if (in_run && (level == 0 ? is_run_key(k) : k == run_key)) {
        if (deeper) refine(i, j, level + 1, true, k);
      } else if (deeper && classes.gathered()) {
        // Deeper levels first: their better answers let this level's sweep pass over most
        // members. The class's members in position order are kept aside meanwhile.
        uint32_t* kept = classes.s->kept[level].data();
        std::copy(ord + i, ord + j, kept);
        refine(i, j, level + 1, false, 0);
        sweeper.sweep(kept, j - i, level);
      } else {
        // The last level, or a bucket not gathered, which keeps no copy of its classes: the
        // deeper levels regroup ord[i, j) after the sweep.
        sweeper.sweep(ord + i, j - i, level);
        if (deeper) refine(i, j, level + 1, false, 0);
      }
      i = j;
    }
  }
};

}  // namespace

void refine_positions(const uint8_t* input, unsigned bucket_bits, unsigned threads,
                      uint32_t gather_limit, const uint32_t* pos, uint32_t n, Scratch* s) {
  if (n < 2) return;
  grow(s->ord, n);
  for (uint32_t i = 0; i < n; ++i) s->ord[i] = i;
  const uint32_t* bytes = nullptr;
  if (n > gather_limit) {
    grow(s->key_of, n);
  } else {
    grow(s->bytes, size_t{4} * n);
    for (auto& k : s->kept) grow(k, n);
    uint32_t* b = s->bytes.data();
    // Positions far apart in the input: prefetch a few ahead to overlap the cache misses.
    constexpr uint32_t kAhead = 64;
    for (uint32_t i = 0; i < n; ++i) {
      if (i + kAhead < n) {
        __builtin_prefetch(input + pos[i + kAhead]);
        __builtin_prefetch(input + pos[i + kAhead] + 15);
      }
      std::memcpy(b + 4 * i, input + pos[i], 16);
    }
    bytes = b;
  }
  BucketRefiner refiner{{input, pos, bytes, bucket_bits, threads, s}, {pos, threads, s}};
  refiner.refine(0, n, 0, true, 0);
}

uint32_t answer_bucket(const uint8_t* input, uint32_t size, unsigned bucket_bits,
                       unsigned threads, uint32_t gather_limit, uint32_t first, bool runs,
                       uint32_t* slot, uint32_t m, ByteRuns* run_lists, Scratch* s) {
  const uint32_t history = static_cast<uint32_t>(std::lower_bound(slot, slot + m, first) - slot);
  if (history == m) return history;
  // A bucket that can hold runs mostly has none: the keys, read here, are read again at once
  // by the refinement, from the cache.
  if (runs && std::any_of(slot, slot + m, [&](uint32_t p) { return is_run_key(load_le32(input + p)); })) {
    answer_run_bucket(input, size, bucket_bits, threads, gather_limit, first, slot, m, run_lists,
                      s);
    return history;
  }
  if (m == 1) {
    slot[0] = 0;
    return history;
  }
  grow(s->found, m);
  grow(s->rank, m);
  std::fill(s->found.begin(), s->found.begin() + m, 0u);
  std::fill(s->rank.begin(), s->rank.begin() + m, kNoMatchRank);
  std::fill(s->rank.begin(), s->rank.begin() + history, uint8_t{0});
  refine_positions(input, bucket_bits, threads, gather_limit, slot, m, s);
  std::copy(s->found.begin() + history, s->found.begin() + m, slot + history);
  return history;
}

}  // namespace match_index_parts
}  // namespace velorinth
