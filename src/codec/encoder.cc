// The fast encoder: the greedy pass reading select_match's choices from the match index.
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
  std::vector<uint32_t> cursor(index.bucket_start.get(),
                               index.bucket_start.get() + (size_t{1} << bits));
  uint32_t walked = 0;  // positions below it have moved their bucket's cursor
  return run_greedy_pass(input, size, output, stats, progress, [&](uint32_t position) {
    for (; walked < position; ++walked) ++cursor[match_bucket(input + walked, bits)];
    walked = position + 1;
    return choice_from_answer(answers[cursor[match_bucket(input + position, bits)]++]);
  });
}

}  // namespace velorinth
