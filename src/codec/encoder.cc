// The fast encoder: the greedy pass reading select_match's choices from the match index.
#include <algorithm>
#include <vector>

#include "codec.h"
#include "greedy_pass.h"
#include "match_index.h"

namespace velorinth {

uint32_t encode_stream(const uint8_t* input, uint32_t size, uint8_t* output,
                       CompressionStats* stats, FILE* progress, unsigned threads) {
  MatchIndex index;
  build_match_index(input, size, threads, &index);
  const unsigned bits = index.bucket_bits;
  const uint32_t* answers = index.answers.get();
  // The index holds each bucket's answers in position order, so the answer of position p is the
  // next unread one of p's bucket: walking every position in order keeps one cursor per bucket.
  // The walk runs kAhead positions ahead of the pass and prefetches the answers it locates,
  // which lie far apart.
  constexpr uint32_t kAhead = 32;
  static_assert((kAhead & (kAhead - 1)) == 0);
  std::vector<uint32_t> cursor(index.bucket_start.get(),
                               index.bucket_start.get() + (size_t{1} << bits));
  uint32_t slot_of[kAhead];
  uint32_t walked = 0;  // positions below it have their slot in slot_of
  const uint32_t positions = index.positions;
  return run_greedy_pass(input, size, output, stats, progress, [&](uint32_t position) {
    const uint32_t end = std::min(positions, position + kAhead);
    for (; walked < end; ++walked) {
      const uint32_t slot = cursor[match_bucket(input + walked, bits)]++;
      __builtin_prefetch(answers + slot);
      slot_of[walked & (kAhead - 1)] = slot;
    }
    return choice_from_answer(answers[slot_of[position & (kAhead - 1)]]);
  });
}

}  // namespace velorinth
