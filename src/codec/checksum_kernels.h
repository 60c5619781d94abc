// The hash's inner loops compiled for AVX2 (checksum_avx2.cc), which trailer.cc runs in place of
// its own SSE2 ones on a processor that has AVX2: well over twice the rate on data in cache,
// where a chunk's checksum is taken right after decoding it (bench/results.md, "Integrity
// trailer and chunked streams"). The state is an XXH3_state_t, passed untyped so that this
// header needs no xxhash.h.
#ifndef VELORINTH_CHECKSUM_KERNELS_H
#define VELORINTH_CHECKSUM_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace velorinth {

void xxh3_update_avx2(void* state, const uint8_t* data, size_t size);
uint64_t xxh3_hash_avx2(const uint8_t* data, size_t size);

}  // namespace velorinth

#endif  // VELORINTH_CHECKSUM_KERNELS_H
