// The match index of the fast encoder: select_match answered for every position at once.
//
// For one match length L, the copies of the needle at p that a try can return are the positions q
// with q + L <= p whose L bytes equal those at p: one class of equal L-byte strings. A try on a
// region of reach r succeeds exactly when the nearest such q (the largest) lies at or after
// p - r, and then returns the earliest q at or after p - r. The tries of one length are listed
// nearer region first, so per length only the smallest region that holds the nearest copy can
// win, and the winner is the length whose try comes first in kMatchTries.
//
// Positions are bucketed by a hash of their first 4 bytes (equal 8-, 12- and 16-byte strings share
// those), each bucket in position order. A bucket is refined level by level into the classes of
// equal 4-, 8-, 12- and 16-byte strings, each kept in position order, and one forward sweep per
// class with monotone pointers gives the nearest copy and the earliest copy inside each region.
// Buckets are independent, so threads take them largest first.
//
// Runs of one byte value (zero padding) are the exception: the classes of a byte repeated 4, 8,
// 12 or 16 times are answered from the list of the value's runs by search, without listing
// their members, and only the runs' last 15 positions, whose longer strings are the run's end
// followed by other bytes, are refined. Positions with 4095 bytes of the value before them and
// 16 at them always take try 1 with the copy 4095 bytes back, and have no slot at all.
#ifndef VELORINTH_MATCH_INDEX_H
#define VELORINTH_MATCH_INDEX_H

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "codec.h"
#include "stream_format.h"

namespace velorinth {

// The answers for input[0, size): every position p with size > p + kMatchTailGuard but those
// inside long runs (whose answer is kLongRunAnswer), grouped by bucket and in position order
// inside each bucket. Each answer is the value of the match token that select_match's choice
// would be written as (match_token_value), or 0 for no match; a match token value is never 0,
// since its type bits are not 00.
struct MatchIndex {
  uint32_t positions = 0;  // number of indexed positions: size - kMatchTailGuard, or 0
  unsigned bucket_bits = 0;
  // The answers of the positions but those inside long runs (LongRunTracker), bucket by bucket.
  std::unique_ptr<uint32_t[]> answers;
  std::unique_ptr<uint32_t[]> bucket_start;  // 2^bucket_bits + 1 offsets into answers
  // The positions in chunks of chunk_positions (the last one shorter): row c of chunk_cursor
  // holds, per bucket, the offset into answers of the first position of chunk c + 1 (row c - 1
  // and bucket_start give where chunk c begins), so chunks can be read in parallel.
  uint32_t chunk_positions = 0;
  uint32_t chunks = 0;
  std::vector<uint32_t> chunk_cursor;
  unsigned threads = 1;  // the threads used, also the ones worth using to read it
  // Positions below `first` are history: copies for the later ones, with no answer of their own.
  // first_slot[b] is the slot of bucket b's first answered position (bucket_start[b] when there
  // is no history).
  uint32_t first = 0;
  std::unique_ptr<uint32_t[]> first_slot;
};

// The bucket of the position whose first 4 bytes are at p.
constexpr uint32_t match_bucket_of_key(uint32_t key, unsigned bucket_bits) {
  return (key * 2654435761u) >> (32 - bucket_bits);
}
inline uint32_t match_bucket(const uint8_t* p, unsigned bucket_bits) {
  return match_bucket_of_key(load_le32(p), bucket_bits);
}

// A position inside a long run: the 4095 bytes before it and the 16 at it are one value. Its
// choice is always try 1 with the copy 4095 bytes back, so the index holds no answer for it;
// whoever walks the positions in order tells such positions apart with a LongRunTracker.
inline constexpr uint32_t kLongRunAnswer = match_token_value(kMaxShortOffset, 16, 2);

class LongRunTracker {
 public:
  // For the walk of the positions from `from` on below `positions` of an input that has
  // kMatchTailGuard bytes after them.
  LongRunTracker(const uint8_t* input, uint32_t from) : input_(input), next_(from) {}

