// The search regions and the ordered list of tries that select_match works through. Shared with
// the fast encoder, which answers the same list from an index.
#ifndef VELORINTH_MATCH_SELECT_H
#define VELORINTH_MATCH_SELECT_H

#include <cstdint>
#include <optional>

#include "codec.h"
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

// select_match with the search of each try made by find(region, needle, region_length,
// needle_length), which must return what find_match returns: select_match itself passes
// find_match, the tests' and fuzz targets' reference search one that keeps its pair table.
template <class Find>
std::optional<MatchChoice> select_match_with(const uint8_t* input, uint32_t position, Find&& find) {
  // At position 0 every region is empty, so nothing is searched.
  if (position == 0) return std::nullopt;
  const uint8_t* needle = input + position;
  for (const MatchTry& t : kMatchTries) {
    if (t.repeats_earlier_try) continue;  // same region and length as an earlier try: fails too
    const uint32_t reach = kRegionReach[t.region];
    const uint32_t start = position > reach ? position - reach : 0;
    const uint8_t* m = find(input + start, needle, position - start, t.length);
    if (m != nullptr) {
      return MatchChoice{static_cast<uint32_t>(needle - m), t.length, t.token_size};
    }
  }
  return std::nullopt;
}

}  // namespace velorinth

#endif  // VELORINTH_MATCH_SELECT_H
