// The words and figures vlz prints: sizes, ratios, and the progress line on standard error.
#ifndef VELORINTH_CLI_PROGRESS_H
#define VELORINTH_CLI_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "engine.h"

namespace velorinth::cli {

// A byte count for people: "812 B", "3.80 KB", "24.7 MB", "1.28 GB" (K, M, G, T meaning 2^10,
// 2^20, 2^30, 2^40), three significant digits from 1 KB up.
std::string human_size(uint64_t bytes);

// part as a percentage of whole with two decimals ("24.70%"); "-" when whole is 0.
std::string percent(uint64_t part, uint64_t whole);

// A duration in whole seconds as "m:ss", or "h:mm:ss" from an hour up.
std::string clock_time(uint64_t seconds);

// The line that shows how far a run has got, redrawn in place on `out` (standard error) at
// most four times a second: "NAME: 512 MB of 1.28 GB (40%), 95.3 MB/s, 0:08 left" (the time
// left from 1% on), or without the total, the percentage and the time left when the size is not
// known. Events may come from
// any thread. finish() erases the line, leaving the cursor where it started.
//
// The interval between redraws (and before the first) is 250 ms, or as many milliseconds as the
// environment variable VLZ_PROGRESS_INTERVAL_MS says (0: every event redraws). The variable is
// for tests, whose runs may end before a quarter of a second has passed; it is not documented
// to users.
class ProgressLine {
 public:
  ProgressLine(FILE* out, std::string name);
  ~ProgressLine() { finish(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void update(const ProgressEvent& event);
  void finish();
  ProgressCallback callback() {
    return [this](const ProgressEvent& e) { update(e); };
  }

 private:
  using Clock = std::chrono::steady_clock;
  FILE* out_;
  std::string name_;
  Clock::time_point start_;
  Clock::time_point last_draw_;
  Clock::duration interval_;
  size_t drawn_ = 0;  // characters of the line on screen, for erasing it
  std::mutex mutex_;
};

}  // namespace velorinth::cli

#endif  // VELORINTH_CLI_PROGRESS_H
