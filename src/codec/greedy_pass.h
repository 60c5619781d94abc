// The encoder's greedy pass, shared by the plain encoder, the fast encoder and the segmented
// encoder so that all write the same tokens, counters and progress lines by construction: they
// differ only in how the match at a position is found.
//
// The pass is resumable: GreedyPass holds everything it carries from one position to the next
// (the position, the open literal run, the spinner, the counters), so a caller may run it over an
// input in pieces, with positions past 32 bits, and take the finished stream bytes out between
// pieces.
#ifndef VELORINTH_GREEDY_PASS_H
#define VELORINTH_GREEDY_PASS_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "codec.h"
#include "stream_format.h"
#include "velorinth_assert.h"

namespace velorinth {

// Percentage shown by a progress line after `position` of `size` bytes: computed in single
// precision, each operation rounded, then truncated.
inline int progress_percent(uint64_t position, uint64_t size) {
  const float done = static_cast<float>(position + 1u) * 100.0f;
  return static_cast<int>(done / static_cast<float>(size + 1u));
}

inline constexpr const char* kSpinner[4] = {"|", "/", "-", "\\"};

// The counter of the match tokens of one length (4..16) and token size (2..4).
inline uint64_t& match_counter(CompressionStats& s, uint32_t length, uint32_t token_size) {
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
    case 4 * 32 + 16: return s.NumberOfLongMatchesLongWindow;
    default:
      // No try codes length 4 in a 4-byte token, and no other length or size exists.
      VELORINTH_ASSERT(!"a match of a length and token size no try has");
      return s.NumberOfLongMatchesLongWindow;
  }
}

// Prints the progress line of a step that carried the position onto or across a multiple of
// 65,536, and the final line.
inline void print_progress_line(FILE* progress, unsigned spinner, uint64_t position,
                                uint64_t size) {
  std::fprintf(progress, "%s; Each rotation means 64KB are encoded; Done %d%%\r",
               kSpinner[spinner], progress_percent(position, size));
  std::fflush(progress);
}
inline void print_final_progress_line(FILE* progress, unsigned spinner) {
  std::fprintf(progress, "%s; Each rotation means 64KB are encoded; Done %d%%\n",
               kSpinner[spinner], 100);
  std::fflush(progress);
}

// The progress lines of a pass that may print ahead of it: a line whose multiple of 65,536 the
// work has reached (the caller's estimate, e.g. while the match index is being built) is printed
// at once when every step that can cross that multiple shows the same figure; the pass prints
// the others as it crosses them. Either way the lines are the pass's own, in order.
class ProgressLines {
 public:
  ProgressLines(FILE* out, uint64_t size) : out_(out), size_(size) {}

  // The pass crossed multiple `line` of 65,536 with a step that ended at `position`.
  void crossed(uint64_t line, uint64_t position) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (line != next_) return;  // printed ahead
    print_progress_line(out_, static_cast<unsigned>((line - 1) & 3), position, size_);
    ++next_;
  }

  // Prints the lines of the multiples up to `done` whose figure no step can change.
  void print_ahead(uint64_t done) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (; (next_ << 16) <= done && (next_ << 16) <= size_; ++next_) {
      const uint64_t least = next_ << 16;  // a crossing step ends at least here...
      const uint64_t most = std::min(least + 15, size_);  // ...and at most here
      if (progress_percent(least, size_) != progress_percent(most, size_)) return;
      print_progress_line(out_, static_cast<unsigned>((next_ - 1) & 3), least, size_);
    }
  }

  void final_line(unsigned spinner) {
    const std::lock_guard<std::mutex> lock(mutex_);
    print_final_progress_line(out_, spinner);
  }

 private:
  std::mutex mutex_;
  FILE* out_;
  uint64_t size_;
  uint64_t next_ = 1;  // the next line to print: that of multiple next_ * 65,536
};

// The state of one greedy pass over an input of `size` bytes (the whole input's size, also when
// it is coded in pieces). Stream bytes are counted from the stream's start; out[0] of a piece is
// stream byte `flushed`.
struct GreedyPass {
  uint64_t size = 0;
  uint64_t position = 0;      // the next input byte to code
  uint64_t written = 0;       // stream bytes produced so far
  uint64_t flushed = 0;       // stream bytes already taken out; out[0] is stream byte `flushed`
  uint64_t header_place = 0;  // stream byte of the open run's header
  uint32_t run_length = 0;    // literals in the open run; 0 when none is open
  unsigned spinner = 0;
  CompressionStats stats{};
  // When set, the progress lines go through it rather than straight to the FILE*.
  ProgressLines* lines = nullptr;
  // When set, receives the position at every multiple of 65,536, for readers on other threads.
  std::atomic<uint64_t>* reached = nullptr;
  // When set, the positions after the steps that crossed a multiple of 65,536 are appended here
  // instead of being printed (a pass run ahead of its turn, whose lines are printed later).
  std::vector<uint64_t>* crossings = nullptr;

