// find_match's scan, for the searches that keep their pair table between calls.
#ifndef VELORINTH_MATCH_FINDER_H
#define VELORINTH_MATCH_FINDER_H

#include <cstdint>

#include "stream_format.h"

namespace velorinth {

// One flag per ordered byte pair b0, b1 (index b0 + 256 * b1, the pair read as a little-endian
// 16-bit value).
inline constexpr uint32_t kPairTableSize = 65536;

// What find_match returns for needle_length <= region_length, given pair_seen with the flag of
// every pair of the needle set and every other flag clear. find_match fills a fresh table for
// each call, as its definition asks; a caller that makes many searches (the tests' and fuzz
// targets' reference search) may keep one table and clear only the flags it set. Static, so that
// each of them compiles its own copy with its own options.
static inline const uint8_t* scan_for_needle(const uint8_t* region, const uint8_t* needle,
                                             uint32_t region_length, uint32_t needle_length,
                                             const uint8_t* pair_seen) {
  const uint32_t n = needle_length;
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

#endif  // VELORINTH_MATCH_FINDER_H
