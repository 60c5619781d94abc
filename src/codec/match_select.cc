// select_match: the fixed list of tries (search region, match length, token size) worked through
// in order; the first try whose region holds a copy of the needle decides the match.
#include "codec.h"
#include "match_select.h"

namespace velorinth {

std::optional<MatchChoice> select_match(const uint8_t* input, uint32_t position) {
  return select_match_with(input, position, [](const uint8_t* region, const uint8_t* needle,
                                                uint32_t region_length, uint32_t needle_length) {
    return find_match(region, needle, region_length, needle_length);
  });
}

}  // namespace velorinth