  // The walk in stretches: moves it from its position to the end of the next stretch, all of
  // whose positions lie inside a long run (*inside true) or none (false), at most to `end`
  // (which is at most `positions`), and returns that end. Reads at most 4110 bytes before the
  // walk's position and 15 after `end`.
  uint32_t stretch(uint32_t end, bool* inside) {
    const uint32_t p = next_;
    // Blocks [p, p + kBlock): a position inside a long run there has all the bytes
    // [p + kBlock - 1 - 4095, p + 15] equal, and the run that holds p + 15 holds them all.
    const uint32_t block_end = std::min(end, p + kBlock);
    *inside = false;
    next_ = block_end;
    if (p + kBlock - 1 < kMaxShortOffset) return next_;
    const uint8_t b = input_[p + 15];
    if (input_[p + kBlock - 1 - kMaxShortOffset] != b) return next_;
    // The run [s, e) that holds p + 15, s looked for no farther back than p - 4095 and e no
    // farther than needed: to the stretch's end when it begins at p, else to 15 bytes past its
    // first position.
    uint32_t s = p + 15;
    const uint32_t floor = p > kMaxShortOffset ? p - kMaxShortOffset : 0;
    while (s > floor && input_[s - 1] == b) --s;
    const uint32_t first_inside = std::max(p, s + kMaxShortOffset);
    if (first_inside >= block_end) return next_;
    uint32_t e = p + 16;
    const uint32_t e_limit = first_inside > p ? first_inside + 16 : end + 15;
    for (const uint64_t pattern = b * 0x0101010101010101ull; e_limit - e >= 8; e += 8) {
      const uint64_t diff = load_le64(input_ + e) ^ pattern;
      if (diff != 0) {
        e += static_cast<uint32_t>(std::countr_zero(diff) / 8);
        break;
      }
    }
    while (e < e_limit && input_[e] == b) ++e;
    const uint32_t after_inside = std::min(end, e - 15);
    if (first_inside >= after_inside) return next_;
    if (first_inside > p) {
      next_ = first_inside;
    } else {
      *inside = true;
      next_ = after_inside;
    }
    return next_;
  }

 private:
  static constexpr uint32_t kBlock = 2048;
  static_assert(kBlock <= kMaxShortOffset + 16);
  static_assert(16 <= kMatchTailGuard);  // the 15 bytes read after `end`
  const uint8_t* input_;
  uint32_t next_;
};

// Builds the index of input[0, size) with `threads` threads (0: one per core). The result does
// not depend on the number of threads. Reads only input[0, size). Allocates 4 bytes per indexed
// position outside long runs for the answers, the cursor rows (4 bytes per bucket per chunk), and per-thread work
// space: about 50 bytes per position for buckets of up to 65,536 positions or up to 1/32 of the
// positions per thread, about 25 bytes per position for a larger bucket, given back as soon as
// a bucket of more than 65,536 positions is done. A run of one byte value takes 8 bytes of work
// space, however long, and its last 15 positions what a bucket's members take.
//
// With first > 0, positions below `first` take part only as copies: their answers are not computed
// (their slots hold unspecified values), which saves the sweep's work for them but not the
// refinement's.
//
// When answered is not null, the positions of every bucket done are added to it as the buckets
// finish, for a reader on another thread that shows progress.
void build_match_index(const uint8_t* input, uint32_t size, unsigned threads, MatchIndex* index,
                       uint32_t first = 0, std::atomic<uint64_t>* answered = nullptr);


// The choice that an answer stands for.
inline std::optional<MatchChoice> choice_from_answer(uint32_t v) {
  if (v == 0) return std::nullopt;
  return MatchChoice{match_offset(v), match_length(v), token_type(v) + 1};
}

// The answers in position order, answers[p] for every indexed position p: what the greedy pass
// would see. For tests, which compare them with select_match (test_hooks.cc, in the in-tree
// library only). With first > 0 the positions below it are history (build_match_index) and
// their entries unspecified.
std::vector<uint32_t> fast_match_answers(const uint8_t* input, uint32_t size, unsigned threads,
                                         uint32_t first = 0);

}  // namespace velorinth

#endif  // VELORINTH_MATCH_INDEX_H
