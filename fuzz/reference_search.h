// The plain encoder's searches with a pair table kept between calls, for the fuzz targets and
// tests that make many: exactly find_match's and select_match's results, and the stream of
// encode_stream_plain, at a fraction of the cost. find_match clears its 64 KiB pair table on every
// call, as its definition asks, so on small inputs the plain encoder spends nearly all its time
// clearing; this search clears only the flags it set. match_finder_test holds it to find_match.
#ifndef VELORINTH_REFERENCE_SEARCH_H
#define VELORINTH_REFERENCE_SEARCH_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "codec.h"
#include "greedy_pass.h"
#include "match_finder.h"
#include "match_select.h"
#include "stream_format.h"

namespace velorinth::reference {

class Search {
 public:
  Search() : pair_seen_(new uint8_t[kPairTableSize]()) {}

  // find_match(region, needle, region_length, needle_length).
  const uint8_t* find(const uint8_t* region, const uint8_t* needle, uint32_t region_length,
                      uint32_t needle_length) {
    if (needle_length > region_length) return nullptr;
    uint8_t* const seen = pair_seen_.get();
    for (uint32_t j = 0; j + 1 < needle_length; ++j) seen[load_le16(needle + j)] = 1;
    const uint8_t* found = scan_for_needle(region, needle, region_length, needle_length, seen);
    for (uint32_t j = 0; j + 1 < needle_length; ++j) seen[load_le16(needle + j)] = 0;
    return found;
  }

  // Whether every flag is clear, as it must be between calls (for the tests).
  bool clear() const {
    for (uint32_t i = 0; i < kPairTableSize; ++i) {
      if (pair_seen_[i] != 0) return false;
    }
    return true;
  }

  // select_match(input, position).
  std::optional<MatchChoice> select(const uint8_t* input, uint32_t position) {
    return select_match_with(input, position,
                             [this](const uint8_t* region, const uint8_t* needle,
                                    uint32_t region_length, uint32_t needle_length) {
                               return find(region, needle, region_length, needle_length);
                             });
  }

 private:
  std::unique_ptr<uint8_t[]> pair_seen_;  // all clear between calls
};

// encode_stream_plain(input, size, output, stats, progress), searched through a Search.
inline uint32_t encode_stream(const uint8_t* input, uint32_t size, uint8_t* output,
                              CompressionStats* stats, FILE* progress = nullptr) {
  Search search;
  return run_greedy_pass(input, size, output, stats, progress,
                         [&](uint32_t position) { return search.select(input, position); });
}

}  // namespace velorinth::reference

#endif  // VELORINTH_REFERENCE_SEARCH_H
