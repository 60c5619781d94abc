// The phases of build_match_index (match_index.h), shared by the files that hold them:
//   match_index.cc           bucketing: positions counted and scattered into buckets, the
//                            buckets handed to threads largest first
//   match_index_refine.cc    one bucket answered: its classes level by level, each swept and
//                            grouped into the next level's classes
//   match_index_grouping.cc  grouping: a stretch of members split into the classes of one level
//   match_index_sweeps.cc    sweeps: the members of one class offered their candidate copy
//   match_index_runs.cc      runs of one byte value, answered from lists of the runs
// The names here are the index's own: nothing outside src/codec/match_index*.cc uses them.
#ifndef VELORINTH_MATCH_INDEX_PARTS_H
#define VELORINTH_MATCH_INDEX_PARTS_H

#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "match_index.h"
#include "match_select.h"

namespace velorinth {
namespace match_index_parts {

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

// Grouping (match_index_grouping.cc): splits members of a bucket into the classes of one level.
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
  void group(uint32_t a, uint32_t e, unsigned level);

  void load_keys(uint32_t a, uint32_t e, unsigned level);
  void group_bucket(uint32_t n);
  void group_segment(uint32_t a, uint32_t e, unsigned level);
  void insertion_sort(uint32_t a, uint32_t e, unsigned level);
  uint32_t split_majority(uint32_t a, uint32_t first_end, uint32_t e, unsigned level);
  void radix_sort(uint32_t a, uint32_t e, unsigned level);
  void sort_segment(uint32_t a, uint32_t e, unsigned level);
  void hash_group(uint32_t a, uint32_t e, unsigned level);
};

// Sweeps (match_index_sweeps.cc): answer the members of one class of one level.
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

  void sweep(const uint32_t* members, uint32_t n, unsigned level);

  void sweep_pair(const uint32_t* members, unsigned level);
  struct PositionsThrough;
  template <class Positions>
  void sweep_class(const uint32_t* members, uint32_t n, unsigned level, const Positions& run);
  template <class Positions>
  static uint32_t lower_bound(const Positions& run, uint32_t end, uint32_t x);
  template <class Positions>
  void sweep_range(const uint32_t* members, unsigned level, const Positions& run, uint32_t begin,
                   uint32_t end);
};

// Answers the positions pos[0, n) (increasing; every class of theirs lies wholly among them),
// from the answers so far in s->found[0, n) and s->rank[0, n): rank 0 for history members,
// which then only serve as copies (match_index_refine.cc).
void refine_positions(const uint8_t* input, unsigned bucket_bits, unsigned threads,
                      uint32_t gather_limit, const uint32_t* pos, uint32_t n, Scratch* s);

// Runs of one byte value (match_index_runs.cc).
struct Run {
  uint32_t start, end;  // [start, end): one byte value, at least 4 bytes, maximal
};

// The runs of one byte value, in position order, the last one the run being answered.
struct ByteRuns {
  std::vector<Run> runs;
  uint32_t last_end[kLevels];  // end of the last run so far at least 4 * (level + 1) long
  uint32_t prev_end[kLevels];  // the same before the run being answered
  // Per level and region, the run that held the earliest copy last asked for: region starts
  // only move forward, as positions are answered in order.
  uint32_t earliest[kLevels][4];

  void reset();
  void begin_run(uint32_t r0, uint32_t r1);
  // The earliest copy of `length` bytes of the value at or after s, given that one exists before
  // any later region start is asked for this level and region.
  uint32_t earliest_copy(unsigned level, unsigned region, uint32_t s);
  // The answer of p, in the current run [r0, r1), over the levels whose bytes are all this value,
  // with the rank of its try (kNoMatchRank for none).
  std::pair<uint32_t, uint8_t> answer(uint32_t r0, uint32_t r1, uint32_t p);
};

// Replaces the positions slot[0, m) of one bucket, which may hold the runs of one byte value
// (runs_in_own_buckets), by their answers. The members outside runs and the runs' last
// positions are refined as a bucket of their own.
void answer_run_bucket(const uint8_t* input, uint32_t size, unsigned bucket_bits,
                       unsigned threads, uint32_t gather_limit, uint32_t first, uint32_t* slot,
                       uint32_t m, ByteRuns* runs, Scratch* s);

// Replaces the positions slot[0, m) of one bucket by their answers (match_index_refine.cc).
// Members whose position is below `first` are history: they are marked as holding the best
// answer there is, so the sweeps pass over them, and keep serving as copies. Returns the number
// of such members, a prefix of the bucket.
uint32_t answer_bucket(const uint8_t* input, uint32_t size, unsigned bucket_bits,
                       unsigned threads, uint32_t gather_limit, uint32_t first, bool runs,
                       uint32_t* slot, uint32_t m, ByteRuns* run_lists, Scratch* s);

}  // namespace match_index_parts
}  // namespace velorinth

#endif  // VELORINTH_MATCH_INDEX_PARTS_H
