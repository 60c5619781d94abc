// select_match: the fixed list of tries (search region, match length, token size) worked through
// in order; the first try whose region holds a copy of the needle decides the match.
#include "codec.h"
#include "match_select.h"

namespace velorinth {

std::optional<MatchChoice> select_match(const uint8_t* input, uint32_t position) {
  // At position 0 every region is empty, so nothing is searched.
  if (position == 0) return std::nullopt;
  const uint8_t* needle = input + position;
  for (const MatchTry& t : kMatchTries) {
    if (t.repeats_earlier_try) continue;  // same region and length as an earlier try: fails too
    const uint32_t reach = kRegionReach[t.region];
    const uint32_t start = position > reach ? position - reach : 0;
    const uint8_t* m = find_match(input + start, needle, position - start, t.length);
    if (m != nullptr) {
      return MatchChoice{static_cast<uint32_t>(needle - m), t.length, t.token_size};
    }
  }
  return std::nullopt;
}

}  // namespace velorinth
