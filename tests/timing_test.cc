// The rate formulas of the throughput lines and the copy benchmark, on fixed figures: single
// precision, truncation (never rounding), the whole-MB shift before the pass count. Plus the
// clock rules that can be checked without controlling the clock.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "timing.h"

namespace velorinth::test {
namespace {

TEST(TimingTest, DecodeFigure) {
  const struct {
    const char* name;
    uint32_t decoded_size;
    int32_t elapsed;
    uint32_t passes;
    uint64_t expected;
  } cases[] = {
      // 100,000,000 bytes in 50 ticks: 2e9 bytes/s = 1907.35 MB/s, truncated.
      {"one_pass", 100000000, 50, 1, 1907},
      {"64_passes_multiply_the_truncated_rate", 100000000, 50, 64, 64 * 1907},
      // 13.9 MB/s per pass: truncated to 13 before the pass count, so 832 and not 889.
      {"truncation_before_pass_count", 14575206, 1000, 64, 832},
      {"empty_stream_one_pass", 0, 1, 1, 0},
      {"empty_stream_64_passes", 0, 7, 64, 0},
      // Just below 1 MB/s shifts to 0.
      {"below_one_mb_per_second", 1048575, 1000, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_figure(c.decoded_size, c.elapsed, c.passes), c.expected);
  }
}

TEST(TimingTest, CompressionFigure) {
  EXPECT_EQ(compression_figure(1000000, 50), 20000000u);
  EXPECT_EQ(compression_figure(0, 3), 0u);
  // 2^24 + 1 is not a single-precision value: it becomes 2^24 before the arithmetic. A
  // double-precision formula would give 16777217.
  EXPECT_EQ(compression_figure(16777217, 1000), 16777216u);
  // 1000 bytes in 3 ticks: 333333.33 bytes/s, truncated.
  EXPECT_EQ(compression_figure(1000, 3), 333333u);
}

TEST(TimingTest, CopyBenchmarkFigures) {
  // 1024 copies of 512 MiB in 100 ticks.
  EXPECT_FLOAT_EQ(megabytes_per_clock(100), 5242.88f);
  char printed[32];
  std::snprintf(printed, sizeof printed, "%.3f", static_cast<double>(megabytes_per_clock(100)));
  EXPECT_STREQ(printed, "5242.880");
  EXPECT_EQ(copy_rate(100), 5242880);
  // A decompression figure of 6400 MB/s is 0.12% of it, truncated to 0.
  EXPECT_EQ(memcpy_ratio(6400, copy_rate(100)), 0);
  // After compression the figure is in bytes/s and set against MB/s: 20000000 x 100 / 5242880.
  EXPECT_EQ(memcpy_ratio(20000000, copy_rate(100)), 381);
  EXPECT_EQ(memcpy_ratio(6400, 6400), 100);
  EXPECT_EQ(memcpy_ratio(6399, 6400), 99);
}

TEST(TimingTest, PoolBlockIsTheNextMultipleOf64) {
  alignas(64) static uint8_t pool[256];
  const struct {
    size_t start;
    size_t block_offset;
  } cases[] = {{0, 64}, {16, 48}, {1, 63}, {63, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    uint8_t* block = pool_block(pool + c.start);
    EXPECT_EQ(block - (pool + c.start), static_cast<ptrdiff_t>(c.block_offset));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
  }
}

TEST(TimingTest, TicksSpannedCountTheStartTick) {
  const struct {
    int32_t start, end, expected;
  } cases[] = {
      {5, 5, 1},                  // one reading: one tick
      {5, 9, 5},                  // both ends count
      {-3, 2, 6},                 // the clock's readings are signed
      {INT32_MAX, INT32_MIN, 2},  // across the wrap of the 32-bit clock
      {INT32_MAX - 9, INT32_MIN + 9, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " to " + std::to_string(c.end));
    EXPECT_EQ(ticks_spanned(c.start, c.end), c.expected);
  }
}

TEST(TimingTest, ElapsedTicksCountFromTheStartToTheClocksReading) {
  // A start 1000 ticks before a reading: the clock's own reading, taken between two others,
  // sets the count, start and end tick included.
  const int32_t before = read_tick_clock();
  const int32_t elapsed = elapsed_ticks(before - 1000);
  const int32_t after = read_tick_clock();
  EXPECT_GE(elapsed, 1001);
  EXPECT_LE(elapsed, after - before + 1001);
}

TEST(TimingTest, StartTimingBeginsAfterAClockStep) {
  const int32_t before = read_tick_clock();
  const int32_t start = start_timing();
  EXPECT_GT(start, before);
}

}  // namespace
}  // namespace velorinth::test
