// The level table and the one entry point that codes an input at a level: the exact level
// through encode_stream, every other level as segments coded side by side on threads.
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "codec.h"
#include "levels.h"
#include "threads.h"
#include "token_writer.h"
#include "velorinth_assert.h"

namespace velorinth {

namespace {

// Segments are whole multiples of 15 bytes, so that the literal runs the segments' streams
// close at their ends never cost more headers than one stream of all the bytes would: the
// segments' streams together stay within max_stream_size of the input.
constexpr uint32_t kSegmentUnit = 15 << 16;  // 983,040 bytes

constexpr uint32_t kKiB = 1024;
constexpr unsigned kAllKeys = kKey4 | kKey8 | kKey16;

// One row per level. The hash encoders' settings: tables, table bits, candidates, lazy steps, skip
// shift, the bytes a candidate is weighed over, the farthest offset.
constexpr LevelParams kLevels[] = {
    // 0: the exact cascade, the whole input at once.
    {LevelStrategy::kExact, {}, 0, 0},
    // 1: one probe, greedy, skipping through data that does not compress.
    {LevelStrategy::kHash, {0, 14, 1, 0, 5, 16, kMaxMediumOffset}, kSegmentUnit, 64 * kKiB},
    // 2: one probe, greedy, a larger table.
    {LevelStrategy::kHash, {0, 16, 1, 0, 6, 16, kMaxMediumOffset}, kSegmentUnit, 256 * kKiB},
    // 3: short chains, one lazy step.
    {LevelStrategy::kHash, {kAllKeys, 16, 4, 1, 6, 32, kMaxMediumOffset}, kSegmentUnit, 256 * kKiB},
    // 4
    {LevelStrategy::kHash, {kAllKeys, 17, 8, 1, 7, 32, kMaxMediumOffset}, 2 * kSegmentUnit, 1024 * kKiB},
    // 5
    {LevelStrategy::kHash, {kAllKeys, 17, 16, 1, 0, 32, kMaxMediumOffset}, 2 * kSegmentUnit, 1024 * kKiB},
    // 6
    {LevelStrategy::kHash, {kAllKeys, 18, 32, 2, 0, 48, kMaxLongOffset}, 4 * kSegmentUnit, 4096 * kKiB},
    // 7
    {LevelStrategy::kHash, {kAllKeys, 18, 64, 2, 0, 64, kMaxLongOffset}, 4 * kSegmentUnit, 4096 * kKiB},
    // 8
    {LevelStrategy::kHash, {kAllKeys, 19, 128, 2, 0, 64, kMaxLongOffset}, 8 * kSegmentUnit, 8192 * kKiB},
    // 9
    {LevelStrategy::kHash, {kAllKeys, 20, 256, 2, 0, 64, kMaxLongOffset}, 8 * kSegmentUnit, 16384 * kKiB},
    // 10: best
    {LevelStrategy::kHash, {kAllKeys, 20, 1024, 2, 0, 64, kMaxLongOffset}, 16 * kSegmentUnit,
     16384 * kKiB},
};
static_assert(sizeof(kLevels) / sizeof(kLevels[0]) == kBestLevel + 1);

constexpr bool rows_are_sound() {
  for (int level = kFastestLevel; level <= kBestLevel; ++level) {
    const LevelParams& p = kLevels[level];
    if (p.strategy == LevelStrategy::kExact) return false;
    if (p.segment_size == 0 || p.segment_size % kMaxLiteralRun != 0) return false;
    if (uint64_t{p.segment_size} + p.history >= (uint64_t{1} << 31)) return false;
  }
  return kLevels[kExactLevel].strategy == LevelStrategy::kExact;
}
static_assert(rows_are_sound());

}  // namespace

const LevelParams& level_params(int level) {
  VELORINTH_ASSERT(is_valid_level(level));
  return kLevels[std::clamp(level, kExactLevel, kBestLevel)];
}

uint64_t encode_level_segment(const uint8_t* window, uint64_t history, uint64_t size,
                              const LevelParams& params, uint8_t* out) {
  VELORINTH_ASSERT(params.strategy == LevelStrategy::kHash);
  VELORINTH_ASSERT(history <= params.history && size <= params.segment_size);
  return encode_segment_hash(window, history, size, params.hash, out);
}

uint64_t level_segment_memory(const LevelParams& params) {
  return hash_segment_memory(params.history, params.segment_size, params.hash) +
         max_stream_size(params.segment_size) + kTokenWriterSlack;
}

uint64_t encode_segments(const uint8_t* data, uint64_t history, uint64_t size,
                         const LevelParams& params, unsigned threads, uint8_t* output,
                         std::atomic<uint64_t>* coded) {
  VELORINTH_ASSERT(history <= params.history);
  const uint64_t count = (size + params.segment_size - 1) / params.segment_size;
  if (count == 0) return 0;
  threads = static_cast<unsigned>(std::clamp<uint64_t>(threads, 1, count));
  // Each segment's stream is written to its worker's scratch, then kept at its own size until
  // the segments before it are placed.
  std::vector<std::unique_ptr<uint8_t[]>> streams(count);
  std::vector<uint64_t> sizes(count);
  std::atomic<uint64_t> next{0};
  std::atomic<bool> stop{false};
  run_shares(threads, [&](unsigned) {
    std::unique_ptr<uint8_t[]> scratch(
        new uint8_t[max_stream_size(params.segment_size) + kTokenWriterSlack]);
    for (uint64_t i; !stop.load(std::memory_order_relaxed) &&
                     (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      try {
        const uint64_t start = history + i * params.segment_size;
        const uint64_t length = std::min<uint64_t>(params.segment_size, history + size - start);
        const uint64_t reach = std::min<uint64_t>(params.history, start);
        const uint64_t n = encode_level_segment(data + start - reach, reach, length, params,
                                                scratch.get());
        streams[i].reset(new uint8_t[n]);
        std::copy_n(scratch.get(), n, streams[i].get());
        sizes[i] = n;
        if (coded != nullptr) coded->fetch_add(length, std::memory_order_relaxed);
      } catch (...) {
        stop = true;
        throw;
      }
    }
  });
  uint64_t written = 0;
  for (uint64_t i = 0; i < count; ++i) {
    std::copy_n(streams[i].get(), sizes[i], output + written);
    written += sizes[i];
    streams[i].reset();
  }
  return written;
}

uint64_t encode_at_level(const uint8_t* input, uint64_t size, uint8_t* output, int level,
                         unsigned threads) {
  const LevelParams& params = level_params(level);
  if (threads == 0) threads = available_cpus();
  if (params.strategy == LevelStrategy::kExact) {
    VELORINTH_ASSERT(size <= kMaxInputSize);
    CompressionStats stats;
    return encode_stream(input, static_cast<uint32_t>(size), output, &stats, nullptr, threads);
  }
  return encode_segments(input, 0, size, params, threads, output);
}

}  // namespace velorinth
