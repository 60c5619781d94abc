// build_match_index: bucket the positions, refine each bucket into classes of equal strings,
// sweep each class once per length.
#include "match_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <thread>
#include <utility>

#include <sched.h>

#include "match_select.h"
#include "threads.h"
#include "velorinth_assert.h"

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

// The smallest region that holds a copy `distance` bytes back: 0..3, or 4 for none.
inline unsigned region_of(uint32_t distance) {
  return (distance > kRegionReach[R4K]) + (distance > kRegionReach[R256K]) +
         (distance > kRegionReach[R1M]) + (distance > kRegionReach[R256M]);
}
static_assert(R4K == 0 && R256K == 1 && R1M == 2 && R256M == 3);

// kTryTable.rank with a fifth column for "no region": kNoTry.
struct RegionRanks {
  uint8_t rank[kLevels][5];
};
constexpr RegionRanks make_region_ranks() {
  RegionRanks t{};
  for (unsigned l = 0; l < kLevels; ++l) {
    for (unsigned r = 0; r < 4; ++r) t.rank[l][r] = kTryTable.rank[l][r];
    t.rank[l][4] = kNoTry;
  }
  return t;
}
inline constexpr RegionRanks kRegionRanks = make_region_ranks();

// A key of 4 equal bytes: its position begins a stretch of one byte repeated.
inline bool is_run_key(uint32_t key) { return key == (key & 0xFFu) * 0x01010101u; }

// Buckets of up to this many positions get their 16 needle bytes copied side by side before the
// refinement (16 bytes each: one cache miss per position instead of one per level); larger ones
// read one level's 4 bytes per position at a time, so that the work space of a giant bucket
// (zero padding: 10% of a tar file's positions) stays at about 25 bytes a position. Classes of
// up to this many members get their positions side by side for the sweep.
constexpr uint32_t kGatherLimit = 1u << 16;
// Larger buckets are gathered too while each thread's bucket holds at most 1/kGatherShare of
// the positions divided by the threads: the gathered work space (about 20 bytes a position more)
// of the buckets in work at once then stays under 20/32 of a byte per input byte. On one thread
// this gathers a tar file's buckets of 2^17 to 2^22 positions, which then take markedly less
// time (bench/results.md).
constexpr uint32_t kGatherShare = 32;
// A segment at least this long is first split into its first member's key and the rest when that
// key holds more than half of it: a stable split in place that needs room for the rest only.
constexpr uint32_t kMajorityMin = 1u << 12;
// Segments of a small bucket up to this long are grouped through a hash table; longer ones, and
// those of a large bucket, are sorted (std::sort on 64-bit keys had been a large part of the
// index's time on a tar file before the grouping replaced it; bench/results.md).
constexpr uint32_t kGroupMax = 1u << 14;
// Segments of a large bucket up to this long are sorted as 64-bit keys, longer ones by radix.
constexpr uint32_t kSortMax = 1024;
// Segments up to this long are sorted by insertion.
constexpr uint32_t kInsertionMax = 16;
// Classes longer than this are swept by several threads.
constexpr uint32_t kParallelSweep = 1u << 20;
// Fewer positions than this per thread are not worth a thread.
constexpr uint32_t kMinPositionsPerThread = 1u << 16;
// The range of the index's bucket bits (build_match_index). A bucket's members share those top
// bits of the hash, so group_bucket sorts by the rest in two digits of at most
// kMaxBucketDigit bits, the bound of its counting table.
constexpr int kMinBucketBits = 10;
constexpr int kMaxBucketBits = 16;
constexpr unsigned kMaxBucketDigit = (32 - kMinBucketBits + 1) / 2;
static_assert(kMaxBucketDigit == 11);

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

