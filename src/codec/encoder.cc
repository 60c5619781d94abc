// The fast encoder. Until the index lands it runs the plain pass.
#include "codec.h"

namespace velorinth {

uint32_t encode_stream(const uint8_t* input, uint32_t size, uint8_t* output,
                       CompressionStats* stats, FILE* progress, unsigned /*threads*/) {
  return encode_stream_plain(input, size, output, stats, progress);
}

}  // namespace velorinth