  // Stream bytes that no later step changes: all but an open run's header and its literals.
  uint64_t settled() const { return run_length != 0 ? header_place : written; }

  // Codes positions from `position` while it is below `limit` (at most size), reading the input
  // byte at p from window[p - window_start] and writing stream byte s to out[s - flushed].
  // choice_at(p) is asked only where at least kMatchTailGuard + 1 bytes of the whole input remain
  // from p on, p's own included, and must return what select_match returns there. May stop up to
  // 15 positions past `limit`, after a match.
  template <class ChoiceAt>
  void run(const uint8_t* window, uint64_t window_start, uint64_t limit, uint8_t* out,
           FILE* progress, ChoiceAt&& choice_at) {
    run_until(window, window_start, limit, out, progress, choice_at,
              [](uint64_t) { return false; });
  }

  // As run, and stops early, returning true, right after a match token that leaves the position
  // where stop_after_match(position) holds.
  template <class ChoiceAt, class Stop>
  bool run_until(const uint8_t* window, uint64_t window_start, uint64_t limit, uint8_t* out,
                 FILE* progress, ChoiceAt&& choice_at, Stop&& stop_after_match) {
    const uint8_t* const input = window - window_start;  // indexed by global positions only
    uint8_t* const stream = out - flushed;
    while (position < limit) {
      const uint64_t before = position;
      std::optional<MatchChoice> match;
      if (size - position > kMatchTailGuard) match = choice_at(position);
      if (match) {
        // The tail guard keeps every match inside the input.
        VELORINTH_ASSERT(match->length <= size - position);
        if (run_length != 0) {
          stream[header_place] = static_cast<uint8_t>(run_length << 4);
          run_length = 0;
        }
        const uint32_t v = match_token_value(match->offset, match->length, match->token_size);
        for (uint32_t i = 0; i < match->token_size; ++i) {
          stream[written + i] = static_cast<uint8_t>(v >> (8 * i));
        }
        ++match_counter(stats, match->length, match->token_size);
        position += match->length;
        written += match->token_size;
        if ((position & 0xFFFF) < (before & 0xFFFF)) crossed(position, progress);
        if (stop_after_match(position)) return true;
        continue;
      } else {
        if (run_length == 0) {
          header_place = written++;
        } else if (run_length == kMaxLiteralRun) {
          stream[header_place] = static_cast<uint8_t>(kFullLiteralHeader);
          ++stats.NumberOfFullLiterals;
          header_place = written++;
          run_length = 0;
        }
        stream[written++] = input[position];
        ++run_length;
        ++position;
      }
      // A step moves 1 to 16 bytes, so it crosses at most one multiple of 65,536.
      if ((position & 0xFFFF) < (before & 0xFFFF)) crossed(position, progress);
    }
    return false;
  }

  // A step that ended at `at` crossed a multiple of 65,536.
  void crossed(uint64_t at, FILE* progress) {
    if (crossings != nullptr) {
      crossings->push_back(at);
    } else {
      if (reached != nullptr) reached->store(at, std::memory_order_relaxed);
      if (lines != nullptr) {
        lines->crossed(at >> 16, at);
      } else if (progress != nullptr) {
        print_progress_line(progress, spinner, at, size);
      }
    }
    spinner = (spinner + 1) & 3;
  }

  // Closes the open run and prints the final progress line; call once position == size.
  void finish(uint8_t* out, FILE* progress) {
    if (run_length != 0) (out - flushed)[header_place] = static_cast<uint8_t>(run_length << 4);
    run_length = 0;
    if (lines != nullptr) {
      lines->final_line(spinner);
    } else if (progress != nullptr) {
      print_final_progress_line(progress, spinner);
    }
  }
};

// Runs the whole pass over input[0, size) into output and returns the stream's length.
template <class ChoiceAt>
uint32_t run_greedy_pass(const uint8_t* input, uint32_t size, uint8_t* output,
                         CompressionStats* stats, FILE* progress, ChoiceAt&& choice_at) {
  GreedyPass pass;
  pass.size = size;
  pass.run(input, 0, size, output, progress, [&](uint64_t position) {
    return choice_at(static_cast<uint32_t>(position));
  });
  pass.finish(output, progress);
  *stats = pass.stats;
  return static_cast<uint32_t>(pass.written);
}

}  // namespace velorinth

#endif  // VELORINTH_GREEDY_PASS_H
