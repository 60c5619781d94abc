// find_match: the occurrence of a 4-, 8-, 12- or 16-byte needle nearest the start of a region,
// found by a forward scan that a table of the needle's byte pairs lets skip most candidates.
#include <cstring>

#include "codec.h"
#include "match_finder.h"

namespace velorinth {

const uint8_t* find_match(const uint8_t* region, const uint8_t* needle, uint32_t region_length,
                          uint32_t needle_length) {
  const uint32_t n = needle_length;
  if (n > region_length) return nullptr;

  // One flag per ordered byte pair (b0 + 256 * b1) that occurs in the needle. Cleared afresh by
  // every call: nothing is remembered between searches.
  uint8_t pair_seen[kPairTableSize];
  std::memset(pair_seen, 0, sizeof pair_seen);
  for (uint32_t j = 0; j + 1 < n; ++j) pair_seen[load_le16(needle + j)] = 1;
  return scan_for_needle(region, needle, region_length, n, pair_seen);
}

}  // namespace velorinth
