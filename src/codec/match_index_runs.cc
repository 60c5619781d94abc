// Runs of one byte value: the classes of a byte repeated 4, 8, 12 or 16 times answered from the
// list of the value's runs, without listing their members.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <utility>

#include "match_index_parts.h"
#include "velorinth_assert.h"

namespace velorinth {
namespace match_index_parts {

// Take a byte value b and a length L of 4, 8, 12 or 16. The positions whose L bytes are all b,
// the class of b repeated L times, are exactly the union of [r0, r1 - L] over the runs [r0, r1)
// of b at least L long. So for a position p of such a run, the nearest copy is p - L when that
// lies in p's own run, else r1 - L of the last earlier run at least L long; and the earliest
// copy at or after a region's start s is max(r0, s) of the first run at least L long with
// r1 - L >= s. The run lists answer these levels without listing the members, and a position
// deep inside a run (16 bytes of b before it and at it) always takes try 1.
//
// A position whose first bytes are b repeated but not all 16 (a run's last 15 positions) has
// deeper levels whose strings are a run's tail followed by other bytes: their classes hold only
// such positions, which go to the refinement with their run levels' answers as a start.

namespace {
constexpr uint32_t kNoRun = UINT32_MAX;
}  // namespace

void ByteRuns::reset() {
  runs.clear();
  std::fill(std::begin(last_end), std::end(last_end), kNoRun);
  std::fill(std::begin(prev_end), std::end(prev_end), kNoRun);
  for (auto& row : earliest) std::fill(std::begin(row), std::end(row), 0u);
}

void ByteRuns::begin_run(uint32_t r0, uint32_t r1) {
  runs.push_back({r0, r1});
  for (unsigned level = 0; level < kLevels; ++level) {
    prev_end[level] = last_end[level];
    if (r1 - r0 >= 4 * (level + 1)) last_end[level] = r1;
  }
}

uint32_t ByteRuns::earliest_copy(unsigned level, unsigned region, uint32_t s) {
  const uint32_t length = 4 * (level + 1);
  uint32_t k = earliest[level][region];
  while (runs[k].end - runs[k].start < length || runs[k].end - length < s) ++k;
  earliest[level][region] = k;
  return std::max(runs[k].start, s);
}

std::pair<uint32_t, uint8_t> ByteRuns::answer(uint32_t r0, uint32_t r1, uint32_t p) {
  uint32_t value = 0;
  uint8_t best = kNoMatchRank;
  const uint32_t levels = std::min(r1 - p, 16u) / 4;
  for (unsigned level = levels; level-- > 0 && best != 0;) {
    const uint32_t length = 4 * (level + 1);
    uint32_t nearest;
    if (p - r0 >= length) {
      nearest = p - length;
    } else if (prev_end[level] != kNoRun) {
      nearest = prev_end[level] - length;
    } else {
      continue;
    }
    const unsigned region = region_of(p - nearest);
    const uint8_t r = kRegionRanks.rank[level][region];
    if (r >= best) continue;  // also when there is no region (kNoTry)
    const uint32_t reach = kRegionReach[region];
    const uint32_t e = earliest_copy(level, region, p > reach ? p - reach : 0);
    value = match_token_value(p - e, length, kTryTable.token_size[level][region]);
    best = r;
  }
  return {value, best};
}

namespace {


// The first position at or after p + 4 whose byte differs from input[p], or size; input[p, p + 4)
// is one byte value.
inline uint32_t run_end(const uint8_t* input, uint32_t p, uint32_t size) {
  const uint64_t pattern = uint64_t{input[p]} * 0x0101010101010101ull;
  uint32_t q = p + 4;
  for (; size - q >= 8; q += 8) {
    const uint64_t diff = load_le64(input + q) ^ pattern;
    if (diff != 0) return q + static_cast<uint32_t>(std::countr_zero(diff) / 8);
  }
  while (q < size && input[q] == input[p]) ++q;
  return q;
}

// The run [r0, r1) of a bucket whose members from slot[0] on are its positions up to `last`
// but those inside its long run [r0 + 4095, r1 - 16], which have no slot (LongRunTracker): the
// positions with 16 bytes of the value answered into slot, the others appended to the
// refinement's members with their answers so far. Returns the number of slots the run takes.
uint32_t answer_run(ByteRuns& runs, uint32_t r0, uint32_t r1, uint32_t last, uint32_t first,
                    uint32_t* slot, uint32_t slot_index, uint32_t slots_left, Scratch* s) {
  // Positions p with r1 - p >= 16 have all 16 bytes of the value: below deep_end.
  const uint32_t deep_end = r1 - r0 >= 16 ? std::min(r1 - 15, last + 1) : r0;
  constexpr uint32_t kReach = kRegionReach[R4K];
  static_assert(kLongRunAnswer == match_token_value(kReach, 16, kTryTable.token_size[3][R4K]));
  const uint32_t long_run = deep_end - r0 > kReach ? deep_end - r0 - kReach : 0;
  const uint32_t long_run_end = r0 + kReach + long_run;  // slots after it are long_run fewer
  // The run's positions up to `last` but those of its long run are members, and no other member
  // lies between them.
  const uint32_t taken = last - r0 + 1 - long_run;
  VELORINTH_ASSERT(taken <= slots_left &&
                   slot[taken - 1] == (long_run > 0 && long_run_end > last ? r0 + kReach - 1
                                                                           : last));
  uint32_t p = std::max(r0, first);
  // The run's first 16 positions have no 16-byte copy in it: every level is looked at.
  for (; p < deep_end && p - r0 < 16; ++p) slot[p - r0] = runs.answer(r0, r1, p).first;
  // Then try 1 with its copy 16 bytes back; the earliest copy in the region is in an earlier
  // run while the region starts before this one, and 4095 bytes back after that, in the long run.
  for (; p < deep_end && p - r0 < kReach; ++p) {
    const uint32_t e = runs.earliest_copy(kLevels - 1, R4K, p > kReach ? p - kReach : 0);
    slot[p - r0] = match_token_value(p - e, 16, kTryTable.token_size[kLevels - 1][R4K]);
  }
  // The last positions, up to 15, whose deeper levels hold the bytes after the run.
  for (p = std::max(r0, deep_end); p <= last; ++p) {
    const auto [value, rank] = p < first ? std::pair<uint32_t, uint8_t>{0, 0}
                                         : runs.answer(r0, r1, p);
    s->sub_pos.push_back(p);
    s->sub_slot.push_back(slot_index + (p - r0) - (p >= long_run_end ? long_run : 0));
    s->found.push_back(value);
    s->rank.push_back(rank);
  }
  return taken;
}

}  // namespace

void answer_run_bucket(const uint8_t* input, uint32_t size, unsigned bucket_bits,
                       unsigned threads, uint32_t gather_limit, uint32_t first, uint32_t* slot,
                       uint32_t m, ByteRuns* runs, Scratch* s) {
  const uint32_t positions = size - kMatchTailGuard;
  s->sub_pos.clear();
  s->sub_slot.clear();
  s->found.clear();
  s->rank.clear();
  runs->reset();
  for (uint32_t i = 0; i < m;) {
    const uint32_t p = slot[i];
    if (!is_run_key(load_le32(input + p))) {
      s->sub_pos.push_back(p);
      s->sub_slot.push_back(i);
      s->found.push_back(0);
      s->rank.push_back(p < first ? 0 : kNoMatchRank);
      ++i;
      continue;
    }
    // p begins a run: p - 1, if a position of this value's run, would be a member before it.
    const uint32_t r1 = run_end(input, p, size);
    const uint32_t last = std::min(r1 - 4, positions - 1);
    VELORINTH_ASSERT(runs->runs.empty() || input[runs->runs[0].start] == input[p]);
    runs->begin_run(p, r1);
    i += answer_run(*runs, p, r1, last, first, slot + i, i, m - i, s);
  }
  const auto n = static_cast<uint32_t>(s->sub_pos.size());
  refine_positions(input, bucket_bits, threads, gather_limit, s->sub_pos.data(), n, s);
  for (uint32_t j = 0; j < n; ++j) {
    if (s->sub_pos[j] >= first) slot[s->sub_slot[j]] = s->found[j];
  }
}

}  // namespace match_index_parts
}  // namespace velorinth