// One thread's work space, kept from bucket to bucket. Each grouping method and each sweep uses
// the spare arrays only while it runs, so they share them: a giant bucket's work space stays
// small.
struct Scratch {
  std::vector<uint32_t> ord;    // the bucket's members (indices into it), grouped in place
  std::vector<uint32_t> found;  // best answer so far per member
  std::vector<uint8_t> rank;    // rank of that answer's try; kNoMatchRank for none
  std::vector<uint32_t> bytes;  // a gathered bucket: the 16 bytes at each member, as 4 keys
  std::vector<uint32_t> key_of; // any other bucket: per member, the key of the level in work
  // A gathered bucket, per level: the class whose deeper levels are in work, in position order.
  std::vector<uint32_t> kept[kLevels - 1];
  // Spare arrays, per slot of the segment or class in work. tmp_members: the members outside a
  // segment's majority key, the other half of the radix sort's double buffer, the first pass of
  // group_bucket, the hash grouping's group starts. tmp_words: the radix sort's keys, the hashes
  // of group_bucket, the hash grouping's group of each slot. tmp_keys: the radix sort's keys'
  // other half. class_pos: the positions of the class being swept, the hash grouping's output.
  std::vector<uint32_t> tmp_members;
  std::vector<uint32_t> tmp_words;
  std::vector<uint32_t> tmp_keys;
  std::vector<uint64_t> sort_keys;  // (key << 32 | member) for sorting a short segment
  std::vector<uint32_t> class_pos;
  // A bucket that holds runs: the members left to the refinement and their slots in the bucket.
  std::vector<uint32_t> sub_pos;
  std::vector<uint32_t> sub_slot;
  // Open-addressing table of the distinct keys of a segment; a slot is in use when its stamp is
  // the current one, so the table is never cleared between segments.
  struct TableSlot {
    uint32_t stamp, key, group;
  };
  std::vector<TableSlot> table;
  uint32_t stamp = 0;
};

