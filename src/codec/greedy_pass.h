// The encoder's greedy pass, shared by the plain and the fast encoder so that both write the same
// tokens, counters and progress lines by construction: they differ only in how the match at a
// position is found.
#ifndef VELORINTH_GREEDY_PASS_H
#define VELORINTH_GREEDY_PASS_H

#include <cstdint>
#include <cstdio>
#include <optional>

#include "codec.h"
#include "stream_format.h"

namespace velorinth {

// Percentage shown by a progress line after `position` of `size` bytes: computed in single
// precision, each operation rounded, then truncated.
inline int progress_percent(uint32_t position, uint32_t size) {
  const float done = static_cast<float>(position + 1u) * 100.0f;
  return static_cast<int>(done / static_cast<float>(size + 1u));
}

inline constexpr const char* kSpinner[4] = {"|", "/", "-", "\\"};

// The counter of the match tokens of one length (4..16) and token size (2..4).
inline uint32_t& match_counter(CompressionStats& s, uint32_t length, uint32_t token_size) {
  switch (token_size * 32 + length) {
    case 2 * 32 + 4: return s.NumberOfTinyMatchesShortWindow;
    case 2 * 32 + 8: return s.NumberOfShortMatchesShortWindow;
    case 2 * 32 + 12: return s.NumberOfMediumMatchesShortWindow;
    case 2 * 32 + 16: return s.NumberOfLongMatchesShortWindow;
    case 3 * 32 + 4: return s.NumberOfTinyMatchesMediumWindow;
    case 3 * 32 + 8: return s.NumberOfShortMatchesMediumWindow;
    case 3 * 32 + 12: return s.NumberOfMediumMatchesMediumWindow;
    case 3 * 32 + 16: return s.NumberOfLongMatchesMediumWindow;
    case 4 * 32 + 8: return s.NumberOfShortMatchesLongWindow;
    case 4 * 32 + 12: return s.NumberOfMediumMatchesLongWindow;
    default: return s.NumberOfLongMatchesLongWindow;  // 4 * 32 + 16; no 4-byte token of length 4
  }
}

// Runs the pass over input[0, size). choice_at(position) is asked only where more than
// kMatchTailGuard bytes follow the position, and must return what select_match returns there.
template <class ChoiceAt>
uint32_t run_greedy_pass(const uint8_t* input, uint32_t size, uint8_t* output,
                         CompressionStats* stats, FILE* progress, ChoiceAt&& choice_at) {
  *stats = CompressionStats{};
  uint32_t position = 0;
  uint32_t op = 0;
  uint32_t run_length = 0;
  uint32_t header_place = 0;
  unsigned spinner = 0;
  while (position < size) {
    const uint32_t before = position;
    std::optional<MatchChoice> match;
    if (size > position + kMatchTailGuard) match = choice_at(position);
    if (match) {
      if (run_length != 0) {
        output[header_place] = static_cast<uint8_t>(run_length << 4);
        run_length = 0;
      }
      const uint32_t v = match_token_value(match->offset, match->length, match->token_size);
      for (uint32_t i = 0; i < match->token_size; ++i) output[op + i] = static_cast<uint8_t>(v >> (8 * i));
      ++match_counter(*stats, match->length, match->token_size);
      position += match->length;
      op += match->token_size;
    } else {
      if (run_length == 0) {
        header_place = op++;
      } else if (run_length == kMaxLiteralRun) {
        output[header_place] = static_cast<uint8_t>(kFullLiteralHeader);
        ++stats->NumberOfFullLiterals;
        header_place = op++;
        run_length = 0;
      }
      output[op++] = input[position];
      ++run_length;
      ++position;
    }
    // A step moves 1 to 16 bytes, so it crosses at most one multiple of 65,536.
    if ((position & 0xFFFF) < (before & 0xFFFF)) {
      if (progress != nullptr) {
        std::fprintf(progress, "%s; Each rotation means 64KB are encoded; Done %d%%\r",
                     kSpinner[spinner], progress_percent(position, size));
        std::fflush(progress);
      }
      spinner = (spinner + 1) & 3;
    }
  }
  if (run_length != 0) output[header_place] = static_cast<uint8_t>(run_length << 4);
  if (progress != nullptr) {
    std::fprintf(progress, "%s; Each rotation means 64KB are encoded; Done %d%%\n",
                 kSpinner[spinner], 100);
    std::fflush(progress);
  }
  return op;
}

}  // namespace velorinth

#endif  // VELORINTH_GREEDY_PASS_H
