// find_match: the occurrence of a 4-, 8-, 12- or 16-byte needle nearest the start of a region,
// found by a forward scan that a table of the needle's byte pairs lets skip most candidates.
#include <cstring>

#include "codec.h"
#include "stream_format.h"

namespace velorinth {

const uint8_t* find_match(const uint8_t* region, const uint8_t* needle, uint32_t region_length,
                          uint32_t needle_length) {
  const uint32_t n = needle_length;
  if (n > region_length) return nullptr;

  // One flag per ordered byte pair (b0 + 256 * b1) that occurs in the needle. Cleared afresh by
  // every call: nothing is remembered between searches.
  uint8_t pair_seen[65536];
  std::memset(pair_seen, 0, sizeof pair_seen);
  for (uint32_t j = 0; j + 1 < n; ++j) pair_seen[load_le16(needle + j)] = 1;

  const uint32_t head = load_le32(needle);
  const uint32_t last = region_length - n;
  uint32_t p = 0;
  while (p <= last) {
    const uint8_t* candidate = region + p;
    // A pair absent from the needle at candidate bytes n-2, n-1 rules out every candidate that
    // would hold it inside the needle: p .. p + n - 2.
    if (!pair_seen[load_le16(candidate + n - 2)]) {
      p += n - 1;
      continue;
    }
    // Likewise for bytes n-4, n-3: candidates p .. p + n - 4 are ruled out.
    if (!pair_seen[load_le16(candidate + n - 4)]) {
      p += n - 3;
      continue;
    }
    if (load_le32(candidate) != head) {
      ++p;
      continue;
    }
    // Compare 4-byte groups from the end towards the start (bytes 0-3 are compared again last).
    bool equal = true;
    for (uint32_t g = n; g >= 4; g -= 4) {
      if (load_le32(candidate + g - 4) != load_le32(needle + g - 4)) {
        equal = false;
        break;
      }
    }
    if (equal) return candidate;
    ++p;
  }
  return nullptr;
}

}  // namespace velorinth
