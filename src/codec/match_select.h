// The search regions and the ordered list of tries that select_match works through. Shared with
// the fast encoder, which answers the same list from an index.
#ifndef VELORINTH_MATCH_SELECT_H
#define VELORINTH_MATCH_SELECT_H

#include <cstdint>

#include "stream_format.h"

namespace velorinth {

// The four search regions of a position p: input[max(0, p - reach), p)
// (docs/format.md#search-regions).
enum Region : uint8_t { R4K = 0, R256K = 1, R1M = 2, R256M = 3 };
inline constexpr uint32_t kRegionReach[4] = {kMaxShortOffset, (1u << 18) - 1, kMaxMediumOffset,
                                            kMaxLongOffset};

struct MatchTry {
  Region region;
  uint8_t length;
  uint8_t token_size;
  bool repeats_earlier_try;  // same region and length as an earlier try, so it always fails
};

// The list of tries in the order select_match makes them (docs/format.md#the-21-tries).
inline constexpr MatchTry kMatchTries[21] = {
    {R4K, 16, 2, false},   {R4K, 12, 2, false},   {R256K, 16, 3, false}, {R1M, 16, 3, false},
    {R4K, 8, 2, false},    {R256K, 12, 3, false}, {R1M, 12, 3, false},   {R256K, 16, 4, true},
    {R1M, 16, 4, true},    {R256M, 16, 4, false}, {R256K, 12, 4, true},  {R1M, 12, 4, true},
    {R256M, 12, 4, false}, {R256K, 8, 3, false},  {R1M, 8, 3, false},    {R4K, 4, 2, false},
    {R256K, 8, 4, true},   {R1M, 8, 4, true},     {R256M, 8, 4, false},  {R256K, 4, 3, false},
    {R1M, 4, 3, false},
};

}  // namespace velorinth

#endif  // VELORINTH_MATCH_SELECT_H
