// The plain encoder: the greedy pass asking select_match at every position it reaches.
#include "codec.h"
#include "greedy_pass.h"

namespace velorinth {

uint32_t encode_stream_plain(const uint8_t* input, uint32_t size, uint8_t* output,
                             CompressionStats* stats, FILE* progress) {
  return run_greedy_pass(input, size, output, stats, progress,
                         [input](uint32_t position) { return select_match(input, position); });
}

}  // namespace velorinth
