// Sweeps: the members of one class of one level offered their candidate copy (ClassSweeper,
// match_index_parts.h), with pointers that only move forward.
#include <algorithm>
#include <cstdint>

#include "match_index_parts.h"
#include "threads.h"

namespace velorinth {
namespace match_index_parts {

// Reads the positions of a class through its members.
struct ClassSweeper::PositionsThrough {
  const uint32_t* pos;
  const uint32_t* members;
  uint32_t operator[](uint32_t k) const { return pos[members[k]]; }
};

void ClassSweeper::sweep(const uint32_t* members, uint32_t n, unsigned level) {
  if (n == 2) {
    sweep_pair(members, level);
  } else if (n > kGatherLimit) {
    // Large classes are read through their members.
    sweep_class(members, n, level, PositionsThrough{pos, members});
  } else {
    // Small classes get their positions side by side. Members whose answer so far no try of
    // this length can beat need nothing, and the deeper levels run first where they can, so
    // that most do: a class of only such members is done.
    const uint8_t* ranks = kRegionRanks.rank[level];
    const uint8_t* rank = s->rank.data();
    grow(s->class_pos, n);
    uint32_t* run = s->class_pos.data();
    uint32_t open = 0;
    run[0] = pos[members[0]];
    for (uint32_t k = 1; k < n; ++k) {
      run[k] = pos[members[k]];
      open += rank[members[k]] > ranks[R4K];
    }
    if (open == 0) return;
    sweep_class(members, n, level, static_cast<const uint32_t*>(run));
  }
}

// Two members, the most common class: sweep_range's work written out for it (the later
// member's only copy is the earlier one), without the copy of the positions and the pointer
// searches that the general path makes first; faster by a few per cent (bench/results.md).
void ClassSweeper::sweep_pair(const uint32_t* members, unsigned level) {
  const uint32_t length = 4 * (level + 1);
  const uint32_t q = pos[members[0]];
  const uint32_t member = members[1];
  const uint32_t p = pos[member];
  if (q + length > p) return;
  const unsigned region = region_of(p - q);
  const uint8_t r = kRegionRanks.rank[level][region];
  if (r >= s->rank[member]) return;  // also when there is no region (kNoTry)
  s->found[member] = match_token_value(p - q, length, kTryTable.token_size[level][region]);
  s->rank[member] = r;
}

// Sweeps members 1..n-1 (the first has no earlier copy) of a class whose positions are `run`.
template <class Positions>
void ClassSweeper::sweep_class(const uint32_t* members, uint32_t n, unsigned level,
                               const Positions& run) {
  if (n <= kParallelSweep) {
    sweep_range(members, level, run, 1, n);
    return;
  }
  // A giant class (zero padding): its members' answers are independent, so stretches of it
  // are swept by threads of their own.
  const unsigned parts = std::clamp(threads, 1u, 16u);
  run_shares(parts, [&](unsigned t) {
    const uint32_t begin = 1 + static_cast<uint32_t>(uint64_t{n - 1} * t / parts);
    const uint32_t end = 1 + static_cast<uint32_t>(uint64_t{n - 1} * (t + 1) / parts);
    sweep_range(members, level, run, begin, end);
  });
}

// The first index in [0, end) whose position is at least x, in the class's increasing run.
template <class Positions>
uint32_t ClassSweeper::lower_bound(const Positions& run, uint32_t end, uint32_t x) {
  uint32_t lo = 0;
  while (lo < end) {
    const uint32_t mid = lo + (end - lo) / 2;
    if (run[mid] < x) {
      lo = mid + 1;
    } else {
      end = mid;
    }
  }
  return lo;
}

// Members begin..end-1 of a class whose positions are `run`. Two kinds of pointer only move
// forward: valid_end, past the members whose copy would not overlap the one answered, and per
// region the earliest member inside it.
template <class Positions>
void ClassSweeper::sweep_range(const uint32_t* members, unsigned level, const Positions& run,
                               uint32_t begin, uint32_t end) {
  if (begin >= end) return;
  uint32_t* found = s->found.data();
  uint8_t* rank = s->rank.data();
  const uint32_t length = 4 * (level + 1);
  const uint8_t* ranks = kRegionRanks.rank[level];
  // Where the pointers stand at `begin`: found by search when starting mid-class.
  const uint32_t p0 = run[begin];
  uint32_t valid_end = p0 >= length ? lower_bound(run, begin, p0 - length + 1) : 0;
  uint32_t earliest[4];
  for (unsigned r = 0; r < 4; ++r) {
    earliest[r] = p0 > kRegionReach[r] ? lower_bound(run, begin, p0 - kRegionReach[r]) : 0;
  }
  for (uint32_t j = begin; j < end; ++j) {
    const uint32_t member = members[j];
    if (rank[member] <= ranks[R4K]) continue;  // the pointers catch up lazily
    const uint32_t p = run[j];
    while (valid_end < j && run[valid_end] + length <= p) ++valid_end;
    if (valid_end == 0) continue;  // every earlier copy overlaps the needle
    const unsigned region = region_of(p - run[valid_end - 1]);
    const uint8_t r = ranks[region];
    if (r >= rank[member]) continue;
    const uint32_t reach = kRegionReach[region];
    const uint32_t start = p > reach ? p - reach : 0;
    uint32_t k = earliest[region];
    while (run[k] < start) ++k;
    earliest[region] = k;
    found[member] = match_token_value(p - run[k], length, kTryTable.token_size[level][region]);
    rank[member] = r;
  }
}

}  // namespace match_index_parts
}  // namespace velorinth
