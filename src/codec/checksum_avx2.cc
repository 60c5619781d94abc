// XXH3-64 compiled for AVX2: xxhash.h's own code, inlined here (XXH_INLINE_ALL) so that the
// library needs no link to libxxhash, its vector loop chosen by -mavx2.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "checksum_kernels.h"

namespace velorinth {

void xxh3_update_avx2(void* state, const uint8_t* data, size_t size) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, size);
}

uint64_t xxh3_hash_avx2(const uint8_t* data, size_t size) { return XXH3_64bits(data, size); }

}  // namespace velorinth