template <class T>
void grow(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

// Grouping: splits members of a bucket into the classes of one level.
//
// A member's key at level L is the 4 bytes at its position + 4L: read from `bytes` in a gathered
// bucket, else loaded into s->key_of one level at a time. group(a, e, level) takes s->ord[a, e)
// in position order and leaves it with equal keys adjacent, each class still in position order;
// the order of the classes among themselves is whatever the method gives.
struct ClassGrouper {
  const uint8_t* input;
  const uint32_t* pos;    // the bucket's positions, increasing
  const uint32_t* bytes;  // the gathered bytes, or null
  unsigned bucket_bits;
  unsigned threads;
  Scratch* s;

  bool gathered() const { return bytes != nullptr; }

  uint32_t key(uint32_t member, unsigned level) const {
    return bytes != nullptr ? bytes[4 * member + level] : s->key_of[member];
  }

  // ord[a, e): the whole bucket at level 0 (ord is then 0..n-1), else one class of level - 1.
  void group(uint32_t a, uint32_t e, unsigned level) {
    if (bytes == nullptr) load_keys(a, e, level);
    if (level == 0 && bytes != nullptr && e - a > kInsertionMax) {
      VELORINTH_ASSERT(a == 0);
      group_bucket(e);
    } else {
      group_segment(a, e, level);
    }
  }

  // A bucket not gathered: this level's 4 bytes of each member of ord[a, e) into key_of, read
  // once from the input (by several threads for a giant class).
  void load_keys(uint32_t a, uint32_t e, unsigned level) {
    const uint32_t* ord = s->ord.data();
    uint32_t* key_of = s->key_of.data();
    const auto fill = [&](uint32_t begin, uint32_t end) {
      for (uint32_t j = begin; j < end; ++j) {
        key_of[ord[j]] = load_le32(input + pos[ord[j]] + 4 * level);
      }
    };
    const unsigned parts = e - a > kParallelSweep ? std::clamp(threads, 1u, 16u) : 1u;
    run_shares(parts, [&](unsigned t) {
      fill(a + static_cast<uint32_t>(uint64_t{e - a} * t / parts),
           a + static_cast<uint32_t>(uint64_t{e - a} * (t + 1) / parts));
    });
  }

  // Level 0 of a gathered bucket: orders ord[0, n) by the first 4 bytes. The members share the
  // top bucket_bits of the hash, a one-to-one map of the 4 bytes, so two stable counting passes
  // over its remaining bits do it.
  void group_bucket(uint32_t n) {
    const unsigned low_bits = 32 - bucket_bits;
    const unsigned digit = (low_bits + 1) / 2;
    const uint32_t digits = 1u << digit;
    VELORINTH_ASSERT(digit <= kMaxBucketDigit && 2 * digit >= low_bits);
    grow(s->tmp_words, n);
    grow(s->tmp_members, n);
    uint32_t* hashed = s->tmp_words.data();
    uint32_t* tmp = s->tmp_members.data();
    uint32_t* ord = s->ord.data();
    for (uint32_t i = 0; i < n; ++i) hashed[i] = key(i, 0) * 2654435761u;
    uint32_t count[1u << kMaxBucketDigit];
    std::fill(count, count + digits, 0u);
    for (uint32_t i = 0; i < n; ++i) ++count[hashed[i] & (digits - 1)];
    for (uint32_t d = 0, sum = 0; d < digits; ++d) {
      const uint32_t c = count[d];
      count[d] = sum;
      sum += c;
    }
    for (uint32_t i = 0; i < n; ++i) tmp[count[hashed[i] & (digits - 1)]++] = i;
    std::fill(count, count + digits, 0u);
    for (uint32_t i = 0; i < n; ++i) ++count[(hashed[i] >> digit) & (digits - 1)];
    for (uint32_t d = 0, sum = 0; d < digits; ++d) {
      const uint32_t c = count[d];
      count[d] = sum;
      sum += c;
    }
    for (uint32_t j = 0; j < n; ++j) {
      const uint32_t i = tmp[j];
      ord[count[(hashed[i] >> digit) & (digits - 1)]++] = i;
    }
  }

  // Groups ord[a, e) by the method its length and the bucket call for: insertion for a few
  // members, then, once it is known to hold two keys or more, a split of a majority key, a radix
  // sort for long segments, a sort of 64-bit keys for short ones of a bucket not gathered, a hash
  // grouping for the others.
  void group_segment(uint32_t a, uint32_t e, unsigned level) {
    const uint32_t n = e - a;
    if (n <= kInsertionMax) {
      insertion_sort(a, e, level);
      return;
    }
    const uint32_t first = key(s->ord[a], level);
    uint32_t first_end = a + 1;
    while (first_end < e && key(s->ord[first_end], level) == first) ++first_end;
    if (first_end == e) return;  // one class: already in order
    if (n >= kMajorityMin) {
      const uint32_t others = split_majority(a, first_end, e, level);
      if (others != a) {
        group_segment(others, e, level);
        return;
      }
    }
    if (n > kGroupMax || (n > kSortMax && bytes == nullptr)) {
      radix_sort(a, e, level);
    } else if (bytes == nullptr) {
      sort_segment(a, e, level);
    } else {
      hash_group(a, e, level);
    }
  }

  void insertion_sort(uint32_t a, uint32_t e, unsigned level) {
    uint32_t* ord = s->ord.data();
    for (uint32_t j = a + 1; j < e; ++j) {
      const uint32_t x = ord[j];
      const uint32_t kx = key(x, level);
      uint32_t i = j;
      for (; i > a && key(ord[i - 1], level) > kx; --i) ord[i] = ord[i - 1];
      ord[i] = x;
    }
  }

  // When the key of ord[a] (whose stretch of equal keys ends at first_end) holds more than half
  // of ord[a, e), as in zero padding: moves its members to the front and the others after them,
  // both in order, a stable split in place that needs room for the others only. Returns where
  // the others begin, or a when the key is no majority (ord is then unchanged).
  uint32_t split_majority(uint32_t a, uint32_t first_end, uint32_t e, unsigned level) {
    uint32_t* ord = s->ord.data();
    const uint32_t n = e - a;
    const uint32_t major = key(ord[a], level);
    uint32_t count = first_end - a;
    for (uint32_t i = first_end; i < e; ++i) count += key(ord[i], level) == major;
    if (count <= n / 2) return a;
    grow(s->tmp_members, n - count);
    uint32_t* rest = s->tmp_members.data();
    uint32_t kept = a;
    uint32_t others = 0;
    for (uint32_t i = a; i < e; ++i) {
      const uint32_t x = ord[i];
      if (key(x, level) == major) {
        ord[kept++] = x;
      } else {
        rest[others++] = x;
      }
    }
    std::copy(rest, rest + others, ord + kept);
    return kept;
  }

  // Stable LSD radix sort of ord[a, e) by key, one byte at a time; a byte that all keys share
  // costs one counting pass.
  void radix_sort(uint32_t a, uint32_t e, unsigned level) {
    const uint32_t n = e - a;
    grow(s->tmp_members, n);
    grow(s->tmp_words, n);
    grow(s->tmp_keys, n);
    uint32_t* ord = s->ord.data() + a;
    uint32_t* ord_tmp = s->tmp_members.data();
    uint32_t* k = s->tmp_words.data();
    uint32_t* k_tmp = s->tmp_keys.data();
    for (uint32_t j = 0; j < n; ++j) k[j] = key(ord[j], level);
    uint32_t* src_ord = ord;
    uint32_t* src_k = k;
    uint32_t* dst_ord = ord_tmp;
    uint32_t* dst_k = k_tmp;
    for (unsigned shift = 0; shift < 32; shift += 8) {
      uint32_t count[256] = {};
      for (uint32_t j = 0; j < n; ++j) ++count[(src_k[j] >> shift) & 255];
      if (count[(src_k[0] >> shift) & 255] == n) continue;
      for (uint32_t d = 0, sum = 0; d < 256; ++d) {
        const uint32_t c = count[d];
        count[d] = sum;
        sum += c;
      }
      for (uint32_t j = 0; j < n; ++j) {
        const uint32_t slot = count[(src_k[j] >> shift) & 255]++;
        dst_ord[slot] = src_ord[j];
        dst_k[slot] = src_k[j];
      }
      std::swap(src_ord, dst_ord);
      std::swap(src_k, dst_k);
    }
    if (src_ord != ord) std::copy(src_ord, src_ord + n, ord);
  }

  // A short segment of a bucket not gathered: sorted as (key, member) pairs.
  void sort_segment(uint32_t a, uint32_t e, unsigned level) {
    const uint32_t n = e - a;
    uint32_t* ord = s->ord.data();
    grow(s->sort_keys, n);
    uint64_t* keys = s->sort_keys.data();
    for (uint32_t i = 0; i < n; ++i) {
      keys[i] = (uint64_t{key(ord[a + i], level)} << 32) | ord[a + i];
    }
    std::sort(keys, keys + n);
    for (uint32_t i = 0; i < n; ++i) ord[a + i] = static_cast<uint32_t>(keys[i]);
  }

  // Stable grouping of ord[a, e), which holds two keys or more, through a hash table of the
  // distinct keys: groups in the order of their first member, members in their order.
  void hash_group(uint32_t a, uint32_t e, unsigned level) {
    uint32_t* ord = s->ord.data();
    const uint32_t n = e - a;
    const unsigned table_bits = std::max(5, static_cast<int>(std::bit_width(n)) + 1);
    const uint32_t mask = (1u << table_bits) - 1;
    if (s->table.size() < mask + 1) {
      s->table.assign(mask + 1, Scratch::TableSlot{0, 0, 0});
      s->stamp = 0;
    }
    if (++s->stamp == 0) {  // the stamps wrapped: forget them all
      for (auto& slot : s->table) slot.stamp = 0;
      s->stamp = 1;
    }
    const uint32_t stamp = s->stamp;
    Scratch::TableSlot* table = s->table.data();
    grow(s->tmp_words, n);
    grow(s->tmp_members, n + 1);
    uint32_t* group_of = s->tmp_words.data();
    uint32_t* start = s->tmp_members.data();  // per group: member count, then first slot
    uint32_t groups = 0;
    for (uint32_t j = 0; j < n; ++j) {
      const uint32_t k = key(ord[a + j], level);
      uint32_t h = (k * 2654435761u) >> (32 - table_bits);
      while (table[h].stamp == stamp && table[h].key != k) h = (h + 1) & mask;
      if (table[h].stamp != stamp) {
        table[h] = {stamp, k, groups};
        start[groups++] = 0;
      }
      const uint32_t g = table[h].group;
      group_of[j] = g;
      ++start[g];
    }
    VELORINTH_ASSERT(groups >= 2);
    for (uint32_t g = 0, sum = 0; g < groups; ++g) {
      const uint32_t c = start[g];
      start[g] = sum;
      sum += c;
    }
    grow(s->class_pos, n);
    uint32_t* out = s->class_pos.data();
    for (uint32_t j = 0; j < n; ++j) out[start[group_of[j]]++] = ord[a + j];
    std::copy(out, out + n, ord + a);
  }
};

// Sweeps: answer the members of one class of one level.
//
// sweep(members, n, level) takes a class of `level` (n >= 2 members, in position order) and
// offers each member its candidate for this length, 4 * (level + 1): the smallest region that
// holds its nearest earlier member at least `length` bytes back, with that region's earliest
// member as the copy. The candidate replaces the member's answer in s->found and s->rank when its
// try comes first.
struct ClassSweeper {
  const uint32_t* pos;  // the bucket's positions, increasing
  unsigned threads;     // the index's threads: a giant class is swept by up to this many
  Scratch* s;

  void sweep(const uint32_t* members, uint32_t n, unsigned level) {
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
  void sweep_pair(const uint32_t* members, unsigned level) {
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

  // Reads the positions of a class through its members.
  struct PositionsThrough {
    const uint32_t* pos;
    const uint32_t* members;
    uint32_t operator[](uint32_t k) const { return pos[members[k]]; }
  };

  // Sweeps members 1..n-1 (the first has no earlier copy) of a class whose positions are `run`.
  template <class Run>
  void sweep_class(const uint32_t* members, uint32_t n, unsigned level, const Run& run) {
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
  template <class Run>
  static uint32_t lower_bound(const Run& run, uint32_t end, uint32_t x) {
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
  template <class Run>
  void sweep_range(const uint32_t* members, unsigned level, const Run& run, uint32_t begin,
                   uint32_t end) {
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
};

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

// Answers the positions pos[0, n) (increasing; every class of theirs lies wholly among them),
// from the answers so far in s->found[0, n) and s->rank[0, n): rank 0 for history members,
// which then only serve as copies.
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

// ---------------------------------------------------------------------------------------------
// Runs of one byte value.
//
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

struct Run {
  uint32_t start, end;  // [start, end): one byte value, at least 4 bytes, maximal
};

constexpr uint32_t kNoRun = UINT32_MAX;

// The runs of one byte value, in position order, the last one the run being answered.
struct ByteRuns {
  std::vector<Run> runs;
  uint32_t last_end[kLevels];  // end of the last run so far at least 4 * (level + 1) long
  uint32_t prev_end[kLevels];  // the same before the run being answered
  // Per level and region, the run that held the earliest copy last asked for: region starts
  // only move forward, as positions are answered in order.
  uint32_t earliest[kLevels][4];

  void reset() {
    runs.clear();
    std::fill(std::begin(last_end), std::end(last_end), kNoRun);
    std::fill(std::begin(prev_end), std::end(prev_end), kNoRun);
    for (auto& row : earliest) std::fill(std::begin(row), std::end(row), 0u);
  }

  void begin_run(uint32_t r0, uint32_t r1) {
    runs.push_back({r0, r1});
    for (unsigned level = 0; level < kLevels; ++level) {
      prev_end[level] = last_end[level];
      if (r1 - r0 >= 4 * (level + 1)) last_end[level] = r1;
    }
  }

  // The earliest copy of `length` bytes of the value at or after s, given that one exists before
  // any later region start is asked for this level and region.
  uint32_t earliest_copy(unsigned level, unsigned region, uint32_t s) {
    const uint32_t length = 4 * (level + 1);
    uint32_t k = earliest[level][region];
    while (runs[k].end - runs[k].start < length || runs[k].end - length < s) ++k;
    earliest[level][region] = k;
    return std::max(runs[k].start, s);
  }

  // The answer of p, in the current run [r0, r1), over the levels whose bytes are all this value,
  // with the rank of its try (kNoMatchRank for none).
  std::pair<uint32_t, uint8_t> answer(uint32_t r0, uint32_t r1, uint32_t p) {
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
};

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

// Replaces the positions slot[0, m) of one bucket, which may hold the runs of one byte value
// (runs_in_own_buckets), by their answers; see the runs above. The members outside runs and the
// runs' last positions are refined as a bucket of their own.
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

// Replaces the positions slot[0, m) of one bucket by their answers.
// Members whose position is below `first` are history: they are marked as holding the best
// answer there is, so the sweeps pass over them, and keep serving as copies. Returns the number
// of such members, a prefix of the bucket.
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

std::vector<uint32_t> fast_match_answers(const uint8_t* input, uint32_t size, unsigned threads,
                                         uint32_t first) {
  MatchIndex index;
  build_match_index(input, size, threads, &index, first);
  std::vector<uint32_t> cursor(index.bucket_start.get(),
                               index.bucket_start.get() + (size_t{1} << index.bucket_bits));
  std::vector<uint32_t> result(index.positions);
  LongRunTracker runs(input, 0);
  for (uint32_t p = 0; p < index.positions;) {
    bool inside;
    const uint32_t stop = runs.stretch(index.positions, &inside);
    for (; p < stop; ++p) {
      result[p] = inside ? kLongRunAnswer
                         : index.answers[cursor[match_bucket(input + p, index.bucket_bits)]++];
    }
  }
  return result;
}

}  // namespace velorinth
